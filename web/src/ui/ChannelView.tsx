// The open channel: header, message list with backward paging and day separators, typing
// indicator and composer.
import { useSignal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { ChatMessage } from '../protocol/types';
import { Composer } from './Composer';
import { useApp } from './context';
import { MessageItem, type MessageActions } from './Message';

export type SidePanel = 'members' | 'pins' | 'search';

const dayFmt = new Intl.DateTimeFormat('de-DE', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });

function dayKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

export function dayLabel(ms: number, now = Date.now()): string {
  if (dayKey(ms) === dayKey(now)) return 'Heute';
  if (dayKey(ms) === dayKey(now - 86_400_000)) return 'Gestern';
  return dayFmt.format(new Date(ms));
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

function MessageList({ channelId, actions, editingId, stopEditing }: {
  channelId: number;
  actions: MessageActions;
  editingId: number | null;
  stopEditing: () => void;
}) {
  const app = useApp();
  const log = app.store.logs.value.get(channelId);
  const ref = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const anchor = useRef<{ id: number; top: number } | null>(null);
  const messages = log?.messages ?? [];

  const older = () => {
    const el = ref.current;
    const first = messages[0];
    if (el && first) {
      const node = document.getElementById(`msg-${first.id}`);
      anchor.current = node ? { id: first.id, top: node.offsetTop - el.scrollTop } : null;
    }
    void app.loadHistory(channelId, true);
  };

  // Keep the view at the bottom for new messages, and in place when an older page comes in.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (anchor.current) {
      const node = document.getElementById(`msg-${anchor.current.id}`);
      if (node) el.scrollTop = node.offsetTop - anchor.current.top;
      anchor.current = null;
    } else if (stick.current) {
      el.scrollTop = el.scrollHeight;
    }
  }, [messages.length, messages[messages.length - 1]?.id, channelId]);

  useEffect(() => {
    stick.current = true;
  }, [channelId]);

  const onScroll = () => {
    const el = ref.current;
    if (!el) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
    if (el.scrollTop < 80 && log?.hasMore && log.loaded) older();
  };

  const items = [];
  let prev: ChatMessage | null = null;
  for (const m of messages) {
    if (!prev || dayKey(prev.created_at) !== dayKey(m.created_at)) {
      items.push(
        <div class="day-separator" role="separator" key={`d${m.id}`}>
          <span>{dayLabel(m.created_at)}</span>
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
      />,
    );
    prev = m;
  }

  return (
    <div class="message-list" ref={ref} onScroll={onScroll} data-testid="message-list" aria-label="Nachrichten" role="log">
      {log?.loaded && log.hasMore && (
        <button class="load-older" onClick={older}>
          Ältere Nachrichten laden
        </button>
      )}
      {log?.loaded && !log.hasMore && <div class="channel-start">Das ist der Anfang des Kanals.</div>}
      {!log?.loaded && <div class="muted center">Nachrichten werden geladen …</div>}
      {items}
    </div>
  );
}

export function ChannelView({ panel, setPanel }: { panel: SidePanel; setPanel: (p: SidePanel) => void }) {
  const app = useApp();
  const channel = app.store.currentChannel.value;
  const replyTo = useSignal<ChatMessage | null>(null);
  const editingId = useSignal<number | null>(null);

  useEffect(() => {
    replyTo.value = null;
    editingId.value = null;
  }, [channel?.id]);

  if (!channel) {
    return (
      <section class="channel-view empty">
        <p class="muted">Kein Kanal ausgewählt.</p>
      </section>
    );
  }
  const actions: MessageActions = {
    reply: (m) => {
      replyTo.value = m;
      document.querySelector<HTMLTextAreaElement>('.composer textarea')?.focus();
    },
    edit: (m) => (editingId.value = m.id),
  };
  return (
    <section class="channel-view" aria-label={`Kanal ${channel.name}`}>
      <header class="channel-header">
        <h1>
          <span class="glyph" aria-hidden="true">#</span>
          {channel.name}
        </h1>
        {channel.topic && <span class="topic">{channel.topic}</span>}
        {channel.slowmode > 0 && <span class="slowmode-chip">Slow-Mode: {channel.slowmode} s</span>}
        <div class="header-buttons">
          <button aria-pressed={panel === 'pins'} onClick={() => setPanel('pins')}>
            📌 Angeheftet
          </button>
          <button aria-pressed={panel === 'search'} onClick={() => setPanel('search')}>
            🔍 Suche
          </button>
        </div>
      </header>
      <MessageList
        channelId={channel.id}
        actions={actions}
        editingId={editingId.value}
        stopEditing={() => (editingId.value = null)}
      />
      <TypingIndicator channelId={channel.id} />
      <Composer
        channel={channel}
        replyTo={replyTo.value}
        clearReply={() => (replyTo.value = null)}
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
