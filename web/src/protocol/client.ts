// The WebSocket protocol client: signs in with the auth frame, numbers requests and turns their
// answers into promises (with a timeout), hands events to the store, and reconnects with back-off
// according to the server's close codes.
import type { Socket, Transport } from '../transport/transport';
import { ApiError, type Hello } from './types';

export type ConnectionState =
  | { kind: 'idle' }
  | { kind: 'connecting'; attempt: number }
  | { kind: 'ready' }
  | { kind: 'waiting'; attempt: number; delayMs: number; message: string }
  | { kind: 'signed_out'; message: string }
  | { kind: 'removed'; message: string }
  | { kind: 'stopped' };

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ClientOptions {
  transport: Transport;
  /** wss://host:port/api/v1/ws */
  url: string;
  token: string;
  onHello(hello: Hello): void;
  /** `early`: the event came before the hello, whose state may already include it. */
  onEvent(ev: string, d: unknown, early?: boolean): void;
  onState(state: ConnectionState): void;
  requestTimeoutMs?: number;
  timers?: Timers;
  random?: () => number;
}

export const CLOSE_UNAUTHORIZED = 4001;
export const CLOSE_REMOVED = 4003;
export const CLOSE_RATE_LIMITED = 4008;
export const CLOSE_RESTART = 1012;
/** The code of a request's error when the server closed the connection for a restart. */
export const RESTARTING = 'RESTARTING';

const BACKOFF_BASE_MS = 500;
const BACKOFF_MAX_MS = 30_000;
const RATE_LIMIT_PAUSE_MS = 10_000;

/** German text for a 4003 close, by the server's reason. */
export function removedMessage(reason: string): string {
  switch (reason) {
    case 'banned':
      return 'Du wurdest von diesem Server gebannt.';
    case 'kicked':
      return 'Du wurdest vom Server entfernt. Dein Konto muss erneut freigegeben werden.';
    case 'account deleted':
      return 'Dein Konto wurde gelöscht.';
    default:
      return 'Die Verbindung wurde vom Server beendet.';
  }
}

interface Pending {
  resolve(v: unknown): void;
  reject(e: ApiError): void;
  timer: unknown;
}

const defaultTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class ProtocolClient {
  private socket: Socket | null = null;
  private nextId = 1;
  private authId = 0;
  private pending = new Map<number, Pending>();
  private ready = false;
  private earlyEvents: Array<[string, unknown]> = [];
  private attempt = 0;
  private retryTimer: unknown = null;
  private stopped = false;
  private generation = 0;
  private readonly timers: Timers;
  private readonly random: () => number;
  private readonly timeoutMs: number;

  constructor(private readonly opts: ClientOptions) {
    this.timers = opts.timers ?? defaultTimers;
    this.random = opts.random ?? Math.random;
    this.timeoutMs = opts.requestTimeoutMs ?? 15_000;
  }

  get isReady(): boolean {
    return this.ready;
  }

  start(): void {
    this.stopped = false;
    this.open();
  }

  /** Ends the connection for good (sign-out, leaving the server). */
  stop(): void {
    this.stopped = true;
    if (this.retryTimer !== null) this.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const s = this.socket;
    this.drop(new ApiError('DISCONNECTED', 'Verbindung getrennt'));
    s?.close(1000, 'bye');
    this.setState({ kind: 'stopped' });
  }

  /** Sends a request and resolves with its `d`, or rejects with the server's error. */
  request<T = unknown>(op: string, d: unknown = null): Promise<T> {
    if (!this.ready || !this.socket) {
      return Promise.reject(new ApiError('DISCONNECTED', 'Keine Verbindung zum Server'));
    }
    const id = this.nextId++;
    const socket = this.socket;
    return new Promise<T>((resolve, reject) => {
      const timer = this.timers.setTimeout(() => {
        this.pending.delete(id);
        reject(new ApiError('TIMEOUT', 'Der Server antwortet nicht (Zeitüberschreitung)'));
      }, this.timeoutMs);
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, timer });
      socket.send(JSON.stringify({ id, op, d }));
    });
  }

  /** Sends a request without id: the server answers only failures, which are ignored here. */
  notify(op: string, d: unknown = null): void {
    if (this.ready && this.socket) this.socket.send(JSON.stringify({ op, d }));
  }

  private setState(s: ConnectionState): void {
    this.opts.onState(s);
  }

  private open(): void {
    const gen = ++this.generation;
    this.ready = false;
    this.earlyEvents = [];
    this.setState({ kind: 'connecting', attempt: this.attempt });
    const socket = this.opts.transport.connect(this.opts.url, {
      onOpen: () => {
        if (gen !== this.generation) return;
        this.authId = this.nextId++;
        socket.send(JSON.stringify({ id: this.authId, op: 'auth', d: { token: this.opts.token } }));
      },
      onText: (text) => {
        if (gen === this.generation) this.onText(text);
      },
      onClose: (code, reason) => {
        if (gen === this.generation) this.onClose(code, reason);
      },
    });
    this.socket = socket;
  }

  private onText(text: string): void {
    let frame: unknown;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof frame !== 'object' || frame === null) return;
    const f = frame as Record<string, unknown>;
    if (typeof f.ev === 'string') {
      // Events may come before the hello; keep them until it has been applied.
      if (this.ready) this.deliver(f.ev, f.d, false);
      else this.earlyEvents.push([f.ev, f.d]);
      return;
    }
    if (!('ok' in f)) return;
    const re = typeof f.re === 'number' ? f.re : null;
    if (re !== null && re === this.authId && !this.ready) {
      if (f.ok === true) {
        this.ready = true;
        this.attempt = 0;
        this.opts.onHello(f.d as Hello);
        const early = this.earlyEvents;
        this.earlyEvents = [];
        for (const [ev, d] of early) this.deliver(ev, d, true);
        this.setState({ kind: 'ready' });
      }
      // An auth failure is followed by close 4001, which decides what happens next.
      return;
    }
    if (re === null) return;
    const p = this.pending.get(re);
    if (!p) return;
    this.pending.delete(re);
    this.timers.clearTimeout(p.timer);
    if (f.ok === true) {
      p.resolve(f.d);
    } else {
      const err = (f.err ?? {}) as { code?: unknown; msg?: unknown };
      p.reject(
        new ApiError(
          typeof err.code === 'string' ? err.code : 'INTERNAL',
          typeof err.msg === 'string' ? err.msg : 'Unbekannter Fehler',
        ),
      );
    }
  }

  /** Hands one event on. A payload its handler cannot read costs that event only: the events
   *  after it and the ready state still come. */
  private deliver(ev: string, d: unknown, early: boolean): void {
    try {
      this.opts.onEvent(ev, d, early);
    } catch (e) {
      console.error(`Ereignis ${ev} nicht verarbeitet`, e);
    }
  }

  private drop(err: ApiError): void {
    this.generation++;
    this.socket = null;
    this.ready = false;
    for (const p of this.pending.values()) {
      this.timers.clearTimeout(p.timer);
      p.reject(err);
    }
    this.pending.clear();
  }

  private onClose(code: number, reason: string): void {
    // A restart can close the connection before the answer of the request that asked for it.
    this.drop(
      code === CLOSE_RESTART
        ? new ApiError(RESTARTING, 'Der Server wird neu gestartet')
        : new ApiError('DISCONNECTED', 'Verbindung unterbrochen'),
    );
    if (this.stopped) return;
    if (code === CLOSE_UNAUTHORIZED) {
      this.stopped = true;
      this.setState({
        kind: 'signed_out',
        message:
          reason === 'session revoked'
            ? 'Diese Sitzung wurde beendet. Bitte melde dich erneut an.'
            : 'Deine Sitzung ist ungültig oder abgelaufen. Bitte melde dich erneut an.',
      });
      return;
    }
    if (code === CLOSE_REMOVED) {
      this.stopped = true;
      this.setState({ kind: 'removed', message: removedMessage(reason) });
      return;
    }
    let message = 'Verbindung verloren – neuer Versuch …';
    let delay = this.backoff();
    if (code === CLOSE_RATE_LIMITED) {
      message = 'Zu viele Anfragen – die Verbindung wird gleich wiederhergestellt.';
      delay = Math.max(delay, RATE_LIMIT_PAUSE_MS);
    } else if (code === CLOSE_RESTART) {
      message = 'Der Server wird neu gestartet – neuer Versuch …';
    }
    this.attempt++;
    this.setState({ kind: 'waiting', attempt: this.attempt, delayMs: delay, message });
    this.retryTimer = this.timers.setTimeout(() => {
      this.retryTimer = null;
      if (!this.stopped) this.open();
    }, delay);
  }

  /** Exponential back-off with jitter: 0.5 s, 1 s, 2 s … up to 30 s, each scaled by 0.5–1. */
  private backoff(): number {
    const full = Math.min(BACKOFF_MAX_MS, BACKOFF_BASE_MS * 2 ** this.attempt);
    return Math.round(full * (0.5 + this.random() * 0.5));
  }
}
