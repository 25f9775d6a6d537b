// Client state as signals. The hello fills it; events and answers change it through the
// functions below, which always replace objects rather than mutate them, so every computed view
// and component sees the change.
import { computed, signal } from '@preact/signals';
import type { ConnectionState } from '../protocol/client';
import type {
  Category,
  Channel,
  ChatMessage,
  DmEntry,
  Guild,
  Hello,
  Member,
  ReactionGroup,
  RelationshipKind,
  ReplyPreview,
  ServerInfo,
  UserRecord,
  VoiceSeat,
} from '../protocol/types';
import { isChatMessage, isGuild, isMember } from '../protocol/shape';
import { DM_PERMS, Perm } from '../protocol/types';

export interface ChannelLog {
  messages: ChatMessage[]; // ascending id, without gaps
  hasMore: boolean;
  /** The log ends before the channel's newest message (opened at an older one). */
  hasNewer: boolean;
  loaded: boolean;
}

export const TYPING_SHOW_MS = 8000;

/** Raised hands first in the order they went up, then the others by the time they sat down. */
export function seatOrder(a: VoiceSeat, b: VoiceSeat): number {
  if (a.hand !== null && b.hand !== null) return a.hand - b.hand;
  if (a.hand !== null) return -1;
  if (b.hand !== null) return 1;
  return a.joined_at - b.joined_at || a.user_id - b.user_id;
}


export function createStore(now: () => number = Date.now) {
  const connection = signal<ConnectionState>({ kind: 'idle' });
  const me = signal<UserRecord | null>(null);
  const server = signal<ServerInfo | null>(null);
  const guild = signal<Guild | null>(null);
  const members = signal<Map<number, Member>>(new Map());
  const readStates = signal<Record<string, number>>({});
  const mentionCounts = signal<Record<string, number>>({});
  const logs = signal<Map<number, ChannelLog>>(new Map());
  const currentChannelId = signal<number | null>(null);
  /** channel id -> (user id -> time the typing notice was received) */
  const typing = signal<Map<number, Map<number, number>>>(new Map());
  const clock = signal(now());
  const dms = signal<DmEntry[]>([]);
  /** user id -> the caller's relationship towards that user */
  const relationships = signal<Map<number, RelationshipKind>>(new Map());
  /** user id -> seat, for every seat this user may see */
  const seats = signal<Map<number, VoiceSeat>>(new Map());
  /** channel id -> count of pin changes the logs cannot show (of messages they do not hold) */
  const pinChanges = signal<Map<number, number>>(new Map());
  /** channel id -> newest message id as the last hello gave it */
  let helloLast = new Map<number, number>();

  /** The seats of one channel, raised hands first. */
  function seatsIn(channelId: number): VoiceSeat[] {
    return [...seats.value.values()].filter((s) => s.channel_id === channelId).sort(seatOrder);
  }

  /** A conversation as a channel, so that the channel view shows it like any other. Towards a
   *  user we blocked the server refuses messages and files, so the channel offers neither. */
  const dmChannel = (d: DmEntry): Channel => ({
    id: d.channel_id,
    name: memberName(d.user_id),
    kind: 'dm',
    category_id: null,
    position: 0,
    topic: '',
    slowmode: 0,
    last_message_id: d.last_message_id,
    perms: relationship(d.user_id) === 'blocked' ? DM_PERMS & ~(Perm.SEND_MESSAGES | Perm.ATTACH_FILES) : DM_PERMS,
  });

  const channels = computed(() => [...(guild.value?.channels ?? []), ...dms.value.map(dmChannel)]);

  /** Conversations for the list: pinned first, then by newest message; archived ones apart. */
  const dmList = computed(() => {
    const order = (a: DmEntry, b: DmEntry) =>
      Number(b.pinned) - Number(a.pinned) || (b.last_message_id ?? 0) - (a.last_message_id ?? 0) || b.channel_id - a.channel_id;
    return {
      open: dms.value.filter((d) => !d.archived).sort(order),
      archived: dms.value.filter((d) => d.archived).sort(order),
    };
  });

  function dmOf(channelId: number): DmEntry | undefined {
    return dms.value.find((d) => d.channel_id === channelId);
  }

  function patchDm(channelId: number, f: (d: DmEntry) => DmEntry): void {
    if (!dmOf(channelId)) return;
    dms.value = dms.value.map((d) => (d.channel_id === channelId ? f(d) : d));
  }

  function relationship(userId: number): RelationshipKind | null {
    return relationships.value.get(userId) ?? null;
  }
  const currentChannel = computed(
    () => channels.value.find((c) => c.id === currentChannelId.value) ?? null,
  );

  /** Categories in order with their channels; channels without a category come first. */
  const tree = computed(() => {
    const g = guild.value;
    if (!g) return [] as Array<{ category: Category | null; channels: Channel[] }>;
    const byPos = (a: { position: number; id: number }, b: { position: number; id: number }) =>
      a.position - b.position || a.id - b.id;
    const chans = [...g.channels].filter((c) => c.kind !== 'dm').sort(byPos);
    const out: Array<{ category: Category | null; channels: Channel[] }> = [];
    const loose = chans.filter(
      (c) => c.category_id === null || !g.categories.some((k) => k.id === c.category_id),
    );
    if (loose.length) out.push({ category: null, channels: loose });
    for (const cat of [...g.categories].sort(byPos)) {
      out.push({ category: cat, channels: chans.filter((c) => c.category_id === cat.id) });
    }
    return out;
  });

  /** Unread mentions over the channels shown, for the tab title: the server also counts those of
   *  channels the user can no longer see, which no badge shows. */
  const totalMentions = computed(() =>
    channels.value.reduce((n, c) => n + (mentionCounts.value[String(c.id)] ?? 0), 0),
  );

  function isUnread(c: Channel): boolean {
    if (c.last_message_id === null) return false;
    return c.last_message_id > (readStates.value[String(c.id)] ?? 0);
  }

  function mentionCount(channelId: number): number {
    return mentionCounts.value[String(channelId)] ?? 0;
  }

  function typingUsers(channelId: number): number[] {
    const t = typing.value.get(channelId);
    if (!t) return [];
    const cutoff = clock.value - TYPING_SHOW_MS;
    const meId = me.value?.id;
    return [...t.entries()].filter(([u, at]) => at > cutoff && u !== meId).map(([u]) => u);
  }

  function memberName(id: number): string {
    const m = members.value.get(id);
    if (m) return m.display_name || m.username;
    if (me.value?.id === id) return me.value.display_name || me.value.username;
    return `Unbekannt #${id}`;
  }

  function applyHello(h: Hello): void {
    me.value = h.me;
    server.value = h.server;
    guild.value = h.guild;
    members.value = new Map(h.members.map((m) => [m.id, m]));
    readStates.value = { ...h.read_states };
    dms.value = [...(h.dms ?? [])];
    relationships.value = new Map((h.relationships ?? []).map((r) => [r.user_id, r.kind]));
    mentionCounts.value = { ...h.mention_counts };
    seats.value = new Map((h.voice ?? []).map((v) => [v.user_id, v]));
    helloLast = new Map<number, number>();
    for (const c of h.guild.channels) if (c.last_message_id !== null) helloLast.set(c.id, c.last_message_id);
    for (const d of dms.value) if (d.last_message_id !== null) helloLast.set(d.channel_id, d.last_message_id);
    // After a reconnect the pages we hold may have gaps; load them again when shown.
    logs.value = new Map();
    const visible = h.guild.channels.filter((c) => c.kind === 'text');
    const cur = currentChannelId.value;
    if (cur === null || (!h.guild.channels.some((c) => c.id === cur) && !dms.value.some((d) => d.channel_id === cur))) {
      currentChannelId.value = visible[0]?.id ?? null;
    }
  }

  /** Forgets everything the last session was told (signed out, or another server opened): the
   *  next one shows nothing of it before its own hello. The connection state is the client's. */
  function reset(): void {
    me.value = null;
    server.value = null;
    guild.value = null;
    members.value = new Map();
    readStates.value = {};
    mentionCounts.value = {};
    logs.value = new Map();
    currentChannelId.value = null;
    typing.value = new Map();
    dms.value = [];
    relationships.value = new Map();
    seats.value = new Map();
    pinChanges.value = new Map();
    helloLast = new Map<number, number>();
  }

  function updateLog(channelId: number, f: (log: ChannelLog) => ChannelLog): void {
    const cur = logs.value.get(channelId);
    if (!cur) return;
    const next = new Map(logs.value);
    next.set(channelId, f(cur));
    logs.value = next;
  }

  function setChannelLastMessage(channelId: number, id: number): void {
    patchDm(channelId, (d) => ((d.last_message_id ?? 0) < id ? { ...d, last_message_id: id } : d));
    const g = guild.value;
    if (!g) return;
    guild.value = {
      ...g,
      channels: g.channels.map((c) =>
        c.id === channelId && (c.last_message_id ?? 0) < id ? { ...c, last_message_id: id } : c,
      ),
    };
  }

  function upsertMessage(m: ChatMessage): void {
    if (!isChatMessage(m)) return;
    updateLog(m.channel_id, (log) => {
      const i = log.messages.findIndex((x) => x.id === m.id);
      const last = log.messages[log.messages.length - 1];
      // A log that ends before the newest message would get a gap; that message loads with its page.
      if (i < 0 && log.hasNewer && (!last || m.id > last.id)) return log;
      const messages = [...log.messages];
      if (i >= 0) messages[i] = m;
      else {
        let at = messages.length;
        while (at > 0 && messages[at - 1].id > m.id) at--;
        messages.splice(at, 0, m);
      }
      return { ...log, messages };
    });
  }

  /** Replaces a message the log holds; one it does not hold (older than the loaded pages) stays
   *  out, or the log would get a gap. */
  function updateMessage(m: ChatMessage): void {
    if (!isChatMessage(m)) return;
    const text = /^kqe1\./i.test(m.content) ? m.content : [...m.content].slice(0, 160).join('');
    setReplyPreviews(m.channel_id, m.id, (p) => (p.content === text ? p : { ...p, content: text }));
    const held = heldMessage(m.channel_id, m.id);
    if (!held || held.pinned_at !== m.pinned_at) notePinChange(m.channel_id);
    if (!held) return;
    upsertMessage(m);
  }

  /** Changes the quote of one message in the replies to it that the log holds (the server quotes
   *  the first 160 characters of its current text, or nothing once it is deleted). */
  function setReplyPreviews(channelId: number, id: number, f: (p: ReplyPreview) => ReplyPreview | null): void {
    const log = logs.value.get(channelId);
    if (!log?.messages.some((m) => m.reply_preview?.id === id)) return;
    updateLog(channelId, (l) => ({
      ...l,
      messages: l.messages.map((m) => {
        if (m.reply_preview?.id !== id) return m;
        const next = f(m.reply_preview);
        return next === m.reply_preview ? m : { ...m, reply_preview: next };
      }),
    }));
  }

  /** A page from message.history: `before` set means it goes in front of what we have. */
  function addPage(channelId: number, page: ChatMessage[], hasMore: boolean, older: boolean): void {
    const cur = logs.value.get(channelId) ?? { messages: [], hasMore: true, hasNewer: false, loaded: false };
    const known = new Set(cur.messages.map((m) => m.id));
    const fresh = page.filter((m) => isChatMessage(m) && !known.has(m.id));
    const messages = [...fresh, ...cur.messages].sort((a, b) => a.id - b.id);
    const next = new Map(logs.value);
    next.set(channelId, {
      messages,
      hasMore: older || !cur.loaded ? hasMore : cur.hasMore,
      hasNewer: cur.loaded ? cur.hasNewer : false,
      loaded: true,
    });
    logs.value = next;
  }

  /** Replaces a channel's log with the messages around one message (`hasNewer` when more follow). */
  function setWindow(channelId: number, messages: ChatMessage[], hasMore: boolean, hasNewer: boolean): void {
    const next = new Map(logs.value);
    next.set(channelId, { messages: messages.filter(isChatMessage).sort((a, b) => a.id - b.id), hasMore, hasNewer, loaded: true });
    logs.value = next;
  }

  /** A page from message.history with `after`: it goes behind what we have. */
  function addNewer(channelId: number, page: ChatMessage[], hasNewer: boolean): void {
    updateLog(channelId, (log) => {
      const last = log.messages[log.messages.length - 1]?.id ?? 0;
      return { ...log, messages: [...log.messages, ...page.filter((m) => isChatMessage(m) && m.id > last)], hasNewer };
    });
  }

  /** Tells the pin list of a channel to load again: a message it may show changed. */
  function notePinChange(channelId: number): void {
    pinChanges.value = new Map(pinChanges.value).set(channelId, (pinChanges.value.get(channelId) ?? 0) + 1);
  }

  function removeMessage(channelId: number, id: number): void {
    const held = heldMessage(channelId, id);
    if (!held || held.pinned_at !== null) notePinChange(channelId);
    updateLog(channelId, (log) => ({ ...log, messages: log.messages.filter((m) => m.id !== id) }));
    setReplyPreviews(channelId, id, () => null);
  }

  function applyReaction(channelId: number, messageId: number, emoji: string, userId: number, added: boolean): void {
    updateLog(channelId, (log) => ({
      ...log,
      messages: log.messages.map((m) => {
        if (m.id !== messageId) return m;
        let reactions: ReactionGroup[] = m.reactions.map((g) => ({ ...g, users: [...g.users] }));
        const g = reactions.find((r) => r.emoji === emoji);
        if (added) {
          if (!g) reactions.push({ emoji, users: [userId] });
          else if (!g.users.includes(userId)) g.users.push(userId);
        } else if (g) {
          g.users = g.users.filter((u) => u !== userId);
          reactions = reactions.filter((r) => r.users.length > 0);
        }
        return { ...m, reactions };
      }),
    }));
  }

  function setReadState(channelId: number, messageId: number): void {
    const k = String(channelId);
    // A read that stops short of the newest message still covers the held mentions up to it.
    const covered = (logs.value.get(channelId)?.messages ?? []).filter((m) => m.id <= messageId && unreadMention(m)).length;
    readStates.value = { ...readStates.value, [k]: messageId };
    const c = channels.value.find((x) => x.id === channelId);
    if (!c || c.last_message_id === null || messageId >= c.last_message_id) {
      mentionCounts.value = { ...mentionCounts.value, [k]: 0 };
    } else if (covered > 0) {
      mentionCounts.value = { ...mentionCounts.value, [k]: Math.max(0, (mentionCounts.value[k] ?? 0) - covered) };
    }
  }

  /** Whether a message is among the unread mentions of me that the badge counts. */
  function unreadMention(m: ChatMessage): boolean {
    const meId = me.value?.id;
    if (meId === undefined || m.author_id === meId || !m.mentions.includes(meId)) return false;
    return m.id > (readStates.value[String(m.channel_id)] ?? 0);
  }

  /** Moves a channel's mention badge when a message we hold gains or loses a mention of me. */
  function recount(before: ChatMessage | undefined, after: ChatMessage | null): void {
    if (!before) return;
    const delta = Number(after !== null && unreadMention(after)) - Number(unreadMention(before));
    if (delta === 0) return;
    const k = String(before.channel_id);
    mentionCounts.value = { ...mentionCounts.value, [k]: Math.max(0, (mentionCounts.value[k] ?? 0) + delta) };
  }

  function heldMessage(channelId: number, id: number): ChatMessage | undefined {
    return logs.value.get(channelId)?.messages.find((x) => x.id === id);
  }

  function setTyping(channelId: number, userId: number, on: boolean): void {
    const next = new Map(typing.value);
    const t = new Map(next.get(channelId) ?? []);
    if (on) t.set(userId, now());
    else t.delete(userId);
    next.set(channelId, t);
    typing.value = next;
    clock.value = now();
  }

  function tick(): void {
    clock.value = now();
  }

  /** The channel whose log a message event changes, or null for other events. */
  function messageEventChannel(ev: string, d: unknown): number | null {
    const o = (d ?? {}) as Record<string, unknown>;
    if (ev === 'message.created') {
      const m = o.message as ChatMessage | undefined;
      return m ? m.channel_id : null;
    }
    if (ev === 'message.updated' || ev === 'message.deleted' || ev === 'reaction.update') return Number(o.channel_id);
    return null;
  }

  /** Applies a message event once more to the logs only (counts and marks took it already): a
   *  page that was read before the event but answered after it must not undo it. */
  function replayMessageEvent(ev: string, d: unknown): void {
    const o = (d ?? {}) as Record<string, unknown>;
    if (ev === 'message.created' && o.message) upsertMessage(o.message as ChatMessage);
    else if (ev === 'message.updated') updateMessage(d as ChatMessage);
    else if (ev === 'message.deleted') removeMessage(Number(o.channel_id), Number(o.id));
    else if (ev === 'reaction.update')
      applyReaction(Number(o.channel_id), Number(o.message_id), String(o.emoji), Number(o.user_id), o.added === true);
  }

  /** Applies one server event. Unknown events are ignored. `early`: it came before the hello. */
  function applyEvent(ev: string, d: unknown, early = false): void {
    const o = (d ?? {}) as Record<string, unknown>;
    switch (ev) {
      case 'message.created': {
        const m = o.message;
        if (!isChatMessage(m)) return;
        upsertMessage(m);
        setTyping(m.channel_id, m.author_id, false);
        setChannelLastMessage(m.channel_id, m.id);
        const meId = me.value?.id;
        // An event that came before the hello, of a message the hello holds, is in its counts.
        const counted = early && m.id <= (helloLast.get(m.channel_id) ?? 0);
        if (meId !== undefined && m.author_id === meId) {
          setReadState(m.channel_id, m.id);
        } else if (meId !== undefined && m.mentions.includes(meId) && !counted) {
          const k = String(m.channel_id);
          mentionCounts.value = { ...mentionCounts.value, [k]: (mentionCounts.value[k] ?? 0) + 1 };
        }
        return;
      }
      case 'message.updated': {
        const m = d;
        if (!isChatMessage(m)) return;
        recount(heldMessage(m.channel_id, m.id), m);
        updateMessage(m);
        return;
      }
      case 'message.deleted':
        recount(heldMessage(Number(o.channel_id), Number(o.id)), null);
        removeMessage(Number(o.channel_id), Number(o.id));
        return;
      case 'reaction.update':
        applyReaction(Number(o.channel_id), Number(o.message_id), String(o.emoji), Number(o.user_id), o.added === true);
        return;
      case 'typing':
        setTyping(Number(o.channel_id), Number(o.user_id), true);
        return;
      case 'read_state.update':
        setReadState(Number(o.channel_id), Number(o.message_id));
        return;
      case 'presence.update': {
        const id = Number(o.user_id);
        const m = members.value.get(id);
        if (m) {
          const next = new Map(members.value);
          next.set(id, { ...m, presence: String(o.presence) });
          members.value = next;
        }
        return;
      }
      case 'self.presence':
        if (me.value) me.value = { ...me.value, presence: String(o.presence) };
        return;
      case 'member.updated': {
        const m = d;
        if (!isMember(m)) return;
        const next = new Map(members.value);
        if (m.status === 'active') next.set(m.id, { ...next.get(m.id), ...m });
        else next.delete(m.id);
        members.value = next;
        if (me.value && me.value.id === m.id) {
          const { display_name, avatar, status_text, bio, banner } = m;
          me.value = { ...me.value, display_name, avatar, status_text, bio, banner };
        }
        return;
      }
      case 'member.removed': {
        const id = Number(o.user_id ?? o.id);
        const next = new Map(members.value);
        next.delete(id);
        members.value = next;
        return;
      }
      case 'server.updated':
        server.value = d as ServerInfo;
        return;
      case 'guild.sync': {
        const g = d;
        if (!isGuild(g)) return;
        guild.value = g;
        // A channel out of view hears no events: its log would come back with a gap.
        const shown = new Set(channels.value.map((c) => c.id));
        if ([...logs.value.keys()].some((id) => !shown.has(id))) {
          logs.value = new Map([...logs.value].filter(([id]) => shown.has(id)));
        }
        // A deleted role leaves the members who held it.
        const roles = new Set(g.roles.map((r) => r.id));
        if ([...members.value.values()].some((m) => m.roles?.some((r) => !roles.has(r)))) {
          members.value = new Map(
            [...members.value].map(([id, m]) => [id, m.roles?.some((r) => !roles.has(r)) ? { ...m, roles: m.roles.filter((r) => roles.has(r)) } : m]),
          );
        }
        return;
      }
      case 'dm.created': {
        const id = Number(o.channel_id);
        if (dmOf(id)) return;
        dms.value = [
          ...dms.value,
          {
            channel_id: id,
            user_id: Number(o.user_id),
            last_message_id: typeof o.last_message_id === 'number' ? o.last_message_id : null,
            archived: false,
            pinned: false,
            cleared_before: 0,
            peer_read: null,
          },
        ];
        return;
      }
      case 'dm.prefs':
        patchDm(Number(o.channel_id), (x) => ({
          ...x,
          ...(typeof o.archived === 'boolean' ? { archived: o.archived } : {}),
          ...(typeof o.pinned === 'boolean' ? { pinned: o.pinned } : {}),
        }));
        return;
      case 'dm.cleared': {
        const id = Number(o.channel_id);
        const before = Number(o.cleared_before);
        patchDm(id, (x) => ({ ...x, cleared_before: before, archived: false, pinned: false }));
        updateLog(id, (log) => ({ ...log, messages: log.messages.filter((m) => m.id > before), hasMore: false }));
        return;
      }
      case 'dm.read':
        patchDm(Number(o.channel_id), (x) => ({ ...x, peer_read: Math.max(x.peer_read ?? 0, Number(o.message_id)) }));
        return;
      case 'user.read_receipts':
        if (me.value) me.value = { ...me.value, read_receipts: o.enabled === true };
        // Switched off, no conversation shares read marks any more (as the next hello says).
        if (o.enabled !== true && dms.value.some((x) => x.peer_read !== null)) {
          dms.value = dms.value.map((x) => (x.peer_read === null ? x : { ...x, peer_read: null }));
        }
        return;
      case 'voice.state': {
        const { left, ...seat } = o as unknown as VoiceSeat & { left: boolean };
        const next = new Map(seats.value);
        const cur = next.get(seat.user_id);
        if (!left) next.set(seat.user_id, seat);
        // The end of a seat elsewhere must not remove the one the user has taken since.
        else if (cur && cur.channel_id === seat.channel_id) next.delete(seat.user_id);
        seats.value = next;
        return;
      }
      case 'relationship.update': {
        const next = new Map(relationships.value);
        if (typeof o.kind === 'string') next.set(Number(o.user_id), o.kind as RelationshipKind);
        else next.delete(Number(o.user_id));
        relationships.value = next;
        return;
      }
      default:
        return;
    }
  }

  return {
    connection,
    me,
    server,
    guild,
    members,
    readStates,
    mentionCounts,
    logs,
    currentChannelId,
    typing,
    clock,
    channels,
    dms,
    dmList,
    dmOf,
    relationships,
    relationship,
    seats,
    seatsIn,
    pinChanges,
    currentChannel,
    tree,
    totalMentions,
    isUnread,
    mentionCount,
    typingUsers,
    memberName,
    applyHello,
    reset,
    applyEvent,
    messageEventChannel,
    replayMessageEvent,
    addPage,
    setWindow,
    addNewer,
    upsertMessage,
    updateMessage,
    setReadState,
    tick,
  };
}

export type Store = ReturnType<typeof createStore>;
