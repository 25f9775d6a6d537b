import { afterEach, describe, expect, it } from 'vitest';
import {
  UploadCancelled,
  type HttpRequest,
  type KeyValueStore,
  type SocketHandlers,
  type Transport,
  type UploadProgress,
} from '../transport/transport';
import { App } from './app';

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
});
