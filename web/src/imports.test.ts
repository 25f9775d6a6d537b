// The client's modules import one another without cycles: a cycle makes the load order decide
// whether a name is defined yet.
import { describe, expect, it } from 'vitest';

const sources = import.meta.glob<string>(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

/** Resolves a relative import of `from` to a key of `sources`, or null for a package. */
function resolve(from: string, target: string): string | null {
  if (!target.startsWith('.')) return null;
  const parts = from.split('/').slice(0, -1);
  for (const p of target.split('/')) {
    if (p === '..') parts.pop();
    else if (p !== '.') parts.push(p);
  }
  const base = parts.join('/');
  return [base, `${base}.ts`, `${base}.tsx`].find((k) => k in sources) ?? null;
}

function importsOf(file: string): string[] {
  const out: string[] = [];
  for (const m of sources[file].matchAll(/^(?:import|export)\s[^;]*?from\s+'([^']+)'/gms)) {
    const r = resolve(file, m[1]);
    if (r) out.push(r);
  }
  return out;
}

/** One import cycle as a path that ends where it starts, or null. */
function findCycle(): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (f: string): string[] | null => {
    if (state.get(f) === 'done') return null;
    if (state.get(f) === 'open') return [...path.slice(path.indexOf(f)), f];
    state.set(f, 'open');
    path.push(f);
    for (const g of importsOf(f)) {
      const c = visit(g);
      if (c) return c;
    }
    path.pop();
    state.set(f, 'done');
    return null;
  };
  for (const f of Object.keys(sources)) {
    const c = visit(f);
    if (c) return c;
  }
  return null;
}

describe('module imports', () => {
  it('reads the screens and their imports', () => {
    expect(importsOf('./ui/ChannelView.tsx')).toContain('./ui/Message.tsx');
    expect(importsOf('./main.tsx')).toContain('./ui/App.tsx');
  });

  it('form no cycle', () => {
    expect(findCycle()).toBeNull();
  });
});
