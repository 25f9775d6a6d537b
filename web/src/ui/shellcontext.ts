import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { ShellState } from '../state/shell';

/** The desktop program's part of the client; null in a plain browser. */
export const ShellContext = createContext<ShellState | null>(null);

export function useShell(): ShellState | null {
  return useContext(ShellContext);
}
