// Records shaped as the server sends them, for the unit tests: every field present, lists empty.
import type { ChatMessage, Member } from '../protocol/types';
import type { HostStatus } from './hosting';

/** A message with the text `m{id}`, sent at 1000 × id ms, unless `extra` says otherwise. */
export function chatMessage(
  id: number,
  channel_id: number,
  author_id: number,
  extra: Partial<ChatMessage> = {},
): ChatMessage {
  return {
    id,
    channel_id,
    author_id,
    content: `m${id}`,
    reply_to: null,
    reply_preview: null,
    created_at: 1000 * id,
    edited_at: null,
    mentions: [],
    attachments: [],
    reactions: [],
    pinned_at: null,
    forwarded_from: null,
    ...extra,
  };
}

/** A member as the hello lists one: online, active, no roles, not the owner. */
export function helloMember(id: number, username: string, extra: Partial<Member> = {}): Member {
  return {
    id,
    username,
    display_name: '',
    avatar: null,
    is_owner: false,
    presence: 'online',
    roles: [],
    status: 'active',
    status_text: '',
    timeout_until: null,
    ...extra,
  };
}

/** The certificate fingerprint the hosted servers of the tests present. */
export const HOST_FP = 'AB'.repeat(32);

/** A running hosted server as the desktop program reports it, unless `over` says otherwise. */
export function hostStatus(over: Partial<HostStatus> = {}): HostStatus {
  return {
    id: 'main',
    name: 'Mein Server',
    autostart: true,
    running: true,
    address: '127.0.0.1:7878',
    fingerprint: HOST_FP,
    setup_code: 'SETUP1',
    error: null,
    data_dir: '/d/server',
    exposed: false,
    lan_ip: '192.168.1.20',
    port: 7878,
    udp_port: 3478,
    tls: true,
    public_host: '',
    upnp: null,
    relay_enabled: true,
    relay: null,
    ...over,
  };
}
