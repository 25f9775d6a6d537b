import { describe, expect, it } from 'vitest';
import type { HttpRequest, Transport } from '../transport/transport';
import { HttpApi, normalizeServerUrl, websocketUrl } from './http';

describe('server addresses', () => {
  const cases: Array<[string, string]> = [
    ['127.0.0.1:17878', 'https://127.0.0.1:17878'],
    ['  https://chat.example.org/ ', 'https://chat.example.org'],
    ['HTTP://Chat.Example.org:8080/pfad?x=1', 'http://chat.example.org:8080'],
    ['[::1]:7878', 'https://[::1]:7878'],
  ];
  for (const [input, want] of cases) {
    it(`${JSON.stringify(input)} -> ${want}`, () => expect(normalizeServerUrl(input)).toBe(want));
  }
  it('refuses empty and foreign addresses with German texts', () => {
    expect(() => normalizeServerUrl('  ')).toThrow('Bitte gib eine Serveradresse ein');
    expect(() => normalizeServerUrl('ftp://x.org')).toThrow('muss mit https:// oder http:// beginnen');
    expect(() => normalizeServerUrl('https://')).toThrow('ungültig');
  });
  it('derives the WebSocket address', () => {
    expect(websocketUrl('https://a.test:1')).toBe('wss://a.test:1/api/v1/ws');
    expect(websocketUrl('http://a.test')).toBe('ws://a.test/api/v1/ws');
  });
});

function fakeTransport(status: number, body: string, seen: HttpRequest[] = [], fail = false): Transport {
  return {
    kind: 'browser',
    async request(req: HttpRequest) {
      seen.push(req);
      if (fail) throw new TypeError('Failed to fetch');
      return { status, headers: {}, text: async () => body, blob: async () => new Blob([body]) };
    },
  } as unknown as Transport;
}

describe('file and icon addresses', () => {
  // The ids come from the server; half of a surrogate pair must not make the screen throw.
  const api = new HttpApi(fakeTransport(200, ''), 'https://s.test');
  it.each<[string, string, string]>([
    ['ab12', 'https://s.test/api/v1/files/ab12', 'https://s.test/api/v1/icon?v=ab12'],
    ['a/b?c', 'https://s.test/api/v1/files/a%2Fb%3Fc', 'https://s.test/api/v1/icon?v=a%2Fb%3Fc'],
    ['x\uD800', 'https://s.test/api/v1/files/x%EF%BF%BD', 'https://s.test/api/v1/icon?v=x%EF%BF%BD'],
    ['\uDFFFy', 'https://s.test/api/v1/files/%EF%BF%BDy', 'https://s.test/api/v1/icon?v=%EF%BF%BDy'],
  ])('%j', (id, file, icon) => {
    expect(api.fileUrl(id)).toBe(file);
    expect(api.iconUrl(id)).toBe(icon);
  });
});

describe('HttpApi', () => {
  it('posts the login as JSON and returns the answer', async () => {
    const seen: HttpRequest[] = [];
    const api = new HttpApi(fakeTransport(200, '{"token":"t","user":{"id":1}}', seen), 'https://s.test');
    await expect(api.login('anna', 'pw', 'Web')).resolves.toEqual({ token: 't', user: { id: 1 } });
    expect(seen[0]).toMatchObject({
      method: 'POST',
      url: 'https://s.test/api/v1/auth/login',
      headers: { 'content-type': 'application/json' },
    });
    expect(JSON.parse(seen[0].body as string)).toEqual({ username: 'anna', password: 'pw', device: 'Web' });
  });

  it('sends a blank invite as null', async () => {
    const seen: HttpRequest[] = [];
    const api = new HttpApi(fakeTransport(200, '{"pending":true,"user":{"id":2}}', seen), 'https://s.test');
    await expect(api.register('bo', 'pw', '   ', '')).resolves.toMatchObject({ pending: true });
    expect(JSON.parse(seen[0].body as string).invite).toBeNull();
  });

  const failures: Array<[number, string, string, string]> = [
    [401, '{"error":{"code":"INVALID_CREDENTIALS","msg":"Benutzername oder Passwort falsch"}}', 'INVALID_CREDENTIALS', 'Benutzername oder Passwort falsch'],
    [429, '{"error":{"code":"RATE_LIMITED","msg":"Zu viele Anfragen, bitte kurz warten"}}', 'RATE_LIMITED', 'Zu viele Anfragen, bitte kurz warten'],
    [404, '', 'NOT_FOUND', 'Diese Funktion bietet der Server nicht an (404)'],
    [502, '<html>bad gateway</html>', 'HTTP', 'Unerwartete Antwort des Servers (HTTP 502)'],
  ];
  for (const [status, body, code, msg] of failures) {
    it(`shows the server's error for HTTP ${status}`, async () => {
      const api = new HttpApi(fakeTransport(status, body), 'https://s.test');
      await expect(api.login('a', 'b', '')).rejects.toMatchObject({ code, message: msg });
    });
  }

  it('turns a network failure into a German text', async () => {
    const api = new HttpApi(fakeTransport(0, '', [], true), 'https://s.test');
    await expect(api.info()).rejects.toMatchObject({ code: 'NETWORK', message: expect.stringMatching(/Server nicht erreichbar/) });
  });

  it('downloads with the bearer token and reports a missing file', async () => {
    const seen: HttpRequest[] = [];
    const ok = new HttpApi(fakeTransport(200, 'inhalt', seen), 'https://s.test');
    expect(await (await ok.download('tok', 'ab12')).text()).toBe('inhalt');
    expect(seen[0]).toMatchObject({ url: 'https://s.test/api/v1/files/ab12', headers: { authorization: 'Bearer tok' } });
    const missing = new HttpApi(fakeTransport(404, '{"error":{"code":"NOT_FOUND","msg":"Datei nicht gefunden"}}'), 'https://s.test');
    await expect(missing.download('tok', 'zz')).rejects.toMatchObject({ message: 'Datei nicht gefunden' });
  });
});
