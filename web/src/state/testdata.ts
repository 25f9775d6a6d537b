// Records shaped as the server sends them, for the unit tests: every field present, lists empty.
import type { ChatMessage, Member } from '../protocol/types';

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
