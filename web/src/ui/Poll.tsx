// A poll inside a message: options with live counts, voting, and ending it.
import { useSignal } from '@preact/signals';
import { Perm, hasPerm, type ChatMessage } from '../protocol/types';
import { useApp, useControlTabIndex } from './context';

const endFmt = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' });

export function PollView({ m }: { m: ChatMessage }) {
  const app = useApp();
  const tab = useControlTabIndex();
  const store = app.store;
  const poll = m.poll!;
  const meId = store.me.value?.id ?? -1;
  const mine = poll.options.map((o, i) => (o.voters.includes(meId) ? i : -1)).filter((i) => i >= 0);
  const choice = useSignal<number[] | null>(null);
  const ended = poll.ends_at !== null && poll.ends_at <= store.clock.value;
  const voters = new Set(poll.options.flatMap((o) => o.voters));
  const total = poll.options.reduce((n, o) => n + o.voters.length, 0);
  const channel = store.channels.value.find((c) => c.id === m.channel_id);
  const canEnd = !ended && (m.author_id === meId || (channel ? hasPerm(channel.perms, Perm.MANAGE_MESSAGES) : false));
  const selected = choice.value ?? mine;

  const toggle = (i: number) => {
    if (poll.multi) {
      choice.value = selected.includes(i) ? selected.filter((x) => x !== i) : [...selected, i].sort();
    } else {
      choice.value = [i];
      void app.attempt(() => app.vote(m, [i])).then(() => (choice.value = null));
    }
  };

  return (
    <div class="poll" data-testid="poll">
      <div class="poll-question">📊 {poll.question}</div>
      <ul class="poll-options">
        {poll.options.map((o, i) => {
          const pct = total ? Math.round((o.voters.length * 100) / total) : 0;
          return (
            <li key={i}>
              <button
                tabIndex={tab}
                class={selected.includes(i) ? 'poll-option chosen' : 'poll-option'}
                disabled={ended}
                aria-pressed={selected.includes(i)}
                onClick={() => toggle(i)}
                title={o.voters.map((v) => store.memberName(v)).join(', ')}
              >
                <span class="bar" style={{ width: `${pct}%` }} />
                <span class="label">{o.text}</span>
                <span class="votes" data-testid="poll-votes">
                  {o.voters.length} · {pct} %
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      <div class="poll-foot muted">
        {voters.size} {voters.size === 1 ? 'Person hat' : 'Personen haben'} abgestimmt
        {poll.multi && ' · Mehrfachauswahl'}
        {ended ? ' · Beendet' : poll.ends_at !== null ? ` · endet ${endFmt.format(new Date(poll.ends_at))}` : ''}
        {poll.multi && !ended && choice.value && (
          <button class="link-button" tabIndex={tab} onClick={() => void app.attempt(() => app.vote(m, selected)).then(() => (choice.value = null))}>
            Abstimmen
          </button>
        )}
        {canEnd && (
          <button class="link-button" tabIndex={tab} onClick={() => void app.attempt(() => app.endPoll(m))}>
            Umfrage beenden
          </button>
        )}
      </div>
    </div>
  );
}
