// A stand-in for the desktop program's bridge in tests: each command answers from a table
// (a value, or a function of the arguments), every call is recorded, and the test sends
// channel messages and events itself.
import type { ShellArgs, ShellBridge, ShellChannel } from './shellbridge';

export type Answer = unknown | ((args: ShellArgs | Uint8Array, headers?: Record<string, string>) => unknown);

/** An answer that rejects the call with the shell's failure value. */
export class Fail {
  constructor(readonly value: unknown) {}
}

export interface Call {
  command: string;
  args: ShellArgs | Uint8Array;
  headers?: Record<string, string>;
}

/** Whether a JSON value holds a text with half of a surrogate pair (the shell's reader refuses it). */
function halfPair(v: unknown): boolean {
  if (typeof v === 'string') return /\p{Cs}/u.test(v);
  if (Array.isArray(v)) return v.some(halfPair);
  if (typeof v === 'object' && v !== null && !(v instanceof Uint8Array)) return Object.entries(v).some(([k, x]) => halfPair(k) || halfPair(x));
  return false;
}

export class FakeShell implements ShellBridge {
  readonly calls: Call[] = [];
  private channels = new Map<string, (m: unknown) => void>();
  private listeners = new Map<string, Set<(p: unknown) => void>>();
  private seq = 0;

  constructor(readonly answers: Record<string, Answer> = {}) {}

  async invoke<T>(command: string, args: ShellArgs | Uint8Array = {}, headers?: Record<string, string>): Promise<T> {
    this.calls.push({ command, args, headers });
    // As the desktop program's strict JSON reader does.
    if (halfPair(args)) throw `invalid args for command \`${command}\`: lone surrogate in a string`;
    if (!(command in this.answers)) throw `Command ${command} not found`;
    const a = this.answers[command];
    const v = typeof a === 'function' ? await (a as (x: ShellArgs | Uint8Array, h?: Record<string, string>) => unknown)(args, headers) : a;
    if (v instanceof Fail) throw v.value;
    return v as T;
  }

  channel(onMessage: (message: unknown) => void): ShellChannel {
    const ref = `__CHANNEL__:${++this.seq}`;
    this.channels.set(ref, onMessage);
    return { ref, close: () => this.channels.delete(ref) };
  }

  /** Delivers a message on the channel whose reference a call passed; false when it is closed. */
  send(ref: unknown, message: unknown): boolean {
    const c = this.channels.get(String(ref));
    c?.(message);
    return !!c;
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(handler);
    return () => this.listeners.get(event)?.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h(payload);
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** The calls of one command, in order. */
  of(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }
}
