// Message text as elements: plain text nodes, mention chips and links. Never HTML.
import { segments } from '../text/segments';
import type { Store } from '../state/store';
import { useControlTabIndex } from './context';

export function MessageText({ text, store }: { text: string; store: Store }) {
  const tab = useControlTabIndex();
  const members = store.members.value;
  const meName = store.me.value?.username.toLowerCase();
  const byName = new Map<string, number>();
  for (const m of members.values()) byName.set(m.username.toLowerCase(), m.id);
  const parts = segments(text, (u) => byName.has(u.toLowerCase()));
  return (
    <span class="text">
      {parts.map((p, i) => {
        if (p.kind === 'mention') {
          const self = p.username.toLowerCase() === meName;
          return (
            <span key={i} class={self ? 'mention mention-me' : 'mention'} title={`@${p.username}`}>
              {p.text}
            </span>
          );
        }
        if (p.kind === 'link') {
          return (
            <a key={i} href={p.href} tabIndex={tab} target="_blank" rel="noopener noreferrer">
              {p.text}
            </a>
          );
        }
        return p.text;
      })}
    </span>
  );
}
