// One message as shown in a channel, a search hit or the pins: text, attachments, reactions,
// poll, and its actions (reply, react, edit, delete, pin, forward).
import { useSignal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { Perm, hasPerm, type Attachment, type ChatMessage } from '../protocol/types';
import { errorText } from '../state/app';
import { fileName, formatSize } from '../text/segments';
import { Avatar } from './Avatar';
import { ControlTabIndex, isImeKey, useApp, useControlTabIndex } from './context';
import { ForwardDialog } from './Dialogs';
import { Frame } from './Frame';
import { PollView } from './Poll';
import { MessageText } from './Text';

export const QUICK_EMOJI = ['👍', '❤️', '😂', '😮', '😢', '🎉', '👀', '✅'];

const timeFmt = new Intl.DateTimeFormat('de-DE', { hour: '2-digit', minute: '2-digit' });
const fullFmt = new Intl.DateTimeFormat('de-DE', { dateStyle: 'full', timeStyle: 'short' });

/** An image at full size over the page, with its download link. */
function ImageViewer({ a, url, onClose }: { a: Attachment; url: string; onClose: () => void }) {
  const app = useApp();
  return (
    <Frame modal light class="image-viewer" title={a.filename} onClose={onClose}>
      <div class="image-full">
        <img src={url} alt={a.filename} data-testid="image-full" />
      </div>
      <p>
        {/* The desktop program's views follow no link to an object address: the client saves it. */}
        <a
          href={url}
          download={a.filename}
          onClick={(e) => {
            e.preventDefault();
            void app.attempt(() => app.download(a));
          }}
        >
          Herunterladen
        </a>{' '}
        <span class="muted">{formatSize(a.size)}</span>
      </p>
    </Frame>
  );
}

function AttachmentView({ a: sent }: { a: Attachment }) {
  const app = useApp();
  // The name comes from another user: shown and saved without paths or direction controls.
  const a = { ...sent, filename: fileName(sent.filename) };
  const tab = useControlTabIndex();
  const url = useSignal<string | null>(null);
  const failed = useSignal(false);
  const viewing = useSignal(false);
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
  // The file needs the session token, which a plain link cannot carry: the click fetches it.
  const link = (
    <a
      href={app.api().fileUrl(a.id)}
      download={a.filename}
      tabIndex={tab}
      data-testid="attachment-link"
      onClick={(e) => {
        e.preventDefault();
        void app.attempt(() => app.download(a));
      }}
    >
      {a.filename}
    </a>
  );
  if (image && !failed.value) {
    return (
      <figure class="attachment image">
        {url.value ? (
          <button class="image-open" tabIndex={tab} aria-label={`${a.filename} in voller Größe öffnen`} onClick={() => (viewing.value = true)}>
            <img src={url.value} alt={a.filename} />
          </button>
        ) : (
          <div class="image-placeholder">Bild wird geladen …</div>
        )}
        <figcaption>
          {link} <span class="muted">{formatSize(a.size)}</span>
        </figcaption>
        {viewing.value && url.value && <ImageViewer a={a} url={url.value} onClose={() => (viewing.value = false)} />}
      </figure>
    );
  }
  return (
    <div class="attachment file">
      <span aria-hidden="true">📄</span>
      {link}
      <span class="muted">{formatSize(a.size)}</span>
    </div>
  );
}

/** The quick emoji; Escape or a click elsewhere closes it. */
function EmojiPicker({ onPick, onClose }: { onPick: (e: string) => void; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  // Before the picker is painted: a key pressed right after opening it (Escape) reaches it.
  useLayoutEffect(() => {
    ref.current?.querySelector('button')?.focus();
    const outside = (e: PointerEvent) => {
      const t = e.target as Node;
      if (ref.current && !ref.current.contains(t) && !(t as Element).closest?.('[data-picker-toggle]')) onClose();
    };
    document.addEventListener('pointerdown', outside);
    return () => document.removeEventListener('pointerdown', outside);
  }, []);
  return (
    <div
      ref={ref}
      class="emoji-picker"
      role="group"
      aria-label="Emoji wählen"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          onClose();
        }
      }}
    >
      {QUICK_EMOJI.map((e) => (
        <button key={e} onClick={() => onPick(e)}>
          {e}
        </button>
      ))}
    </div>
  );
}

function Reactions({ m, canWrite }: { m: ChatMessage; canWrite: boolean }) {
  const app = useApp();
  const tab = useControlTabIndex();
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
            tabIndex={tab}
            disabled={!canWrite}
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
  tabStop = true,
  highlighted = false,
  copy = false,
}: {
  m: ChatMessage;
  compact: boolean;
  actions?: MessageActions;
  editing?: boolean;
  stopEditing?: () => void;
  /** Whether this message holds its list's one Tab stop (its controls are reachable by Tab). */
  tabStop?: boolean;
  highlighted?: boolean;
  /** A copy outside the channel's list (search, pins): it has no element id to jump to. */
  copy?: boolean;
}) {
  const app = useApp();
  const store = app.store;
  const me = store.me.value;
  const own = me?.id === m.author_id;
  const channel = store.channels.value.find((c) => c.id === m.channel_id);
  const canManage = channel ? hasPerm(channel.perms, Perm.MANAGE_MESSAGES) : false;
  // Replying, reacting and editing are writing: the server refuses them where the user may not
  // write (a denied right, a timeout); forwarding needs a channel to write in.
  const canWrite = channel === undefined || hasPerm(channel.perms, Perm.SEND_MESSAGES);
  const canForward = store.channels.value.some((c) => c.kind === 'text' && hasPerm(c.perms, Perm.SEND_MESSAGES));
  const picker = useSignal(false);
  const forwarding = useSignal(false);
  // The edit box's text is kept with the drafts: a reconnect reloads the list and mounts the
  // message anew while it is being edited.
  const editKey = `${app.draftKey(m.channel_id)} edit ${m.id}`;
  const editText = editing ? (app.drafts.value.get(editKey)?.text ?? m.content) : m.content;
  const setEditText = (text: string) => app.updateDraft(editKey, () => ({ text }));
  const editError = useSignal<string | null>(null);
  const mentioned = me ? m.mentions.includes(me.id) : false;
  const author = store.memberName(m.author_id);

  const self = useRef<HTMLElement>(null);
  const pickerToggle = useRef<HTMLButtonElement>(null);
  const wasEditing = useRef(false);
  const mounted = useRef(false);
  const tab = tabStop ? 0 : -1;

  // A layout effect: the focus moves in the same step that removes the edit box, so no key
  // pressed in between lands on the page.
  useLayoutEffect(() => {
    // Mounted while a kept text exists: the list came back (after a reconnect) during the edit.
    const resumed = !mounted.current && app.drafts.peek().has(editKey);
    mounted.current = true;
    if (editing) {
      if (!resumed) setEditText(m.content);
    } else if (wasEditing.current) {
      app.dropDraft(editKey);
      // A closed edit box hands the focus back to its message instead of the page.
      if (document.activeElement === document.body || !document.activeElement) self.current?.focus();
    }
    wasEditing.current = !!editing;
  }, [editing]);

  const closePicker = () => {
    picker.value = false;
    pickerToggle.current?.focus();
  };

  const saveEdit = async () => {
    try {
      await app.edit(m.id, app.drafts.peek().get(editKey)?.text ?? m.content);
      editError.value = null;
      stopEditing?.();
    } catch (e) {
      editError.value = errorText(e);
    }
  };

  return (
    <ControlTabIndex.Provider value={tab}>
      <article
        ref={self}
        id={copy ? undefined : `msg-${m.id}`}
        class={`message${compact ? ' compact' : ''}${mentioned ? ' mentioned' : ''}${m.pinned_at ? ' pinned' : ''}${highlighted ? ' highlighted' : ''}`}
        data-message-id={m.id}
        aria-label={`Nachricht von ${author}`}
        tabIndex={tab}
      >
        {m.reply_preview ? (
          <button
            class="reply-preview"
            tabIndex={tab}
            onClick={() => void app.attempt(() => app.jumpTo(m.channel_id, m.reply_preview!.id))}
            title="Zur Nachricht springen"
          >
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
                <button class="author" tabIndex={tab} onClick={() => (app.userCard.value = m.author_id)} aria-label={`${author}: Karte öffnen`}>
                  {author}
                </button>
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
                  value={editText}
                  onInput={(e) => setEditText(e.currentTarget.value)}
                  onKeyDown={(e) => {
                    // Enter and Escape of an IME composition commit or cancel it, not the edit.
                    if (isImeKey(e)) return;
                    if (e.key === 'Enter' && !e.shiftKey) {
                      e.preventDefault();
                      void saveEdit();
                    } else if (e.key === 'Escape') {
                      e.preventDefault();
                      stopEditing?.();
                    }
                  }}
                  ref={(el) => {
                    if (el && document.activeElement !== el) {
                      el.focus({ preventScroll: true });
                      el.closest('.edit-box')?.scrollIntoView({ block: 'nearest' });
                    }
                  }}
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
            <Reactions m={m} canWrite={canWrite} />
          </div>
        </div>
        {actions && !editing && (canWrite || own || canManage || channel?.kind === 'dm' || canForward) && (
          <div class="message-actions" role="toolbar" aria-label="Aktionen">
            {canWrite && (
              <>
                <button tabIndex={tab} onClick={() => actions.reply(m)} title="Antworten">
                  Antworten
                </button>
                <button
                  ref={pickerToggle}
                  tabIndex={tab}
                  data-picker-toggle
                  onClick={() => (picker.value = !picker.value)}
                  title="Reaktion hinzufügen"
                  aria-expanded={picker.value}
                >
                  Reagieren
                </button>
              </>
            )}
            {own && !m.poll && canWrite && (
              <button tabIndex={tab} onClick={() => actions.edit(m)}>
                Bearbeiten
              </button>
            )}
            {(own || canManage) && (
              <button
                tabIndex={tab}
                onClick={() => {
                  if (window.confirm('Nachricht wirklich löschen?')) void app.attempt(() => app.remove(m));
                }}
              >
                Löschen
              </button>
            )}
            {(canManage || channel?.kind === 'dm') && (
              <button tabIndex={tab} onClick={() => void app.attempt(() => app.pin(m, m.pinned_at === null))}>
                {m.pinned_at === null ? 'Anheften' : 'Lösen'}
              </button>
            )}
            {canForward && (
              <button tabIndex={tab} onClick={() => (forwarding.value = true)}>
                Weiterleiten
              </button>
            )}
          </div>
        )}
        {picker.value && (
          <EmojiPicker
            onClose={closePicker}
            onPick={(e) => {
              closePicker();
              void app.attempt(() => app.react(m, e));
            }}
          />
        )}
        {forwarding.value && <ForwardDialog m={m} onClose={() => (forwarding.value = false)} />}
      </article>
    </ControlTabIndex.Provider>
  );
}

