// Records the server sends, as the client reads them.

export interface ApiErrorBody {
  code: string;
  msg: string;
}

/** An error answer of the server, or one the client makes for a lost connection or a timeout. */
export class ApiError extends Error {
  constructor(
    readonly code: string,
    msg: string,
  ) {
    super(msg);
    this.name = 'ApiError';
  }
}

export interface ServerInfo {
  name: string;
  description: string;
  icon: string | null;
  registration_mode: 'closed' | 'invite' | 'approval' | 'open';
  uploads_enabled: boolean;
  max_upload_mb: number;
  max_message_len: number;
  max_voice_participants?: number;
  version: string;
  protocol: number;
}

export interface UserRecord {
  id: number;
  username: string;
  display_name: string;
  avatar: string | null;
  is_owner: boolean;
  status: string;
  status_text: string;
  bio?: string;
  banner?: string;
  created_at?: number;
  presence?: string;
  presence_pref?: string;
  read_receipts?: boolean;
}

export interface Member {
  id: number;
  username: string;
  display_name: string;
  avatar: string | null;
  is_owner: boolean;
  presence: string;
  roles: number[];
  status: string;
  status_text: string;
  bio?: string;
  banner?: string;
  timeout_until: number | null;
}

export interface Role {
  id: number;
  name: string;
  /** "" or "#rrggbb" */
  color: string;
  permissions: number;
  position: number;
  is_default: boolean;
}

export interface Category {
  id: number;
  name: string;
  position: number;
}

export interface Channel {
  id: number;
  name: string;
  kind: string; // "text" | "voice" | "dm"
  category_id: number | null;
  position: number;
  topic: string;
  slowmode: number;
  last_message_id: number | null;
  user_limit?: number;
  perms: number;
}

export interface Guild {
  categories: Category[];
  channels: Channel[];
  roles: Role[];
  perms: number;
  is_owner: boolean;
}

export interface Hello {
  protocol: number;
  me: UserRecord;
  server: ServerInfo;
  guild: Guild;
  members: Member[];
  read_states: Record<string, number>;
  mention_counts: Record<string, number>;
  dms: DmEntry[];
  relationships?: Relationship[];
  voice?: VoiceSeat[];
  ice?: IceInfo;
}

/** One direct-message conversation as the caller sees it. */
export interface DmEntry {
  channel_id: number;
  /** The other member; oneself for the conversation with oneself. */
  user_id: number;
  last_message_id: number | null;
  archived: boolean;
  pinned: boolean;
  cleared_before: number;
  /** How far the other member has read, when both allow read receipts. */
  peer_read: number | null;
}

export type RelationshipKind = 'friend' | 'outgoing' | 'incoming' | 'blocked';

export interface Relationship {
  user_id: number;
  kind: RelationshipKind;
}

export interface DeviceInfo {
  id: string;
  device: string;
  created_at: number;
  last_seen: number;
  current: boolean;
}

export interface LinkCode {
  code: string;
  expires_at: number;
}

export interface ChannelOverride {
  role_id: number;
  allow: number;
  deny: number;
}

export interface InviteRecord {
  code: string;
  created_at: number;
  created_by: number | null;
  expires_at: number | null;
  max_uses: number | null;
  role_id: number | null;
  uses: number;
}

export interface ReplyPreview {
  id: number;
  author_id: number;
  content: string;
}

export interface Attachment {
  id: string;
  filename: string;
  size: number;
  mime: string;
}

export interface ReactionGroup {
  emoji: string;
  users: number[];
}

export interface PollOption {
  text: string;
  voters: number[];
}

export interface Poll {
  question: string;
  options: PollOption[];
  multi: boolean;
  ends_at: number | null;
}

export interface ChatMessage {
  id: number;
  channel_id: number;
  author_id: number;
  content: string;
  reply_to: number | null;
  reply_preview: ReplyPreview | null;
  created_at: number;
  edited_at: number | null;
  mentions: number[];
  attachments: Attachment[];
  reactions: ReactionGroup[];
  pinned_at: number | null;
  forwarded_from: number | null;
  poll?: Poll;
}

export const Perm = {
  VIEW_CHANNEL: 0x1,
  SEND_MESSAGES: 0x2,
  MANAGE_MESSAGES: 0x4,
  ATTACH_FILES: 0x8,
  CREATE_CHANNELS: 0x10,
  MANAGE_CHANNELS: 0x20,
  CONNECT: 0x40,
  SPEAK: 0x80,
  VIDEO: 0x100,
  SCREEN_SHARE: 0x200,
  CREATE_INVITES: 0x400,
  BAN_MEMBERS: 0x800,
  MANAGE_ROLES: 0x1000,
  MANAGE_SERVER: 0x2000,
  VIEW_AUDIT_LOG: 0x4000,
  KICK_MEMBERS: 0x8000,
  MODERATE_MEMBERS: 0x10000,
  MUTE_MEMBERS: 0x20000,
  MOVE_MEMBERS: 0x40000,
  ADMINISTRATOR: 0x40000000,
} as const;

/** The bits a channel override can allow or deny. */
export const CHANNEL_MASK = 0x3cf;

/** What a member of a direct-message conversation may do there. */
export const DM_PERMS = 971;

/** Every permission bit with its German label, in the order the role editor shows them. */
export const PERM_LABELS: Array<[number, string]> = [
  [Perm.VIEW_CHANNEL, 'Kanäle sehen'],
  [Perm.SEND_MESSAGES, 'Nachrichten senden'],
  [Perm.MANAGE_MESSAGES, 'Nachrichten verwalten'],
  [Perm.ATTACH_FILES, 'Dateien anhängen'],
  [Perm.CREATE_CHANNELS, 'Kanäle erstellen'],
  [Perm.MANAGE_CHANNELS, 'Kanäle verwalten'],
  [Perm.CONNECT, 'Sprachkanälen beitreten'],
  [Perm.SPEAK, 'Sprechen'],
  [Perm.VIDEO, 'Video'],
  [Perm.SCREEN_SHARE, 'Bildschirm teilen'],
  [Perm.CREATE_INVITES, 'Einladungen erstellen'],
  [Perm.BAN_MEMBERS, 'Mitglieder freigeben und bannen'],
  [Perm.MANAGE_ROLES, 'Rollen verwalten'],
  [Perm.MANAGE_SERVER, 'Server verwalten'],
  [Perm.VIEW_AUDIT_LOG, 'Protokoll einsehen'],
  [Perm.KICK_MEMBERS, 'Mitglieder entfernen'],
  [Perm.MODERATE_MEMBERS, 'Mitglieder stummschalten (Timeout)'],
  [Perm.MUTE_MEMBERS, 'In Sprachkanälen stummschalten'],
  [Perm.MOVE_MEMBERS, 'In Sprachkanälen verschieben'],
  [Perm.ADMINISTRATOR, 'Administrator (alle Rechte)'],
];

/** Bitwise helpers that stay exact for bit 30 and above (JavaScript's | and & are 32-bit signed). */
export function withBit(set: number, bit: number, on: boolean): number {
  const has = Math.floor(set / bit) % 2 === 1;
  if (on && !has) return set + bit;
  if (!on && has) return set - bit;
  return set;
}

export function hasBit(set: number, bit: number): boolean {
  return Math.floor(set / bit) % 2 === 1;
}

export function hasPerm(set: number, bit: number): boolean {
  // Permission sets can use bit 30, so go through BigInt-free arithmetic that stays exact.
  if (Math.floor(set / Perm.ADMINISTRATOR) % 2 === 1) return true;
  return Math.floor(set / bit) % 2 === 1;
}

/** One row of the audit log, newest first in a page. */
export interface AuditEntry {
  id: number;
  ts: number;
  actor_id: number | null;
  action: string;
  target: string;
  detail: string;
}

export type RegistrationMode = 'closed' | 'invite' | 'approval' | 'open';

export interface ServerSettings {
  name: string;
  description: string;
  registration_mode: RegistrationMode;
  uploads_enabled: boolean;
  max_upload_mb: number;
  max_storage_mb: number;
  retention_days: number;
  icon: string | null;
}

/** The network side of the server, read only. */
export interface ServerNetwork {
  bind: string;
  exposed: boolean;
  fingerprint: string | null;
  port: number;
  public_host: string;
  stun: boolean;
  tls: boolean;
  turn: boolean;
  udp_port: number;
}

export interface BackupEntry {
  name: string;
  size: number;
  created_at: number;
}

export interface LogEntry {
  level: string;
  target: string;
  message: string;
  ts: number;
}

export interface ServerStats {
  connections: number;
  cpu_percent: number | null;
  db_bytes: number;
  memory_bytes: number | null;
  messages: number;
  online_users: number;
  uploads_bytes: number;
  uptime_secs: number;
  version: string;
  voice_participants: number;
}

/** A user record as the lists of waiting and banned accounts give it. */
export interface AccountRecord {
  id: number;
  username: string;
  display_name: string;
  avatar: string | null;
  created_at: number;
  status: string;
  timeout_until: number | null;
}

/** One seat in a voice channel or call. */
export interface VoiceSeat {
  user_id: number;
  channel_id: number;
  muted: boolean;
  deafened: boolean;
  video: boolean;
  screen: boolean;
  suppressed: boolean;
  server_muted: boolean;
  server_deafened: boolean;
  hand: number | null;
  joined_at: number;
}

export interface TurnCredential {
  credential: string;
  port: number;
  public: string | null;
  tcp: boolean;
  username: string;
}

/** What the server says about STUN and TURN. */
export interface IceInfo {
  servers: Array<{ urls: string[]; username?: string; credential?: string }>;
  stun_port: number | null;
  turn: TurnCredential | null;
}
