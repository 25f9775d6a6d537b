// The open channel: header, message list with backward paging and day separators, typing
// indicator and composer.
import { useSignal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { Perm, hasPerm, type Attachment, type ChatMessage } from '../protocol/types';
import { errorText } from '../state/app';
import { formatSize } from '../text/segments';
import { Composer } from './Composer';
import { useApp } from './context';
import { ForwardDialog } from './Dialogs';
import { Avatar, type SidePanel } from './Main';
import { PollView } from './Poll';
import { MessageText } from './Text';

export const QUICK_EMOJI = ['👍', '❤️', '😂', '😮', '😢', '🎉', '👀', '✅'];

const dayFmt = new Intl.DateTimeFormat('de-DE', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
const timeFmt = new Intl.DateTimeFormat('de-DE', { hour: '2-digit', minute: '2-digit' });
const fullFmt = new Intl.DateTimeFormat('de-DE', { dateStyle: 'full', timeStyle: 'short' });

function dayKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

export function dayLabel(ms: number, now = Date.now()): string {
  if (dayKey(ms) === dayKey(now)) return 'Heute';
  if (dayKey(ms) === dayKey(now - 86_400_000)) return 'Gestern';
  return dayFmt.format(new Date(ms));
}

function AttachmentView({ a }: { a: Attachment }) {
  const app = useApp();
  const url = useSignal<string | null>(null);
  const failed = useSignal(false);
  const image = a.mime.startsWith('image/');
  useEffect(() => {
    if (!image) return;
    let live = true;
    app.attachmentUrl(a.id).then(
      (u) => live && (url.value = u),
      () => live && (failed.value = true),
    );
    return () => {
      live = false;
    };
  }, [a.id]);
  const download = (e: Event) => {
    e.preventDefault();
    void app.attempt(() => app.download(a));
  };
  if (image && !failed.value) {
    return (
      <figure class="attachment image">
        {url.value ? <img src={url.value} alt={a.filename} loading="lazy" /> : <div class="image-placeholder">Bild wird geladen …</div>}
        <figcaption>
          <a href="#" onClick={download} data-testid="attachment-link">
            {a.filename}
          </a>{' '}
          <span class="muted">{formatSize(a.size)}</span>
        </figcaption>
      </figure>
    );
  }
  return (
    <div class="attachment file">
      <span aria-hidden="true">📄</span>
      <a href="#" onClick={download} data-testid="attachment-link">
        {a.filename}
      </a>
      <span class="muted">{formatSize(a.size)}</span>
    </div>
  );
}

function Reactions({ m }: { m: ChatMessage }) {
  const app = useApp();
  const meId = app.store.me.value?.id;
  if (!m.reactions.length) return null;
  return (
    <div class="reactions">
      {m.reactions.map((g) => {
        const mine = meId !== undefined && g.users.includes(meId);
        const names = g.users.map((u) => app.store.memberName(u)).join(', ');
        return (
          <button
            key={g.emoji}
            class={mine ? 'reaction mine' : 'reaction'}
            aria-pressed={mine}
            title={names}
            data-emoji={g.emoji}
            onClick={() => void app.attempt(() => app.react(m, g.emoji))}
          >
            {g.emoji} <span class="count">{g.users.length}</span>
          </button>
        );
      })}
    </div>
  );
}

export interface MessageActions {
  reply(m: ChatMessage): void;
  edit(m: ChatMessage): void;
}

export function MessageItem({
  m,
  compact,
  actions,
  editing,
  stopEditing,
}: {
  m: ChatMessage;
  compact: boolean;
  actions?: MessageActions;
  editing?: boolean;
  stopEditing?: () => void;
}) {
  const app = useApp();
  const store = app.store;
  const me = store.me.value;
  const own = me?.id === m.author_id;
  const channel = store.channels.value.find((c) => c.id === m.channel_id);
  const canManage = channel ? hasPerm(channel.perms, Perm.MANAGE_MESSAGES) : false;
  const picker = useSignal(false);
  const forwarding = useSignal(false);
  const draft = useSignal(m.content);
  const editError = useSignal<string | null>(null);
  const mentioned = me ? m.mentions.includes(me.id) : false;
  const author = store.memberName(m.author_id);

  useEffect(() => {
    if (editing) draft.value = m.content;
  }, [editing]);

  const saveEdit = async () => {
    try {
      await app.edit(m.id, draft.value);
      editError.value = null;
      stopEditing?.();
    } catch (e) {
      editError.value = errorText(e);
    }
  };

  const jump = (id: number) => {
    document.getElementById(`msg-${id}`)?.scrollIntoView({ block: 'center', behavior: 'smooth' });
  };

  return (
    <article
      id={`msg-${m.id}`}
      class={`message${compact ? ' compact' : ''}${mentioned ? ' mentioned' : ''}${m.pinned_at ? ' pinned' : ''}`}
      data-message-id={m.id}
      aria-label={`Nachricht von ${author}`}
      tabIndex={0}
    >
      {m.reply_preview ? (
        <button class="reply-preview" onClick={() => jump(m.reply_preview!.id)} title="Zur Nachricht springen">
          <span aria-hidden="true">↪</span> <strong>{store.memberName(m.reply_preview.author_id)}</strong>{' '}
          <span class="reply-text">{m.reply_preview.content}</span>
        </button>
      ) : m.reply_to !== null ? (
        <div class="reply-preview gone">↪ Ursprüngliche Nachricht wurde gelöscht</div>
      ) : null}
      <div class="message-row">
        {compact ? <span class="gutter-time">{timeFmt.format(new Date(m.created_at))}</span> : <Avatar name={author} id={m.author_id} />}
        <div class="message-body">
          {!compact && (
            <div class="message-head">
              <span class="author">{author}</span>
              <time dateTime={new Date(m.created_at).toISOString()} title={fullFmt.format(new Date(m.created_at))}>
                {timeFmt.format(new Date(m.created_at))}
              </time>
              {m.pinned_at && <span class="mark" title="Angeheftet">📌</span>}
            </div>
          )}
          {m.forwarded_from !== null && (
            <div class="forwarded" data-testid="forwarded">
              ↱ Weitergeleitet · ursprünglich von {store.memberName(m.forwarded_from)}
            </div>
          )}
          {editing ? (
            <div class="edit-box">
              <textarea
                aria-label="Nachricht bearbeiten"
                value={draft.value}
                onInput={(e) => (draft.value = e.currentTarget.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !e.shiftKey) {
                    e.preventDefault();
                    void saveEdit();
                  } else if (e.key === 'Escape') {
                    e.preventDefault();
                    stopEditing?.();
                  }
                }}
                ref={(el) => el?.focus()}
              />
              <div class="muted small">Enter zum Speichern · Escape zum Abbrechen</div>
              {editError.value && <p class="error">{editError.value}</p>}
            </div>
          ) : (
            m.content &&
            !m.poll && (
              <div class="content">
                <MessageText text={m.content} store={store} />
                {m.edited_at !== null && (
                  <span class="edited" title={fullFmt.format(new Date(m.edited_at))}>
                    {' '}
                    (bearbeitet)
                  </span>
                )}
              </div>
            )
          )}
          {m.poll && <PollView m={m} />}
          {m.attachments.map((a) => (
            <AttachmentView key={a.id} a={a} />
          ))}
          <Reactions m={m} />
        </div>
      </div>
      {actions && !editing && (
        <div class="message-actions" role="toolbar" aria-label="Aktionen">
          <button onClick={() => actions.reply(m)} title="Antworten">Antworten</button>
          <button onClick={() => (picker.value = !picker.value)} title="Reaktion hinzufügen" aria-expanded={picker.value}>
            Reagieren
          </button>
          {own && !m.poll && <button onClick={() => actions.edit(m)}>Bearbeiten</button>}
          {(own || canManage) && (
            <button
              onClick={() => {
                if (window.confirm('Nachricht wirklich löschen?')) void app.attempt(() => app.remove(m));
              }}
            >
              Löschen
            </button>
          )}
          {(canManage || channel?.kind === 'dm') && (
            <button onClick={() => void app.attempt(() => app.pin(m, m.pinned_at === null))}>
              {m.pinned_at === null ? 'Anheften' : 'Lösen'}
            </button>
          )}
          <button onClick={() => (forwarding.value = true)}>Weiterleiten</button>
        </div>
      )}
      {picker.value && (
        <div class="emoji-picker" role="group" aria-label="Emoji wählen">
          {QUICK_EMOJI.map((e) => (
            <button
              key={e}
              onClick={() => {
                picker.value = false;
                void app.attempt(() => app.react(m, e));
              }}
            >
              {e}
            </button>
          ))}
        </div>
      )}
      {forwarding.value && <ForwardDialog m={m} onClose={() => (forwarding.value = false)} />}
    </article>
  );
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
