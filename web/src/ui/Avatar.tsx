// A round initial in a colour of its own for each user; dark enough for white text on any hue.
export function Avatar({ name, id }: { name: string; id: number }) {
  const hue = (id * 47) % 360;
  return (
    <span class="avatar" aria-hidden="true" style={{ background: `hsl(${hue} 45% 32%)` }}>
      {name.slice(0, 1).toUpperCase()}
    </span>
  );
}
