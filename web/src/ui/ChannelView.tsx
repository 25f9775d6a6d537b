// The open channel: header, message list with backward paging and day separators, typing
// indicator and composer.
import { useComputed, useSignal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { ChatMessage } from '../protocol/types';
import { Composer } from './Composer';
import { useApp } from './context';
import { MessageItem, type MessageActions } from './Message';
import { DmControls } from './People';
import { CallButton, DmCall, VoiceChannelView } from './Voice';

export type SidePanel = 'members' | 'pins' | 'search';

const dayFmt = new Intl.DateTimeFormat('de-DE', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });

function dayKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

/** Local noon of the calendar day `days` away from the day of `ms`; a day may have 23 or 25 hours. */
function dayNoon(ms: number, days = 0): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + days, 12).getTime();
}

/** The separator label of a message's day, seen on the day of `now`; today and yesterday are worked out once. */
function dayNamer(now: number): (ms: number) => string {
  const today = dayKey(now);
  const yesterday = dayKey(dayNoon(now, -1));
  return (ms) => {
    const key = dayKey(ms);
    if (key === today) return 'Heute';
    if (key === yesterday) return 'Gestern';
    return dayFmt.format(new Date(ms));
  };
}

export function dayLabel(ms: number, now = Date.now()): string {
  return dayNamer(now)(ms);
}

function TypingIndicator({ channelId }: { channelId: number }) {
  const app = useApp();
  const users = app.store.typingUsers(channelId).map((u) => app.store.memberName(u));
  let text = '';
  if (users.length === 1) text = `${users[0]} schreibt …`;
  else if (users.length === 2) text = `${users[0]} und ${users[1]} schreiben …`;
  else if (users.length > 2) text = 'Mehrere Personen schreiben …';
  return (
    <div class="typing" aria-live="polite" data-testid="typing">
      {text}
    </div>
  );
}

/** Pixels from the end within which the list counts as being at the newest message. */
const AT_END_PX = 48;

function MessageList({ channelId, actions, editingId, stopEditing }: {
  channelId: number;
  actions: MessageActions;
  editingId: number | null;
  stopEditing: () => void;
}) {
  const app = useApp();
  const log = app.store.logs.value.get(channelId);
  const meId = app.store.me.value?.id;
  const ref = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  // Whether the view follows the newest message: true until the user scrolls away from the end.
  const stick = useRef(true);
  const anchor = useRef<{ id: number; top: number } | null>(null);
  const seenHeight = useRef(0);
  const lastSeen = useRef<number | null>(null);
  const unseen = useSignal(0);
  const active = useSignal<number | null>(null);
  const highlight = useSignal<number | null>(null);
  const messages = log?.messages ?? [];
  const lastId = messages[messages.length - 1]?.id ?? null;
  // In a conversation: the newest own message the other side has read.
  const peerRead = app.store.dmOf(channelId)?.peer_read ?? null;
  const readMark =
    peerRead === null ? null : ([...messages].reverse().find((m) => m.author_id === meId && m.id <= peerRead)?.id ?? null);
  const jump = app.jump.value;

  const toEnd = () => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
    stick.current = true;
    unseen.value = 0;
  };

  const older = () => {
    const el = ref.current;
    const first = messages[0];
    if (el && first) {
      const node = document.getElementById(`msg-${first.id}`);
      anchor.current = node ? { id: first.id, top: node.offsetTop - el.scrollTop } : null;
    }
    void app.loadHistory(channelId, true);
  };

  // Another channel starts at its end; this runs before the effects below (a jump comes after).
  useLayoutEffect(() => {
    stick.current = true;
    lastSeen.current = null;
    unseen.value = 0;
    active.value = null;
  }, [channelId]);

  // New messages: follow them at the end, always for one's own, otherwise count them for the
  // marker. An older page keeps the view where it was.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const prev = lastSeen.current;
    lastSeen.current = lastId;
    // An older page came in front: keep the message that was first where it was.
    if (anchor.current && messages[0]?.id !== anchor.current.id) {
      const node = document.getElementById(`msg-${anchor.current.id}`);
      if (node) el.scrollTop = node.offsetTop - anchor.current.top;
      anchor.current = null;
    }
    if (jump && jump.channelId === channelId) return;
    if (prev !== null && lastId !== null && lastId < prev) return; // opened at an older message
    const fresh = prev !== null && lastId !== null && lastId > prev ? messages.filter((m) => m.id > prev) : [];
    if (stick.current || prev === null || fresh.some((m) => m.author_id === meId)) toEnd();
    else if (fresh.length) unseen.value += fresh.length;
  }, [messages.length, lastId, channelId]);

  // Content that grows later (an image that loads, a poll, an edit) and a list that gets smaller
  // (a banner, the window) keep the end in view.
  useEffect(() => {
    const el = ref.current;
    const inner = content.current;
    if (!el || !inner || typeof ResizeObserver !== 'function') return;
    const ro = new ResizeObserver(() => {
      if (stick.current) el.scrollTop = el.scrollHeight;
    });
    ro.observe(inner);
    ro.observe(el);
    return () => ro.disconnect();
  }, [channelId]);

  // A jump from search or pins: bring the message to the middle, focus and highlight it.
  useLayoutEffect(() => {
    if (!jump || jump.channelId !== channelId) return;
    const node = document.getElementById(`msg-${jump.messageId}`);
    if (!node) return;
    app.jump.value = null;
    stick.current = false;
    node.scrollIntoView({ block: 'center' });
    active.value = jump.messageId;
    node.focus({ preventScroll: true });
    highlight.value = jump.messageId;
  }, [jump, messages.length, channelId]);

  const lit = highlight.value;
  useEffect(() => {
    if (lit === null) return;
    const t = setTimeout(() => (highlight.value = null), 4000);
    return () => clearTimeout(t);
  }, [lit]);

  const onScroll = () => {
    const el = ref.current;
    if (!el) return;
    // A scroll that comes with a change of the content's height is the layout's doing (an image
    // that loaded, scroll anchoring), not the user's: it must not end following the newest message.
    if (el.scrollHeight !== seenHeight.current) {
      seenHeight.current = el.scrollHeight;
      if (stick.current) el.scrollTop = el.scrollHeight;
      return;
    }
    const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight < AT_END_PX;
    stick.current = atEnd && !log?.hasNewer;
    if (stick.current) unseen.value = 0;
    if (el.scrollTop < 80 && log?.hasMore && log.loaded) older();
    if (atEnd && log?.hasNewer) void app.loadNewer(channelId);
  };

  const down = async () => {
    if (log?.hasNewer) await app.attempt(() => app.showLatest(channelId));
    toEnd();
  };

  // The list is one Tab stop: the arrow keys, Home and End move between its messages.
  const onKeyDown = (e: KeyboardEvent) => {
    const target = e.target as HTMLElement;
    if (!target.matches('article.message')) return;
    const all = [...(ref.current?.querySelectorAll<HTMLElement>('article.message') ?? [])];
    const i = all.indexOf(target);
    const to = { ArrowUp: i - 1, ArrowDown: i + 1, Home: 0, End: all.length - 1 }[e.key];
    if (to === undefined || i < 0) return;
    e.preventDefault();
    const next = all[Math.max(0, Math.min(all.length - 1, to))];
    next?.focus();
    next?.scrollIntoView({ block: 'nearest' });
  };
  const onFocusIn = (e: FocusEvent) => {
    const article = (e.target as HTMLElement).closest<HTMLElement>('article.message');
    if (article) active.value = Number(article.dataset.messageId);
  };
  const stop = messages.some((m) => m.id === active.value) ? active.value : lastId;

  // The store's clock ticks every second; the list redraws only when it reaches another day.
  const label = dayNamer(useComputed(() => dayNoon(app.store.clock.value)).value);
  const items = [];
  let prev: ChatMessage | null = null;
  for (const m of messages) {
    if (!prev || dayKey(prev.created_at) !== dayKey(m.created_at)) {
      items.push(
        <div class="day-separator" role="separator" key={`d${m.id}`}>
          <span>{label(m.created_at)}</span>
        </div>,
      );
      prev = null;
    }
    const compact =
      prev !== null && prev.author_id === m.author_id && m.created_at - prev.created_at < 5 * 60_000 && !m.reply_preview && m.reply_to === null;
    items.push(
      <MessageItem
        key={m.id}
        m={m}
        compact={compact}
        actions={actions}
        editing={editingId === m.id}
        stopEditing={stopEditing}
        tabStop={m.id === stop}
        highlighted={highlight.value === m.id}
      />,
    );
    if (m.id === readMark) {
      items.push(
        <div class="read-mark" key={`r${m.id}`} data-testid="read-mark">
          ✓ Gelesen
        </div>,
      );
    }
    prev = m;
  }

  return (
    <div class="message-list-wrap">
      <div
        class="message-list"
        ref={ref}
        onScroll={onScroll}
        onKeyDown={onKeyDown}
        onFocusIn={onFocusIn}
        data-testid="message-list"
        aria-label="Nachrichten"
        role="log"
      >
        <div ref={content}>
          {log?.loaded && log.hasMore && (
            <button class="load-older" tabIndex={-1} onClick={older}>
              Ältere Nachrichten laden
            </button>
          )}
          {log?.loaded && !log.hasMore && (
            <div class="channel-start">{app.store.dmOf(channelId) ? 'Das ist der Anfang eurer Unterhaltung.' : 'Das ist der Anfang des Kanals.'}</div>
          )}
          {!log?.loaded && <div class="muted center">Nachrichten werden geladen …</div>}
          {items}
        </div>
      </div>
      {(unseen.value > 0 || log?.hasNewer) && (
        <button class="new-messages" data-testid="new-messages" onClick={() => void down()}>
          {unseen.value > 0 ? `${unseen.value === 1 ? 'Neue Nachricht' : `${unseen.value} neue Nachrichten`} ↓` : 'Zu den neuesten Nachrichten ↓'}
        </button>
      )}
    </div>
  );
}

export function ChannelView({
  panel,
  setPanel,
  showMembersButton,
  onMenu,
}: {
  panel: SidePanel | null;
  setPanel: (p: SidePanel) => void;
  /** Narrow windows hide the member list until it is asked for. */
  showMembersButton: boolean;
  /** Opens the channel list where it is a drawer. */
  onMenu?: () => void;
}) {
  const app = useApp();
  const channel = app.store.currentChannel.value;
  // The reply target of each channel, under the channel's draft key (channel ids repeat across
  // servers); it stays with its channel like the draft.
  const replies = useSignal<ReadonlyMap<string, ChatMessage>>(new Map());
  const editingId = useSignal<number | null>(null);

  useEffect(() => {
    editingId.value = null;
  }, [channel?.id]);

  const menu = onMenu && (
    <button class="icon-button menu-button" aria-label="Kanäle" title="Kanäle" onClick={onMenu}>
      ☰
    </button>
  );
  if (!channel) {
    const connecting = app.store.guild.value === null;
    return (
      <section class="channel-view empty">
        {menu && <header class="channel-header">{menu}</header>}
        {connecting ? (
          <p class="muted loading" role="status" data-testid="connecting">
            <span class="spinner" aria-hidden="true" /> Verbindung zum Server wird aufgebaut …
          </p>
        ) : (
          <p class="muted">Kein Kanal ausgewählt.</p>
        )}
      </section>
    );
  }
  const actions: MessageActions = {
    reply: (m) => {
      replies.value = new Map(replies.value).set(app.draftKey(m.channel_id), m);
      document.querySelector<HTMLTextAreaElement>('.composer textarea')?.focus();
    },
    edit: (m) => (editingId.value = m.id),
  };
  const toggle = (p: SidePanel, icon: string, label: string) => (
    <button aria-pressed={panel === p} aria-label={label} title={label} onClick={() => setPanel(p)}>
      <span aria-hidden="true">{icon}</span>
      <span class="label" aria-hidden="true">
        {label}
      </span>
    </button>
  );
  if (channel.kind === 'voice') return <VoiceChannelView channel={channel} menu={menu} />;
  const dm = channel.kind === 'dm';
  return (
    <section class="channel-view" aria-label={dm ? `Unterhaltung mit ${channel.name}` : `Kanal ${channel.name}`}>
      <header class="channel-header">
        {menu}
        <h1>
          <span class="glyph" aria-hidden="true">
            {dm ? '@' : '#'}
          </span>
          <span class="channel-title">{channel.name}</span>
        </h1>
        {channel.topic && <span class="topic">{channel.topic}</span>}
        {channel.slowmode > 0 && <span class="slowmode-chip">Slow-Mode: {channel.slowmode} s</span>}
        <div class="header-buttons">
          {dm && <CallButton channel={channel} />}
          {dm && <DmControls channelId={channel.id} />}
          {toggle('pins', '📌', 'Angeheftet')}
          {toggle('search', '🔍', 'Suche')}
          {showMembersButton && toggle('members', '👥', 'Mitglieder')}
        </div>
      </header>
      {dm && <DmCall channel={channel} />}
      <MessageList
        channelId={channel.id}
        actions={actions}
        editingId={editingId.value}
        stopEditing={() => (editingId.value = null)}
      />
      <TypingIndicator channelId={channel.id} />
      <Composer
        key={app.draftKey(channel.id)}
        channel={channel}
        replyTo={replies.value.get(app.draftKey(channel.id)) ?? null}
        clearReply={(sent) => {
          // A send that finishes after the user moved on clears only the target it was sent with.
          const key = app.draftKey(sent?.channel_id ?? channel.id);
          const now = replies.value.get(key);
          if (!now || (sent && now.id !== sent.id)) return;
          const next = new Map(replies.value);
          next.delete(key);
          replies.value = next;
        }}
        editLast={() => {
          const meId = app.store.me.value?.id;
          const mine = (app.store.logs.value.get(channel.id)?.messages ?? []).filter((m) => m.author_id === meId && !m.poll);
          const last = mine[mine.length - 1];
          if (last) editingId.value = last.id;
        }}
      />
    </section>
  );
}
