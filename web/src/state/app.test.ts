import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  UploadCancelled,
  type HttpRequest,
  type KeyValueStore,
  type SocketHandlers,
  type Transport,
  type UploadProgress,
} from '../transport/transport';
import { ApiError } from '../protocol/types';
import { App, inviteLink, tabTitle } from './app';

class MemoryStore implements KeyValueStore {
  map = new Map<string, string>();
  get(k: string) {
    return this.map.get(k) ?? null;
  }
  set(k: string, v: string | null) {
    if (v === null) this.map.delete(k);
    else this.map.set(k, v);
  }
}

function fake() {
  const storage = new MemoryStore();
  const sockets: SocketHandlers[] = [];
  const sent: unknown[] = [];
  const uploads: Array<{ req: HttpRequest; progress: (p: UploadProgress) => void; resolve: (body: string) => void; reject: (e: Error) => void; cancelled: boolean }> = [];
  const transport: Transport = {
    kind: 'browser',
    storage,
    request: async () => ({ status: 200, headers: {}, text: async () => '{}', blob: async () => new Blob() }),
    upload(req, progress) {
      let resolve!: (body: string) => void;
      let reject!: (e: Error) => void;
      const done = new Promise<string>((ok, fail) => ((resolve = ok), (reject = fail))).then((body) => ({
        status: 200,
        headers: {},
        text: async () => body,
        blob: async () => new Blob([body]),
      }));
      const u = { req, progress, resolve, reject, cancelled: false };
      uploads.push(u);
      return {
        done,
        cancel: () => {
          u.cancelled = true;
          reject(new UploadCancelled());
        },
      };
    },
    connect(_url, h) {
      sockets.push(h);
      return { send: (t) => sent.push(JSON.parse(t)), close: () => {} };
    },
    saveFile: async () => {},
  };
  return { transport, storage, sockets, sent, uploads };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

/** Connects `app` and answers its hello: one text channel 7 whose newest message is 99. */
async function signIn(app: App, f: ReturnType<typeof fake>) {
  app.connect({ base: 'https://s.test', token: 'tok' });
  f.sockets[0].onOpen();
  const hello = { protocol: 1, me: { id: 1, username: 'ana', display_name: '', avatar: null, is_owner: true, status: 'active', status_text: '' }, server: { name: 'S', description: '', icon: null, registration_mode: 'open', uploads_enabled: true, max_upload_mb: 1, max_message_len: 10, version: '1', protocol: 1 }, guild: { categories: [], channels: [{ id: 7, name: 'a', kind: 'text', category_id: null, position: 0, topic: '', slowmode: 0, last_message_id: 99, perms: 0x40000000 }], roles: [], perms: 0, is_owner: true }, members: [], read_states: {}, mention_counts: {}, dms: [] };
  f.sockets[0].onText(JSON.stringify({ re: 1, ok: true, d: hello }));
  await flush();
}
let apps: App[] = [];
afterEach(async () => {
  for (const a of apps) await a.signOut();
  apps = [];
});

describe('App', () => {
  it('resumes a stored session and returns to sign-in with a German notice on close 4001', () => {
    const f = fake();
    f.storage.set('quendra.session', JSON.stringify({ base: 'https://s.test', token: 'tok' }));
    const app = new App(f.transport);
    apps.push(app);
    expect(app.session.value).toEqual({ base: 'https://s.test', token: 'tok' });
    f.sockets[0].onOpen();
    expect(f.sent[0]).toEqual({ id: 1, op: 'auth', d: { token: 'tok' } });
    f.sockets[0].onClose(4001, 'unauthorized');
    expect(app.session.value).toBeNull();
    expect(f.storage.get('quendra.session')).toBeNull();
    expect(app.signInNotice.value).toMatch(/Bitte melde dich erneut an/);
  });

  it('ends the session with the ban text on close 4003', () => {
    const f = fake();
    const app = new App(f.transport);
    apps.push(app);
    app.connect({ base: 'https://s.test', token: 'tok' });
    f.sockets[0].onClose(4003, 'banned');
    expect(app.session.value).toBeNull();
    expect(app.signInNotice.value).toBe('Du wurdest von diesem Server gebannt.');
  });

  it('drops a stored session that is not JSON', () => {
    const f = fake();
    f.storage.set('quendra.session', '{kaputt');
    const app = new App(f.transport);
    apps.push(app);
    expect(app.session.value).toBeNull();
    expect(f.storage.get('quendra.session')).toBeNull();
  });

  it('tracks upload progress, keeps finished uploads, removes cancelled ones', async () => {
    const f = fake();
    const app = new App(f.transport);
    apps.push(app);
    app.connect({ base: 'https://s.test', token: 'tok' });
    app.upload(5, new File(['a'.repeat(1000)], 'a.txt'));
    app.upload(5, new File(['b'.repeat(2000)], 'b.txt'));
    expect(f.uploads[0].req.url).toBe('https://s.test/api/v1/files?channel_id=5&filename=a.txt');
    expect(f.uploads[0].req.headers?.authorization).toBe('Bearer tok');
    f.uploads[0].progress({ loaded: 400, total: 1000 });
    expect(app.uploads.value.map((u) => [u.name, u.loaded, u.state])).toEqual([
      ['a.txt', 400, 'uploading'],
      ['b.txt', 0, 'uploading'],
    ]);
    f.uploads[0].resolve('{"filename":"a.txt","id":"abc","mime":"text/plain","size":1000}');
    app.dropUpload(app.uploads.value[1].key);
    await flush();
    expect(f.uploads[1].cancelled).toBe(true);
    expect(app.uploads.value.map((u) => [u.name, u.state, u.attachment?.id])).toEqual([['a.txt', 'done', 'abc']]);
  });

  it('shows a failed upload with the server text', async () => {
    const f = fake();
    const app = new App(f.transport);
    apps.push(app);
    app.connect({ base: 'https://s.test', token: 'tok' });
    app.upload(5, new File(['x'], 'x.bin'));
    f.uploads[0].reject(new TypeError('network'));
    await flush();
    expect(app.uploads.value[0]).toMatchObject({ state: 'failed', error: expect.stringMatching(/Server nicht erreichbar/) });
  });

  it.each<['pins' | 'search']>([['pins'], ['search']])('leaves a broken message out of the %s answer', async (what) => {
    const f = fake();
    const app = new App(f.transport);
    apps.push(app);
    await signIn(app, f);
    const good = { id: 5, channel_id: 7, author_id: 2, content: 'm5', reply_to: null, reply_preview: null, created_at: 5, edited_at: null, mentions: [], attachments: [], reactions: [], pinned_at: 9, forwarded_from: null };
    const list = what === 'pins' ? app.pins(7) : app.search('m', 7);
    await flush();
    const frame = (f.sent as Array<{ id: number; op: string }>).find((x) => x.op === `message.${what}`)!;
    f.sockets[0].onText(JSON.stringify({ re: frame.id, ok: true, d: { messages: [{ id: 4, channel_id: 7, content: 'ohne Felder' }, good] } }));
    expect(await list).toEqual([good]);
  });

  it('opens a channel at an older message with the pages before and after it', async () => {
    const f = fake();
    const app = new App(f.transport);
    apps.push(app);
    await signIn(app, f);
    const m = (id: number) => ({ id, channel_id: 7, author_id: 2, content: `m${id}`, reply_to: null, reply_preview: null, created_at: id, edited_at: null, mentions: [], attachments: [], reactions: [], pinned_at: null, forwarded_from: null });
    type Frame = { id: number; op: string; d: unknown };
    const frames = (op: string) => (f.sent as Frame[]).filter((x) => x.op === op);
    const answer = (x: Frame, d: unknown) => f.sockets[0].onText(JSON.stringify({ re: x.id, ok: true, d }));
    // The hello opens the channel with the newest page.
    answer(frames('message.history')[0], { has_more: true, messages: [m(98), m(99)] });
    await flush();
    const jumped = app.jumpTo(7, 40);
    await flush();
    const [upTo, after] = frames('message.history').slice(1);
    expect([upTo.d, after.d]).toEqual([
      { channel_id: 7, before: 41, after: null, limit: 50 },
      { channel_id: 7, before: null, after: 40, limit: 50 },
    ]);
    answer(upTo, { has_more: true, messages: [m(39), m(40)] });
    answer(after, { has_more: true, messages: [m(41)] });
    await jumped;
    expect(app.jump.value).toEqual({ channelId: 7, messageId: 40 });
    expect(app.store.logs.value.get(7)).toMatchObject({ hasMore: true, hasNewer: true });
    expect(app.store.logs.value.get(7)!.messages.map((x) => x.id)).toEqual([39, 40, 41]);
    // Sending goes back to the newest page first.
    const sent = app.send(7, 'hallo', null, []);
    await flush();
    const latest = frames('message.history')[3];
    expect(latest.d).toEqual({ channel_id: 7, before: null, after: null, limit: 50 });
    answer(latest, { has_more: true, messages: [m(98), m(99)] });
    await flush();
    answer(frames('message.send')[0], m(100));
    await sent;
    expect(app.store.logs.value.get(7)!.messages.map((x) => x.id)).toEqual([98, 99, 100]);
    expect(app.store.logs.value.get(7)!.hasNewer).toBe(false);
  });
  // Each case: how the log is opened before, the event that overtakes the answer of the next
  // history page (read before the event happened), that page, and the log after it.
  it.each<[string, 'open' | 'newer', object, { has_more: boolean; ids: number[] }, number[]]>([
    ['a new message and the first page', 'open', { ev: 'message.created', id: 100 }, { has_more: true, ids: [98, 99] }, [98, 99, 100]],
    ['a deletion and the first page', 'open', { ev: 'message.deleted', id: 99 }, { has_more: true, ids: [98, 99] }, [98]],
    ['an edit and the first page', 'open', { ev: 'message.updated', id: 99 }, { has_more: true, ids: [98, 99] }, [98, 99]],
    ['a new message and the last newer page', 'newer', { ev: 'message.created', id: 100 }, { has_more: false, ids: [42, 99] }, [40, 41, 42, 99, 100]],
    ['a new message and a newer page with more behind it', 'newer', { ev: 'message.created', id: 100 }, { has_more: true, ids: [42, 43] }, [40, 41, 42, 43]],
  ])('applies %s in the order they happened', async (_what, how, change, page, ids) => {
    const f = fake();
    const app = new App(f.transport);
    apps.push(app);
    await signIn(app, f);
    const m = (id: number, content = `m${id}`) => ({ id, channel_id: 7, author_id: 2, content, reply_to: null, reply_preview: null, created_at: id, edited_at: null, mentions: [], attachments: [], reactions: [], pinned_at: null, forwarded_from: null });
    type Frame = { id: number; op: string; d: unknown };
    const histories = () => (f.sent as Frame[]).filter((x) => x.op === 'message.history');
    const answer = (x: Frame, d: unknown) => f.sockets[0].onText(JSON.stringify({ re: x.id, ok: true, d }));
    let loading: Promise<void> = Promise.resolve();
    if (how === 'newer') {
      answer(histories()[0], { has_more: true, messages: [m(98), m(99)] });
      await flush();
      const jumped = app.jumpTo(7, 40);
      await flush();
      const [upTo, after] = histories().slice(1);
      answer(upTo, { has_more: false, messages: [m(40)] });
      answer(after, { has_more: true, messages: [m(41)] });
      await jumped;
      loading = app.loadNewer(7);
      await flush();
    }
    const { ev, id } = change as { ev: string; id: number };
    const d = ev === 'message.created' ? { message: m(id), nonce: null } : ev === 'message.updated' ? m(id, 'neu') : { channel_id: 7, id };
    f.sockets[0].onText(JSON.stringify({ ev, d }));
    const all = histories();
    answer(all[all.length - 1], { has_more: page.has_more, messages: page.ids.map((x) => m(x)) });
    await loading;
    await flush();
    const log = app.store.logs.value.get(7)!;
    expect(log.messages.map((x) => x.id)).toEqual(ids);
    if (ev === 'message.updated') expect(log.messages.find((x) => x.id === id)!.content).toBe('neu');
  });

  it('does not count a mention twice when its event came before the hello that already counts it', async () => {
    const f = fake();
    const app = new App(f.transport);
    apps.push(app);
    app.connect({ base: 'https://s.test', token: 'tok' });
    f.sockets[0].onOpen();
    const ch = (id: number, last: number) => ({ id, name: `c${id}`, kind: 'text', category_id: null, position: id, topic: '', slowmode: 0, last_message_id: last, perms: 0x40000000 });
    const m = (id: number) => ({ id, channel_id: 8, author_id: 2, content: '@ana', reply_to: null, reply_preview: null, created_at: id, edited_at: null, mentions: [1], attachments: [], reactions: [], pinned_at: null, forwarded_from: null });
    const hello = { protocol: 1, me: { id: 1, username: 'ana', display_name: '', avatar: null, is_owner: true, status: 'active', status_text: '' }, server: { name: 'S', description: '', icon: null, registration_mode: 'open', uploads_enabled: true, max_upload_mb: 1, max_message_len: 10, version: '1', protocol: 1 }, guild: { categories: [], channels: [ch(7, 5), ch(8, 50)], roles: [], perms: 0, is_owner: true }, members: [], read_states: { '7': 5, '8': 10 }, mention_counts: { '8': 1 }, dms: [] };
    // Message 50 was sent after the connection joined the hub and before the hello was built:
    // the hello counts it, and its event still arrives first. Message 51 comes after the hello.
    f.sockets[0].onText(JSON.stringify({ ev: 'message.created', d: { message: m(50), nonce: null } }));
    f.sockets[0].onText(JSON.stringify({ re: 1, ok: true, d: hello }));
    await flush();
    expect(app.store.mentionCount(8)).toBe(1);
    f.sockets[0].onText(JSON.stringify({ ev: 'message.created', d: { message: m(51), nonce: null } }));
    expect(app.store.mentionCount(8)).toBe(2);
  });

  it('loads the open channel afresh when a change of rights takes it away and gives it back', async () => {
    const f = fake();
    const app = new App(f.transport);
    apps.push(app);
    await signIn(app, f);
    const m = (id: number) => ({ id, channel_id: 7, author_id: 2, content: `m${id}`, reply_to: null, reply_preview: null, created_at: id, edited_at: null, mentions: [], attachments: [], reactions: [], pinned_at: null, forwarded_from: null });
    type Frame = { id: number; op: string; d: unknown };
    const histories = () => (f.sent as Frame[]).filter((x) => x.op === 'message.history');
    const answer = (x: Frame, d: unknown) => f.sockets[0].onText(JSON.stringify({ re: x.id, ok: true, d }));
    answer(histories()[0], { has_more: true, messages: [m(98), m(99)] });
    await flush();
    const channel = { id: 7, name: 'a', kind: 'text', category_id: null, position: 0, topic: '', slowmode: 0, last_message_id: 99, perms: 0x40000000 };
    const sync = (channels: object[]) => f.sockets[0].onText(JSON.stringify({ ev: 'guild.sync', d: { categories: [], channels, roles: [], perms: 0, is_owner: false } }));
    sync([]);
    expect(app.store.currentChannel.value).toBeNull();
    // Messages 100 and 101 were written while the channel was out of view.
    sync([{ ...channel, last_message_id: 101 }]);
    await flush();
    expect(histories()).toHaveLength(2);
    answer(histories()[1], { has_more: true, messages: [m(99), m(100), m(101)] });
    await flush();
    expect(app.store.logs.value.get(7)!.messages.map((x) => x.id)).toEqual([99, 100, 101]);
  });

  it('takes a restart that closes the connection before the answer as the success of restore and restart', async () => {
    const cases: Array<{ call: (a: App) => Promise<void>; op: string; close: number; ok: boolean }> = [
      { call: (a) => a.restoreBackup('kestrum-1.db'), op: 'backup.restore', close: 1012, ok: true },
      { call: (a) => a.restartServer(), op: 'server.restart', close: 1012, ok: true },
      { call: (a) => a.restoreBackup('kestrum-1.db'), op: 'backup.restore', close: 1006, ok: false },
      { call: (a) => a.restartServer(), op: 'server.restart', close: 1006, ok: false },
    ];
    for (const c of cases) {
      const f = fake();
      const app = new App(f.transport);
      apps.push(app);
      await signIn(app, f);
      const done = c.call(app).then(
        () => 'ok',
        (e) => e.code,
      );
      await flush();
      expect((f.sent as Array<{ op: string }>).some((x) => x.op === c.op)).toBe(true);
      f.sockets[0].onClose(c.close, c.close === 1012 ? 'Server wird neu gestartet' : '');
      expect(await done).toBe(c.ok ? 'ok' : 'DISCONNECTED');
    }
  });
});

describe('texts made from state', () => {
  it.each([
    [null, 0, false, 'Quendra'],
    ['Runde', 0, false, 'Runde – Quendra'],
    ['Runde', 0, true, '• Runde – Quendra'],
    ['Runde', 3, true, '(3) Runde – Quendra'],
  ])('tab title of %s with %i mentions, unread %s', (server, mentions, unread, title) => {
    expect(tabTitle(server, mentions, unread)).toBe(title);
  });

  it.each([
    ['the address in use without a public host', { code: 'AB12CD34', expires_at: null, max_uses: 1 }, 'quendra://chat.test:9000/invite/AB12CD34'],
    [
      'the public host with its port and fingerprint',
      { code: 'AB12CD34', expires_at: null, max_uses: 1, link: { host: 'chat.example.org', port: 7878, tls: true, fingerprint: 'AB01' } },
      'quendra://chat.example.org:7878/invite/AB12CD34?fp=AB01',
    ],
    [
      'an IPv6 public host in brackets',
      { code: 'X', expires_at: null, max_uses: null, link: { host: '::1', port: 7000, tls: true, fingerprint: null } },
      'quendra://[::1]:7000/invite/X',
    ],
    ['no link without TLS', { code: 'X', expires_at: null, max_uses: null, link: { host: '', port: 80, tls: false, fingerprint: null } }, null],
  ])('invite link: %s', (_what, invite, link) => {
    expect(inviteLink('https://chat.test:9000', invite)).toBe(link);
  });
});

describe('App across a dropped connection', () => {
  type Frame = { id: number; op: string; d: Record<string, unknown> };
  const m = (id: number, author = 2) => ({ id, channel_id: 7, author_id: author, content: `m${id}`, reply_to: null, reply_preview: null, created_at: id, edited_at: null, mentions: [], attachments: [], reactions: [], pinned_at: null, forwarded_from: null });
  const helloFor = (last: number, read: number) => ({ protocol: 1, me: { id: 1, username: 'ana', display_name: '', avatar: null, is_owner: true, status: 'active', status_text: '' }, server: { name: 'S', description: '', icon: null, registration_mode: 'open', uploads_enabled: true, max_upload_mb: 1, max_message_len: 10, version: '1', protocol: 1 }, guild: { categories: [], channels: [{ id: 7, name: 'a', kind: 'text', category_id: null, position: 0, topic: '', slowmode: 0, last_message_id: last, perms: 0x40000000 }], roles: [], perms: 0, is_owner: true }, members: [], read_states: { '7': read }, mention_counts: {}, dms: [] });
  const settle = () => vi.advanceTimersByTimeAsync(0);

  /** A signed-in app on fake timers whose open channel 7 shows messages 98 and 99. */
  async function connected() {
    vi.useFakeTimers();
    const f = fake();
    const app = new App(f.transport);
    apps.push(app);
    app.connect({ base: 'https://s.test', token: 'tok' });
    const sock = () => f.sockets[f.sockets.length - 1];
    const sentSince = { at: 0 };
    const frames = (op: string) => (f.sent.slice(sentSince.at) as Frame[]).filter((x) => x.op === op);
    const answer = (x: Frame, d: unknown) => sock().onText(JSON.stringify({ re: x.id, ok: true, d }));
    const hello = async (last: number, read: number) => {
      sentSince.at = f.sent.length;
      sock().onOpen();
      answer(f.sent[f.sent.length - 1] as Frame, helloFor(last, read));
      await settle();
    };
    await hello(99, 99);
    answer(frames('message.history')[0], { has_more: true, messages: [m(98), m(99)] });
    await settle();
    /** Drops the connection and lets the client connect and sign in again. */
    const reconnect = async (last: number, read: number) => {
      sock().onClose(1006, '');
      await vi.advanceTimersByTimeAsync(60_000);
      expect(f.sockets.length).toBeGreaterThan(1);
      await hello(last, read);
    };
    return { f, app, sock, frames, answer, hello, reconnect };
  }
  afterEach(() => {
    vi.useRealTimers();
    delete (globalThis as { document?: unknown }).document;
  });

  it('takes a send as done when its event came before the connection dropped with its answer', async () => {
    const t = await connected();
    const cases = [
      { what: 'event seen', event: true, result: 100 },
      { what: 'event lost too', event: false, result: 'DISCONNECTED' },
    ];
    for (const c of cases) {
      const sending = t.app.send(7, 'hallo', null, []).then(
        (x) => x.id,
        (e: ApiError) => e.code,
      );
      await settle();
      const req = t.frames('message.send').at(-1)!;
      if (c.event) t.sock().onText(JSON.stringify({ ev: 'message.created', d: { message: m(100, 1), nonce: req.d.nonce } }));
      await t.reconnect(100, 100);
      expect(await sending, c.what).toBe(c.result);
      // The reloaded page holds the stored message once.
      t.answer(t.frames('message.history')[0], { has_more: true, messages: [m(99), m(100, 1)] });
      await settle();
      expect(t.app.store.logs.value.get(7)!.messages.map((x) => x.id), c.what).toEqual([99, 100]);
    }
  });

  it('reports each action on its way when the connection drops as failed and changes nothing', async () => {
    const t = await connected();
    const held = () => t.app.store.logs.value.get(7)!.messages.find((x) => x.id === 99)!;
    const poll = { ...m(99), poll: { question: 'q', options: [{ text: 'a', voters: [] }], multi: false, ends_at: null } };
    const cases: Array<[string, () => Promise<unknown>]> = [
      ['an edit', () => t.app.edit(99, 'neu')],
      ['a reaction', () => t.app.react(held(), '👍')],
      ['a delete', () => t.app.remove(held())],
      ['a vote', () => t.app.vote(poll as never, [0])],
      ['a pin', () => t.app.pin(held(), true)],
    ];
    for (const [what, call] of cases) {
      const before = t.app.store.logs.value.get(7)!.messages;
      const done = call().then(
        () => 'ok',
        (e: ApiError) => e.message,
      );
      await settle();
      t.sock().onClose(1006, '');
      expect(await done, what).toBe('Verbindung unterbrochen');
      expect(t.app.store.logs.value.get(7)!.messages, what).toBe(before);
      // While the client waits to reconnect, the same action is refused at once.
      expect(await call().catch((e: ApiError) => e.message), what).toBe('Keine Verbindung zum Server');
      await vi.advanceTimersByTimeAsync(60_000);
      await t.hello(99, 99);
      t.answer(t.frames('message.history')[0], { has_more: true, messages: [m(98), m(99)] });
      await settle();
    }
  });

  it('clears a jump whose pages were lost with the connection, so the list follows new messages again', async () => {
    const t = await connected();
    const jumped = t.app.jumpTo(7, 40).catch((e: ApiError) => e.code);
    await settle();
    t.sock().onClose(1006, '');
    expect(await jumped).toBe('DISCONNECTED');
    expect(t.app.jump.value).toBeNull();
  });

  it('does not mark the open channel read when it reloads after a reconnect in a hidden tab', async () => {
    const t = await connected();
    (globalThis as { document?: unknown }).document = { visibilityState: 'hidden' };
    t.sock().onText(JSON.stringify({ ev: 'message.created', d: { message: m(100), nonce: null } }));
    await t.reconnect(101, 99);
    t.answer(t.frames('message.history')[0], { has_more: true, messages: [m(99), m(100), m(101)] });
    await settle();
    expect(t.frames('channel.ack')).toEqual([]);
    expect(t.app.store.isUnread(t.app.store.channels.value[0])).toBe(true);
  });
});
