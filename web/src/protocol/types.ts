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
  presence?: string;
  presence_pref?: string;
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
  timeout_until: number | null;
}

export interface Role {
  id: number;
  name: string;
  color: number | null;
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
  dms: unknown[];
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
  CREATE_INVITES: 0x400,
  ADMINISTRATOR: 0x40000000,
} as const;

export function hasPerm(set: number, bit: number): boolean {
  // Permission sets can use bit 30, so go through BigInt-free arithmetic that stays exact.
  if (Math.floor(set / Perm.ADMINISTRATOR) % 2 === 1) return true;
  return Math.floor(set / bit) % 2 === 1;
}
