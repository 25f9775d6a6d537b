import { describe, expect, it } from 'vitest';
import type { AuditEntry } from '../protocol/types';
import { AUDIT_PAGE, auditText, durationText, formatBytes, nextAuditBefore, settingsUpdate, type SettingsForm } from './admin';

const form = (p: Partial<SettingsForm> = {}): SettingsForm => ({
  name: 'Mein Server',
  description: '',
  registration_mode: 'invite',
  uploads_enabled: true,
  max_upload_mb: '25',
  max_storage_mb: '2048',
  retention_days: '0',
  ...p,
});

describe('server settings form', () => {
  const cases: Array<[Partial<SettingsForm>, string | null]> = [
    [{}, null],
    [{ max_upload_mb: '1' }, null],
    [{ max_upload_mb: '2048' }, null],
    [{ max_upload_mb: '0' }, 'Upload-Limit: 1 bis 2048 MB'],
    [{ max_upload_mb: '2049' }, 'Upload-Limit: 1 bis 2048 MB'],
    [{ max_upload_mb: '25.5' }, 'Upload-Limit: 1 bis 2048 MB'],
    [{ max_upload_mb: '-1' }, 'Upload-Limit: 1 bis 2048 MB'],
    [{ max_storage_mb: '1000000' }, null],
    [{ max_storage_mb: '1000001' }, 'Speicherlimit: 1 bis 1000000 MB'],
    [{ retention_days: '36500' }, null],
    [{ retention_days: '36501' }, 'Aufbewahrung: höchstens 36500 Tage'],
    [{ retention_days: '' }, 'Aufbewahrung: höchstens 36500 Tage'],
    [{ name: '   ' }, 'Servername: darf nicht leer sein'],
    [{ name: 'x'.repeat(65) }, 'Servername: höchstens 64 Zeichen'],
    [{ name: '😀'.repeat(64) }, null],
    [{ description: 'd'.repeat(501) }, 'Beschreibung: höchstens 500 Zeichen'],
    // The first fault in field order wins, as the server checks.
    [{ name: '', max_upload_mb: '0' }, 'Servername: darf nicht leer sein'],
  ];
  it.each(cases)('%j → %s', (p, error) => {
    const r = settingsUpdate(form(p));
    if (error === null) expect(r).toHaveProperty('ok');
    else expect(r).toEqual({ error });
  });

  it('sends trimmed texts and numbers', () => {
    const r = settingsUpdate(form({ name: '  Treff  ', max_upload_mb: ' 100 ' }));
    expect(r).toEqual({
      ok: { name: 'Treff', description: '', registration_mode: 'invite', uploads_enabled: true, max_upload_mb: 100, max_storage_mb: 2048, retention_days: 0 },
    });
  });

  it('sends only what differs from the values the form was filled with', () => {
    const base = form();
    const cases: Array<[Partial<SettingsForm>, object]> = [
      [{}, {}],
      [{ name: ' Mein Server ' }, {}],
      [{ name: 'Treff', registration_mode: 'open' }, { name: 'Treff', registration_mode: 'open' }],
      [{ max_upload_mb: '025' }, {}],
      [{ retention_days: '30', uploads_enabled: false }, { retention_days: 30, uploads_enabled: false }],
    ];
    for (const [p, want] of cases) expect(settingsUpdate(form(p), base), JSON.stringify(p)).toEqual({ ok: want });
    expect(settingsUpdate(form({ max_upload_mb: '0' }), base)).toEqual({ error: 'Upload-Limit: 1 bis 2048 MB' });
  });
});

describe('audit log', () => {
  const entry = (id: number, action: string, target: string, detail: string): AuditEntry => ({ id, ts: 0, actor_id: 1, action, target, detail });
  const names = (id: number) => (id === 7 ? 'bob' : `#${id}`);

  it('pages by the smallest id until a short page', () => {
    const full = Array.from({ length: AUDIT_PAGE }, (_, i) => entry(250 - i, 'invite.create', 'invite:X', ''));
    expect(nextAuditBefore(full)).toBe(151);
    expect(nextAuditBefore(full.slice(0, 99))).toBeNull();
    expect(nextAuditBefore([])).toBeNull();
  });

  const cases: Array<[AuditEntry, { action: string; target: string; detail: string }]> = [
    [entry(1, 'member.timeout', 'user:7', '30 min spam'), { action: 'Timeout gesetzt', target: 'bob', detail: '30 Min. · spam' }],
    [entry(1, 'member.timeout', 'user:7', '0 min '), { action: 'Timeout gesetzt', target: 'bob', detail: 'aufgehoben' }],
    [entry(1, 'member.timeout', 'user:7', '1440 min '), { action: 'Timeout gesetzt', target: 'bob', detail: '1 Tag' }],
    [entry(1, 'member.kick', 'user:7', 'bob '), { action: 'Mitglied entfernt', target: 'bob', detail: '' }],
    [entry(1, 'member.ban', 'user:7', 'bob zu laut'), { action: 'Mitglied gebannt', target: 'bob', detail: 'Grund: zu laut' }],
    [entry(1, 'member.approve', 'user:7', 'bob'), { action: 'Mitglied freigegeben', target: 'bob', detail: '' }],
    [entry(1, 'backup.create', 'kestrum-20261219-101500.db', ''), { action: 'Sicherung erstellt', target: 'kestrum-20261219-101500.db', detail: '' }],
    [entry(1, 'server.update', 'server', 'registration:Approval uploads:true'), { action: 'Servereinstellungen geändert', target: 'Server', detail: 'registration:Approval uploads:true' }],
    [entry(1, 'channel.create', 'channel:12', 'musik'), { action: 'Kanal erstellt', target: 'Kanal #12', detail: 'musik' }],
    [entry(1, 'something.new', 'thing', 'x'), { action: 'something.new', target: 'thing', detail: 'x' }],
  ];
  it.each(cases)('%j', (e, want) => expect(auditText(e, names)).toEqual(want));
});

describe('figures', () => {
  it.each([
    [0, '0 B'],
    [1023, '1.023 B'],
    [1536, '1,5 KB'],
    [25 * 1024 * 1024, '25 MB'],
    [150 * 1024 * 1024, '150 MB'],
    [3 * 1024 ** 4, '3 TB'],
    // Just below the next unit: rounds up to it, not to "1.024" of the smaller one.
    [1048575, '1 MB'],
    [1023.6 * 1024 * 1024, '1 GB'],
    [1023.4 * 1024, '1.023 KB'],
    [2 * 1024 ** 5, '2.048 TB'],
  ])('formatBytes(%d) = %s', (n, t) => expect(formatBytes(n)).toBe(t));

  it.each([
    [0, '0 s'],
    [59, '59 s'],
    [61, '1 Min. 1 s'],
    [3600, '1 Std.'],
    [90061, '1 Tag 1 Std.'],
    [3 * 86400 + 5, '3 Tage 5 s'],
  ])('durationText(%d) = %s', (n, t) => expect(durationText(n)).toBe(t));
});
