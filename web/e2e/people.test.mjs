// People, conversations, devices and administration through the real client in headless
// Chromium against a real server: the owner builds a role, a hidden channel and an invite that
// gives the role; the member registers with it, edits the profile, becomes a friend, writes in a
// conversation with read receipts; a third browser signs in with a typed link code and a fourth by
// scanning the QR code with its (fake) camera; the member finally deletes the account.
// Screenshots of each screen land in e2e/screenshots/.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { encode } from 'uqr';
import { browserArgs, contrastFaults, findChromium, horizontalOverflow, launchChromium, makePng, newPage, register, screenshotDir, startServer, startStatic } from './harness.mjs';

const chromiumPath = findChromium();
const OWNER = { username: 'anna', password: 'anna-geheim-123' };
const GUEST = { username: 'bob', password: 'bob-geheim-456' };

/** A Y4M video whose frames show a QR code of `text`, for Chromium's fake camera. */
async function qrVideo(dir, text) {
  const m = encode(text, { ecc: 'M', border: 4 }).data;
  const W = 640;
  const H = 480;
  const scale = Math.floor(Math.min(W, H) / m.length);
  const x0 = Math.floor((W - m.length * scale) / 2);
  const y0 = Math.floor((H - m.length * scale) / 2);
  const y = Buffer.alloc(W * H, 235);
  for (let r = 0; r < m.length; r++) {
    for (let c = 0; c < m.length; c++) {
      if (!m[r][c]) continue;
      for (let dy = 0; dy < scale; dy++) y.fill(16, (y0 + r * scale + dy) * W + x0 + c * scale, (y0 + r * scale + dy) * W + x0 + (c + 1) * scale);
    }
  }
  const chroma = Buffer.alloc((W / 2) * (H / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), y, chroma]);
  const file = join(dir, 'qr.y4m');
  await writeFile(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${W} H${H} F10:1 Ip A1:1 C420jpeg\n`), frame, frame, frame]));
  return file;
}

describe('people, devices and administration end to end', { skip: chromiumPath ? false : 'chromium fehlt', timeout: 240_000 }, () => {
  let server;
  let web;
  let browser;
  let a; // owner
  let b; // member
  let tmp;
  const extra = [];

  // Each screen is saved as a picture and checked for text too faint to read.
  const shot = async (p, name) => {
    await p.screenshot({ path: join(screenshotDir, `${name}.png`) });
    assert.deepEqual(await contrastFaults(p), [], `Kontrast zu gering: ${name}`);
  };
  const dialog = (p) => p.locator('dialog[open]').last();
  const section = (p, name) => dialog(p).locator('.section-nav button', { hasText: name }).click();
  const closeDialog = async (p) => {
    await p.keyboard.press('Escape');
    await p.locator('dialog[open]').waitFor({ state: 'detached' });
  };
  const composer = (p) => p.locator('.composer textarea');
  const message = (p, text) => p.locator('.message-list article.message').filter({ has: p.locator('.content', { hasText: text }) }).last();
  const send = async (p, text) => {
    await composer(p).fill(text);
    await composer(p).press('Enter');
    await message(p, text).waitFor();
  };
  const openCard = (p, username) => p.locator(`.member[data-member=${username}] button.person`).click();

  before(async () => {
    await mkdir(screenshotDir, { recursive: true });
    tmp = await mkdtemp(join(tmpdir(), 'quendra-e2e-qr-'));
    server = await startServer();
    web = await startStatic();
    browser = await launchChromium();
    a = await newPage(browser);
    b = await newPage(browser);
  });

  after(async () => {
    for (const x of extra) await x.close();
    await browser?.close();
    await web?.stop();
    await server?.stop();
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  it('the owner makes a role, reorders it and hides a new channel from it', async () => {
    await register(a, web.url, server.url, OWNER, server.setupCode);
    await a.locator('.channel.current', { hasText: 'allgemein' }).waitFor();
    await a.getByRole('button', { name: 'Serververwaltung' }).click();
    await section(a, 'Rollen');
    await dialog(a).getByRole('button', { name: 'Neue Rolle' }).click();
    await dialog(a).locator('input[name=role_name]').fill('Testgruppe');
    await dialog(a).locator('input[name=role_color]').fill('#3399ff');
    await dialog(a).locator(`input[data-bit="${0x400}"]`).check(); // may invite
    await shot(a, 'admin-role-editor');
    await dialog(a).getByRole('button', { name: 'Rolle erstellen' }).click();
    const row = dialog(a).locator('[data-role=Testgruppe]');
    await row.waitFor();
    const order = async () => dialog(a).locator('[data-testid=roles] [data-role]').evaluateAll((els) => els.map((e) => e.dataset.role));
    assert.deepEqual(await order(), ['Administrator', 'Moderator', 'Mitglied', 'Testgruppe', 'Gast']);
    await dialog(a).getByRole('button', { name: 'Testgruppe nach oben' }).click();
    await a.waitForFunction(() => [...document.querySelectorAll('[data-testid=roles] [data-role]')].map((e) => e.dataset.role).join() === 'Administrator,Moderator,Testgruppe,Mitglied,Gast');
    await shot(a, 'admin-roles');

    await section(a, 'Kanäle');
    await dialog(a).locator('input[name=new_channel_name]').fill('geheim ort');
    await dialog(a).getByRole('button', { name: 'Kanal erstellen' }).click();
    await a.locator('.sidebar .channel[data-channel=geheim-ort]').waitFor();
    await dialog(a).getByRole('button', { name: 'Kanal geheim-ort bearbeiten' }).click();
    await dialog(a).locator('input[name=channel_topic]').fill('Nur für wenige');
    const ov = dialog(a).getByTestId('overrides');
    await ov.locator('select[name=override_role]').selectOption({ label: 'Testgruppe' });
    await ov.locator('select[data-bit="1"]').selectOption('deny');
    await shot(a, 'admin-channel-overrides');
    await ov.getByRole('button', { name: 'Berechtigungen speichern' }).click();
    await ov.getByText('Gespeichert.').waitFor();
    await dialog(a).getByRole('button', { name: 'Speichern', exact: true }).click();
    await dialog(a).locator('[data-admin-channel=geheim-ort]').waitFor();
    await shot(a, 'admin-channels');
    // A category: create, then move it to the top.
    await dialog(a).locator('input[name=new_category_name]').fill('Projekte');
    await dialog(a).getByRole('button', { name: 'Kategorie erstellen' }).click();
    await dialog(a).getByRole('button', { name: 'Kategorie Projekte nach oben' }).waitFor();
    const sidebarCategories = () => a.locator('.sidebar section.category:not(.dms) h2').allTextContents();
    const names = await sidebarCategories();
    assert.equal(names[names.length - 1], 'Projekte');
    for (let at = names.length - 1; at > 0; at--) {
      await dialog(a).getByRole('button', { name: 'Kategorie Projekte nach oben' }).click();
      await a.waitForFunction(
        (i) => [...document.querySelectorAll('.sidebar section.category:not(.dms) h2')].map((e) => e.textContent)[i] === 'Projekte',
        at - 1,
      );
    }
  });

  it('an invite that gives the role; the member registers and cannot see the hidden channel', async () => {
    await section(a, 'Einladungen');
    await dialog(a).getByRole('button', { name: 'Neue Einladung' }).click();
    const inv = dialog(a);
    await inv.locator('select[name=invite_role]').selectOption({ label: 'Testgruppe' });
    await inv.locator('button[type=submit]').click();
    const code = (await inv.getByTestId('invite-code').textContent()).trim();
    await inv.getByRole('button', { name: 'Schließen', exact: true }).click();
    await dialog(a).locator(`[data-invite="${code}"]`, { hasText: 'Rolle Testgruppe' }).waitFor();
    await shot(a, 'admin-invites');
    await closeDialog(a);

    await register(b, web.url, server.url, GUEST, code);
    await b.locator('.channel.current', { hasText: 'allgemein' }).waitFor();
    assert.equal(await b.locator('.sidebar .channel[data-channel=geheim-ort]').count(), 0);
    assert.equal(await a.locator('.sidebar .channel[data-channel=geheim-ort]').count(), 1);
    // The member holds the role, which the owner sees on the card.
    await a.locator('.member.presence-online[data-member=bob]').waitFor();
    await openCard(a, 'bob');
    await dialog(a).locator('.role-chip', { hasText: 'Testgruppe' }).waitFor();
    await closeDialog(a);
  });

  it('the member edits the profile and presence; the owner sees both', async () => {
    await b.getByRole('button', { name: 'Einstellungen' }).click();
    const d = dialog(b);
    await d.locator('input[name=display_name]').fill('Bobby');
    await d.locator('input[name=status_text]').fill('Bin da');
    await d.locator('textarea[name=bio]').fill('Mag Katzen.\nUnd Kaffee.');
    await d.locator('label', { hasText: 'Bannerfarbe zeigen' }).locator('input').check();
    await d.getByRole('button', { name: 'Profil speichern' }).click();
    await d.getByText('Gespeichert.').waitFor();
    await d.locator('label', { hasText: 'Nicht stören' }).locator('input').check();
    await d.getByTestId('avatar-input').setInputFiles({ name: 'ich.png', mimeType: 'image/png', buffer: makePng(96, 96) });
    await d.locator('.picture-row img.avatar').waitFor();
    await shot(b, 'settings-profile');
    await closeDialog(b);
    assert.equal(await b.getByTestId('me-name').textContent(), 'Bobby');
    await a.locator('.member.presence-dnd[data-member=bob]', { hasText: 'Bobby' }).locator('img.avatar').waitFor();
    await openCard(a, 'bob');
    assert.equal(await dialog(a).getByTestId('card-bio').textContent(), 'Mag Katzen.\nUnd Kaffee.');
  });

  it('a friend request is accepted from the friends list', async () => {
    await dialog(a).getByRole('button', { name: 'Freundschaftsanfrage senden' }).click();
    await dialog(a).getByTestId('relation').getByText('wartet auf Antwort').waitFor();
    await shot(a, 'user-card');
    await closeDialog(a);
    await b.getByTestId('friends-button').locator('.badge', { hasText: '1' }).waitFor();
    await b.getByTestId('friends-button').click();
    await dialog(b).getByTestId('friends-incoming').waitFor();
    await shot(b, 'friends');
    await dialog(b).getByRole('button', { name: 'Anfrage von anna annehmen' }).click();
    await dialog(b).getByTestId('friends-friend').locator('[data-user=anna]').waitFor();
    await closeDialog(b);
    await openCard(a, 'bob');
    await dialog(a).getByTestId('relation').getByText('Ihr seid befreundet.').waitFor();
  });

  it('a direct message shows read receipts; pinning and clearing are the member’s own', async () => {
    await dialog(a).getByRole('button', { name: 'Nachricht senden' }).click();
    await a.locator('.channel-view[aria-label="Unterhaltung mit Bobby"]').waitFor();
    await send(a, 'Hallo privat, Bobby');
    await b.locator('.channel.dm[data-dm=anna].unread').waitFor();
    await b.locator('.channel.dm[data-dm=anna]').click();
    await message(b, 'Hallo privat').waitFor();
    await a.getByTestId('read-mark').waitFor();
    await send(b, 'Hallo zurück');
    await message(a, 'Hallo zurück').waitFor();
    await shot(a, 'dm');
    await b.locator('.channel-header').getByRole('button', { name: 'Anheften' }).click();
    await b.locator('.channel.dm[data-dm=anna]', { hasText: '📌' }).waitFor();
    await b.locator('.channel-header').getByRole('button', { name: 'Verlauf leeren' }).click();
    await message(b, 'Hallo privat').waitFor({ state: 'detached' });
    assert.equal(await b.locator('.channel.dm[data-dm=anna]', { hasText: '📌' }).count(), 0);
    await message(a, 'Hallo privat').waitFor();
  });

  it('blocking ends the friendship on both sides and stops direct messages until lifted', async () => {
    await openCard(a, 'bob');
    await dialog(a).getByRole('button', { name: 'Blockieren' }).click();
    await dialog(a).getByTestId('relation').getByText('Du hast diese Person blockiert.').waitFor();
    assert.equal(await dialog(a).getByRole('button', { name: 'Nachricht senden' }).count(), 0);
    // Bob is not told of the block, but the friendship is gone for him too.
    await openCard(b, 'anna');
    await dialog(b).getByRole('button', { name: 'Freundschaftsanfrage senden' }).click();
    await dialog(b).getByRole('alert').getByText('Anfrage nicht möglich').waitFor();
    await dialog(b).getByRole('button', { name: 'Nachricht senden' }).click();
    await dialog(b).getByRole('alert').getByText('Direktnachrichten mit diesem Benutzer sind nicht möglich').waitFor();
    await closeDialog(b);
    await dialog(a).getByRole('button', { name: 'Blockierung aufheben' }).click();
    await dialog(a).getByRole('button', { name: 'Freundschaftsanfrage senden' }).waitFor();
    await closeDialog(a);
  });

  it('the member changes the password', async () => {
    await b.getByRole('button', { name: 'Einstellungen' }).click();
    await section(b, 'Passwort');
    const d = dialog(b);
    await d.locator('input[name=old_password]').fill('falsch-falsch');
    await d.locator('input[name=new_password]').fill('bob-neu-789xyz');
    await d.locator('input[name=new_password_again]').fill('bob-neu-789xyz');
    await d.getByRole('button', { name: 'Passwort ändern' }).click();
    await d.getByText('Aktuelles Passwort ist falsch').waitFor();
    await d.locator('input[name=old_password]').fill(GUEST.password);
    await d.getByRole('button', { name: 'Passwort ändern' }).click();
    await d.getByText('Passwort geändert.').waitFor();
    await closeDialog(b);
  });

  it('a new device signs in with the typed link code and is revoked again', async () => {
    await a.getByRole('button', { name: 'Einstellungen' }).click();
    await section(a, 'Geräte');
    const d = dialog(a);
    await d.locator('.device').first().waitFor();
    assert.equal(await d.locator('.device').count(), 1);
    await d.getByRole('button', { name: 'Neues Gerät verknüpfen' }).click();
    const code = (await d.getByTestId('link-code').textContent()).trim();
    assert.match(code, /^[A-Z2-9]{20}$/);
    await shot(a, 'settings-devices');

    const c = await newPage(browser);
    extra.push(c.context());
    await c.goto(web.url);
    await c.locator('input[name=server]').fill(server.url);
    await c.getByRole('tab', { name: 'Gerät verknüpfen' }).click();
    await c.locator('input[name=link_code]').fill(` ${code} `);
    await shot(c, 'sign-in-link');
    await c.locator('button[type=submit]').click();
    await c.getByTestId('me-name').getByText('anna').waitFor();
    // The owner's list shows the new device at once; revoking it signs that browser out.
    await d.locator('.device').nth(1).waitFor();
    assert.equal(await d.getByTestId('link-box').count(), 0);
    await d.locator('.device', { hasNotText: 'dieses Gerät' }).getByRole('button', { name: /abmelden/ }).click();
    await c.locator('.signin .notice', { hasText: 'Diese Sitzung wurde beendet' }).waitFor();
    await d.locator('.device').nth(1).waitFor({ state: 'detached' });
  });

  it('a device signs in by scanning the QR code with its camera', async () => {
    const d = dialog(a);
    await d.getByRole('button', { name: 'Neues Gerät verknüpfen' }).click();
    const code = (await d.getByTestId('link-code').textContent()).trim();
    const base = new URL(server.url);
    const video = await qrVideo(tmp, `quendra://${base.host}/link/${code}`);
    const { chromium } = await import('playwright-core');
    const camera = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: [...browserArgs(), '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`],
    });
    extra.push(camera);
    const p = await newPage(camera, { permissions: ['camera'] });
    await p.goto(web.url);
    await p.getByRole('tab', { name: 'Gerät verknüpfen' }).click();
    await p.getByRole('button', { name: 'QR-Code mit der Kamera scannen' }).click();
    await p.getByTestId('me-name').getByText('anna').waitFor({ timeout: 20_000 });
    await d.locator('.device').nth(1).waitFor();
    await closeDialog(a);
  });

  it('on a phone the conversation, the settings and the administration fit the window', async () => {
    await a.setViewportSize({ width: 390, height: 844 });
    try {
      await a.getByRole('button', { name: 'Kanäle' }).click();
      await a.locator('.channel.dm[data-dm=bob]').click();
      await a.locator('.channel-view[aria-label="Unterhaltung mit Bobby"]').waitFor();
      assert.deepEqual(await horizontalOverflow(a), { scrolls: false, out: [] });
      await shot(a, 'phone-dm');
      for (const [opener, name] of [
        ['Einstellungen', 'phone-settings'],
        ['Serververwaltung', 'phone-admin'],
      ]) {
        await a.getByRole('button', { name: 'Kanäle' }).click();
        await a.getByRole('button', { name: opener }).click();
        await dialog(a).locator('.section-nav').waitFor();
        assert.deepEqual(await horizontalOverflow(a), { scrolls: false, out: [] }, opener);
        await shot(a, name);
        await closeDialog(a);
      }
    } finally {
      await a.setViewportSize({ width: 1280, height: 800 });
    }
  });

  it('the member deletes the account after confirming it', async () => {
    await b.getByRole('button', { name: 'Einstellungen' }).click();
    await section(b, 'Konto löschen');
    const d = dialog(b);
    await d.locator('input[name=delete_password]').fill('bob-neu-789xyz');
    assert.ok(await d.getByRole('button', { name: 'Konto endgültig löschen' }).isDisabled());
    await d.locator('input[name=delete_confirm]').check();
    await shot(b, 'settings-delete');
    await d.getByRole('button', { name: 'Konto endgültig löschen' }).click();
    await b.locator('.signin .notice', { hasText: 'Dein Konto wurde gelöscht.' }).waitFor();
    await a.locator('.member[data-member=bob]').waitFor({ state: 'detached' });
  });
});
