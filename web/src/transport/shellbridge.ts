// The only place that touches the desktop program's injected command object. Everything else
// talks to a ShellBridge, so tests hand in a fake and a change of the bridge stays in this file.

export type ShellArgs = Record<string, unknown>;

/** A per-call channel: passed inside a command's arguments, it carries the shell's messages. */
export interface ShellChannel {
  /** The value to put into the arguments (the bridge turns it into its channel reference). */
  readonly ref: unknown;
  close(): void;
}

export interface ShellBridge {
  /** One command call: JSON arguments, or raw bytes with request headers. Rejects with the
   *  shell's failure value as it came (a text, or an object such as a network error). */
  invoke<T = unknown>(command: string, args?: ShellArgs | Uint8Array, headers?: Record<string, string>): Promise<T>;
  channel(onMessage: (message: unknown) => void): ShellChannel;
  /** Calls the handler with each event's payload; answers the function that stops listening. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

interface Injected {
  invoke(command: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  Channel: new (onmessage: (m: unknown) => void) => { close(): void };
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
}

function injected(): Injected | null {
  const w = typeof window !== 'undefined' ? (window as unknown as { __QUENDRA__?: Injected }) : null;
  return w?.__QUENDRA__ ?? null;
}

/** The shell's bridge when the page runs inside the desktop program, else null. */
export function shellBridge(): ShellBridge | null {
  const q = injected();
  if (!q) return null;
  return {
    invoke: <T>(command: string, args?: ShellArgs | Uint8Array, headers?: Record<string, string>) =>
      q.invoke(command, args ?? {}, headers ? { headers } : {}) as Promise<T>,
    channel(onMessage) {
      const c = new q.Channel(onMessage);
      return { ref: c, close: () => c.close() };
    },
    listen: (event, handler) => q.listen(event, (e) => handler(e.payload)),
  };
}

// ---- The window shell's own facilities, named as its built-in commands are.

export const windowOps = {
  minimize: (b: ShellBridge) => b.invoke('plugin:window|minimize'),
  toggleMaximize: (b: ShellBridge) => b.invoke('plugin:window|toggle_maximize'),
  isMaximized: (b: ShellBridge) => b.invoke<boolean>('plugin:window|is_maximized'),
  close: (b: ShellBridge) => b.invoke('plugin:window|close'),
  startDragging: (b: ShellBridge) => b.invoke('plugin:window|start_dragging'),
  requestAttention: (b: ShellBridge) => b.invoke('plugin:window|request_user_attention', { value: 2 }),
  show: (b: ShellBridge) => b.invoke('plugin:window|show'),
  focus: (b: ShellBridge) => b.invoke('plugin:window|set_focus'),
};

/** The save dialog: the chosen path, or null when the user cancelled. */
export function saveDialog(b: ShellBridge, defaultPath: string, title = 'Speichern'): Promise<string | null> {
  return b.invoke<string | null>('plugin:dialog|save', { title, defaultPath });
}

export function notify(b: ShellBridge, title: string, body: string): Promise<unknown> {
  return b.invoke('plugin:notification|notify', { title, body });
}

export function openUrl(b: ShellBridge, url: string): Promise<unknown> {
  return b.invoke('plugin:opener|open_url', { url });
}
