// Side panels of the open channel: pinned messages and search.
import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import type { ChatMessage } from '../protocol/types';
import { errorText } from '../state/app';
import { useApp } from './context';
import { Frame } from './Frame';
import { MessageItem } from './Message';

/** A found or pinned message; a click on it (or its button) opens the channel at that message. */
function Hit({ m, label, onOpen }: { m: ChatMessage; label: string; onOpen: (m: ChatMessage) => void }) {
  return (
    <div
      class="hit"
      data-testid="hit"
      onClick={(e) => {
        if (!(e.target as Element).closest('button, a, input')) onOpen(m);
      }}
    >
      <div class="hit-head">
        <span class="muted small">{label}</span>
        <button class="link-button small" onClick={() => onOpen(m)}>
          Zur Nachricht
        </button>
      </div>
      <MessageItem m={m} compact={false} tabStop={false} copy />
    </div>
  );
}

/** Opens the message in its channel; a drawer gets out of the way. */
function useOpenHit(modal: boolean, onClose: () => void) {
  const app = useApp();
  return (m: ChatMessage) => {
    if (modal) onClose();
    void app.attempt(() => app.jumpTo(m.channel_id, m.id));
  };
}

export function PinsPanel({ modal, onClose }: { modal: boolean; onClose: () => void }) {
  const app = useApp();
  const channelId = app.store.currentChannelId.value;
  // The last answer with the channel it is for: another channel's pins are not shown while this
  // one's load (which may fail) runs.
  const answer = useSignal<{ channelId: number; list: ChatMessage[] | null; error: string | null } | null>(null);
  const here = answer.value?.channelId === channelId ? answer.value : null;
  const list = here?.list ?? null;
  const error = here?.error ?? null;
  const open = useOpenHit(modal, onClose);
  // Reload when the channel changes, any pin in the loaded log changes or a message the log does
  // not hold may have changed its pin.
  const pinKey = `${app.store.pinChanges.value.get(channelId ?? -1) ?? 0}:${(app.store.logs.value.get(channelId ?? -1)?.messages ?? [])
    .filter((m) => m.pinned_at !== null)
    .map((m) => m.id)
    .join(',')}`;
  useEffect(() => {
    if (channelId === null) return;
    let live = true;
    app.pins(channelId).then(
      (ms) => live && (answer.value = { channelId, list: ms, error: null }),
      (e) => {
        if (!live) return;
        const had = answer.value?.channelId === channelId ? answer.value.list : null;
        answer.value = { channelId, list: had, error: errorText(e) };
      },
    );
    return () => {
      live = false;
    };
  }, [channelId, pinKey]);
  return (
    <Frame modal={modal} class="drawer right" title="Angeheftete Nachrichten" onClose={onClose}>
      {error && <p class="error">{error}</p>}
      {list && list.length === 0 && <p class="muted">Noch nichts angeheftet.</p>}
      <div data-testid="pins">
        {list?.map((m) => (
          <Hit key={m.id} m={m} label={`von ${app.store.memberName(m.author_id)}`} onOpen={open} />
        ))}
      </div>
    </Frame>
  );
}

export function SearchPanel({ modal, onClose }: { modal: boolean; onClose: () => void }) {
  const app = useApp();
  const query = useSignal('');
  const here = useSignal(true);
  const results = useSignal<ChatMessage[] | null>(null);
  const error = useSignal<string | null>(null);
  const busy = useSignal(false);
  const open = useOpenHit(modal, onClose);
  // The box takes the focus when the panel opens, not again on every render (a click on the
  // check box or the results would otherwise send it back).
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!query.value.trim()) return;
    busy.value = true;
    error.value = null;
    try {
      results.value = await app.search(query.value, here.value ? app.store.currentChannelId.value : null);
    } catch (err) {
      error.value = errorText(err);
    } finally {
      busy.value = false;
    }
  };
  const channelName = (id: number) => app.store.channels.value.find((c) => c.id === id)?.name ?? '?';
  return (
    <Frame modal={modal} class="drawer right" title="Suche" onClose={onClose}>
      <form class="search-form" onSubmit={submit} role="search">
        <input
          type="search"
          aria-label="Suchbegriff"
          placeholder="Nachrichten durchsuchen"
          value={query.value}
          maxLength={200}
          onInput={(e) => (query.value = e.currentTarget.value)}
          ref={input}
        />
        <label class="check">
          <input type="checkbox" checked={here.value} onChange={(e) => (here.value = e.currentTarget.checked)} />
          nur in diesem Kanal
        </label>
        <button type="submit" class="primary" disabled={busy.value}>
          Suchen
        </button>
      </form>
      {error.value && <p class="error">{error.value}</p>}
      {results.value && results.value.length === 0 && <p class="muted">Keine Treffer.</p>}
      <div data-testid="search-results">
        {results.value?.map((m) => (
          <Hit key={m.id} m={m} label={`#${channelName(m.channel_id)}`} onOpen={open} />
        ))}
      </div>
    </Frame>
  );
}
