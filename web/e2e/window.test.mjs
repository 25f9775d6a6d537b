// The client as a new user meets it, in headless Chromium against a real server: the sign-in
// hints, every window size, the newest message kept in view, jumps from search and pins, full-size
// images, the keyboard, the connection states and the tab title. Screenshots of each state land in
// e2e/screenshots/.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  contrastFaults,
  findChromium,
  horizontalOverflow,
  launchChromium,
  makePng,
  newPage,
  register,
  screenshotDir,
  startServer,
  startStatic,
  wsRequests,
} from './harness.mjs';

const chromiumPath = findChromium();
const OWNER = { username: 'anna', password: 'anna-geheim-123' };
const GUEST = { username: 'bob', password: 'bob-geheim-456' };
const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
  { width: 390, height: 844 },
];

describe('the client in every window and state', { skip: chromiumPath ? false : 'chromium fehlt', timeout: 180_000 }, () => {
  let server;
  let web;
  let browser;
  let a; // owner
  let b; // guest
  let channelId;

  const shot = (p, name) => p.screenshot({ path: join(screenshotDir, `${name}.png`) });
  const composer = (p) => p.locator('.composer textarea');
  const message = (p, text) => p.locator('.message-list article.message').filter({ has: p.locator('.content', { hasText: text }) }).last();
  const send = async (p, text) => {
    await composer(p).fill(text);
    await composer(p).press('Enter');
    await message(p, text).waitFor();
  };
  const noContrastFaults = async (p, where) => assert.deepEqual(await contrastFaults(p), [], `Kontrast zu gering: ${where}`);
  // Whether the element lies fully inside the visible part of the message list.
  const inView = (loc) =>
    loc.evaluate((el) => {
      const l = el.closest('.message-list').getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return r.top >= l.top - 1 && r.bottom <= l.bottom + 1;
    });
  const waitInView = (p, loc) =>
    loc.evaluate(
      (el) =>
        new Promise((ok, fail) => {
          const t0 = performance.now();
          const step = () => {
            const l = el.closest('.message-list').getBoundingClientRect();
            const r = el.getBoundingClientRect();
            if (r.top >= l.top - 1 && r.bottom <= l.bottom + 1) ok(true);
            else if (performance.now() - t0 > 5000) fail(new Error(`nicht sichtbar: ${r.top}..${r.bottom} in ${l.top}..${l.bottom}`));
            else requestAnimationFrame(step);
          };
          step();
        }),
    );
  const scrollListTo = (p, top) => p.getByTestId('message-list').evaluate((el, t) => (el.scrollTop = t), top);
  // Focus goes back to the control with this label (within the page's usual wait).
  const focusReturnsTo = (p, label) =>
    p.waitForFunction((l) => document.activeElement?.getAttribute('aria-label') === l, label, { timeout: 2000 });
  const focused = (p) => p.evaluate(() => ({
    tag: document.activeElement?.tagName.toLowerCase(),
    label: document.activeElement?.getAttribute('aria-label'),
    text: document.activeElement?.textContent?.trim(),
    id: document.activeElement?.getAttribute('data-message-id'),
  }));

  before(async () => {
    await mkdir(screenshotDir, { recursive: true });
    server = await startServer();
    web = await startStatic();
    browser = await launchChromium();
    a = await newPage(browser, { viewport: SIZES[0] });
    await a.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: web.url });
    b = await newPage(browser, { viewport: SIZES[0] });
  });

  after(async () => {
    await browser?.close();
    await web?.stop();
    await server?.stop();
  });

  it('sign-in explains the certificate step and the set-up code; errors clear while typing', async () => {
    // A browser that does not accept the self-signed certificate, as on a first visit.
    const strict = await launchChromium({ strict: true });
    try {
      const p = await newPage(strict, { viewport: SIZES[2] });
      await p.goto(web.url);
      await p.locator('input[name=server]').fill(server.url);
      await p.locator('input[name=server]').blur();
      const hint = p.getByTestId('cert-hint');
      await hint.waitFor();
      const link = hint.getByRole('link');
      assert.equal(await link.getAttribute('href'), server.url);
      assert.equal(await link.getAttribute('target'), '_blank');
      await p.getByRole('tab', { name: 'Registrieren' }).click();
      assert.match(await p.getByTestId('setup-hint').textContent(), /„setup-code\.txt“.*Einladungscode|Einladungscode.*„setup-code\.txt“/s);
      await p.locator('input[name=username]').fill('anna');
      await p.locator('input[name=password]').fill('irgendwas-langes');
      await p.locator('button[type=submit]').click();
      await p.getByTestId('signin-error').waitFor();
      await shot(p, 'sign-in-hints-390');
      await noContrastFaults(p, 'Anmeldung mit Hinweisen');
      assert.deepEqual(await horizontalOverflow(p), { scrolls: false, out: [] });
      await p.locator('input[name=username]').pressSequentially('x');
      await p.getByTestId('signin-error').waitFor({ state: 'detached' });
      await p.locator('input[name=server]').fill(`${server.url}/`);
      await hint.waitFor({ state: 'detached' });
    } finally {
      await strict.close();
    }
  });

  it('owner registers; the invite offers a quendra link to copy; focus returns to the opener', async () => {
    await register(a, web.url, server.url, OWNER, server.setupCode);
    await a.locator('.channel.current', { hasText: 'allgemein' }).waitFor();
    channelId = Number(await a.locator('.channel.current').getAttribute('data-channel-id'));
    const opener = a.getByRole('button', { name: 'Einladung erstellen' });
    await opener.focus();
    await a.keyboard.press('Enter');
    await a.locator('dialog button[type=submit]').click();
    const code = (await a.getByTestId('invite-code').textContent()).trim();
    const link = await a.getByTestId('invite-link').inputValue();
    const host = new URL(server.url).host;
    assert.match(link, new RegExp(`^quendra://${host.replace(/\./g, '\\.')}/invite/${code}\\?fp=[0-9A-F]{64}$`));
    await a.locator('dialog').getByRole('button', { name: 'Kopieren' }).click();
    await a.locator('dialog [role=status]', { hasText: 'Kopiert.' }).waitFor();
    assert.equal(await a.evaluate(() => navigator.clipboard.readText()), link);
    await shot(a, 'invite-dialog');
    await noContrastFaults(a, 'Einladungsdialog');
    await a.keyboard.press('Escape');
    await a.locator('dialog').waitFor({ state: 'detached' });
    await focusReturnsTo(a, 'Einladung erstellen');
    await register(b, web.url, server.url, GUEST, code);
    await b.locator('.channel.current', { hasText: 'allgemein' }).waitFor();
  });

  it('after a reload with an image as the last message the newest message is in view', async () => {
    const reqs = Array.from({ length: 70 }, (_, i) => ({
      op: 'message.send',
      d: { channel_id: channelId, content: `Eintrag ${i + 1}: stichwort${i + 1}`, reply_to: null, attachments: [], nonce: `e2e-${i}` },
    }));
    await wsRequests(a, reqs);
    await message(a, 'stichwort70').waitFor();
    await a.getByTestId('file-input').setInputFiles([{ name: 'gross.png', mimeType: 'image/png', buffer: makePng(1200, 700) }]);
    await a.locator('[data-testid=upload] .ok').waitFor();
    await send(a, 'Das Bild zum Schluss');
    await a.reload();
    const last = message(a, 'Das Bild zum Schluss');
    await last.locator('img').waitFor();
    await last.locator('img').evaluate((img) => img.decode());
    await waitInView(a, last.locator('figcaption'));
    assert.ok(await inView(last));
  });

  it('a message arriving while scrolled up shows a marker that brings the user down', async () => {
    await message(b, 'Das Bild zum Schluss').waitFor();
    await scrollListTo(a, 300);
    await send(b, 'Neu von bob');
    const marker = a.getByTestId('new-messages');
    await marker.waitFor();
    assert.equal((await marker.textContent()).trim(), 'Neue Nachricht ↓');
    assert.equal(await inView(message(a, 'Neu von bob')), false);
    await shot(a, 'new-message-marker');
    await noContrastFaults(a, 'Marker für neue Nachrichten');
    await marker.click();
    await waitInView(a, message(a, 'Neu von bob'));
    await marker.waitFor({ state: 'detached' });
  });

  it('one’s own sent message always comes into view', async () => {
    await scrollListTo(a, 300);
    await send(a, 'Meine eigene Nachricht');
    await waitInView(a, message(a, 'Meine eigene Nachricht'));
  });

  it('a search result opens the channel at that message and highlights it', async () => {
    await b.reload(); // the channel shows its newest page only
    await message(b, 'Meine eigene Nachricht').waitFor();
    await b.getByRole('button', { name: 'Suche', exact: true }).click();
    await b.getByRole('searchbox', { name: 'Suchbegriff' }).fill('stichwort3');
    await b.getByRole('searchbox', { name: 'Suchbegriff' }).press('Enter');
    const hit = b.getByTestId('search-results').getByTestId('hit').filter({ has: b.locator('.content', { hasText: /stichwort3$/ }) });
    await hit.waitFor();
    // The message is older than the page the channel shows.
    assert.equal(await b.locator('.message-list .content', { hasText: /stichwort3$/ }).count(), 0);
    await hit.locator('.content').click();
    const target = b.locator('.message-list article.message.highlighted');
    await target.waitFor();
    assert.equal(await target.locator('.content').textContent(), 'Eintrag 3: stichwort3');
    await waitInView(b, target);
    assert.equal((await focused(b)).id, await target.getAttribute('data-message-id'));
    await shot(b, 'search-jump');
    await noContrastFaults(b, 'Suche mit hervorgehobener Nachricht');
    // Reading old messages: a way down, and one's own message brings the newest ones back.
    await b.getByTestId('new-messages').filter({ hasText: 'Zu den neuesten Nachrichten' }).waitFor();
    await send(b, 'Wieder unten');
    await waitInView(b, message(b, 'Wieder unten'));
    assert.equal(await b.locator('.message-list .content', { hasText: /stichwort3$/ }).count(), 0);
    await b.getByRole('button', { name: 'Suche schließen' }).click();
  });

  it('a pin opens the channel at the pinned message', async () => {
    const [found] = await wsRequests(a, [{ op: 'message.search', d: { query: 'stichwort5', channel_id: channelId } }]);
    const pinned = found.messages.find((m) => m.content.endsWith('stichwort5'));
    await wsRequests(a, [{ op: 'message.pin', d: { message_id: pinned.id, pinned: true } }]);
    await a.getByRole('button', { name: 'Angeheftet', exact: true }).click();
    await a.getByTestId('pins').getByRole('button', { name: 'Zur Nachricht' }).first().click();
    const target = a.locator(`.message-list article.message.highlighted[data-message-id="${pinned.id}"]`);
    await target.waitFor();
    await waitInView(a, target);
    await a.getByRole('button', { name: 'Angeheftete Nachrichten schließen' }).click();
    await focusReturnsTo(a, 'Angeheftet');
    await a.getByTestId('new-messages').click();
    await waitInView(a, message(a, 'Wieder unten'));
  });

  it('images open full size; attachment links are download links', async () => {
    const m = message(a, 'Das Bild zum Schluss');
    const link = m.getByTestId('attachment-link');
    assert.match(await link.getAttribute('href'), /\/api\/v1\/files\/[^/#]+$/);
    assert.equal(await link.getAttribute('download'), 'gross.png');
    const open = m.getByRole('button', { name: 'gross.png in voller Größe öffnen' });
    await open.click();
    const full = a.getByTestId('image-full');
    await full.waitFor();
    assert.deepEqual(await full.evaluate((img) => [img.naturalWidth, img.naturalHeight, img.clientWidth]), [1200, 700, 1200]);
    await shot(a, 'image-full');
    await a.keyboard.press('Escape');
    await full.waitFor({ state: 'detached' });
    await focusReturnsTo(a, 'gross.png in voller Größe öffnen');
  });

  it('keyboard: the list is one Tab stop moved with arrows; Alt+N; Escape closes the picker', async () => {
    await a.getByRole('button', { name: 'Suche', exact: true }).focus();
    await a.keyboard.press('Tab');
    const first = await focused(a);
    assert.equal(first.tag, 'article');
    // Every Tab stop in the list lies in the one message that holds it.
    const stops = await a.getByTestId('message-list').evaluate((list) => {
      const all = [...list.querySelectorAll('a[href], button, textarea, input, [tabindex]')].filter((e) => e.tabIndex >= 0);
      return new Set(all.map((e) => e.closest('article.message')?.dataset.messageId ?? 'außerhalb')).size;
    });
    assert.equal(stops, 1);
    await a.keyboard.press('ArrowUp');
    const up = await focused(a);
    assert.equal(up.tag, 'article');
    assert.ok(Number(up.id) < Number(first.id));
    await a.keyboard.press('End');
    assert.equal((await focused(a)).id, await a.locator('.message-list article.message').last().getAttribute('data-message-id'));
    await a.keyboard.press('Alt+KeyN');
    assert.equal((await focused(a)).tag, 'textarea');

    const m = message(a, 'Meine eigene Nachricht');
    await m.hover();
    const toggle = m.getByRole('button', { name: 'Reagieren' });
    await toggle.click();
    await m.locator('.emoji-picker').waitFor();
    await a.keyboard.press('Escape');
    await m.locator('.emoji-picker').waitFor({ state: 'detached' });
    assert.equal((await focused(a)).text, 'Reagieren');
    await toggle.click();
    await m.locator('.emoji-picker').waitFor();
    await a.locator('.channel-header h1').click();
    await m.locator('.emoji-picker').waitFor({ state: 'detached' });
  });

  it('the edit box of the last message is scrolled into view, and focus returns to the message', async () => {
    await a.setViewportSize(SIZES[1]);
    await composer(a).focus();
    await composer(a).press('ArrowUp');
    const box = a.getByRole('textbox', { name: 'Nachricht bearbeiten' });
    await box.waitFor();
    await waitInView(a, a.locator('.edit-box'));
    assert.equal((await focused(a)).label, 'Nachricht bearbeiten');
    await box.press('Escape');
    await box.waitFor({ state: 'detached' });
    const f = await focused(a);
    assert.equal(f.tag, 'article');
    assert.equal(f.id, await message(a, 'Meine eigene Nachricht').getAttribute('data-message-id'));
  });

  for (const size of SIZES) {
    it(`at ${size.width} × ${size.height}: no sideways scrolling, a usable composer, panels within reach`, async () => {
      await a.setViewportSize(size);
      const phone = size.width <= 640;
      await a.waitForFunction(
        ([narrow, phone]) => {
          const m = document.querySelector('.main');
          return m.classList.contains('narrow') === narrow && m.classList.contains('phone') === phone;
        },
        [size.width <= 1000, phone],
      );
      assert.deepEqual(await horizontalOverflow(a), { scrolls: false, out: [] });
      const area = await composer(a).boundingBox();
      assert.ok(area.width >= 150, `Eingabefeld ${area.width} px breit`);
      const sendButton = await a.getByRole('button', { name: 'Senden' }).boundingBox();
      assert.ok(sendButton.x >= 0 && sendButton.x + sendButton.width <= size.width, 'Senden ganz sichtbar');
      await send(a, `Gesendet bei ${size.width} px`);
      await waitInView(a, message(a, `Gesendet bei ${size.width} px`));
      await a.mouse.move(5, size.height - 5);
      await shot(a, `channel-${size.width}x${size.height}`);
      await noContrastFaults(a, `Kanal bei ${size.width} px`);

      const panels = [
        ['Angeheftet', 'Angeheftete Nachrichten'],
        ['Suche', 'Suche'],
      ];
      if (size.width <= 1000) panels.push(['Mitglieder', 'Mitglieder']);
      else await a.locator('aside.members .member[data-member=bob]').waitFor();
      for (const [button, title] of panels) {
        const toggle = a.getByRole('button', { name: button, exact: true });
        await toggle.click();
        const panel = a.locator(`[aria-label="${title}"].frame`);
        await panel.waitFor();
        const r = await panel.boundingBox();
        assert.ok(r.x >= 0 && r.x + r.width <= size.width + 1 && r.width >= 200, `${title}: ${JSON.stringify(r)}`);
        if (button === 'Mitglieder') await panel.locator('.member[data-member=bob]').waitFor();
        await shot(a, `panel-${button}-${size.width}x${size.height}`);
        await noContrastFaults(a, `${title} bei ${size.width} px`);
        assert.deepEqual((await horizontalOverflow(a)).scrolls, false);
        await panel.getByRole('button', { name: `${title} schließen` }).click();
        await panel.waitFor({ state: 'detached' });
        await focusReturnsTo(a, button);
      }

      const m = message(a, `Gesendet bei ${size.width} px`);
      await m.hover();
      const bar = await m.locator('.message-actions').boundingBox();
      assert.ok(bar.x >= 0 && bar.x + bar.width <= size.width, `Aktionen: ${JSON.stringify(bar)}`);

      if (phone) {
        await a.getByRole('button', { name: 'Kanäle', exact: true }).click();
        const drawer = a.locator('dialog[aria-label="Kanäle"]');
        await drawer.locator('.channel[data-channel=allgemein]').waitFor();
        await shot(a, `channels-drawer-${size.width}x${size.height}`);
        await noContrastFaults(a, 'Kanalliste als Schublade');
        await drawer.locator('.channel[data-channel=allgemein]').click();
        await drawer.waitFor({ state: 'detached' });
      }
    });
  }

  it('a loading state while connecting; during an outage a banner and unknown presence; all cleared on reconnect', async () => {
    await a.setViewportSize(SIZES[0]);
    const p = await a.context().newPage();
    p.setDefaultTimeout(10_000);
    let mode = 'hold'; // hold: the socket opens but the server never answers; down: refused; up: through
    let current = null;
    await p.routeWebSocket(/\/api\/v1\/ws$/, (ws) => {
      current = ws;
      if (mode === 'up') ws.connectToServer();
      else if (mode === 'down') ws.close({ code: 1011, reason: 'down' });
    });
    await p.goto(web.url);
    await p.getByTestId('connecting').waitFor();
    assert.equal(await p.getByText('Kein Kanal ausgewählt.').count(), 0);
    await shot(p, 'connecting');
    await noContrastFaults(p, 'Verbindungsaufbau');

    mode = 'up';
    await current.close({ code: 1011, reason: 'retry' });
    await p.locator('.channel.current', { hasText: 'allgemein' }).waitFor();
    await p.locator('.member.presence-online[data-member=bob]').waitFor();

    mode = 'down';
    await current.close({ code: 1011, reason: 'outage' });
    await p.getByTestId('connection-banner').waitFor();
    await p.getByTestId('presence-unknown').waitFor();
    assert.equal(await p.locator('.member.presence-online').count(), 0);
    await composer(p).fill('Geht das gerade?');
    await composer(p).press('Enter');
    await p.getByTestId('composer-error').waitFor();
    await message(p, 'Meine eigene Nachricht').hover();
    await message(p, 'Meine eigene Nachricht').getByRole('button', { name: 'Anheften' }).click();
    await p.getByTestId('toast').waitFor();
    await shot(p, 'outage');
    await noContrastFaults(p, 'Verbindungsausfall');

    mode = 'up';
    await p.getByTestId('connection-banner').waitFor({ state: 'detached', timeout: 40_000 });
    await p.locator('.member.presence-online[data-member=bob]').waitFor();
    await p.getByTestId('composer-error').waitFor({ state: 'detached' });
    await p.getByTestId('toast').waitFor({ state: 'detached' });
    await p.close();
  });

  it('the tab title counts unread mentions', async () => {
    await a.waitForFunction(() => document.title === 'Quendra-Server – Quendra');
    // The owner's tab goes to the background.
    await a.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await send(b, '@anna schau mal');
    await send(b, '@anna und noch mal');
    await a.waitForFunction(() => document.title === '(2) Quendra-Server – Quendra');
    await a.evaluate(() => {
      delete document.visibilityState;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await a.waitForFunction(() => document.title === 'Quendra-Server – Quendra');
  });
});
