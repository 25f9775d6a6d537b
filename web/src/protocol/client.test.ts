import { describe, expect, it } from 'vitest';
import type { Socket, SocketHandlers, Transport } from '../transport/transport';
import { ProtocolClient, type ConnectionState, type Timers } from './client';
import { ApiError, type Hello } from './types';

class FakeSocket implements Socket {
  sent: unknown[] = [];
  closed: { code?: number; reason?: string } | null = null;
  constructor(readonly handlers: SocketHandlers) {}
  send(text: string): void {
    this.sent.push(JSON.parse(text));
  }
  close(code?: number, reason?: string): void {
    this.closed = { code, reason };
  }
  // Server side helpers.
  open(): void {
    this.handlers.onOpen();
  }
  frame(f: unknown): void {
    this.handlers.onText(typeof f === 'string' ? f : JSON.stringify(f));
  }
  serverClose(code: number, reason = ''): void {
    this.handlers.onClose(code, reason);
  }
  last(): { id?: number; op: string; d: unknown } {
    return this.sent[this.sent.length - 1] as { id?: number; op: string; d: unknown };
  }
}

class FakeTimers implements Timers {
  now = 0;
  private seq = 0;
  private items = new Map<number, { at: number; fn: () => void }>();
  setTimeout(fn: () => void, ms: number): unknown {
    const h = ++this.seq;
    this.items.set(h, { at: this.now + ms, fn });
    return h;
  }
  clearTimeout(h: unknown): void {
    this.items.delete(h as number);
  }
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.items.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.items.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
    }
    this.now = end;
  }
  pendingDelays(): number[] {
    return [...this.items.values()].map((t) => t.at - this.now);
  }
}

const hello = { protocol: 1, me: { id: 7, username: 'ana' } } as unknown as Hello;

/** `failOn`: events of that name make the handler throw, as a payload the handler cannot read would. */
function setup(random = () => 1, failOn?: string) {
  const sockets: FakeSocket[] = [];
  const urls: string[] = [];
  const transport = {
    kind: 'browser',
    connect(url: string, h: SocketHandlers) {
      urls.push(url);
      const s = new FakeSocket(h);
      sockets.push(s);
      return s;
    },
  } as unknown as Transport;
  const timers = new FakeTimers();
  const events: Array<[string, unknown]> = [];
  const states: ConnectionState[] = [];
  const hellos: Hello[] = [];
  const client = new ProtocolClient({
    transport,
    url: 'wss://example.test/api/v1/ws',
    token: 'tok-123',
    onHello: (h) => hellos.push(h),
    onEvent: (ev, d) => {
      if (ev === failOn) throw new TypeError('unlesbar');
      events.push([ev, d]);
    },
    onState: (s) => states.push(s),
    requestTimeoutMs: 1000,
    timers,
    random,
  });
  const sock = () => sockets[sockets.length - 1];
  const signIn = () => {
    sock().open();
    const auth = sock().last();
    sock().frame({ d: hello, ok: true, re: auth.id });
  };
  return { client, sockets, sock, timers, events, states, hellos, urls, signIn };
}

describe('ProtocolClient', () => {
  it('sends the auth frame first and becomes ready on the hello', () => {
    const t = setup();
    t.client.start();
    expect(t.urls).toEqual(['wss://example.test/api/v1/ws']);
    t.sock().open();
    expect(t.sock().sent).toEqual([{ id: 1, op: 'auth', d: { token: 'tok-123' } }]);
    expect(t.client.isReady).toBe(false);
    t.sock().frame({ d: hello, ok: true, re: 1 });
    expect(t.hellos).toEqual([hello]);
    expect(t.client.isReady).toBe(true);
    expect(t.states.at(-1)).toEqual({ kind: 'ready' });
  });

  it('applies events that arrive before the hello right after it, in order', () => {
    const t = setup();
    t.client.start();
    t.sock().open();
    t.sock().frame({ ev: 'presence.update', d: { presence: 'online', user_id: 7 } });
    t.sock().frame({ ev: 'typing', d: { channel_id: 1, user_id: 2 } });
    expect(t.events).toEqual([]);
    t.sock().frame({ d: hello, ok: true, re: 1 });
    expect(t.events.map((e) => e[0])).toEqual(['presence.update', 'typing']);
    t.sock().frame({ ev: 'message.deleted', d: { channel_id: 1, id: 5 } });
    expect(t.events.at(-1)).toEqual(['message.deleted', { channel_id: 1, id: 5 }]);
  });

  it('a handler failing on one early event still delivers the others and becomes ready', () => {
    const t = setup(() => 1, 'message.updated');
    t.client.start();
    t.sock().open();
    t.sock().frame({ ev: 'typing', d: { channel_id: 1, user_id: 2 } });
    t.sock().frame({ ev: 'message.updated', d: null });
    t.sock().frame({ ev: 'message.deleted', d: { channel_id: 1, id: 5 } });
    t.sock().frame({ d: hello, ok: true, re: 1 });
    expect(t.events.map((e) => e[0])).toEqual(['typing', 'message.deleted']);
    expect(t.states.at(-1)).toEqual({ kind: 'ready' });
    t.sock().frame({ ev: 'message.updated', d: null });
    t.sock().frame({ ev: 'typing', d: { channel_id: 1, user_id: 3 } });
    expect(t.events.at(-1)).toEqual(['typing', { channel_id: 1, user_id: 3 }]);
  });

  it('matches answers to requests by id, out of order, and rejects with the server error', async () => {
    const t = setup();
    t.client.start();
    t.signIn();
    const a = t.client.request('message.history', { channel_id: 1 });
    const b = t.client.request('message.send', { channel_id: 1, content: '' });
    const [ra, rb] = t.sock().sent.slice(-2) as Array<{ id: number; op: string }>;
    expect(ra.op).toBe('message.history');
    expect(rb.id).toBe(ra.id + 1);
    t.sock().frame({ err: { code: 'VALIDATION', msg: 'Nachricht ist leer' }, ok: false, re: rb.id });
    t.sock().frame({ d: { has_more: false, messages: [] }, ok: true, re: ra.id });
    await expect(a).resolves.toEqual({ has_more: false, messages: [] });
    await expect(b).rejects.toEqual(new ApiError('VALIDATION', 'Nachricht ist leer'));
    const err = (await b.catch((e: unknown) => e)) as ApiError;
    expect(err.code).toBe('VALIDATION');
  });

  it('ignores unparsable frames, answers with unknown ids and answers with re null', async () => {
    const t = setup();
    t.client.start();
    t.signIn();
    const p = t.client.request('ping');
    const id = t.sock().last().id;
    t.sock().frame('{not json');
    t.sock().frame({ d: 1, ok: true, re: 999 });
    t.sock().frame({ err: { code: 'BAD_REQUEST', msg: 'Ungültiges JSON' }, ok: false, re: null });
    t.sock().frame({ d: 'pong', ok: true, re: id });
    await expect(p).resolves.toBe('pong');
  });

  it('times a request out and forgets it', async () => {
    const t = setup();
    t.client.start();
    t.signIn();
    const p = t.client.request('message.search', { query: 'x' });
    const id = t.sock().last().id;
    t.timers.advance(999);
    t.timers.advance(1);
    await expect(p).rejects.toMatchObject({ code: 'TIMEOUT' });
    // A late answer is dropped without effect.
    t.sock().frame({ d: {}, ok: true, re: id });
  });

  it('refuses requests while not connected', async () => {
    const t = setup();
    await expect(t.client.request('ping')).rejects.toMatchObject({ code: 'DISCONNECTED' });
    t.client.start();
    t.sock().open();
    await expect(t.client.request('ping')).rejects.toMatchObject({ code: 'DISCONNECTED' });
  });

  it('rejects pending requests when the connection drops', async () => {
    const t = setup();
    t.client.start();
    t.signIn();
    const p = t.client.request('message.history', { channel_id: 1 });
    t.sock().serverClose(1006);
    await expect(p).rejects.toMatchObject({ code: 'DISCONNECTED', message: 'Verbindung unterbrochen' });
  });

  const closeCases: Array<{ code: number; reason: string; state: ConnectionState['kind']; text: RegExp; reconnects: boolean }> = [
    { code: 4001, reason: 'unauthorized', state: 'signed_out', text: /melde dich erneut an/, reconnects: false },
    { code: 4001, reason: 'session revoked', state: 'signed_out', text: /Sitzung wurde beendet/, reconnects: false },
    { code: 4003, reason: 'banned', state: 'removed', text: /gebannt/, reconnects: false },
    { code: 4003, reason: 'kicked', state: 'removed', text: /entfernt/, reconnects: false },
    { code: 4003, reason: 'account deleted', state: 'removed', text: /Konto wurde gelöscht/, reconnects: false },
    { code: 4008, reason: 'rate limited', state: 'waiting', text: /Zu viele Anfragen/, reconnects: true },
    { code: 1012, reason: 'Server wird neu gestartet', state: 'waiting', text: /neu gestartet/, reconnects: true },
    { code: 1006, reason: '', state: 'waiting', text: /Verbindung verloren/, reconnects: true },
  ];
  for (const c of closeCases) {
    it(`handles close ${c.code} "${c.reason}"`, () => {
      const t = setup();
      t.client.start();
      t.signIn();
      t.sock().serverClose(c.code, c.reason);
      const st = t.states.at(-1)!;
      expect(st.kind).toBe(c.state);
      expect((st as { message: string }).message).toMatch(c.text);
      t.timers.advance(60_000);
      expect(t.sockets.length).toBe(c.reconnects ? 2 : 1);
    });
  }

  it('signs out when the auth request is refused (error answer, then 4001)', () => {
    const t = setup();
    t.client.start();
    t.sock().open();
    t.sock().frame({ err: { code: 'UNAUTHORIZED', msg: 'Sitzung ungültig oder abgelaufen' }, ok: false, re: 1 });
    expect(t.client.isReady).toBe(false);
    t.sock().serverClose(4001, 'unauthorized');
    expect(t.states.at(-1)!.kind).toBe('signed_out');
    expect(t.hellos).toEqual([]);
  });

  it('backs off exponentially with a cap and resets after a successful hello', () => {
    const t = setup(() => 1); // no jitter: full delays
    t.client.start();
    const delays: number[] = [];
    for (let i = 0; i < 8; i++) {
      t.sock().serverClose(1006);
      delays.push((t.states.at(-1) as { delayMs: number }).delayMs);
      t.timers.advance(delays[i]);
    }
    expect(delays).toEqual([500, 1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    t.signIn();
    t.sock().serverClose(1012, 'Server wird neu gestartet');
    expect((t.states.at(-1) as { delayMs: number }).delayMs).toBe(500);
    t.timers.advance(500);
    // The new connection authenticates again with the same token.
    t.sock().open();
    expect(t.sock().last()).toMatchObject({ op: 'auth', d: { token: 'tok-123' } });
  });

  it('waits at least 10 s after a rate-limit close and jitters other delays', () => {
    const t = setup(() => 0);
    t.client.start();
    t.signIn();
    t.sock().serverClose(4008, 'rate limited');
    expect((t.states.at(-1) as { delayMs: number }).delayMs).toBe(10_000);
    t.timers.advance(9_999);
    expect(t.sockets.length).toBe(1);
    t.timers.advance(1);
    expect(t.sockets.length).toBe(2);
    t.sock().serverClose(1006);
    expect((t.states.at(-1) as { delayMs: number }).delayMs).toBe(500); // 1000 * 0.5
  });

  it('stop() closes the socket, rejects pending requests and never reconnects', async () => {
    const t = setup();
    t.client.start();
    t.signIn();
    const p = t.client.request('ping');
    const s = t.sock();
    t.client.stop();
    await expect(p).rejects.toMatchObject({ code: 'DISCONNECTED' });
    expect(s.closed).toEqual({ code: 1000, reason: 'bye' });
    s.serverClose(1006); // the old socket's late close changes nothing
    t.timers.advance(60_000);
    expect(t.sockets.length).toBe(1);
    expect(t.states.at(-1)!.kind).toBe('stopped');
  });

  it('notify() sends a request without id', () => {
    const t = setup();
    t.client.start();
    t.signIn();
    t.client.notify('typing', { channel_id: 3 });
    expect(t.sock().last()).toEqual({ op: 'typing', d: { channel_id: 3 } });
  });
});
