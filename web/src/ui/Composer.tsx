// The composer: text with mention completion, reply target, attachments with upload progress and
// cancel, polls, and the slow-mode and rate-limit messages.
import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { Perm, hasPerm, type Channel, type ChatMessage, type Member } from '../protocol/types';
import { ApiError } from '../protocol/types';
import { errorText, isConnectionError, type ChannelDraft } from '../state/app';
import { formatSize, mentionQuery } from '../text/segments';
import { isImeKey, useApp } from './context';
import { PollDialog } from './Dialogs';

export function Composer({
  channel,
  replyTo,
  clearReply,
  editLast,
}: {
  channel: Channel;
  replyTo: ChatMessage | null;
  /** Drops the reply target; with `sent`, only while that is still the target. */
  clearReply: (sent?: ChatMessage) => void;
  editLast: () => void;
}) {
  const app = useApp();
  const store = app.store;
  // Text, send state, error and slow-mode wait belong to the channel and outlive this component
  // (the channel view mounts one per channel); completion and the poll dialog go with it.
  const key = app.draftKey(channel.id);
  const draft = app.draft(key);
  const update = (change: (d: ChannelDraft) => Partial<ChannelDraft>) => app.updateDraft(key, change);
  const completion = useSignal<{ start: number; list: Member[]; index: number } | null>(null);
  const pollOpen = useSignal(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const canSend = hasPerm(channel.perms, Perm.SEND_MESSAGES);
  const canAttach = hasPerm(channel.perms, Perm.ATTACH_FILES) && store.server.value?.uploads_enabled !== false;
  const exempt = hasPerm(channel.perms, Perm.MANAGE_MESSAGES);
  const uploads = app.uploadsFor(channel.id);
  const busyUploads = uploads.some((u) => u.state === 'uploading');
  // An error about the lost connection is out of date once it is back.
  const live = store.connection.value.kind === 'ready';
  useEffect(() => {
    if (live && app.draft(key).error?.connection) update(() => ({ error: null }));
  }, [live]);
  const slowLeft = Math.max(0, Math.ceil((draft.slowUntil - store.clock.value) / 1000));

  const updateCompletion = () => {
    const el = area.current;
    if (!el) return;
    const q = mentionQuery(el.value, el.selectionStart ?? el.value.length);
    if (!q) {
      completion.value = null;
      return;
    }
    const p = q.prefix.toLowerCase();
    const list = [...store.members.value.values()]
      .filter((m) => m.username.toLowerCase().startsWith(p) || m.display_name.toLowerCase().startsWith(p))
      .sort((a, b) => a.username.localeCompare(b.username))
      .slice(0, 8);
    completion.value = list.length ? { start: q.start, list, index: 0 } : null;
  };

  const pick = (m: Member) => {
    const el = area.current;
    const c = completion.value;
    if (!el || !c) return;
    const caret = el.selectionStart ?? el.value.length;
    const before = el.value.slice(0, c.start);
    const after = el.value.slice(caret);
    const insert = `@${m.username} `;
    // Value and caret change at once, so that a key typed right after lands behind the name.
    el.value = before + insert + after;
    update(() => ({ text: el.value }));
    el.selectionStart = el.selectionEnd = before.length + insert.length;
    el.focus();
    completion.value = null;
  };

  const send = async () => {
    // Read now, not from the last render: a second press may come before the next one.
    const now = app.draft(key);
    if (now.sending || busyUploads) return;
    const ids = uploads.filter((u) => u.state === 'done' && u.attachment).map((u) => u.attachment!.id);
    if (!now.text.trim() && ids.length === 0) return;
    // What goes out now; typed text and files added while the send is on its way stay, in the
    // draft of this channel even when the user has moved to another one meanwhile.
    const sent = now.text;
    const keys = uploads.map((u) => u.key);
    update(() => ({ sending: true, error: null }));
    try {
      const reply = replyTo;
      await app.send(channel.id, sent, reply?.id ?? null, ids);
      update((d) => ({ text: d.text.startsWith(sent) ? d.text.slice(sent.length) : d.text }));
      if (reply) clearReply(reply);
      for (const k of keys) app.dropUpload(k);
      if (channel.slowmode > 0 && !exempt) update(() => ({ slowUntil: Date.now() + channel.slowmode * 1000 }));
    } catch (e) {
      update(() => ({ error: { text: errorText(e), connection: isConnectionError(e) } }));
      if (e instanceof ApiError && e.code === 'RATE_LIMITED') {
        const m = /(\d+) s/.exec(e.message);
        if (m) update(() => ({ slowUntil: Date.now() + Number(m[1]) * 1000 }));
      }
    } finally {
      update(() => ({ sending: false }));
      area.current?.focus();
    }
  };

  const onKeyDown = (e: KeyboardEvent) => {
    // Keys of an IME composition (Enter that commits it, arrows that pick a candidate) are the IME's.
    if (isImeKey(e)) return;
    const c = completion.value;
    if (c) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const n = c.list.length;
        completion.value = { ...c, index: (c.index + (e.key === 'ArrowDown' ? 1 : n - 1)) % n };
        return;
      }
      if (e.key === 'Enter' || e.key === 'Tab') {
        e.preventDefault();
        pick(c.list[c.index]);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        completion.value = null;
        return;
      }
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      void send();
    } else if (e.key === 'Escape' && replyTo) {
      e.preventDefault();
      clearReply();
    } else if (e.key === 'ArrowUp' && app.draft(key).text === '') {
      e.preventDefault();
      editLast();
    }
  };

  const onFiles = (files: FileList | null) => {
    if (!files) return;
    for (const f of Array.from(files)) app.upload(channel.id, f);
    if (fileInput.current) fileInput.current.value = '';
  };

  if (!canSend) {
    const until = store.members.value.get(store.me.value?.id ?? 0)?.timeout_until ?? null;
    return (
      <div class="composer readonly" data-testid="composer-readonly">
        {until !== null && until > store.clock.value
          ? `Du bist im Timeout bis ${new Date(until).toLocaleString('de-DE')} und kannst so lange nicht schreiben.`
          : 'Du darfst in diesem Kanal nicht schreiben.'}
      </div>
    );
  }

  return (
    <div class="composer">
      {replyTo && (
        <div class="reply-bar" data-testid="reply-bar">
          <span>
            Antwort an <strong>{store.memberName(replyTo.author_id)}</strong>:{' '}
            <span class="reply-text">{replyTo.content.slice(0, 120)}</span>
          </span>
          <button class="icon-button" aria-label="Antwort abbrechen" onClick={() => clearReply()}>
            ✕
          </button>
        </div>
      )}
      {uploads.length > 0 && (
        <ul class="uploads" aria-label="Anhänge">
          {uploads.map((u) => (
            <li key={u.key} class={`upload ${u.state}`} data-testid="upload">
              <span class="upload-name">{u.name}</span>
              <span class="muted">{formatSize(u.size)}</span>
              {u.state === 'uploading' && (
                <progress max={u.size || 1} value={u.loaded} aria-label={`Hochladen von ${u.name}`} />
              )}
              {u.state === 'done' && <span class="ok">bereit</span>}
              {u.state === 'failed' && <span class="error">{u.error}</span>}
              <button
                class="icon-button"
                aria-label={u.state === 'uploading' ? `Hochladen von ${u.name} abbrechen` : `${u.name} entfernen`}
                onClick={() => app.dropUpload(u.key)}
              >
                ✕
              </button>
            </li>
          ))}
        </ul>
      )}
      {completion.value && (
        <ul class="completion" role="listbox" aria-label="Mitglieder erwähnen">
          {completion.value.list.map((m, i) => (
            <li
              key={m.id}
              role="option"
              aria-selected={i === completion.value!.index}
              class={i === completion.value!.index ? 'active' : ''}
              onMouseDown={(e) => {
                e.preventDefault();
                pick(m);
              }}
            >
              <strong>@{m.username}</strong> {m.display_name && <span class="muted">{m.display_name}</span>}
            </li>
          ))}
        </ul>
      )}
      <div class="composer-row">
        {canAttach && (
          <>
            <button class="icon-button" title="Datei anhängen" aria-label="Datei anhängen" onClick={() => fileInput.current?.click()}>
              📎
            </button>
            <input
              ref={fileInput}
              type="file"
              multiple
              hidden
              data-testid="file-input"
              onChange={(e) => onFiles(e.currentTarget.files)}
            />
          </>
        )}
        <button class="icon-button" title="Umfrage erstellen" aria-label="Umfrage erstellen" onClick={() => (pollOpen.value = true)}>
          📊
        </button>
        <textarea
          ref={area}
          rows={1}
          aria-label={`Nachricht an ${channel.kind === 'dm' ? '@' : '#'}${channel.name}`}
          aria-keyshortcuts="Alt+N"
          title="Alt+N springt hierher"
          placeholder={`Nachricht an ${channel.kind === 'dm' ? '@' : '#'}${channel.name}`}
          value={draft.text}
          maxLength={store.server.value?.max_message_len ?? 4000}
          onInput={(e) => {
            const value = e.currentTarget.value;
            update(() => ({ text: value }));
            updateCompletion();
            if (value) app.typing(channel.id);
          }}
          onKeyDown={onKeyDown}
          onClick={updateCompletion}
          onBlur={() => setTimeout(() => (completion.value = null), 150)}
        />
        <button class="primary" onClick={() => void send()} disabled={draft.sending || busyUploads}>
          Senden
        </button>
      </div>
      <div class="composer-status">
        {draft.error && (
          <span class="error" role="alert" data-testid="composer-error">
            {draft.error.text}
          </span>
        )}
        {!draft.error && slowLeft > 0 && <span class="muted">Slow-Mode: nächste Nachricht in {slowLeft} s</span>}
        {!draft.error && slowLeft === 0 && channel.slowmode > 0 && !exempt && (
          <span class="muted">In diesem Kanal gilt Slow-Mode ({channel.slowmode} s).</span>
        )}
      </div>
      {pollOpen.value && <PollDialog channelId={channel.id} onClose={() => (pollOpen.value = false)} />}
    </div>
  );
}
