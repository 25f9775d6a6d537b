// What the administration screens compute without the server: the settings' bounds, audit rows
// in German, paging, and figures for people (bytes, durations).
import type { AuditEntry, RegistrationMode, ServerSettings } from '../protocol/types';
import { scaleBytes } from '../text/segments';

export const AUDIT_PAGE = 100;

/** The largest timeout the server accepts: 28 days. */
export const MAX_TIMEOUT_MINUTES = 40320;

/** Timeout lengths offered as choices, in minutes. */
export const TIMEOUT_CHOICES: Array<[number, string]> = [
  [5, '5 Minuten'],
  [60, '1 Stunde'],
  [1440, '1 Tag'],
  [10080, '1 Woche'],
  [MAX_TIMEOUT_MINUTES, '28 Tage'],
];

export const REGISTRATION_TEXT: Record<RegistrationMode, string> = {
  closed: 'geschlossen (niemand kann sich registrieren)',
  invite: 'nur mit Einladung',
  approval: 'mit Freigabe durch Moderation',
  open: 'offen für alle',
};

/** The limits of the editable numbers: [smallest, largest, German message]. */
export const SETTING_BOUNDS = {
  max_upload_mb: [1, 2048, 'Upload-Limit: 1 bis 2048 MB'],
  max_storage_mb: [1, 1_000_000, 'Speicherlimit: 1 bis 1000000 MB'],
  retention_days: [0, 36_500, 'Aufbewahrung: höchstens 36500 Tage'],
} as const satisfies Record<string, readonly [number, number, string]>;

export type SettingsForm = Pick<ServerSettings, 'name' | 'description' | 'registration_mode' | 'uploads_enabled'> & {
  max_upload_mb: string;
  max_storage_mb: string;
  retention_days: string;
};

type SettingsUpdate = Omit<ServerSettings, 'icon'>;

/** The form's values as the update request, or the first fault in German. With `base`, the
 *  values the form was filled with, only the fields that differ from it are sent: the server
 *  keeps what is absent, so another admin's change to an untouched field stands. */
export function settingsUpdate(f: SettingsForm, base?: SettingsForm): { ok: Partial<SettingsUpdate> } | { error: string } {
  const r = fullSettings(f);
  if (!base || 'error' in r) return r;
  const was = fullSettings(base);
  if ('error' in was) return r;
  const keys = Object.keys(r.ok) as Array<keyof SettingsUpdate>;
  return { ok: Object.fromEntries(keys.filter((k) => r.ok[k] !== was.ok[k]).map((k) => [k, r.ok[k]])) };
}

function fullSettings(f: SettingsForm): { ok: SettingsUpdate } | { error: string } {
  const name = f.name.trim();
  if (!name) return { error: 'Servername: darf nicht leer sein' };
  if ([...name].length > 64) return { error: 'Servername: höchstens 64 Zeichen' };
  if ([...f.description.trim()].length > 500) return { error: 'Beschreibung: höchstens 500 Zeichen' };
  const nums: Record<string, number> = {};
  for (const key of Object.keys(SETTING_BOUNDS) as Array<keyof typeof SETTING_BOUNDS>) {
    const [min, max, msg] = SETTING_BOUNDS[key];
    const text = f[key].trim();
    const n = Number(text);
    if (!/^\d+$/.test(text) || n < min || n > max) return { error: msg };
    nums[key] = n;
  }
  return {
    ok: {
      name,
      description: f.description.trim(),
      registration_mode: f.registration_mode,
      uploads_enabled: f.uploads_enabled,
      max_upload_mb: nums.max_upload_mb,
      max_storage_mb: nums.max_storage_mb,
      retention_days: nums.retention_days,
    },
  };
}

/** The `before` of the next older page, or null when this page was the last. */
export function nextAuditBefore(page: AuditEntry[]): number | null {
  if (page.length < AUDIT_PAGE) return null;
  return Math.min(...page.map((e) => e.id));
}

const ACTION_TEXT: Record<string, string> = {
  'message.delete': 'Nachricht gelöscht',
  'channel.create': 'Kanal erstellt',
  'channel.update': 'Kanal geändert',
  'channel.delete': 'Kanal gelöscht',
  'channel.override': 'Kanalberechtigungen geändert',
  'category.create': 'Kategorie erstellt',
  'category.delete': 'Kategorie gelöscht',
  'role.create': 'Rolle erstellt',
  'role.update': 'Rolle geändert',
  'role.delete': 'Rolle gelöscht',
  'member.roles': 'Rollen vergeben',
  'member.approve': 'Mitglied freigegeben',
  'member.reject': 'Anmeldung abgelehnt',
  'member.ban': 'Mitglied gebannt',
  'member.kick': 'Mitglied entfernt',
  'member.timeout': 'Timeout gesetzt',
  'member.unban': 'Bann aufgehoben',
  'invite.create': 'Einladung erstellt',
  'invite.delete': 'Einladung gelöscht',
  'server.update': 'Servereinstellungen geändert',
  'server.restart': 'Server neu gestartet',
  'backup.create': 'Sicherung erstellt',
  'backup.restore': 'Sicherung wiederhergestellt',
  'voice.moderate': 'Sprachkanal moderiert',
  'voice.move': 'Im Sprachkanal verschoben',
  'session.revoke': 'Gerät abgemeldet',
  'user.delete': 'Konto gelöscht',
  'user.password': 'Passwort geändert',
  'user.register': 'Konto registriert',
  'owner.setup': 'Inhaber eingerichtet',
};

/** An audit row in words: what happened, to whom or what, and the rest of the detail. */
export function auditText(e: AuditEntry, nameOf: (userId: number) => string): { action: string; target: string; detail: string } {
  const action = ACTION_TEXT[e.action] ?? e.action;
  const m = /^(user|channel|role|category|message|invite):(.+)$/.exec(e.target);
  let target = e.target;
  if (m) {
    const [, kind, id] = m;
    target =
      kind === 'user'
        ? nameOf(Number(id))
        : kind === 'channel'
          ? `Kanal #${id}`
          : kind === 'role'
            ? `Rolle #${id}`
            : kind === 'category'
              ? `Kategorie #${id}`
              : kind === 'message'
                ? `Nachricht #${id}`
                : `Einladung ${id}`;
  } else if (e.target === 'server') {
    target = 'Server';
  }
  let detail = e.detail.trim();
  if (e.action === 'member.timeout') {
    const t = /^(\d+) min ?(.*)$/.exec(e.detail);
    if (t) detail = t[1] === '0' ? `aufgehoben${t[2] ? ` · ${t[2]}` : ''}` : `${durationText(Number(t[1]) * 60)}${t[2] ? ` · ${t[2]}` : ''}`;
  } else if (e.action === 'member.ban' || e.action === 'member.kick') {
    // "username reason": the name is already the target.
    const space = e.detail.indexOf(' ');
    detail = space < 0 ? '' : e.detail.slice(space + 1).trim();
    if (detail) detail = `Grund: ${detail}`;
  } else if (e.action === 'member.approve' || e.action === 'member.reject' || e.action === 'member.unban') {
    detail = '';
  }
  return { action, target, detail };
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** 1536 → "1,5 KB", in steps of 1024. */
export function formatBytes(n: number): string {
  const s = scaleBytes(n, UNITS);
  return `${s.value.toLocaleString('de-DE', { maximumFractionDigits: s.digits, minimumFractionDigits: 0 })} ${s.unit}`;
}

/** Seconds as the two largest units: "2 Tage 3 Std.", "5 Min.", "42 s". */
export function durationText(secs: number): string {
  const parts: string[] = [];
  const d = Math.floor(secs / 86400);
  const h = Math.floor((secs % 86400) / 3600);
  const m = Math.floor((secs % 3600) / 60);
  const s = Math.floor(secs % 60);
  if (d) parts.push(d === 1 ? '1 Tag' : `${d} Tage`);
  if (h) parts.push(`${h} Std.`);
  if (m) parts.push(`${m} Min.`);
  if (s || parts.length === 0) parts.push(`${s} s`);
  return parts.slice(0, 2).join(' ');
}

/** Log levels from most to least severe, as the level filter offers them. */
export const LOG_LEVELS: Array<[string, string]> = [
  ['error', 'nur Fehler'],
  ['warn', 'Warnungen und Fehler'],
  ['info', 'Informationen und wichtiger'],
  ['debug', 'Fehlersuche und wichtiger'],
  ['trace', 'alles'],
];
