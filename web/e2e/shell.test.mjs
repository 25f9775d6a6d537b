// The client as it runs inside the desktop program, in headless Chromium against a real server:
// a stand-in for the program's command object (injected before the page's scripts, as the
// program does) carries the networking commands over the browser's own connections and checks
// the server's real certificate fingerprint against the pin the client passes. First contact
// asks to trust the certificate; the owner registers with the set-up code, sends a message,
// uploads and downloads a file with progress; after the server's certificate is replaced the
// client warns with both fingerprints. Screenshots land in e2e/screenshots/.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { spawn } from 'node:child_process';
import { appendFile, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connect as tlsConnect } from 'node:tls';
import { after, before, describe, it } from 'node:test';
import {
  contrastFaults,
  findChromium,
  horizontalOverflow,
  launchChromium,
  newPage,
  screenshotDir,
  serverBinary,
  startServer,
  startStatic,
} from './harness.mjs';

const chromiumPath = findChromium();
const OWNER = { username: 'anna', password: 'anna-geheim-123' };

/** The SHA-256 fingerprint of the certificate a TLS server presents, as the shell writes it. */
function fingerprintOf(origin) {
  const u = new URL(origin);
  return new Promise((ok, fail) => {
    const s = tlsConnect({ host: u.hostname, port: Number(u.port), rejectUnauthorized: false }, () => {
      const raw = s.getPeerCertificate().raw;
      s.end();
      ok(createHash('sha256').update(raw).digest('hex').toUpperCase());
    });
    s.once('error', fail);
  });
}

/** The page side of the stand-in: the command object with the commands this flow needs. */
function standIn() {
  const listeners = new Map();
  const channels = new Map();
  let next = 1;
  class Channel {
    constructor(onmessage) {
      this.id = next++;
      this.onmessage = onmessage;
      channels.set(this.id, this);
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
    close() {
      channels.delete(this.id);
    }
  }
  const emit = (event, payload) => {
    (window.__shellEvents ??= []).push({ event, payload });
    for (const h of listeners.get(event) ?? []) h({ event, payload });
  };
  const pinOf = (fp) => (fp ?? '').replace(/[^0-9a-f]/gi, '').toUpperCase();
  const check = async (address, fingerprint) => {
    const actual = await window.__shellFingerprint(address);
    const pin = pinOf(fingerprint);
    if (!pin) throw { fingerprint: actual, kind: 'untrusted' };
    if (pin !== actual) throw { actual, expected: pin, kind: 'mismatch' };
  };
  const auth = (token, type) => {
    const h = {};
    if (token != null) h.authorization = `Bearer ${token}`;
    if (type) h['content-type'] = type;
    return h;
  };
  const b64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const sockets = new Map();
  let config = { servers: [], settings: null, host_autostart: false, hosts_autostart: true, minimize_to_tray: true };
  const commands = {
    config_load: () => ({ config, warning: null }),
    config_save: (a) => ((config = a.config), (window.__shellConfig = a.config), null),
    async net_http(a) {
      await check(a.address, a.fingerprint);
      const r = await fetch(a.address + a.path, { method: a.method, headers: auth(a.token, a.body != null ? 'application/json' : null), body: a.body ?? undefined });
      return { status: r.status, body: await r.text() };
    },
    async net_bytes(a) {
      await check(a.address, a.fingerprint);
      const r = await fetch(a.address + a.path, { headers: auth(a.token) });
      if (r.status !== 200) throw { kind: 'status', status: r.status };
      return await r.arrayBuffer();
    },
    async net_upload(bytes, h) {
      await check(h['x-address'], h['x-fingerprint']);
      const total = bytes.byteLength;
      // The program reports each chunk handed to its HTTP client; here, four steps before sending.
      for (let i = 1; i <= 4; i++) emit('net://progress', { id: h['x-upload-id'], done: Math.floor((total * i) / 4), total });
      const r = await fetch(h['x-address'] + h['x-path'], { method: 'POST', headers: auth(h['x-token'], 'application/octet-stream'), body: bytes });
      return { status: r.status, body: await r.text() };
    },
    async net_download(a) {
      await check(a.address, a.fingerprint);
      const r = await fetch(a.address + a.path, { headers: auth(a.token) });
      if (r.status !== 200) return r.status;
      const total = Number(r.headers.get('content-length')) || null;
      const reader = r.body.getReader();
      let done = 0;
      await window.__shellWrite(a.dest, '', true);
      for (;;) {
        const { value, done: end } = await reader.read();
        if (end) break;
        done += value.length;
        await window.__shellWrite(a.dest, b64(value), false);
        emit('net://progress', { id: a.downloadId, done, total });
      }
      return 200;
    },
    async ws_open(a) {
      await check(a.address, a.fingerprint);
      const ws = new WebSocket(`${a.address.replace(/^http/, 'ws')}/api/v1/ws`);
      await new Promise((ok, fail) => {
        ws.onopen = ok;
        ws.onerror = () => fail({ kind: 'connect', message: 'connection refused: error sending request' });
      });
      const ch = channels.get(Number(String(a.onEvent).split(':')[1]));
      ws.onmessage = (e) => ch?.onmessage({ kind: 'message', data: e.data });
      ws.onclose = (e) => ch?.onmessage({ kind: 'close', code: e.code, reason: e.reason });
      sockets.set(a.id, ws);
      return null;
    },
    ws_send(a) {
      const ws = sockets.get(a.id);
      if (!ws || ws.readyState !== 1) throw 'not connected';
      ws.send(a.text);
      return null;
    },
    ws_close(a) {
      sockets.get(a.id)?.close();
      sockets.delete(a.id);
      return null;
    },
    host_list: () => window.__shellHosts ?? [],
    firewall_check: () => ({ supported: false, allow: 0, block: 0, network: '', error: null }),
    'plugin:dialog|save': (a) => `${window.__shellSaveDir}/${a.defaultPath}`,
    'plugin:window|is_maximized': () => false,
    'plugin:notification|is_permission_granted': () => true,
    'plugin:notification|notify': () => null,
    'plugin:window|request_user_attention': () => null,
  };
  window.__shellCalls = [];
  window.__QUENDRA__ = Object.freeze({
    label: 'main',
    Channel,
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    async invoke(command, args = {}, options = {}) {
      window.__shellCalls.push(command);
      const f = commands[command];
      if (!f) throw `Command ${command} not found`;
      // JSON arguments travel as text, as through the program's bridge.
      const a = args instanceof ArrayBuffer || ArrayBuffer.isView(args) ? args : JSON.parse(JSON.stringify(args));
      return f(a, options.headers ?? {});
    },
  });
}

/** Starts the server again on its folder (same port, same data). */
async function restart(dir) {
  const child = spawn(serverBinary(), [dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`server did not start again:\n${log}`)), 20_000);
    const onData = (c) => {
      log += c.toString();
      if (/Quendra-Server läuft/.test(log)) {
        clearTimeout(timer);
        ok();
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
  });
  return child;
}

describe('web client inside the desktop program', { skip: chromiumPath ? false : 'chromium fehlt', timeout: 120_000 }, () => {
  let server;
  let web;
  let browser;
  let page;
  let saveDir;
  let second;

  before(async () => {
    await mkdir(screenshotDir, { recursive: true });
    saveDir = await mkdtemp(join(tmpdir(), 'quendra-saves-'));
    server = await startServer();
    web = await startStatic();
    browser = await launchChromium();
    page = await newPage(browser);
    await page.exposeFunction('__shellFingerprint', fingerprintOf);
    await page.exposeFunction('__shellWrite', async (path, data, first) => {
      if (!path.startsWith(saveDir)) throw new Error('outside the save folder');
      if (first) await writeFile(path, '');
      else await appendFile(path, Buffer.from(data, 'base64'));
    });
    await page.addInitScript(`window.__shellSaveDir = ${JSON.stringify(saveDir)};`);
    await page.addInitScript(standIn);
  });

  after(async () => {
    await browser?.close();
    if (second && second.exitCode === null) {
      const gone = new Promise((ok) => second.once('exit', ok));
      second.kill('SIGTERM');
      await gone;
    }
    await server?.stop();
    await web?.stop();
    if (saveDir) await rm(saveDir, { recursive: true, force: true });
  });

  it('asks to trust an unknown certificate, then registers the owner through the shell', async () => {
    await page.goto(web.url);
    await page.getByRole('button', { name: 'Server hinzufügen' }).click();
    await page.locator('[data-testid=add-server] input[name=address]').fill(server.url);
    await page.locator('[data-testid=add-server] button[type=submit]').click();
    await page.getByRole('tab', { name: 'Registrieren' }).click();
    await page.locator('input[name=username]').fill(OWNER.username);
    await page.locator('input[name=password]').fill(OWNER.password);
    await page.locator('input[name=invite]').fill(server.setupCode);
    await page.locator('button[type=submit]').click();

    const fp = await fingerprintOf(server.url);
    const prompt = page.getByTestId('trust-new');
    await prompt.waitFor();
    assert.equal((await prompt.getByTestId('fingerprint').innerText()).replace(/\s+/g, ''), fp);
    await page.screenshot({ path: join(screenshotDir, 'shell-trust-new.png') });
    await page.getByTestId('trust-accept').click();
    assert.equal(await page.getByTestId('trust-new').count(), 0);

    await page.locator('button[type=submit]').click();
    await page.getByTestId('me-name').waitFor();
    assert.equal(await page.getByTestId('me-name').innerText(), OWNER.username);
    const calls = await page.evaluate(() => window.__shellCalls);
    assert.ok(calls.includes('net_http') && calls.includes('ws_open') && calls.includes('ws_send'));
    // The saved server carries the pin and the session (saved a moment later); the shell seals
    // the token on disk.
    await page.waitForFunction(() => window.__shellConfig?.servers.some((s) => s.token));
    const saved = await page.evaluate(() => window.__shellConfig.servers);
    assert.deepEqual(
      saved.map((s) => [s.address, s.fingerprint, typeof s.token]),
      [[server.url, fp, 'string']],
    );
    assert.equal(JSON.stringify((await page.evaluate(() => window.__shellConfig.settings)) ?? {}).includes(saved[0].token), false);
  });

  it('sends a message, uploads and downloads a file with progress', async () => {
    const composer = page.locator('.composer textarea');
    await composer.fill('Hallo aus dem Programm');
    await composer.press('Enter');
    await page.locator('.message-list article.message .content', { hasText: 'Hallo aus dem Programm' }).waitFor();

    const bytes = Buffer.from(Array.from({ length: 200_000 }, (_, i) => (i * 13) % 256));
    await page.getByTestId('file-input').setInputFiles([{ name: 'bericht.bin', mimeType: 'application/octet-stream', buffer: bytes }]);
    await page.locator('[data-testid=upload] .ok').waitFor();
    await composer.fill('Der Bericht');
    await composer.press('Enter');
    const link = page.locator('.message-list article.message', { hasText: 'Der Bericht' }).locator('[data-testid=attachment-link]');
    await link.click();
    await page.getByRole('button', { name: 'Downloads' }).click();
    await page.locator('[data-testid=download] .ok').waitFor();
    await page.screenshot({ path: join(screenshotDir, 'shell-downloads.png') });
    await page.keyboard.press('Escape');
    assert.deepEqual(await readFile(join(saveDir, 'bericht.bin')), bytes);

    const events = await page.evaluate(() => window.__shellEvents.filter((e) => e.event === 'net://progress').map((e) => e.payload));
    const ups = events.filter((e) => e.id.startsWith('u'));
    const downs = events.filter((e) => e.id.startsWith('d'));
    assert.equal(ups.at(-1).done, bytes.length);
    assert.equal(downs.at(-1).done, bytes.length);
  });

  it('warns with both fingerprints after the server certificate was replaced', async () => {
    const old = await fingerprintOf(server.url);
    await server.halt();
    await rm(join(server.dir, 'tls'), { recursive: true, force: true });
    second = await restart(server.dir);
    const now = await fingerprintOf(server.url);
    assert.notEqual(now, old);
    // The client reconnects by itself and meets the new certificate.
    const warning = page.getByTestId('trust-changed');
    await warning.waitFor({ timeout: 30_000 });
    const shown = (await warning.getByTestId('fingerprint').allInnerTexts()).map((t) => t.replace(/\s+/g, ''));
    assert.deepEqual(shown, [old, now]);
    await page.screenshot({ path: join(screenshotDir, 'shell-trust-changed.png') });
    await page.getByTestId('trust-accept').click();
    await page.getByTestId('connection-banner').waitFor({ state: 'detached', timeout: 30_000 });
    await page.waitForFunction((fp) => window.__shellConfig.servers[0].fingerprint === fp, now);
    const saved = await page.evaluate(() => window.__shellConfig.servers);
    assert.equal(saved[0].fingerprint, now);
  });

  it('the hosting screen fits every window size and is readable', async () => {
    const fp = await fingerprintOf(server.url);
    const hosts = [
      {
        id: 'main', name: 'Familienchat', autostart: true, running: true, address: '0.0.0.0:7878', fingerprint: fp, setup_code: 'K4T9ZX2M',
        error: null, data_dir: '/home/anna/.local/share/Quendra/server', exposed: true, lan_ip: '192.168.178.23', port: 7878, udp_port: 3478,
        tls: true, public_host: '', upnp: { mapped: false, external_ip: '100.64.12.9', cgnat: true, error: 'Der Router lehnt die Weiterleitung ab' },
        relay_enabled: true, relay: { address: 'relay.example.org:40112', connecting: false, error: null, turn_address: null },
      },
      {
        id: 's18c2f0a9d3e1', name: 'Spielerunde', autostart: false, running: false, address: null, fingerprint: null, setup_code: null,
        error: 'TCP-Port 7879 wird bereits von einem anderen Programm verwendet', data_dir: '/home/anna/.local/share/Quendra/servers/s18c2f0a9d3e1',
        exposed: false, lan_ip: null, port: 7879, udp_port: 3479, tls: true, public_host: '', upnp: null, relay_enabled: false, relay: null,
      },
    ];
    await page.evaluate((h) => (window.__shellHosts = h), hosts);
    await page.getByTestId('open-hosting').click();
    await page.locator('[data-testid=host]').nth(1).waitFor();
    for (const size of [{ width: 1280, height: 800 }, { width: 800, height: 600 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(size);
      await page.screenshot({ path: join(screenshotDir, `shell-hosting-${size.width}.png`), fullPage: true });
      assert.deepEqual(await horizontalOverflow(page), { scrolls: false, out: [] }, `bei ${size.width} px`);
      assert.deepEqual(await contrastFaults(page), [], `Kontrast bei ${size.width} px`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByTestId('open-hosting').click();
  });
});
