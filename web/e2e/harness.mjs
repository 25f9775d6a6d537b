// Test harness: a real kestrum-server in a temp folder on loopback, the built client on a small
// static server, and Debian's Chromium through playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { createReadStream, existsSync, statSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { createSocket } from 'node:dgram';
import { createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
export const webDir = resolve(here, '..');
export const distDir = join(webDir, 'dist');
export const screenshotDir = join(here, 'screenshots');

/** The chromium binary on PATH, or null. */
export function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      const p = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
      if (p) return p;
    } catch {
      // not on PATH
    }
  }
  return null;
}

export function serverBinary() {
  return process.env.KESTRUM_SERVER ?? resolve(webDir, '..', 'build', 'kestrum-server', 'kestrum-server');
}

export function freeTcpPort() {
  return new Promise((ok, fail) => {
    const s = createTcpServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

export function freeUdpPort() {
  return new Promise((ok, fail) => {
    const s = createSocket('udp4');
    s.once('error', fail);
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

/** Starts the server and resolves once it reports its address; `media` holds lines of the media
 *  section beyond the port (STUN is off unless they turn it on). */
export async function startServer({ media = ['stun_enabled = false'], bind = '127.0.0.1' } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'quendra-e2e-'));
  const port = await freeTcpPort();
  const udp = await freeUdpPort();
  await writeFile(
    join(dir, 'server.toml'),
    [
      `bind = "${bind}"`,
      `port = ${port}`,
      '[media]',
      ...media,
      `udp_port = ${udp}`,
      '[limits]',
      'messages_per_sec = 50.0',
      'messages_burst = 200.0',
      'ops_per_sec = 100.0',
      'ops_burst = 400.0',
      'auth_per_min = 120.0',
      'auth_burst = 60.0',
      '',
    ].join('\n'),
  );
  const child = spawn(serverBinary(), [dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const url = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`server did not start within 20 s:\n${log}`)), 20_000);
    const onData = (chunk) => {
      log += chunk.toString();
      const m = /Quendra-Server läuft: (https?):\/\/([0-9.]+|\[[0-9a-f:]+\]):(\d+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        // A server on every address is reached through loopback.
        ok(`${m[1]}://${m[2] === '0.0.0.0' || m[2] === '[::]' ? '127.0.0.1' : m[2]}:${m[3]}`);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`server exited with ${code}:\n${log}`));
    });
  });
  const setupCode = (await readFile(join(dir, 'setup-code.txt'), 'utf8')).trim();
  return {
    url,
    dir,
    setupCode,
    udpPort: udp,
    log: () => log,
    /** Ends the server process and keeps its folder. */
    async halt() {
      if (child.exitCode === null) {
        const gone = new Promise((ok) => child.once('exit', ok));
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 5000);
        await gone;
        clearTimeout(t);
      }
    },
    async stop() {
      await this.halt();
      await rm(dir, { recursive: true, force: true });
    },
  };
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.mp3': 'audio/mpeg',
  '.md': 'text/markdown; charset=utf-8',
};

/** Serves web/dist on loopback; unknown paths get index.html. */
export async function startStatic() {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error('web/dist fehlt: erst `npm run build`');
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file = normalize(join(distDir, path));
    if (!file.startsWith(distDir) || !existsSync(file) || statSync(file).isDirectory()) file = join(distDir, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((ok) => server.close(ok)),
  };
}

/** Status of one HTTP request to the server (certificate not checked: it is self-signed). */
export function httpStatus(base, method, path, body) {
  return new Promise((ok, fail) => {
    const req = httpsRequest(`${base}${path}`, { method, rejectUnauthorized: false }, (res) => {
      res.resume();
      ok(res.statusCode);
    });
    req.on('error', fail);
    req.end(body);
  });
}

/** Whether the server upgrades /api/v1/ws to a WebSocket. */
export function websocketAvailable(base) {
  return new Promise((ok) => {
    const req = httpsRequest(`${base}/api/v1/ws`, {
      rejectUnauthorized: false,
      headers: {
        connection: 'Upgrade',
        upgrade: 'websocket',
        'sec-websocket-version': '13',
        'sec-websocket-key': 'dGhlIHNhbXBsZSBub25jZQ==',
      },
    });
    req.on('upgrade', (_res, socket) => {
      socket.destroy();
      ok(true);
    });
    req.on('response', (res) => {
      res.resume();
      ok(false);
    });
    req.on('error', () => ok(false));
    req.end();
  });
}

export function browserArgs() {
  const args = [
    '--headless',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--ignore-certificate-errors',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return args;
}

/** Debian's Chromium through playwright-core; `strict` leaves out accepting the server's
 *  self-signed certificate, as a browser on a first visit. */
export async function launchChromium({ strict = false } = {}) {
  const { chromium } = await import('playwright-core');
  const args = browserArgs().filter((x) => !strict || x !== '--ignore-certificate-errors');
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

/** A page in a browser context of its own: German, 1280 × 800 unless told otherwise, and every
 *  confirmation answered with yes. */
export async function newPage(browser, options = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE', acceptDownloads: true, ...options });
  const p = await ctx.newPage();
  p.setDefaultTimeout(10_000);
  p.on('dialog', (d) => void d.accept());
  return p;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** A small RGB gradient as a real PNG file. */
export function makePng(width, height) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      row[1 + x * 3] = Math.round((x / width) * 124) + 40;
      row[2 + x * 3] = Math.round((y / height) * 140) + 60;
      row[3 + x * 3] = 200;
    }
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** Sends requests over a WebSocket of its own with the page's stored session; resolves with the
 *  answers' `d` in order (a failed request rejects). */
export function wsRequests(page, requests) {
  return page.evaluate(async (reqs) => {
    const s = JSON.parse(localStorage.getItem('quendra.session'));
    const ws = new WebSocket(`${s.base.replace(/^http/, 'ws')}/api/v1/ws`);
    const answers = [];
    try {
      await new Promise((ok, fail) => {
        ws.onerror = () => fail(new Error('WebSocket-Fehler'));
        ws.onclose = (e) => fail(new Error(`WebSocket geschlossen: ${e.code}`));
        ws.onopen = () => ws.send(JSON.stringify({ id: 0, op: 'auth', d: { token: s.token } }));
        ws.onmessage = (e) => {
          const f = JSON.parse(e.data);
          if (f.re === 0) reqs.forEach((r, i) => ws.send(JSON.stringify({ id: i + 1, op: r.op, d: r.d })));
          else if (typeof f.re === 'number') {
            if (f.err) fail(new Error(`${reqs[f.re - 1].op}: ${f.err.code} ${f.err.msg}`));
            answers[f.re - 1] = f.d;
            if (answers.filter((a) => a !== undefined).length === reqs.length) ok();
          }
        };
      });
    } finally {
      ws.onclose = null;
      ws.close();
    }
    return answers;
  }, requests);
}

/** Fills in the sign-in form and registers. */
export async function register(page, webUrl, serverUrl, who, invite) {
  await page.goto(webUrl);
  await page.locator('input[name=server]').fill(serverUrl);
  await page.locator('input[name=server]').blur();
  await page.getByRole('tab', { name: 'Registrieren' }).click();
  await page.locator('input[name=username]').fill(who.username);
  await page.locator('input[name=password]').fill(who.password);
  await page.locator('input[name=invite]').fill(invite);
  await page.locator('button[type=submit]').click();
}

/** Texts and controls whose contrast against what lies behind them is below `min`, judged from
 *  computed styles (colours with their alpha, opacity of the element and its ancestors). */
export function contrastFaults(page, min = 4.5) {
  return page.evaluate((min) => {
    const parse = (s) => {
      const m = /rgba?\(([^)]+)\)/.exec(s);
      if (!m) return null;
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
    };
    const over = (top, under, a) => ({
      r: top.r * a + under.r * (1 - a),
      g: top.g * a + under.g * (1 - a),
      b: top.b * a + under.b * (1 - a),
      a: 1,
    });
    const lum = (c) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
    };
    const ratio = (x, y) => {
      const [hi, lo] = [lum(x), lum(y)].sort((a, b) => b - a);
      return (hi + 0.05) / (lo + 0.05);
    };
    // The colour behind an element: its own and its ancestors' backgrounds, layered.
    const background = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c.a > 0) layers.push(c);
        if (c && c.a >= 1) break;
        if (e.tagName === 'DIALOG') break;
      }
      let bg = { r: 0, g: 0, b: 0, a: 1 };
      for (const c of layers.reverse()) bg = over(c, bg, c.a);
      return bg;
    };
    const opacity = (el) => {
      let o = 1;
      for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
      return o;
    };
    const faults = [];
    const check = (el, colour, what) => {
      const fg = parse(colour);
      if (!fg || fg.a === 0) return;
      const bg = background(el);
      const r = ratio(over(fg, bg, fg.a * opacity(el)), bg);
      if (r < min) faults.push(`${what} (${el.tagName.toLowerCase()}.${[...el.classList].join('.')}): ${r.toFixed(2)}`);
    };
    const seen = (el) => el.checkVisibility({ opacityProperty: true, visibilityProperty: true }) && el.getClientRects().length > 0;
    for (const el of document.querySelectorAll('body *')) {
      if (!seen(el) || el.closest(':disabled, [aria-disabled=true]')) continue;
      const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
      if (/[\p{L}\p{N}#✕☰★↓]/u.test(own)) check(el, getComputedStyle(el).color, JSON.stringify(own.slice(0, 40)));
      if ((el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') && el.type !== 'checkbox' && el.type !== 'file') {
        if (el.value) check(el, getComputedStyle(el).color, `Eingabe ${el.name || el.getAttribute('aria-label')}`);
        else if (el.placeholder) check(el, getComputedStyle(el, '::placeholder').color, `Platzhalter ${JSON.stringify(el.placeholder)}`);
      }
    }
    return faults;
  }, min);
}

/** Whether the page scrolls sideways, and the visible elements that stick out of the window. */
export function horizontalOverflow(page) {
  return page.evaluate(() => {
    const w = document.documentElement.clientWidth;
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      if (!el.checkVisibility({ opacityProperty: true })) continue;
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.right > w + 1 || r.left < -1)) {
        out.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} ${Math.round(r.left)}..${Math.round(r.right)}`);
      }
    }
    return { scrolls: document.documentElement.scrollWidth > w || document.body.scrollWidth > w, out: out.slice(0, 10) };
  });
}
