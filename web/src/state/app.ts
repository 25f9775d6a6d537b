// The running client: the session, the connection and every action the screens call.
import { signal } from '@preact/signals';
import { ProtocolClient, RESTARTING } from '../protocol/client';
import { HttpApi, normalizeServerUrl, websocketUrl } from '../protocol/http';
import { isChatMessage } from '../protocol/shape';
import {
  ApiError,
  type Attachment,
  type Channel,
  type AccountRecord,
  type AuditEntry,
  type BackupEntry,
  type ChannelOverride,
  type ChatMessage,
  type LogEntry,
  type ServerNetwork,
  type ServerSettings,
  type ServerStats,
  type DeviceInfo,
  type InviteRecord,
  type LinkCode,
  type Member,
  type Role,
  type UserRecord,
  type VoiceSeat,
} from '../protocol/types';
import type { Transport } from '../transport/transport';
import { createStore, type Store } from './store';
import { Transfers } from './transfers';
import { VoiceCall } from './voice';

const SESSION_KEY = 'quendra.session';
const LAST_SERVER_KEY = 'quendra.server';
const TYPING_EVERY_MS = 3000;
const PAGE = 50;

export interface Session {
  base: string;
  token: string;
}

export interface Upload {
  key: number;
  /** The channel it was uploaded for: the server binds it to a message of that channel only. */
  channelId: number;
  /** The server it went to (channel ids repeat across servers). */
  server: string;
  name: string;
  size: number;
  loaded: number;
  state: 'uploading' | 'done' | 'failed';
  attachment?: Attachment;
  error?: string;
  cancel(): void;
}

export interface InviteAnswer {
  code: string;
  expires_at: number | null;
  max_uses: number | null;
  /** How a client reaches the server: its public host (may be empty), port, TLS and fingerprint. */
  link?: { host: string; port: number; tls: boolean; fingerprint: string | null };
}

/** The invite as a "quendra://" link: the server's public host, else the address we use to reach
 *  it, the code in the path and the certificate fingerprint to pin; null without TLS. */
export function inviteLink(base: string, invite: InviteAnswer): string | null {
  const l = invite.link;
  if (l && !l.tls) return null;
  const here = new URL(base);
  const host = l?.host ? `${l.host.includes(':') && !l.host.startsWith('[') ? `[${l.host}]` : l.host}:${l.port}` : here.host;
  const fp = l?.fingerprint ? `?fp=${encodeURIComponent(l.fingerprint)}` : '';
  return `quendra://${host}/invite/${encodeURIComponent(invite.code)}${fp}`;
}

/** What a scanned or typed device link holds: the server to sign in at and the code. */
export interface DeviceLink {
  /** "https://host:port", or null when only a code was given. */
  base: string | null;
  code: string;
}

/** The link a signed-in device shows for another one: "quendra://host:port/link/CODE". */
export function deviceLinkText(base: string, code: string): string {
  return `quendra://${new URL(base).host}/link/${encodeURIComponent(code)}`;
}

/** Reads a device link or a bare code; null when the text is neither. */
export function parseDeviceLink(text: string): DeviceLink | null {
  const t = text.trim();
  const m = /^quendra:\/\/([^/?#\s]+)\/link\/([^/?#\s]+)\/?$/i.exec(t);
  if (m) {
    let code: string;
    try {
      code = decodeURIComponent(m[2]);
    } catch {
      return null; // a broken escape: not a link of ours
    }
    return /^[A-Za-z0-9]{1,64}$/.test(code) ? { base: `https://${m[1]}`, code } : null;
  }
  return /^[A-Za-z0-9]{4,64}$/.test(t) ? { base: null, code: t } : null;
}

export type ProfileFields = Partial<Pick<UserRecord, 'display_name' | 'status_text' | 'bio' | 'banner'>>;

export interface ChannelChanges {
  name?: string;
  topic?: string;
  category_id?: number | null;
  position?: number;
  slowmode?: number;
  user_limit?: number;
}

export interface RoleFields {
  name?: string;
  permissions?: number;
  color?: string;
  position?: number;
  is_default?: boolean;
}

/** Codes of errors that come from a lost connection rather than from the request. */
export const CONNECTION_CODES = new Set(['DISCONNECTED', 'TIMEOUT', 'NETWORK', RESTARTING]);

export function isConnectionError(e: unknown): boolean {
  return e instanceof ApiError && CONNECTION_CODES.has(e.code);
}

/** A request that restarts the server: a restart that closes the connection before its answer
 *  arrived is its success. */
async function untilRestart(request: Promise<unknown>): Promise<void> {
  try {
    await request;
  } catch (e) {
    if (!(e instanceof ApiError && e.code === RESTARTING)) throw e;
  }
}

/** The tab title: unread mentions counted in front, a dot for other unread messages. */
export function tabTitle(server: string | null, mentions: number, unread: boolean): string {
  const name = server ? `${server} – Quendra` : 'Quendra';
  if (mentions > 0) return `(${mentions}) ${name}`;
  return unread ? `• ${name}` : name;
}

export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error) return e.message;
  return 'Unbekannter Fehler';
}

/** What the composer holds for one channel while the app runs: the unsent text, whether a send
 *  is on its way, how the last one failed and until when slow mode holds the next one back. */
export interface ChannelDraft {
  text: string;
  sending: boolean;
  error: { text: string; connection: boolean } | null;
  slowUntil: number;
}

const EMPTY_DRAFT: ChannelDraft = { text: '', sending: false, error: null, slowUntil: 0 };

export class App {
  readonly store: Store = createStore();
  readonly session = signal<Session | null>(null);
  /** Why we are back at the sign-in screen (expired session, ban …). */
  readonly signInNotice = signal<string | null>(null);
  readonly toast = signal<string | null>(null);
  /** The message the channel view should bring into view and highlight. */
  readonly jump = signal<{ channelId: number; messageId: number } | null>(null);
  private toastIsConnection = false;
  readonly uploads = signal<Upload[]>([]);
  /** The composer's drafts by `draftKey`, in memory only. */
  readonly drafts = signal<ReadonlyMap<string, ChannelDraft>>(new Map());
  /** The user whose card is open, wherever it was opened from. */
  readonly userCard = signal<number | null>(null);
  /** Counts the devices linked to this account while the client runs (the list reloads on it). */
  readonly linkedDevices = signal(0);
  readonly voice: VoiceCall = new VoiceCall({
    store: this.store,
    request: (op, d) => this.request(op, d),
    base: () => this.session.value?.base ?? null,
    notice: (text) => {
      this.toast.value = text;
      this.toastIsConnection = false;
    },
  });
  private client: ProtocolClient | null = null;
  private lastTyping = 0;
  private uploadSeq = 0;
  private loading = new Set<number>();
  /** channel id -> the message events of that channel received while a history load runs */
  private held = new Map<number, Array<Array<[string, unknown]>>>();
  /** nonce of each send on its way -> its message once the server announced it */
  private ownSends = new Map<string, ChatMessage | null>();
  private ticker: ReturnType<typeof setInterval> | null = null;
  /** Downloads streamed to a file by the desktop program. */
  readonly transfers: Transfers;
  /** Told about every event of the connection after the store has taken it. */
  readonly eventHooks: Array<(ev: string, d: unknown) => void> = [];

  constructor(readonly transport: Transport) {
    this.transfers = new Transfers(transport);
    const raw = transport.storage.get(SESSION_KEY);
    if (raw) {
      try {
        const s = JSON.parse(raw) as Session;
        if (typeof s.base === 'string' && typeof s.token === 'string') this.connect(s);
      } catch {
        transport.storage.set(SESSION_KEY, null);
      }
    }
  }

  get lastServer(): string {
    return this.transport.storage.get(LAST_SERVER_KEY) ?? '';
  }

  api(base?: string): HttpApi {
    return new HttpApi(this.transport, base ?? this.session.value?.base ?? '');
  }

  serverApi(address: string): HttpApi {
    return new HttpApi(this.transport, normalizeServerUrl(address));
  }

  /** Stores the session and opens the WebSocket. */
  connect(s: Session): void {
    this.client?.stop();
    this.transport.storage.set(SESSION_KEY, JSON.stringify(s));
    this.transport.storage.set(LAST_SERVER_KEY, s.base);
    this.session.value = s;
    this.signInNotice.value = null;
    const store = this.store;
    const client = new ProtocolClient({
      transport: this.transport,
      url: websocketUrl(s.base),
      token: s.token,
      onHello: (h) => {
        store.applyHello(h);
        // A notice about the lost connection is out of date once we are back.
        if (this.toastIsConnection) this.toast.value = null;
        const c = store.currentChannelId.value;
        if (c !== null) void this.openChannel(c);
        this.voice.onReconnected();
      },
      onEvent: (ev, d, early) => {
        store.applyEvent(ev, d, early);
        const heldFor = store.messageEventChannel(ev, d);
        if (heldFor !== null) for (const list of this.held.get(heldFor) ?? []) list.push([ev, d]);
        if (ev === 'device.linked') this.linkedDevices.value++;
        if (ev === 'guild.sync') this.reopenIfShownAgain();
        if (ev === 'message.created') {
          const created = d as { message: ChatMessage; nonce?: unknown };
          this.noteOwnSend(created.message, created.nonce);
          this.ackIfViewing(created.message);
        }
        this.voiceEvent(ev, d);
        for (const hook of this.eventHooks) hook(ev, d);
      },
      onState: (st) => {
        store.connection.value = st;
        if (st.kind === 'signed_out' || st.kind === 'removed') this.endSession(st.message);
      },
    });
    this.client = client;
    client.start();
    if (this.ticker === null && typeof setInterval === 'function') {
      this.ticker = setInterval(() => store.tick(), 1000);
    }
  }

  private voiceEvent(ev: string, d: unknown): void {
    const v = this.voice;
    if (ev === 'voice.state') {
      const s = d as VoiceSeat & { left: boolean };
      v.onSeat(s, s.left);
    } else if (ev === 'voice.sound') v.onSound(d as { channel_id: number; sound: string; user_id: number });
    else if (ev === 'voice.reaction') v.onReaction(d as { channel_id: number; emoji: string; user_id: number });
    else if (ev === 'voice.moved') v.onMoved(d as { by: number; channel_id: number | null });
    else if (ev === 'rtc.signal') {
      const s = d as { from: number; data: Parameters<VoiceCall['onSignal']>[1] };
      void v.onSignal(s.from, s.data);
    }
  }

  private stopTicker(): void {
    if (this.ticker !== null) clearInterval(this.ticker);
    this.ticker = null;
  }

  /** What the screens show of the session that ends: the next session, of another account or
   *  server, starts without it. */
  private forgetView(): void {
    this.store.reset();
    this.userCard.value = null;
    this.jump.value = null;
  }

  private endSession(message: string): void {
    this.forgetDrafts(this.session.value?.base ?? '');
    this.voice.end();
    this.stopTicker();
    this.forgetView();
    this.transport.storage.set(SESSION_KEY, null);
    this.client = null;
    this.session.value = null;
    this.signInNotice.value = message;
  }

  /** Leaves the open server without ending its session there (switching to another one). */
  detach(): void {
    // A call ends with the server: the leave goes out before the connection closes.
    if (this.voice.channelId.value !== null) void this.voice.leave().catch(() => {});
    this.voice.end();
    this.client?.stop();
    this.client = null;
    this.stopTicker();
    this.forgetView();
    this.session.value = null;
    this.signInNotice.value = null;
  }

  async signOut(): Promise<void> {
    const s = this.session.value;
    // Leave a call at once rather than leave the seat to the server's grace time.
    if (this.voice.channelId.value !== null) await this.voice.leave().catch(() => {});
    this.voice.end();
    this.client?.stop();
    this.client = null;
    this.stopTicker();
    this.transport.storage.set(SESSION_KEY, null);
    this.forgetView();
    this.session.value = null;
    this.forgetDrafts(s?.base ?? '');
    if (s) await this.api(s.base).logout(s.token);
  }

  request<T>(op: string, d: unknown): Promise<T> {
    if (!this.client) return Promise.reject(new ApiError('DISCONNECTED', 'Keine Verbindung zum Server'));
    return this.client.request<T>(op, d);
  }

  /** Runs an action and shows its error as a notice instead of throwing. */
  async attempt<T>(f: () => Promise<T>): Promise<T | undefined> {
    try {
      return await f();
    } catch (e) {
      this.showError(e);
      return undefined;
    }
  }

  showError(e: unknown): void {
    this.toast.value = errorText(e);
    this.toastIsConnection = isConnectionError(e);
  }

  async openChannel(id: number): Promise<void> {
    this.store.currentChannelId.value = id;
    if (this.store.channels.value.find((c) => c.id === id)?.kind === 'voice') return;
    const log = this.store.logs.value.get(id);
    if (!log?.loaded) await this.loadHistory(id, false);
    // A reload after a reconnect in a hidden tab must not mark unseen messages read; coming
    // back to the tab does.
    if (this.viewing()) this.markRead(id);
  }

  async loadHistory(channelId: number, older: boolean): Promise<void> {
    if (this.loading.has(channelId)) return;
    const log = this.store.logs.value.get(channelId);
    const before = older && log?.messages.length ? log.messages[0].id : null;
    this.loading.add(channelId);
    try {
      await this.holding(channelId, async () => {
        const page = await this.history(channelId, before, null);
        this.store.addPage(channelId, page.messages, page.has_more, older);
      });
    } catch (e) {
      this.showError(e);
    } finally {
      this.loading.delete(channelId);
    }
  }

  /** Runs a history load; the channel's message events that arrive meanwhile are applied again
   *  after it, since its pages may have been read before them and answered after them. */
  private async holding(channelId: number, load: () => Promise<void>): Promise<void> {
    const list: Array<[string, unknown]> = [];
    this.held.set(channelId, [...(this.held.get(channelId) ?? []), list]);
    try {
      await load();
      for (const [ev, d] of list) this.store.replayMessageEvent(ev, d);
    } finally {
      const rest = (this.held.get(channelId) ?? []).filter((x) => x !== list);
      if (rest.length) this.held.set(channelId, rest);
      else this.held.delete(channelId);
    }
  }

  private history(channelId: number, before: number | null, after: number | null, limit = PAGE) {
    return this.request<{ has_more: boolean; messages: ChatMessage[] }>('message.history', {
      channel_id: channelId,
      before,
      after,
      limit,
    });
  }

  /** Opens a channel at one message: its log becomes the pages before and after it. */
  async jumpTo(channelId: number, messageId: number): Promise<void> {
    // Set first, so that the list does not treat the new page as news to follow.
    const target = { channelId, messageId };
    this.jump.value = target;
    this.store.currentChannelId.value = channelId;
    const log = this.store.logs.value.get(channelId);
    if (!log?.messages.some((m) => m.id === messageId)) {
      try {
        await this.holding(channelId, async () => {
          const [upTo, after] = await Promise.all([this.history(channelId, messageId + 1, null), this.history(channelId, null, messageId)]);
          this.store.setWindow(channelId, [...upTo.messages, ...after.messages], upTo.has_more, after.has_more);
        });
      } catch (e) {
        // A jump whose pages never came would keep the list from following new messages.
        if (this.jump.value === target) this.jump.value = null;
        throw e;
      }
    }
    if (!this.store.logs.value.get(channelId)?.hasNewer) this.markRead(channelId);
  }

  /** Loads the page after the last message of a log that does not reach the newest one. */
  async loadNewer(channelId: number): Promise<void> {
    const log = this.store.logs.value.get(channelId);
    const last = log?.messages[log.messages.length - 1];
    if (!log?.hasNewer || !last || this.loading.has(channelId)) return;
    this.loading.add(channelId);
    try {
      let more = true;
      await this.holding(channelId, async () => {
        const page = await this.history(channelId, null, last.id);
        this.store.addNewer(channelId, page.messages, page.has_more);
        more = page.has_more;
      });
      if (!more) this.markRead(channelId);
    } catch (e) {
      this.showError(e);
    } finally {
      this.loading.delete(channelId);
    }
  }

  /** Makes a channel's log the newest page again (after reading older messages out of order). */
  async showLatest(channelId: number): Promise<void> {
    if (!this.store.logs.value.get(channelId)?.hasNewer) return;
    await this.holding(channelId, async () => {
      const page = await this.history(channelId, null, null);
      this.store.setWindow(channelId, page.messages, page.has_more, false);
    });
    this.markRead(channelId);
  }

  /** The open channel came back into view after a change of rights: its log went with it, so it
   *  loads again. */
  private reopenIfShownAgain(): void {
    const c = this.store.currentChannel.value;
    if (!c || c.kind === 'voice' || this.store.logs.value.get(c.id)?.loaded) return;
    void this.openChannel(c.id);
  }

  markRead(channelId: number): void {
    const c = this.store.channels.value.find((x) => x.id === channelId);
    if (!c || c.last_message_id === null) return;
    if ((this.store.readStates.value[String(channelId)] ?? 0) >= c.last_message_id && this.store.mentionCount(channelId) === 0) return;
    this.store.setReadState(channelId, c.last_message_id);
    // Read marks are a convenience; a failure here must not bother the user.
    this.request('channel.ack', { channel_id: channelId, message_id: c.last_message_id }).catch(() => {});
  }

  private ackIfViewing(m: ChatMessage | undefined): void {
    if (!m || m.channel_id !== this.store.currentChannelId.value) return;
    if (this.store.logs.value.get(m.channel_id)?.hasNewer) return; // reading older messages
    if (!this.viewing()) return;
    this.markRead(m.channel_id);
  }

  private viewing(): boolean {
    return typeof document === 'undefined' || document.visibilityState !== 'hidden';
  }

  /** Records the event of a message this client is sending, found by the send's nonce. */
  private noteOwnSend(m: ChatMessage | undefined, nonce: unknown): void {
    if (!m || typeof nonce !== 'string' || !this.ownSends.has(nonce)) return;
    if (m.author_id === this.store.me.value?.id) this.ownSends.set(nonce, m);
  }

  typing(channelId: number): void {
    const now = Date.now();
    if (now - this.lastTyping < TYPING_EVERY_MS) return;
    this.lastTyping = now;
    this.client?.notify('typing', { channel_id: channelId });
  }

  async send(channelId: number, content: string, replyTo: number | null, attachments: string[]): Promise<ChatMessage> {
    this.lastTyping = 0;
    // One's own message is always shown, so a log opened at an older message goes to the newest.
    await this.showLatest(channelId);
    const nonce = `n${Date.now()}${Math.floor(Math.random() * 1e6)}`;
    this.ownSends.set(nonce, null);
    let m: ChatMessage;
    try {
      m = await this.request<ChatMessage>('message.send', { channel_id: channelId, content, reply_to: replyTo, attachments, nonce });
    } catch (e) {
      // The server stored it when its event came, even if the answer was lost with the
      // connection: reporting a failure would have the user send it a second time.
      const seen = this.ownSends.get(nonce);
      if (!seen || !isConnectionError(e)) throw e;
      m = seen;
    } finally {
      this.ownSends.delete(nonce);
    }
    this.store.upsertMessage(m);
    return m;
  }

  async edit(messageId: number, content: string): Promise<void> {
    const m = await this.request<ChatMessage>('message.edit', { message_id: messageId, content });
    this.store.updateMessage(m);
  }

  async remove(m: ChatMessage): Promise<void> {
    await this.request('message.delete', { message_id: m.id });
    this.store.applyEvent('message.deleted', { channel_id: m.channel_id, id: m.id });
  }

  async react(m: ChatMessage, emoji: string): Promise<void> {
    const meId = this.store.me.value?.id;
    const mine = m.reactions.some((g) => g.emoji === emoji && meId !== undefined && g.users.includes(meId));
    await this.request(mine ? 'reaction.remove' : 'reaction.add', { message_id: m.id, emoji });
  }

  async pin(m: ChatMessage, pinned: boolean): Promise<void> {
    const r = await this.request<ChatMessage>('message.pin', { message_id: m.id, pinned });
    this.store.updateMessage(r);
  }

  async pins(channelId: number): Promise<ChatMessage[]> {
    return (await this.request<{ messages: ChatMessage[] }>('message.pins', { channel_id: channelId })).messages.filter(isChatMessage);
  }

  async search(query: string, channelId: number | null): Promise<ChatMessage[]> {
    return (await this.request<{ messages: ChatMessage[] }>('message.search', { query, channel_id: channelId })).messages.filter(isChatMessage);
  }

  async forward(m: ChatMessage, channelId: number): Promise<void> {
    const r = await this.request<ChatMessage>('message.forward', { message_id: m.id, channel_id: channelId });
    this.store.upsertMessage(r);
  }

  async createPoll(channelId: number, question: string, options: string[], multi: boolean, hours: number): Promise<void> {
    const r = await this.request<ChatMessage>('poll.create', { channel_id: channelId, question, options, multi, hours });
    this.store.upsertMessage(r);
  }

  async vote(m: ChatMessage, options: number[]): Promise<void> {
    const r = await this.request<ChatMessage>('poll.vote', { message_id: m.id, options });
    this.store.updateMessage(r);
  }

  async endPoll(m: ChatMessage): Promise<void> {
    const r = await this.request<ChatMessage>('poll.end', { message_id: m.id });
    this.store.updateMessage(r);
  }

  createInvite(maxUses: number | null, expiresHours: number | null, roleId: number | null = null): Promise<InviteAnswer> {
    return this.request<InviteAnswer>('invite.create', { max_uses: maxUses, expires_hours: expiresHours, role_id: roleId });
  }

  listInvites(): Promise<{ invites: InviteRecord[]; link: InviteAnswer['link'] }> {
    return this.request('invite.list', null);
  }

  async deleteInvite(code: string): Promise<void> {
    await this.request('invite.delete', { code });
  }

  // ---- people ----

  async updateProfile(fields: ProfileFields): Promise<void> {
    const u = await this.request<UserRecord>('user.update', fields);
    const me = this.store.me.value;
    // The answer is the stored record; presence and the receipt switch come from elsewhere.
    this.store.me.value = { ...me, ...u, presence: me?.presence ?? u.presence_pref, read_receipts: me?.read_receipts };
  }

  /** An object URL of a member's profile picture; one fetch per picture file. */
  avatarUrl(userId: number, file: string): Promise<string> {
    const key = `avatar:${userId}/${file}`;
    let p = this.blobs.get(key);
    if (!p) {
      const s = this.session.value;
      if (!s) return Promise.reject(new ApiError('DISCONNECTED', 'Nicht angemeldet'));
      p = this.api().avatar(s.token, userId).then((b) => URL.createObjectURL(b));
      p.catch(() => this.blobs.delete(key));
      this.blobs.set(key, p);
    }
    return p;
  }

  /** The server announces the new picture to everybody (and to us) as a member update. */
  async uploadAvatar(image: Blob): Promise<void> {
    const s = this.session.value;
    if (!s) throw new ApiError('DISCONNECTED', 'Nicht angemeldet');
    const r = await this.api().uploadAvatar(s.token, image);
    const me = this.store.me.value;
    if (me) this.store.me.value = { ...me, avatar: r.avatar };
  }

  async removeAvatar(): Promise<void> {
    const s = this.session.value;
    if (!s) throw new ApiError('DISCONNECTED', 'Nicht angemeldet');
    await this.api().deleteAvatar(s.token);
    const me = this.store.me.value;
    if (me) this.store.me.value = { ...me, avatar: null };
  }

  async setPresence(presence: 'online' | 'idle' | 'dnd' | 'invisible'): Promise<void> {
    await this.request('user.presence', { presence });
    const me = this.store.me.value;
    if (me) this.store.me.value = { ...me, presence, presence_pref: presence === 'idle' ? me.presence_pref : presence };
  }

  async changePassword(oldPassword: string, newPassword: string): Promise<void> {
    await this.request('user.password', { old_password: oldPassword, new_password: newPassword });
  }

  /** The server answers, then closes the connection ("account deleted"), which ends the session. */
  async deleteAccount(password: string, deleteMessages: boolean): Promise<void> {
    await this.request('user.delete_account', { password, delete_messages: deleteMessages });
  }

  getUsers(ids: number[]): Promise<Member[]> {
    return this.request<Member[]>('user.get', { ids });
  }

  async befriend(userId: number): Promise<void> {
    await this.request('relationship.request', { user_id: userId });
  }

  /** Withdraws or declines a request, or ends a friendship. */
  async unfriend(userId: number): Promise<void> {
    await this.request('relationship.remove', { user_id: userId });
  }

  async block(userId: number): Promise<void> {
    await this.request('relationship.block', { user_id: userId });
  }

  async unblock(userId: number): Promise<void> {
    await this.request('relationship.unblock', { user_id: userId });
  }

  /** Opens (or creates) the conversation with a user and shows it. */
  async openDm(userId: number): Promise<void> {
    const r = await this.request<{ channel_id: number; user_id: number }>('dm.open', { user_id: userId });
    if (!this.store.dmOf(r.channel_id)) {
      // An existing conversation the hello did not list (archived elsewhere): add it here.
      this.store.applyEvent('dm.created', { channel_id: r.channel_id, user_id: r.user_id, last_message_id: null });
    }
    const d = this.store.dmOf(r.channel_id);
    if (d?.archived) await this.dmPrefs(r.channel_id, { archived: false });
    await this.openChannel(r.channel_id);
  }

  async dmPrefs(channelId: number, prefs: { archived?: boolean; pinned?: boolean }): Promise<void> {
    const r = await this.request('dm.prefs', { channel_id: channelId, ...prefs });
    this.store.applyEvent('dm.prefs', r);
  }

  async clearDm(channelId: number): Promise<void> {
    const r = await this.request('dm.clear', { channel_id: channelId });
    this.store.applyEvent('dm.cleared', r);
  }

  async setReadReceipts(enabled: boolean): Promise<void> {
    const r = await this.request('user.read_receipts', { enabled });
    this.store.applyEvent('user.read_receipts', r);
  }

  // ---- devices ----

  async devices(): Promise<DeviceInfo[]> {
    return (await this.request<{ devices: DeviceInfo[] }>('device.list', null)).devices;
  }

  async revokeDevice(id: string): Promise<void> {
    await this.request('device.revoke', { id });
  }

  createLinkCode(): Promise<LinkCode> {
    return this.request<LinkCode>('device.link_create', null);
  }

  /** Signs this browser in with a link code from another device. */
  async linkDevice(address: string, code: string, device: string): Promise<void> {
    const api = this.serverApi(address);
    const r = await api.link(code, device);
    if (!r.token) throw new ApiError('INTERNAL', 'Der Server hat keine Sitzung ausgestellt');
    this.connect({ base: api.base, token: r.token });
  }

  // ---- administration ----

  createChannel(kind: 'text' | 'voice', name: string, topic: string, categoryId: number | null): Promise<Channel> {
    return this.request<Channel>('channel.create', { kind, name, topic, category_id: categoryId });
  }

  updateChannel(channelId: number, changes: ChannelChanges): Promise<Channel> {
    return this.request<Channel>('channel.update', { channel_id: channelId, ...changes });
  }

  async deleteChannel(channelId: number): Promise<void> {
    await this.request('channel.delete', { channel_id: channelId });
  }

  async createCategory(name: string): Promise<void> {
    await this.request('category.create', { name });
  }

  async updateCategory(categoryId: number, name: string, position: number): Promise<void> {
    await this.request('category.update', { category_id: categoryId, name, position });
  }

  async deleteCategory(categoryId: number): Promise<void> {
    await this.request('category.delete', { category_id: categoryId });
  }

  overrides(channelId: number): Promise<ChannelOverride[]> {
    return this.request<ChannelOverride[]>('channel.overrides', { channel_id: channelId });
  }

  setOverride(channelId: number, roleId: number, allow: number, deny: number): Promise<ChannelOverride> {
    return this.request<ChannelOverride>('channel.set_override', { channel_id: channelId, role_id: roleId, allow, deny });
  }

  async createRole(fields: RoleFields & { name: string }): Promise<number> {
    return (await this.request<{ id: number }>('role.create', fields)).id;
  }

  updateRole(roleId: number, fields: RoleFields): Promise<Role> {
    return this.request<Role>('role.update', { role_id: roleId, ...fields });
  }

  async deleteRole(roleId: number): Promise<void> {
    await this.request('role.delete', { role_id: roleId });
  }

  // ---- moderation and server ----

  listAccounts(status: 'pending' | 'banned'): Promise<AccountRecord[]> {
    return this.request<AccountRecord[]>('member.list_status', { status });
  }

  /** approve, reject, kick, ban or unban one account. */
  async moderate(op: 'approve' | 'reject' | 'kick' | 'ban' | 'unban', userId: number, reason = ''): Promise<void> {
    await this.request(`member.${op}`, { user_id: userId, reason });
  }

  /** Sets a timeout of `minutes` (0 lifts it); answers its end in ms or null. */
  async timeout(userId: number, minutes: number, reason = ''): Promise<number | null> {
    return (await this.request<{ timeout_until: number | null }>('member.timeout', { user_id: userId, minutes, reason })).timeout_until;
  }

  async setMemberRoles(userId: number, roleIds: number[]): Promise<void> {
    await this.request('member.set_roles', { user_id: userId, role_ids: roleIds });
  }

  auditPage(before: number | null): Promise<AuditEntry[]> {
    return this.request<AuditEntry[]>('audit.list', { before });
  }

  serverSettings(): Promise<{ config: ServerNetwork; settings: ServerSettings }> {
    return this.request('server.settings', null);
  }

  updateServer(changes: Partial<Omit<ServerSettings, 'icon'>>): Promise<ServerSettings> {
    return this.request<ServerSettings>('server.update', changes);
  }

  createBackup(): Promise<BackupEntry> {
    return this.request<BackupEntry>('backup.create', null);
  }

  backups(): Promise<BackupEntry[]> {
    return this.request<BackupEntry[]>('backup.list', null);
  }

  /** Stages the backup and restarts the server; the connection comes back by itself. */
  async restoreBackup(name: string): Promise<void> {
    await untilRestart(this.request('backup.restore', { name }));
  }

  async restartServer(): Promise<void> {
    await untilRestart(this.request('server.restart', null));
  }

  serverLogs(level: string | null, limit = 300): Promise<LogEntry[]> {
    return this.request<LogEntry[]>('server.logs', { limit, level });
  }

  serverStats(): Promise<ServerStats> {
    return this.request<ServerStats>('server.stats', null);
  }

  /** Names one channel's draft; channel ids repeat across servers, so the server is part of it. */
  draftKey(channelId: number): string {
    return `${this.session.value?.base ?? ''} ${channelId}`;
  }

  draft(key: string): ChannelDraft {
    return this.drafts.value.get(key) ?? EMPTY_DRAFT;
  }

  /** Changes one draft from what it holds now (a send may finish after the user moved on). */
  updateDraft(key: string, change: (d: ChannelDraft) => Partial<ChannelDraft>): void {
    const d = this.draft(key);
    this.drafts.value = new Map(this.drafts.value).set(key, { ...d, ...change(d) });
  }

  /** Forgets one draft (an edit box that closed). */
  dropDraft(key: string): void {
    if (!this.drafts.value.has(key)) return;
    const next = new Map(this.drafts.value);
    next.delete(key);
    this.drafts.value = next;
  }

  /** Drops the drafts and uploads of a server whose session ended or that was removed: the next
   *  account there must not see or send them. */
  forgetDrafts(base: string): void {
    this.drafts.value = new Map([...this.drafts.value].filter(([k]) => !k.startsWith(`${base} `)));
    for (const u of this.uploads.value) if (u.server === base) this.dropUpload(u.key);
  }

  /** The uploads for one channel of the open server. */
  uploadsFor(channelId: number): Upload[] {
    const base = this.session.value?.base ?? '';
    return this.uploads.value.filter((u) => u.channelId === channelId && u.server === base);
  }

  /** Starts an upload; its progress shows in `uploads` until it is sent or removed. */
  upload(channelId: number, file: File): void {
    const s = this.session.value;
    if (!s) return;
    const key = ++this.uploadSeq;
    const patch = (p: Partial<Upload>) => {
      this.uploads.value = this.uploads.value.map((u) => (u.key === key ? { ...u, ...p } : u));
    };
    const h = this.api().upload(s.token, channelId, file, file.name, (p) => patch({ loaded: p.loaded }));
    this.uploads.value = [
      ...this.uploads.value,
      { key, channelId, server: s.base, name: file.name, size: file.size, loaded: 0, state: 'uploading', cancel: h.cancel },
    ];
    h.done.then(
      (a) => patch({ state: 'done', attachment: a, loaded: file.size }),
      (e: unknown) => {
        if (e instanceof Error && e.name === 'UploadCancelled') this.dropUpload(key);
        else patch({ state: 'failed', error: errorText(e) });
      },
    );
  }

  dropUpload(key: number): void {
    const u = this.uploads.value.find((x) => x.key === key);
    if (u?.state === 'uploading') u.cancel();
    this.uploads.value = this.uploads.value.filter((x) => x.key !== key);
  }

  /** Forgets the uploads of one channel (they went out with its message). */
  clearUploads(channelId: number): void {
    const mine = new Set(this.uploadsFor(channelId));
    this.uploads.value = this.uploads.value.filter((u) => !mine.has(u));
  }

  private blobs = new Map<string, Promise<string>>();

  /** An object URL for an attachment, fetched once with the session token. */
  attachmentUrl(id: string): Promise<string> {
    let p = this.blobs.get(id);
    if (!p) {
      const s = this.session.value;
      if (!s) return Promise.reject(new ApiError('DISCONNECTED', 'Nicht angemeldet'));
      p = this.api().download(s.token, id).then((b) => URL.createObjectURL(b));
      p.catch(() => this.blobs.delete(id));
      this.blobs.set(id, p);
    }
    return p;
  }

  async download(a: Attachment): Promise<void> {
    const s = this.session.value;
    if (!s) return;
    if (this.transfers.supported) {
      const req = { method: 'GET' as const, url: this.api().fileUrl(a.id), headers: { authorization: `Bearer ${s.token}` } };
      return this.transfers.download(req, a.filename);
    }
    const blob = await this.api().download(s.token, a.id);
    await this.transport.saveFile(a.filename, blob);
  }
}
