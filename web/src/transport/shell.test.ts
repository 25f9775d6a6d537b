import { describe, expect, it } from 'vitest';
import { HttpApi } from '../protocol/http';
import { ApiError } from '../protocol/types';
import { defaultConfig, ShellTransport, splitUrl, type ClientConfig, type TrustProblem } from './shell';
import { shellBridge } from './shellbridge';
import { Fail, FakeShell, type Answer } from './shellfake';

const FP = 'AB'.repeat(32);
const OTHER = 'CD'.repeat(32);

function setup(answers: Record<string, Answer> = {}, config: Partial<ClientConfig> = {}) {
  const shell = new FakeShell({ config_save: null, ...answers });
  const t = new ShellTransport(shell, {
    config: {
      ...defaultConfig(),
      servers: [{ id: 's1', address: 'https://chat.test:7878', fingerprint: FP, name: 'Chat', username: 'ana', token: 'tok1', hosted: false }],
      settings: { 'quendra.current': 's1' },
      ...config,
    },
    warning: null,
  });
  const trust: TrustProblem[] = [];
  t.onTrust = (p) => trust.push(p);
  return { shell, t, trust };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('ShellTransport requests', () => {
  it('splits a URL into the origin the shell takes as address and the path with its query', () => {
    const cases: Array<[string, string, string]> = [
      ['https://chat.test:7878/api/v1/info', 'https://chat.test:7878', '/api/v1/info'],
      ['http://127.0.0.1:7879/api/v1/files?channel_id=3&filename=a%20b', 'http://127.0.0.1:7879', '/api/v1/files?channel_id=3&filename=a%20b'],
      ['wss://[::1]:7878/api/v1/ws', 'https://[::1]:7878', '/api/v1/ws'],
      ['ws://host.test/api/v1/ws', 'http://host.test', '/api/v1/ws'],
    ];
    for (const [url, origin, path] of cases) expect(splitUrl(url)).toEqual({ origin, path });
  });

  it('picks the command by the request: JSON through net_http, files as bytes, binary bodies as upload', async () => {
    const { shell, t } = setup({
      net_http: { status: 201, body: '{"ok":1}' },
      net_bytes: new Uint8Array([1, 2, 255]).buffer,
      net_upload: { status: 200, body: '{"avatar":"a.png"}' },
    });
    const auth = { authorization: 'Bearer tok1' };
    const post = await t.request({ method: 'POST', url: 'https://chat.test:7878/api/v1/auth/login', headers: { 'content-type': 'application/json' }, body: '{"u":1}' });
    expect(post.status).toBe(201);
    expect(await post.text()).toBe('{"ok":1}');
    expect(shell.of('net_http')[0].args).toEqual({ address: 'https://chat.test:7878', fingerprint: FP, method: 'POST', path: '/api/v1/auth/login', token: null, body: '{"u":1}' });

    await t.request({ method: 'DELETE', url: 'https://chat.test:7878/api/v1/avatar', headers: auth });
    expect(shell.of('net_http')[1].args).toMatchObject({ method: 'DELETE', token: 'tok1', body: null });

    const file = await t.request({ method: 'GET', url: 'https://chat.test:7878/api/v1/files/f1', headers: auth });
    expect(new Uint8Array(await (await file.blob()).arrayBuffer())).toEqual(new Uint8Array([1, 2, 255]));
    expect(shell.of('net_bytes')[0].args).toEqual({ address: 'https://chat.test:7878', fingerprint: FP, path: '/api/v1/files/f1', token: 'tok1' });

    await t.request({ method: 'POST', url: 'https://chat.test:7878/api/v1/avatar', headers: auth, body: new Blob([new Uint8Array([9, 8])]) });
    const up = shell.of('net_upload')[0];
    expect(up.args).toEqual(new Uint8Array([9, 8]));
    expect(up.headers).toMatchObject({ 'x-address': 'https://chat.test:7878', 'x-fingerprint': FP, 'x-path': '/api/v1/avatar', 'x-token': 'tok1' });
    expect(up.headers!['x-upload-id']).toBeTruthy();
  });

  it('answers a file request refused with a status as that status, not as a lost connection', async () => {
    const { t } = setup({ net_bytes: new Fail({ kind: 'status', status: 404 }) });
    const r = await t.request({ method: 'GET', url: 'https://chat.test:7878/api/v1/avatars/3', headers: {} });
    expect(r.status).toBe(404);
  });

  it('reports unknown and changed certificates and fails with a German text', async () => {
    const cases: Array<[unknown, TrustProblem | null, RegExp]> = [
      [{ kind: 'untrusted', fingerprint: OTHER }, { origin: 'https://new.test:7878', kind: 'untrusted', actual: OTHER }, /noch nicht vertraut/],
      [{ actual: OTHER, expected: FP, kind: 'mismatch' }, { origin: 'https://new.test:7878', kind: 'mismatch', actual: OTHER, expected: FP }, /geändert/],
      [{ kind: 'connect', message: 'connection refused: error sending request' }, null, /nicht erreichbar: connection refused/],
      [{ kind: 'timeout' }, null, /Zeitüberschreitung/],
      [{ kind: 'bad_url', message: 'a b' }, null, /Ungültige Serveradresse: a b/],
    ];
    for (const [err, problem, text] of cases) {
      const { t, trust } = setup({ net_http: new Fail(err) });
      // Through the client's own HTTP layer, as the sign-in screen calls it.
      const e = await new HttpApi(t, 'https://new.test:7878').info().catch((x: unknown) => x);
      expect(e).toBeInstanceOf(ApiError);
      expect((e as ApiError).message).toMatch(text);
      expect(trust).toEqual(problem ? [problem] : []);
    }
  });
});

describe('ShellTransport WebSockets', () => {
  it('opens through ws_open with a new id per attempt and carries texts and the close event', async () => {
    const { shell, t } = setup({ ws_open: null, ws_send: null, ws_close: null });
    const got: string[] = [];
    const h = { onOpen: () => got.push('open'), onText: (x: string) => got.push(`text ${x}`), onClose: (c: number, r: string) => got.push(`close ${c} ${r}`) };
    const s = t.connect('wss://chat.test:7878/api/v1/ws', h);
    s.send('early'); // not open yet: dropped like on a closed socket
    await flush();
    const open = shell.of('ws_open')[0].args as Record<string, unknown>;
    expect(open).toMatchObject({ id: 's1#1', address: 'https://chat.test:7878', fingerprint: FP });
    s.send('{"op":"auth"}');
    shell.send(open.onEvent, { kind: 'message', data: '{"ok":true}' });
    shell.send(open.onEvent, { kind: 'close', code: 4001, reason: 'unauthorized' });
    shell.send(open.onEvent, { kind: 'message', data: 'after' }); // the channel is closed
    expect(got).toEqual(['open', 'text {"ok":true}', 'close 4001 unauthorized']);
    expect(shell.of('ws_send').map((c) => c.args)).toEqual([{ id: 's1#1', text: '{"op":"auth"}' }]);

    const again = t.connect('wss://chat.test:7878/api/v1/ws', h);
    await flush();
    expect((shell.of('ws_open')[1].args as { id: string }).id).toBe('s1#2');
    again.close();
    expect(shell.of('ws_close').map((c) => c.args)).toEqual([{ id: 's1#2' }]);
  });

  it('ends a failed opening with one close event and reports a changed certificate', async () => {
    const { shell, t, trust } = setup({ ws_open: new Fail({ actual: OTHER, expected: FP, kind: 'mismatch' }) });
    const closes: Array<[number, string]> = [];
    t.connect('wss://chat.test:7878/api/v1/ws', { onOpen: () => closes.push([0, 'open']), onText: () => {}, onClose: (c, r) => closes.push([c, r]) });
    await flush();
    expect(closes).toEqual([[1006, 'Das Zertifikat des Servers hat sich geändert']]);
    expect(trust).toEqual([{ origin: 'https://chat.test:7878', kind: 'mismatch', actual: OTHER, expected: FP }]);
    expect(shell.of('ws_close')).toEqual([]);
  });
});

describe('ShellTransport storage', () => {
  it('keeps the session as the saved server token and everything else in the settings', async () => {
    const { shell, t } = setup();
    const st = t.storage;
    expect(JSON.parse(st.get('quendra.session')!)).toEqual({ base: 'https://chat.test:7878', token: 'tok1' });
    st.set('quendra.theme', 'dark');
    st.set('quendra.session', JSON.stringify({ base: 'https://other.test:7878', token: 'tok2' }));
    expect(st.current?.address).toBe('https://other.test:7878');
    st.set('quendra.session', null); // signed out: the server stays, its session goes
    await st.flush();
    const saved = (shell.of('config_save').at(-1)!.args as { config: ClientConfig }).config;
    expect(saved.servers.map((s) => [s.address, s.token ?? null, s.fingerprint])).toEqual([
      ['https://chat.test:7878', 'tok1', FP],
      ['https://other.test:7878', null, null],
    ]);
    expect(saved.settings).toEqual({ 'quendra.current': saved.servers[1].id, 'quendra.theme': 'dark' });
    expect(JSON.stringify(saved.settings)).not.toMatch(/tok/);
  });

  // A server's or an account's name as another server sent it ("\ud800" in its JSON): the shell
  // refuses text with half of a surrogate pair, and every later save would fail with it.
  it.each<[string, string, string]>([
    ['a lone high half', 'Böse\uD83D', 'Böse\uFFFD'],
    ['a lone low half', '\uDE00Chat', '\uFFFDChat'],
    ['a whole emoji', 'Chat 😀', 'Chat 😀'],
  ])('saves the configuration with a name holding %s', async (_what, name, kept) => {
    const { shell, t } = setup();
    let error = '';
    t.storage.onSaveError = (x) => (error = x);
    t.storage.update('s1', (s) => {
      s.name = name;
      s.username = name;
    });
    t.storage.set('quendra.draft', name);
    await t.storage.flush();
    expect(error).toBe('');
    const saved = (shell.of('config_save').at(-1)!.args as { config: ClientConfig }).config;
    expect([saved.servers[0].name, saved.servers[0].username, (saved.settings as Record<string, string>)['quendra.draft']]).toEqual([kept, kept, kept]);
    // What the client holds in memory stays as it was.
    expect(t.storage.servers[0].name).toBe(name);
  });

  it('loads the configuration and its warning through config_load, and reports a failed save', async () => {
    const shell = new FakeShell({
      config_load: { config: { ...defaultConfig(), servers: [] }, warning: 'Die Konfiguration war beschädigt und wurde zurückgesetzt (Kopie: /d/client.json.broken).' },
      config_save: new Fail('Konfiguration konnte nicht gespeichert werden: No space left on device (os error 28)'),
    });
    const t = await ShellTransport.create(shell);
    expect(t.warning).toMatch(/beschädigt/);
    expect(t.storage.get('quendra.session')).toBeNull();
    let error = '';
    t.storage.onSaveError = (x) => (error = x);
    t.storage.set('k', 'v');
    await t.storage.flush();
    expect(error).toMatch(/os error 28/);
  });
});

describe('ShellTransport transfers', () => {
  it('follows an upload by its id, and a cancel stops waiting for it', async () => {
    let finish!: (v: unknown) => void;
    const { shell, t } = setup({ net_upload: () => new Promise((r) => (finish = r)) });
    const seen: number[] = [];
    const h = t.upload({ method: 'POST', url: 'https://chat.test:7878/api/v1/files?channel_id=1&filename=a', headers: { authorization: 'Bearer tok1' }, body: new Blob(['x'.repeat(10)]) }, (p) => seen.push(p.loaded));
    await flush();
    const id = shell.of('net_upload')[0].headers!['x-upload-id'];
    shell.emit('net://progress', { id: 'other', done: 1, total: 10 });
    shell.emit('net://progress', { id, done: 10, total: 10 });
    finish({ status: 200, body: '{"id":"f"}' });
    expect(await (await h.done).text()).toBe('{"id":"f"}');
    expect(seen).toEqual([10]);
    expect(shell.listening('net://progress')).toBe(0);

    const h2 = t.upload({ method: 'POST', url: 'https://chat.test:7878/api/v1/files', headers: {}, body: new Blob(['y']) }, () => {});
    h2.cancel();
    await expect(h2.done).rejects.toMatchObject({ name: 'UploadCancelled' });
  });

  it('downloads to the path of the save dialog with progress; other statuses fail', async () => {
    let finish!: (v: unknown) => void;
    const { shell, t } = setup({ 'plugin:dialog|save': '/home/a/report.pdf', net_download: () => new Promise((r) => (finish = r)) });
    const seen: Array<[number, number]> = [];
    const h = t.download!({ method: 'GET', url: 'https://chat.test:7878/api/v1/files/f1', headers: { authorization: 'Bearer tok1' } }, 'report.pdf', (p) => seen.push([p.loaded, p.total]));
    await flush();
    await flush();
    const args = shell.of('net_download')[0].args as Record<string, unknown>;
    expect(args).toMatchObject({ address: 'https://chat.test:7878', fingerprint: FP, path: '/api/v1/files/f1', token: 'tok1', dest: '/home/a/report.pdf' });
    shell.emit('net://progress', { id: args.downloadId, done: 5, total: null });
    finish(200);
    expect(await h.done).toBe('/home/a/report.pdf');
    expect(seen).toEqual([[5, 0]]);
    expect(shell.of('plugin:dialog|save')[0].args).toMatchObject({ defaultPath: 'report.pdf' });

    shell.answers.net_download = 404;
    await expect(t.download!({ method: 'GET', url: 'https://chat.test:7878/api/v1/files/gone', headers: {} }, 'x', () => {}).done).rejects.toThrow(/404/);
    shell.answers['plugin:dialog|save'] = null;
    expect(await t.download!({ method: 'GET', url: 'https://chat.test:7878/api/v1/files/f1', headers: {} }, 'x', () => {}).done).toBeNull();
    expect(shell.of('net_download')).toHaveLength(2);
  });

  it('saves content in chunks of 1 MiB and discards the file when a chunk fails', async () => {
    const chunks: number[] = [];
    const { shell, t } = setup({
      'plugin:dialog|save': '/tmp/big.bin',
      file_save_begin: 7,
      file_save_chunk: (b: unknown, h?: Record<string, string>) => {
        expect(h).toEqual({ 'x-id': '7' });
        chunks.push((b as Uint8Array).length);
        return chunks.reduce((a, n) => a + n, 0);
      },
      file_save_end: 0,
    });
    await t.saveFile('big.bin', new Blob([new Uint8Array(2.5 * 1024 * 1024)]));
    expect(chunks).toEqual([1048576, 1048576, 524288]);
    expect(shell.of('file_save_end')[0].args).toEqual({ id: 7, keep: true });

    shell.answers.file_save_chunk = new Fail('Schreiben fehlgeschlagen: No space left on device (os error 28)');
    await expect(t.saveFile('big.bin', new Blob(['abc']))).rejects.toThrow(/os error 28/);
    expect(shell.of('file_save_end')[1].args).toEqual({ id: 7, keep: false });
  });
});

describe('the bridge to the desktop program', () => {
  it('is absent in a plain browser and wraps the injected command object when present', async () => {
    expect(shellBridge()).toBeNull();
    const sent: unknown[] = [];
    const listeners = new Map<string, (e: { event: string; payload: unknown }) => void>();
    class Channel {
      static next = 1;
      id = Channel.next++;
      constructor(readonly onmessage: (m: unknown) => void) {}
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
      close() {}
    }
    const injected = {
      label: 'main',
      invoke: async (command: string, args: unknown, options: unknown) => {
        sent.push([command, JSON.parse(JSON.stringify(args instanceof Uint8Array ? [...args] : args)), options]);
        return command === 'net_bytes' ? new ArrayBuffer(2) : null;
      },
      Channel,
      listen: (event: string, h: (e: { event: string; payload: unknown }) => void) => {
        listeners.set(event, h);
        return () => listeners.delete(event);
      },
    };
    (globalThis as { window?: unknown }).window = { __QUENDRA__: injected };
    try {
      const b = shellBridge()!;
      const got: unknown[] = [];
      const c = b.channel((m) => got.push(m));
      await b.invoke('ws_open', { id: 'a#1', onEvent: c.ref });
      await b.invoke('net_upload', new Uint8Array([7]), { 'x-path': '/p' });
      (c.ref as Channel).onmessage({ kind: 'message', data: 'x' });
      const payloads: unknown[] = [];
      const stop = b.listen('net://progress', (p) => payloads.push(p));
      listeners.get('net://progress')!({ event: 'net://progress', payload: { id: 'u', done: 1, total: 2 } });
      stop();
      expect(sent).toEqual([
        ['ws_open', { id: 'a#1', onEvent: '__CHANNEL__:1' }, {}],
        ['net_upload', [7], { headers: { 'x-path': '/p' } }],
      ]);
      expect(got).toEqual([{ kind: 'message', data: 'x' }]);
      expect(payloads).toEqual([{ id: 'u', done: 1, total: 2 }]);
      expect(listeners.size).toBe(0);
    } finally {
      delete (globalThis as { window?: unknown }).window;
    }
  });
});
