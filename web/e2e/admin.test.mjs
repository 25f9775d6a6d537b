// Moderation and server administration through the real client in headless Chromium against a
// real server: the owner times a member out (who then cannot write), kicks and approves them
// again, bans and unbans, changes the settings within their bounds, makes a backup, reads the
// audit log, the server log and the statistics, and finally restores the backup, after which the
// server restarts with the settings it had when the backup was made.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { contrastFaults, findChromium, horizontalOverflow, launchChromium, newPage, register, screenshotDir, startServer, startStatic, wsRequests } from './harness.mjs';

const chromiumPath = findChromium();
const OWNER = { username: 'anna', password: 'anna-geheim-123' };
const GUEST = { username: 'bob', password: 'bob-geheim-456' };

describe('moderation and server administration end to end', { skip: chromiumPath ? false : 'chromium fehlt', timeout: 240_000 }, () => {
  let server;
  let web;
  let browser;
  let a; // owner
  let b; // member

  const shot = async (p, name) => {
    await p.screenshot({ path: join(screenshotDir, `${name}.png`) });
    assert.deepEqual(await contrastFaults(p), [], `Kontrast zu gering: ${name}`);
  };
  const dialog = (p) => p.locator('dialog[open]').last();
  const section = (p, name) => dialog(p).locator('.section-nav').getByRole('button', { name, exact: true }).click();
  const openAdmin = async (area) => {
    if ((await a.locator('dialog[open]').count()) === 0) await a.getByRole('button', { name: 'Serververwaltung' }).click();
    await section(a, area);
  };
  const closeDialog = async (p) => {
    await p.keyboard.press('Escape');
    await p.locator('dialog[open]').waitFor({ state: 'detached' });
  };
  const composer = (p) => p.locator('.composer textarea');
  const manage = async (username) => {
    await openAdmin('Mitglieder');
    await dialog(a).getByRole('button', { name: `${username} verwalten` }).click();
    return dialog(a).getByTestId('member-editor');
  };
  const signIn = async (p, who) => {
    await p.getByRole('tab', { name: 'Anmelden' }).click();
    await p.locator('input[name=username]').fill(who.username);
    await p.locator('input[name=password]').fill(who.password);
    await p.locator('button[type=submit]').click();
  };

  before(async () => {
    await mkdir(screenshotDir, { recursive: true });
    server = await startServer();
    web = await startStatic();
    browser = await launchChromium();
    a = await newPage(browser);
    b = await newPage(browser);
    await register(a, web.url, server.url, OWNER, server.setupCode);
    await a.locator('.channel.current', { hasText: 'allgemein' }).waitFor();
    const [invite] = await wsRequests(a, [{ op: 'invite.create', d: { max_uses: null, expires_hours: null } }]);
    await register(b, web.url, server.url, GUEST, invite.code);
    await b.locator('.channel.current', { hasText: 'allgemein' }).waitFor();
  });

  after(async () => {
    await browser?.close();
    await web?.stop();
    await server?.stop();
  });

  it('a timeout keeps the member from writing until it is lifted', async () => {
    const ed = await manage('bob');
    await ed.locator('input[name=moderation_reason]').fill('zu laut');
    await ed.locator('select[name=timeout_minutes]').selectOption({ label: '1 Stunde' });
    await ed.getByRole('button', { name: 'Timeout setzen' }).click();
    await ed.getByRole('status').getByText('Timeout bis').waitFor();
    await shot(a, 'admin-member');
    await b.getByTestId('composer-readonly').getByText('Du bist im Timeout bis').waitFor();
    assert.equal(await composer(b).count(), 0);
    // The server refuses the member's message too, not only the screen.
    const channelId = Number(await b.locator('.channel[data-channel=allgemein]').getAttribute('data-channel-id'));
    await assert.rejects(wsRequests(b, [{ op: 'message.send', d: { channel_id: channelId, content: 'trotzdem' } }]), /PERMISSION_DENIED/);
    await ed.getByRole('button', { name: 'Timeout aufheben' }).click();
    await ed.getByRole('status').getByText('Timeout aufgehoben.').waitFor();
    await composer(b).fill('Wieder da');
    await composer(b).press('Enter');
    await a.locator('.message-list .content', { hasText: 'Wieder da' }).waitFor();
    await ed.getByRole('button', { name: 'Schließen' }).click();
  });

  it('a role given to the member opens the administration to them', async () => {
    assert.equal(await b.getByRole('button', { name: 'Serververwaltung' }).count(), 0);
    const ed = await manage('bob');
    await ed.locator('label', { hasText: 'Moderator' }).locator('input').check();
    await ed.getByRole('button', { name: 'Rollen speichern' }).click();
    await ed.getByRole('status').getByText('Rollen gespeichert.').waitFor();
    await b.getByRole('button', { name: 'Serververwaltung' }).waitFor();
    await ed.getByRole('button', { name: 'Schließen' }).click();
    await dialog(a).locator('[data-admin-member=bob]', { hasText: 'Moderator' }).waitFor();
    await manage('bob');
    await dialog(a).getByTestId('member-editor').locator('label', { hasText: 'Moderator' }).locator('input').uncheck();
    await dialog(a).getByTestId('member-editor').getByRole('button', { name: 'Rollen speichern' }).click();
    await b.getByRole('button', { name: 'Serververwaltung' }).waitFor({ state: 'detached' });
    await dialog(a).getByTestId('member-editor').getByRole('button', { name: 'Schließen' }).click();
  });

  it('a kicked member waits for approval and signs in again once approved', async () => {
    const ed = await manage('bob');
    await ed.getByRole('button', { name: 'Vom Server entfernen' }).click();
    await b.locator('.signin .notice', { hasText: 'Du wurdest vom Server entfernt' }).waitFor();
    const pending = dialog(a).getByTestId('accounts-pending');
    await pending.getByRole('button', { name: 'Aktualisieren' }).click();
    await pending.locator('[data-account=bob]').waitFor();
    await shot(a, 'admin-members');
    await signIn(b, GUEST);
    await b.locator('.signin [role=alert]').waitFor();
    await pending.getByRole('button', { name: 'bob freigeben' }).click();
    await pending.locator('[data-account=bob]').waitFor({ state: 'detached' });
    await signIn(b, GUEST);
    await b.getByTestId('me-name').getByText('bob').waitFor();
  });

  it('a banned member is shut out until the ban is lifted', async () => {
    await a.locator('.member[data-member=bob]').waitFor();
    const ed = await manage('bob');
    await ed.getByRole('button', { name: 'Bannen' }).click();
    await b.locator('.signin .notice', { hasText: 'gebannt' }).waitFor();
    const banned = dialog(a).getByTestId('accounts-banned');
    await banned.getByRole('button', { name: 'Aktualisieren' }).click();
    await banned.getByRole('button', { name: 'Bann von bob aufheben' }).click();
    await banned.locator('[data-account=bob]').waitFor({ state: 'detached' });
    await signIn(b, GUEST);
    await b.getByTestId('me-name').getByText('bob').waitFor();
  });

  it('a backup is made and listed before the settings change', async () => {
    await openAdmin('Sicherungen');
    const d = dialog(a);
    await d.getByRole('button', { name: 'Sicherung erstellen' }).click();
    await d.getByRole('status').getByText(/Sicherung kestrum-\d{8}-\d{6}\.db erstellt/).waitFor();
    assert.equal(await d.getByTestId('backups').locator('[data-backup]').count(), 1);
    await shot(a, 'admin-backups');
  });

  it('the settings keep to their bounds and reach every member', async () => {
    await openAdmin('Einstellungen');
    const d = dialog(a);
    await d.locator('input[name=server_name]').waitFor();
    assert.equal(await d.getByTestId('network').getByText('nur auf diesem Rechner').count(), 1);
    await d.locator('input[name=max_upload_mb]').fill('0');
    await d.getByRole('button', { name: 'Einstellungen speichern' }).click();
    await d.getByRole('alert').getByText('Upload-Limit: 1 bis 2048 MB').waitFor();
    await d.locator('input[name=max_upload_mb]').fill('100');
    await d.locator('input[name=server_name]').fill('Neuer Treffpunkt');
    await d.locator('select[name=registration_mode]').selectOption('approval');
    await d.getByRole('button', { name: 'Einstellungen speichern' }).click();
    await d.getByRole('status').getByText('Gespeichert.').waitFor();
    await shot(a, 'admin-settings');
    await b.locator('.server-name', { hasText: 'Neuer Treffpunkt' }).waitFor();
    const [s] = await wsRequests(a, [{ op: 'server.settings', d: null }]);
    assert.equal(s.settings.max_upload_mb, 100);
    assert.equal(s.settings.registration_mode, 'approval');
  });

  it('the audit log shows the moderation, the backup and the settings', async () => {
    await openAdmin('Protokoll');
    const log = dialog(a).getByTestId('audit');
    await log.locator('tr[data-action="server.update"]').waitFor();
    const rows = await log.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [tr.dataset.action, tr.textContent]));
    const actions = rows.map(([x]) => x);
    for (const want of ['member.timeout', 'member.kick', 'member.approve', 'member.ban', 'member.unban', 'backup.create', 'server.update']) {
      assert.ok(actions.includes(want), `${want} fehlt in ${actions.join(', ')}`);
    }
    // Newest first; the timeout names its length and reason.
    assert.equal(actions[0], 'server.update');
    const timeouts = rows.filter(([x]) => x === 'member.timeout').map(([, t]) => t);
    assert.ok(timeouts.some((t) => /anna.*Timeout gesetzt.*bob.*1 Std\. · zu laut/.test(t)), timeouts.join(' | '));
    assert.equal(await dialog(a).getByRole('button', { name: 'Ältere Einträge laden' }).count(), 0);
    await shot(a, 'admin-audit');
  });

  it('the audit log pages back a hundred entries at a time', async () => {
    const before = await dialog(a).getByTestId('audit').locator('tbody tr').count();
    // Each invite makes one entry; together more than one page.
    await wsRequests(a, Array.from({ length: 120 }, () => ({ op: 'invite.create', d: { max_uses: 1, expires_hours: 1 } })));
    await dialog(a).getByRole('button', { name: 'Aktualisieren' }).click();
    const rows = dialog(a).getByTestId('audit').locator('tbody tr');
    await a.waitForFunction(() => document.querySelectorAll('[data-testid=audit] tbody tr[data-action="invite.create"]').length === 100);
    await dialog(a).getByRole('button', { name: 'Ältere Einträge laden' }).click();
    await a.waitForFunction((n) => document.querySelectorAll('[data-testid=audit] tbody tr').length === n, before + 120);
    assert.equal(await dialog(a).getByRole('button', { name: 'Ältere Einträge laden' }).count(), 0);
    const ids = await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.action));
    assert.equal(ids.filter((x) => x === 'invite.create').length, 121);
  });

  it('the statistics and the server log with its level filter', async () => {
    await openAdmin('Statistik');
    const stats = dialog(a).getByTestId('stats');
    await stats.getByText('1.0.2').waitFor();
    assert.equal(await stats.locator('dt', { hasText: 'Online' }).locator('+ dd').textContent(), '2 Personen');
    await shot(a, 'admin-stats');
    await openAdmin('Serverprotokoll');
    const lines = dialog(a).getByTestId('log-lines');
    await lines.locator('li').first().waitFor();
    await dialog(a).locator('select[name=log_level]').selectOption('error');
    await a.waitForFunction(() => [...document.querySelectorAll('[data-testid=log-lines] li')].every((li) => li.dataset.level === 'ERROR'));
    await dialog(a).locator('select[name=log_level]').selectOption('trace');
    await lines.locator('li[data-level=INFO]').first().waitFor();
    await shot(a, 'admin-logs');
  });

  it('on a phone the new administration areas fit the window', async () => {
    await a.setViewportSize({ width: 390, height: 844 });
    try {
      await a.locator('.main.phone').waitFor();
      for (const [area, name] of [
        ['Mitglieder', 'phone-admin-members'],
        ['Protokoll', 'phone-admin-audit'],
        ['Einstellungen', 'phone-admin-settings'],
        ['Sicherungen', 'phone-admin-backups'],
        ['Serverprotokoll', 'phone-admin-logs'],
        ['Statistik', 'phone-admin-stats'],
      ]) {
        await openAdmin(area);
        await dialog(a).locator('.section-body h3').first().waitFor();
        assert.deepEqual(await horizontalOverflow(a), { scrolls: false, out: [] }, area);
        await shot(a, name);
      }
      await closeDialog(a);
    } finally {
      await a.setViewportSize({ width: 1280, height: 800 });
      await a.locator('.main:not(.narrow)').waitFor();
    }
  });

  it('restoring the backup asks first, restarts the server and brings the old settings back', async () => {
    await openAdmin('Sicherungen');
    const d = dialog(a);
    const row = d.getByTestId('backups').locator('[data-backup]').first();
    await row.getByRole('button', { name: /wiederherstellen/ }).click();
    await row.getByRole('group', { name: 'Wiederherstellen bestätigen' }).waitFor();
    await shot(a, 'admin-restore-confirm');
    await row.getByRole('button', { name: 'Ja, wiederherstellen' }).click();
    await d.getByRole('status').getByText('der Server startet neu').waitFor();
    // Both clients come back by themselves to the server as it was at the backup.
    await a.locator('.server-name', { hasText: 'Quendra-Server' }).waitFor({ timeout: 30_000 });
    await b.locator('.server-name', { hasText: 'Quendra-Server' }).waitFor({ timeout: 30_000 });
    await closeDialog(a);
    await openAdmin('Serverprotokoll');
    await dialog(a).locator('select[name=log_level]').selectOption('warn');
    await dialog(a).getByTestId('log-lines').locator('li', { hasText: 'Datenbank aus Sicherung wiederhergestellt' }).waitFor();
  });
});
