// Two people chat through the real client in headless Chromium against a real server: the owner
// registers with the set-up code and invites the second person, then both chat, reply, react,
// upload and download a file, search, pin and run a poll, each seeing the other's changes live.
// Steps whose server route or operation is not built yet are skipped with the reason.
import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  findChromium,
  httpStatus,
  launchChromium,
  makePng,
  newPage,
  register as registerIn,
  screenshotDir,
  startServer,
  startStatic,
  websocketAvailable,
  wsRequests,
} from './harness.mjs';

const chromiumPath = findChromium();
if (!chromiumPath) {
  console.log('e2e: chromium nicht auf PATH gefunden – Ende-zu-Ende-Tests übersprungen (scripts/deps.sh installiert es)');
}

const OWNER = { username: 'anna', password: 'anna-geheim-123' };
const GUEST = { username: 'bob', password: 'bob-geheim-456' };
const OPS = [
  'message.edit',
  'message.delete',
  'message.search',
  'channel.ack',
  'typing',
  'reaction.add',
  'message.pin',
  'message.pins',
  'message.forward',
  'poll.create',
  'poll.vote',
  'poll.end',
  'invite.create',
];

describe('web client end to end', { skip: chromiumPath ? false : 'chromium fehlt', timeout: 180_000 }, () => {
  let server;
  let web;
  let browser;
  let a; // owner's page
  let b; // guest's page
  const caps = { register: false, ws: false, files: false, ops: new Set(), guest: false };

  const need = (t, ...what) => {
    for (const w of what) {
      const ok =
        w === 'register' ? caps.register && caps.ws : w === 'files' ? caps.files : w === 'guest' ? caps.guest : caps.ops.has(w);
      if (!ok) {
        const why =
          w === 'register'
            ? 'Registrierung oder WebSocket-Endpunkt fehlt dem Server noch'
            : w === 'guest'
              ? 'die zweite Person konnte sich nicht registrieren (Einladung fehlt)'
              : w === 'files'
                ? 'Datei-Upload-Route fehlt dem Server noch'
                : `Server-Operation ${w} ist noch nicht gebaut`;
        t.skip(why);
        return false;
      }
    }
    return true;
  };

  const composer = (p) => p.locator('.composer textarea');
  // The newest message whose own text (not a reply preview) contains `text`.
  const message = (p, text) =>
    p.locator('.message-list article.message').filter({ has: p.locator('.content, .poll-question', { hasText: text }) }).last();
  const send = async (p, text) => {
    await composer(p).fill(text);
    await composer(p).press('Enter');
    await message(p, text).waitFor();
  };
  const act = async (p, text, action) => {
    const m = message(p, text);
    await m.hover();
    await m.locator('.message-actions button', { hasText: action }).click();
  };

  before(async () => {
    await mkdir(screenshotDir, { recursive: true });
    server = await startServer();
    web = await startStatic();
    caps.register = (await httpStatus(server.url, 'POST', '/api/v1/auth/register', '{}')) !== 404;
    caps.ws = await websocketAvailable(server.url);
    caps.files = (await httpStatus(server.url, 'POST', '/api/v1/files?channel_id=1&filename=x', '')) !== 404;
    browser = await launchChromium();
    a = await newPage(browser);
    b = await newPage(browser);
  });

  after(async () => {
    await browser?.close();
    await web?.stop();
    await server?.stop();
  });

  const register = (p, who, invite) => registerIn(p, web.url, server.url, who, invite);

  it('shows the sign-in screen and the server error texts', async () => {
    await a.goto(web.url);
    await a.locator('input[name=server]').fill(server.url);
    await a.locator('input[name=server]').blur();
    await a.getByRole('tab', { name: 'Registrieren' }).click();
    await a.locator('input[name=username]').fill('x');
    await a.locator('input[name=password]').fill('kurz');
    await a.locator('button[type=submit]').click();
    const err = a.getByTestId('signin-error');
    await err.waitFor();
    const text = await err.textContent();
    if (caps.register) assert.match(text, /Benutzername muss 2 bis 32 Zeichen lang sein/);
    else assert.ok(text.trim().length > 0, 'an error text is shown');
    await a.screenshot({ path: join(screenshotDir, 'sign-in.png') });
  });

  it('owner registers with the set-up code and sees the server', async (t) => {
    if (!need(t, 'register')) return;
    await register(a, OWNER, server.setupCode);
    await a.getByTestId('server-name').waitFor();
    await a.locator('.channel.current', { hasText: 'allgemein' }).waitFor();
    assert.equal(await a.getByTestId('me-name').textContent(), OWNER.username);
    // Which operations does this server build? A built handler refuses a malformed argument with
    // BAD_REQUEST; an operation without handler answers something else.
    const built = await a.evaluate(async (ops) => {
      const s = JSON.parse(localStorage.getItem('quendra.session'));
      const ws = new WebSocket(`${s.base.replace(/^http/, 'ws')}/api/v1/ws`);
      const answers = new Map();
      await new Promise((ok, fail) => {
        ws.onerror = fail;
        ws.onopen = () => ws.send(JSON.stringify({ id: 0, op: 'auth', d: { token: s.token } }));
        ws.onmessage = (e) => {
          const f = JSON.parse(e.data);
          if (f.re === 0) ops.forEach((op, i) => ws.send(JSON.stringify({ id: i + 1, op, d: 'x' })));
          else if (typeof f.re === 'number') answers.set(f.re, f);
          if (answers.size === ops.length) ok();
        };
        setTimeout(ok, 5000);
      });
      ws.close();
      return ops.filter((_, i) => answers.get(i + 1)?.err?.code === 'BAD_REQUEST');
    }, OPS);
    caps.ops = new Set(built);
    t.diagnostic(`gebaute Operationen: ${built.join(', ') || 'keine'}`);
  });

  it('owner invites the second person, who registers with the code', async (t) => {
    if (!need(t, 'register', 'invite.create')) return;
    await a.getByRole('button', { name: 'Einladung erstellen' }).click();
    await a.locator('dialog button[type=submit]').click();
    const code = (await a.getByTestId('invite-code').textContent()).trim();
    assert.match(code, /^[A-Z2-9]{8}$/);
    await a.locator('dialog').getByRole('button', { name: 'Schließen', exact: true }).click();
    await register(b, GUEST, code.toLowerCase());
    await b.getByTestId('server-name').waitFor();
    caps.guest = true;
    // The owner sees the new member arrive, online.
    await a.locator('.member.presence-online[data-member=bob]').waitFor();
  });

  it('both chat live; mentions are highlighted and text is never HTML', async (t) => {
    if (!need(t, 'register', 'guest')) return;
    // Mention completion: "@bo" offers bob; Tab takes him.
    await composer(a).fill('Hallo @bo');
    await a.getByRole('option', { name: /@bob/ }).waitFor();
    await composer(a).press('Tab');
    await composer(a).pressSequentially('willkommen!');
    assert.equal(await composer(a).inputValue(), 'Hallo @bob willkommen!');
    await composer(a).press('Enter');
    const seen = message(b, 'Hallo @bob');
    await seen.waitFor();
    assert.ok(await seen.evaluate((el) => el.classList.contains('mentioned')));
    assert.equal(await seen.locator('.mention-me').textContent(), '@bob');
    await send(b, '<b>fett</b> <img src=x onerror="window.pwned=1"> siehe https://example.org/x');
    const raw = message(a, '<b>fett</b>');
    await raw.waitFor();
    assert.equal(await raw.locator('.content b, .content img').count(), 0);
    assert.equal(await raw.locator('.content a').getAttribute('href'), 'https://example.org/x');
    assert.equal(await a.evaluate(() => window.pwned), undefined);
  });

  it('shows who is typing', async (t) => {
    if (!need(t, 'register', 'guest', 'typing')) return;
    await composer(b).fill('ich tippe');
    await a.getByTestId('typing').getByText('bob schreibt …').waitFor();
    await composer(b).fill('');
  });

  it('a reply shows its preview on both sides', async (t) => {
    if (!need(t, 'register', 'guest')) return;
    await act(b, 'Hallo @bob', 'Antworten');
    await b.getByTestId('reply-bar').waitFor();
    await send(b, 'Danke, schön hier!');
    const reply = message(a, 'Danke, schön hier!');
    await reply.waitFor();
    assert.match(await reply.locator('.reply-preview').textContent(), /anna.*Hallo @bob/);
  });

  it('reactions appear live and toggle off', async (t) => {
    if (!need(t, 'register', 'guest', 'reaction.add')) return;
    await act(a, 'Danke, schön hier!', 'Reagieren');
    await message(a, 'Danke, schön hier!').locator('.emoji-picker button', { hasText: '👍' }).click();
    const onB = message(b, 'Danke, schön hier!').locator('.reaction[data-emoji="👍"]');
    await onB.locator('.count', { hasText: '1' }).waitFor();
    await onB.click(); // bob adds his own
    await message(a, 'Danke, schön hier!').locator('.reaction[data-emoji="👍"] .count', { hasText: '2' }).waitFor();
    await message(a, 'Danke, schön hier!').locator('.reaction[data-emoji="👍"]').click(); // anna takes hers back
    await onB.locator('.count', { hasText: '1' }).waitFor();
  });

  it('uploads with progress, and the other side downloads the same bytes', async (t) => {
    if (!need(t, 'register', 'guest', 'files')) return;
    const bytes = Buffer.from(Array.from({ length: 300_000 }, (_, i) => (i * 7) % 256));
    await a.getByTestId('file-input').setInputFiles([
      { name: 'Bericht 2024.bin', mimeType: 'application/octet-stream', buffer: bytes },
      { name: 'verlauf.png', mimeType: 'image/png', buffer: makePng(160, 90) },
    ]);
    await a.locator('[data-testid=upload] .ok').nth(1).waitFor();
    await send(a, 'Hier der Bericht und ein Bild');
    const onB = message(b, 'Hier der Bericht');
    await onB.locator('.attachment.image img').waitFor();
    const link = onB.locator('.attachment.file [data-testid=attachment-link]');
    assert.equal(await link.textContent(), 'Bericht 2024.bin');
    const [download] = await Promise.all([b.waitForEvent('download'), link.click()]);
    assert.equal(download.suggestedFilename(), 'Bericht 2024.bin');
    assert.deepEqual(await readFile(await download.path()), bytes);
  });

  it('an upload can be cancelled', async (t) => {
    if (!need(t, 'register', 'guest', 'files')) return;
    // Slow the upload down so that it is still running when cancelled.
    const cdp = await a.context().newCDPSession(a);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 50, downloadThroughput: -1, uploadThroughput: 64 * 1024 });
    await a.getByTestId('file-input').setInputFiles([{ name: 'gross.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(2_000_000, 1) }]);
    const row = a.locator('[data-testid=upload]', { hasText: 'gross.bin' });
    await row.locator('progress').waitFor();
    await row.getByRole('button', { name: /abbrechen/ }).click();
    await row.waitFor({ state: 'detached' });
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  });

  it('a finished upload stays with the channel it was made for', async (t) => {
    if (!need(t, 'register', 'guest', 'files')) return;
    const [side] = await wsRequests(a, [{ op: 'channel.create', d: { kind: 'text', name: 'nebenan', topic: '', category_id: null } }]);
    await a.locator('.channel[data-channel=nebenan]').waitFor();
    await a.getByTestId('file-input').setInputFiles([{ name: 'notiz.txt', mimeType: 'text/plain', buffer: Buffer.from('für allgemein') }]);
    const row = a.locator('[data-testid=upload]', { hasText: 'notiz.txt' });
    await row.locator('.ok').waitFor();
    // Another channel neither shows nor sends it: the server binds an upload to its channel only.
    await a.locator('.channel[data-channel=nebenan]').click();
    await a.locator('.channel.current', { hasText: 'nebenan' }).waitFor();
    assert.equal(await row.count(), 0);
    await send(a, 'Drüben ohne Anhang');
    await a.locator('.channel[data-channel=allgemein]').click();
    await row.locator('.ok').waitFor();
    await send(a, 'Hier die Notiz');
    await message(b, 'Hier die Notiz').locator('[data-testid=attachment-link]', { hasText: 'notiz.txt' }).waitFor();
    // The later steps expect the one channel again (forwarding offers it first).
    await wsRequests(a, [{ op: 'channel.delete', d: { channel_id: side.id } }]);
    await a.locator('.channel[data-channel=nebenan]').waitFor({ state: 'detached' });
  });

  it('search finds messages', async (t) => {
    if (!need(t, 'register', 'guest', 'message.search')) return;
    await b.getByRole('button', { name: 'Suche', exact: true }).click();
    await b.getByRole('searchbox', { name: 'Suchbegriff' }).fill('willkommen');
    await b.getByRole('searchbox', { name: 'Suchbegriff' }).press('Enter');
    await b.getByTestId('search-results').locator('.message', { hasText: 'Hallo @bob willkommen!' }).waitFor();
    await b.getByRole('button', { name: 'Suche schließen' }).click();
  });

  it('pins show in the other side’s pins panel', async (t) => {
    if (!need(t, 'register', 'guest', 'message.pin', 'message.pins')) return;
    await b.getByRole('button', { name: 'Angeheftet', exact: true }).click();
    await act(a, 'Hallo @bob', 'Anheften');
    await b.getByTestId('pins').locator('.message', { hasText: 'Hallo @bob' }).waitFor();
    await message(b, 'Hallo @bob').locator('.mark[title=Angeheftet]').waitFor();
    await b.getByRole('button', { name: 'Angeheftete Nachrichten schließen' }).click();
  });

  it('edits and deletions reach the other side', async (t) => {
    if (!need(t, 'register', 'guest', 'message.edit', 'message.delete')) return;
    await send(b, 'Tippfehlr');
    await act(b, 'Tippfehlr', 'Bearbeiten');
    await b.getByRole('textbox', { name: 'Nachricht bearbeiten' }).fill('Tippfehler behoben');
    await b.getByRole('textbox', { name: 'Nachricht bearbeiten' }).press('Enter');
    await message(a, 'Tippfehler behoben').locator('.edited').waitFor();
    await send(b, 'Gleich wieder weg');
    await message(a, 'Gleich wieder weg').waitFor();
    await act(b, 'Gleich wieder weg', 'Löschen');
    await message(a, 'Gleich wieder weg').waitFor({ state: 'detached' });
  });

  it('forwarding marks the copy with the first author', async (t) => {
    if (!need(t, 'register', 'guest', 'message.forward')) return;
    await act(b, 'Hallo @bob', 'Weiterleiten');
    await b.locator('dialog button[type=submit]').click();
    await a.getByTestId('forwarded').filter({ hasText: 'ursprünglich von anna' }).waitFor();
  });

  it('a poll: create, vote with live counts, end', async (t) => {
    if (!need(t, 'register', 'guest', 'poll.create', 'poll.vote', 'poll.end')) return;
    await a.getByRole('button', { name: 'Umfrage erstellen' }).click();
    await a.locator('dialog input[name=question]').fill('Treffen am Freitag?');
    await a.locator('dialog input[name=option-0]').fill('Ja');
    await a.locator('dialog input[name=option-1]').fill('Nein');
    await a.locator('dialog button[type=submit]').click();
    const pollB = message(b, 'Treffen am Freitag?').getByTestId('poll');
    await pollB.getByRole('button', { name: /^Ja/ }).click();
    const pollA = message(a, 'Treffen am Freitag?').getByTestId('poll');
    await pollA.getByRole('button', { name: /^Ja/ }).getByText('1 · 100 %').waitFor();
    await pollA.getByRole('button', { name: 'Umfrage beenden' }).click();
    await pollB.getByText(/Beendet/).waitFor();
  });

  it('saves a screenshot of the busy channel', async (t) => {
    if (!need(t, 'register', 'guest')) return;
    await send(a, 'Bis später, @bob 👋');
    await message(b, 'Bis später').waitFor();
    for (const p of [a, b]) await p.mouse.move(640, 780);
    await b.screenshot({ path: join(screenshotDir, 'busy-channel.png') });
    await a.screenshot({ path: join(screenshotDir, 'busy-channel-owner.png') });
  });
});
