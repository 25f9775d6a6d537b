// A member's profile picture, or a round initial in a colour of its own for each user (dark
// enough for white text on any hue) while there is none or it is still loading.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { useApp } from './context';

export function Avatar({ name, id }: { name: string; id: number }) {
  const app = useApp();
  const me = app.store.me.value;
  const file = app.store.members.value.get(id)?.avatar ?? (me?.id === id ? me.avatar : null);
  const url = useSignal<string | null>(null);
  useEffect(() => {
    url.value = null;
    if (!file) return;
    let live = true;
    app.avatarUrl(id, file).then(
      (u) => live && (url.value = u),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [id, file]);
  if (file && url.value) return <img class="avatar" src={url.value} alt="" aria-hidden="true" width={36} height={36} />;
  const hue = (id * 47) % 360;
  // The first character, not half of a surrogate pair (emoji, rare scripts).
  const initial = (Array.from(name)[0] ?? '').toUpperCase();
  return (
    <span class="avatar" aria-hidden="true" style={{ background: `hsl(${hue} 45% 32%)` }}>
      {initial}
    </span>
  );
}
