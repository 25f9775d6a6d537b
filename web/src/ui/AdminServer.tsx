// Administration of people and the server itself: members (approval queue, roles, timeouts,
// kick, ban and unban), the audit log, server settings, backups, the server log and statistics.
import { useSignal } from '@preact/signals';
import { Fragment } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { Perm, hasPerm, type AccountRecord, type AuditEntry, type BackupEntry, type LogEntry, type Member, type ServerNetwork, type ServerStats } from '../protocol/types';
import {
  LOG_LEVELS,
  MAX_TIMEOUT_MINUTES,
  REGISTRATION_TEXT,
  SETTING_BOUNDS,
  TIMEOUT_CHOICES,
  auditText,
  durationText,
  formatBytes,
  nextAuditBefore,
  settingsUpdate,
  type SettingsForm,
} from '../state/admin';
import { useRunner } from './runner';

const dateFmt = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'medium' });
const when = (ms: number) => dateFmt.format(new Date(ms));

function useCan() {
  const { app } = useRunner();
  const g = app.store.guild.value;
  return (bit: number) => g !== null && (g.is_owner || hasPerm(g.perms, bit));
}

/** The highest role position of a member; owners rank above all. */
function topPosition(roleIds: number[], positions: Map<number, number>): number {
  return roleIds.reduce((top, id) => Math.max(top, positions.get(id) ?? 0), 0);
}

function AccountList({ status, title, empty }: { status: 'pending' | 'banned'; title: string; empty: string }) {
  const { app, run, busy, status: err } = useRunner();
  const list = useSignal<AccountRecord[] | null>(null);
  const load = () => run(async () => (list.value = await app.listAccounts(status)));
  useEffect(() => void load(), []);
  const act = (op: 'approve' | 'reject' | 'unban', a: AccountRecord) =>
    void run(async () => {
      if (op === 'reject' && !confirm(`Die Anmeldung von ${a.username} ablehnen? Das Konto wird gelöscht.`)) return;
      await app.moderate(op, a.id);
      list.value = (list.value ?? []).filter((x) => x.id !== a.id);
    });
  return (
    <section class="account-list" aria-labelledby={`accounts-${status}`} data-testid={`accounts-${status}`}>
      <div class="admin-row">
        <h4 id={`accounts-${status}`} class="grow">
          {title}
          {list.value && list.value.length > 0 && <span class="badge">{list.value.length}</span>}
        </h4>
        <button type="button" onClick={() => void load()} disabled={busy.value}>
          Aktualisieren
        </button>
      </div>
      {list.value?.length === 0 && <p class="muted small">{empty}</p>}
      <ul>
        {list.value?.map((a) => (
          <li key={a.id} class="admin-row" data-account={a.username}>
            <span class="grow lines">
              {a.display_name || a.username} <span class="muted small">@{a.username} · registriert am {when(a.created_at)}</span>
            </span>
            {status === 'pending' ? (
              <>
                <button type="button" class="primary" aria-label={`${a.username} freigeben`} disabled={busy.value} onClick={() => act('approve', a)}>
                  Freigeben
                </button>
                <button type="button" class="danger" aria-label={`Anmeldung von ${a.username} ablehnen`} disabled={busy.value} onClick={() => act('reject', a)}>
                  Ablehnen
                </button>
              </>
            ) : (
              <button type="button" aria-label={`Bann von ${a.username} aufheben`} disabled={busy.value} onClick={() => act('unban', a)}>
                Bann aufheben
              </button>
            )}
          </li>
        ))}
      </ul>
      {err}
    </section>
  );
}

function MemberEditor({ member, onDone }: { member: Member; onDone: () => void }) {
  const { app, run, busy, status } = useRunner();
  const can = useCan();
  const g = app.store.guild.value!;
  const me = app.store.me.value;
  const positions = new Map(g.roles.map((r) => [r.id, r.position]));
  const myTop = g.is_owner ? Infinity : topPosition(app.store.members.value.get(me?.id ?? 0)?.roles ?? [], positions);
  const roles = [...g.roles].sort((a, b) => b.position - a.position || a.id - b.id);
  // The boxes the user ticked or cleared, laid over the member's roles as they are now, so that
  // another admin's change to the other roles and a deleted role are not sent back.
  const edits = useSignal<Map<number, boolean>>(new Map());
  const minutes = useSignal(String(TIMEOUT_CHOICES[1][0]));
  const reason = useSignal('');
  const done = useSignal<string | null>(null);
  const name = member.display_name || member.username;
  const live = app.store.members.value.get(member.id) ?? member;
  const chosen = [...new Set([...(live.roles ?? []), ...edits.value.keys()])].filter((id) => edits.value.get(id) ?? true).filter((id) => positions.has(id));
  const timedOut = live.timeout_until !== null && live.timeout_until > app.store.clock.value;
  const say = (t: string) => (done.value = t);
  // The last action's confirmation does not stand beside the next one's failure.
  const act = (f: () => Promise<unknown>) => {
    done.value = null;
    return run(f);
  };
  const saveRoles = () =>
    act(async () => {
      await app.setMemberRoles(member.id, chosen);
      say('Rollen gespeichert.');
    });
  const setTimeout_ = (m: number) =>
    act(async () => {
      const until = await app.timeout(member.id, m, reason.value);
      say(until === null ? 'Timeout aufgehoben.' : `Timeout bis ${when(until)}.`);
    });
  const remove = (op: 'kick' | 'ban') =>
    void run(async () => {
      const q =
        op === 'kick'
          ? `${name} vom Server entfernen? Das Konto muss danach erneut freigegeben werden.`
          : `${name} bannen? Alle Sitzungen werden beendet, bis der Bann aufgehoben wird.`;
      if (!confirm(q)) return;
      await app.moderate(op, member.id, reason.value);
      onDone();
    });
  return (
    <div class="editor" data-testid="member-editor">
      <h4>Mitglied „{name}“</h4>
      {can(Perm.MANAGE_ROLES) && (
        <fieldset class="perm-checks">
          <legend>Rollen</legend>
          {roles.map((r) => (
            <label key={r.id} class="check">
              <input
                type="checkbox"
                data-role-id={r.id}
                checked={chosen.includes(r.id)}
                disabled={r.position >= myTop}
                onChange={(e) => (edits.value = new Map(edits.value).set(r.id, e.currentTarget.checked))}
              />
              {r.name}
            </label>
          ))}
          <div class="dialog-buttons">
            <button type="button" class="primary" disabled={busy.value} onClick={() => void saveRoles()}>
              Rollen speichern
            </button>
          </div>
        </fieldset>
      )}
      <label>
        Grund (für Timeout, Entfernen und Bann; optional)
        <input name="moderation_reason" maxLength={256} value={reason.value} onInput={(e) => (reason.value = e.currentTarget.value)} />
      </label>
      {can(Perm.MODERATE_MEMBERS) && (
        <div class="form-row">
          <label class="grow">
            Timeout (nicht schreiben, nicht sprechen)
            <select name="timeout_minutes" value={minutes.value} onChange={(e) => (minutes.value = e.currentTarget.value)}>
              {TIMEOUT_CHOICES.map(([m, t]) => (
                <option key={m} value={String(m)}>
                  {t}
                </option>
              ))}
            </select>
          </label>
          <button type="button" disabled={busy.value} onClick={() => void setTimeout_(Math.min(MAX_TIMEOUT_MINUTES, Number(minutes.value)))}>
            Timeout setzen
          </button>
          {timedOut && (
            <button type="button" disabled={busy.value} onClick={() => void setTimeout_(0)}>
              Timeout aufheben
            </button>
          )}
        </div>
      )}
      {timedOut && <p class="small">Im Timeout bis {when(live.timeout_until!)}.</p>}
      {status}
      {done.value && (
        <p class="ok small" role="status">
          {done.value}
        </p>
      )}
      <div class="dialog-buttons">
        {can(Perm.KICK_MEMBERS) && (
          <button type="button" class="danger" disabled={busy.value} onClick={() => remove('kick')}>
            Vom Server entfernen
          </button>
        )}
        {can(Perm.BAN_MEMBERS) && (
          <button type="button" class="danger" disabled={busy.value} onClick={() => remove('ban')}>
            Bannen
          </button>
        )}
        <button type="button" onClick={onDone}>
          Schließen
        </button>
      </div>
    </div>
  );
}

export function MembersArea() {
  const { app } = useRunner();
  const can = useCan();
  const filter = useSignal('');
  const editing = useSignal<number | null>(null);
  const me = app.store.me.value;
  const f = filter.value.trim().toLowerCase();
  const list = [...app.store.members.value.values()]
    .filter((m) => m.id !== me?.id && !m.is_owner)
    .filter((m) => !f || m.username.toLowerCase().includes(f) || m.display_name.toLowerCase().includes(f))
    .sort((a, b) => a.username.localeCompare(b.username));
  const current = editing.value === null ? undefined : app.store.members.value.get(editing.value);
  if (current) {
    return (
      <section class="admin-area">
        <MemberEditor key={current.id} member={current} onDone={() => (editing.value = null)} />
      </section>
    );
  }
  const roleName = (id: number) => app.store.guild.value?.roles.find((r) => r.id === id)?.name;
  return (
    <section class="admin-area" aria-labelledby="members-title">
      <h3 id="members-title">Mitglieder</h3>
      {can(Perm.BAN_MEMBERS) && <AccountList status="pending" title="Warten auf Freigabe" empty="Niemand wartet auf Freigabe." />}
      <h4>Aktive Mitglieder</h4>
      <label>
        Suchen
        <input name="member_filter" type="search" value={filter.value} onInput={(e) => (filter.value = e.currentTarget.value)} />
      </label>
      {list.length === 0 && <p class="muted small">Keine weiteren Mitglieder.</p>}
      <ul data-testid="member-rows">
        {list.map((m) => {
          const out = m.timeout_until !== null && m.timeout_until > app.store.clock.value;
          return (
            <li key={m.id} class="admin-row" data-admin-member={m.username}>
              <span class="grow lines">
                {m.display_name || m.username} <span class="muted small">@{m.username}</span>
                {(m.roles ?? []).map((r) => roleName(r)).filter(Boolean).map((n) => (
                  <span key={n} class="chip">
                    {' '}
                    {n}
                  </span>
                ))}
                {out && <span class="chip"> im Timeout</span>}
              </span>
              <button type="button" aria-label={`${m.username} verwalten`} onClick={() => (editing.value = m.id)}>
                Verwalten
              </button>
            </li>
          );
        })}
      </ul>
      {can(Perm.BAN_MEMBERS) && <AccountList status="banned" title="Gebannt" empty="Niemand ist gebannt." />}
    </section>
  );
}

export function AuditArea() {
  const { app, run, busy, status } = useRunner();
  const entries = useSignal<AuditEntry[]>([]);
  const before = useSignal<number | null>(null);
  const loaded = useSignal(false);
  const load = (older: boolean) =>
    run(async () => {
      const page = await app.auditPage(older ? before.value : null);
      entries.value = older ? [...entries.value, ...page] : page;
      before.value = nextAuditBefore(page);
      loaded.value = true;
    });
  useEffect(() => void load(false), []);
  return (
    <section class="admin-area" aria-labelledby="audit-title">
      <div class="admin-row">
        <h3 id="audit-title" class="grow">
          Protokoll
        </h3>
        <button type="button" onClick={() => void load(false)} disabled={busy.value}>
          Aktualisieren
        </button>
      </div>
      {loaded.value && entries.value.length === 0 && <p class="muted">Noch keine Einträge.</p>}
      <table class="audit-table" data-testid="audit">
        <thead>
          <tr>
            <th scope="col">Zeit</th>
            <th scope="col">Wer</th>
            <th scope="col">Was</th>
            <th scope="col">Betrifft</th>
            <th scope="col">Einzelheiten</th>
          </tr>
        </thead>
        <tbody>
          {entries.value.map((e) => {
            const t = auditText(e, (id) => app.store.memberName(id));
            return (
              <tr key={e.id} data-action={e.action}>
                <td class="nowrap small">{when(e.ts)}</td>
                <td>{e.actor_id === null ? '–' : app.store.memberName(e.actor_id)}</td>
                <td>{t.action}</td>
                <td>{t.target}</td>
                <td class="small">{t.detail}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {status}
      {before.value !== null && (
        <div class="dialog-buttons">
          <button type="button" onClick={() => void load(true)} disabled={busy.value}>
            Ältere Einträge laden
          </button>
        </div>
      )}
    </section>
  );
}

export function ServerSettingsArea() {
  const { app, run, busy, status } = useRunner();
  const form = useSignal<SettingsForm | null>(null);
  // The values as last loaded or saved: only the fields changed since then are sent.
  const base = useSignal<SettingsForm | null>(null);
  const net = useSignal<ServerNetwork | null>(null);
  const saved = useSignal(false);
  const fault = useSignal<string | null>(null);
  useEffect(() => {
    void run(async () => {
      const r = await app.serverSettings();
      net.value = r.config;
      const s = r.settings;
      form.value = {
        name: s.name,
        description: s.description,
        registration_mode: s.registration_mode,
        uploads_enabled: s.uploads_enabled,
        max_upload_mb: String(s.max_upload_mb),
        max_storage_mb: String(s.max_storage_mb),
        retention_days: String(s.retention_days),
      };
      base.value = form.value;
    });
  }, []);
  const f = form.value;
  if (!f) return <section class="admin-area">{status ?? <p class="muted">Lädt …</p>}</section>;
  const patch = (p: Partial<SettingsForm>) => {
    form.value = { ...f, ...p };
    saved.value = false;
  };
  const submit = (e: Event) => {
    e.preventDefault();
    const u = settingsUpdate(f, base.value ?? undefined);
    fault.value = 'error' in u ? u.error : null;
    // The last save's confirmation does not stand beside this one's failure.
    saved.value = false;
    if ('error' in u) return;
    void run(async () => {
      await app.updateServer(u.ok);
      base.value = f;
      saved.value = true;
    });
  };
  const n = net.value;
  const num = (key: keyof typeof SETTING_BOUNDS, label: string) => (
    <label>
      {label} ({SETTING_BOUNDS[key][0]} bis {SETTING_BOUNDS[key][1]})
      <input
        name={key}
        type="number"
        min={SETTING_BOUNDS[key][0]}
        max={SETTING_BOUNDS[key][1]}
        step={1}
        required
        value={f[key]}
        onInput={(e) => patch({ [key]: e.currentTarget.value })}
      />
    </label>
  );
  return (
    <section class="admin-area" aria-labelledby="server-settings-title">
      <h3 id="server-settings-title">Servereinstellungen</h3>
      <form onSubmit={submit} noValidate>
        <label>
          Servername (1 bis 64 Zeichen)
          <input name="server_name" maxLength={64} required value={f.name} onInput={(e) => patch({ name: e.currentTarget.value })} />
        </label>
        <label>
          Beschreibung (höchstens 500 Zeichen)
          <textarea name="server_description" maxLength={500} rows={3} value={f.description} onInput={(e) => patch({ description: e.currentTarget.value })} />
        </label>
        <label>
          Registrierung
          <select name="registration_mode" value={f.registration_mode} onChange={(e) => patch({ registration_mode: e.currentTarget.value as SettingsForm['registration_mode'] })}>
            {Object.entries(REGISTRATION_TEXT).map(([k, t]) => (
              <option key={k} value={k}>
                {t}
              </option>
            ))}
          </select>
        </label>
        <label class="check">
          <input type="checkbox" name="uploads_enabled" checked={f.uploads_enabled} onChange={(e) => patch({ uploads_enabled: e.currentTarget.checked })} />
          Datei-Uploads erlauben
        </label>
        {num('max_upload_mb', 'Größte Datei in MB')}
        {num('max_storage_mb', 'Speicher für alle Dateien in MB')}
        {num('retention_days', 'Nachrichten aufbewahren, Tage (0 = für immer)')}
        {fault.value && (
          <p class="error" role="alert">
            {fault.value}
          </p>
        )}
        {status}
        {saved.value && (
          <p class="ok small" role="status">
            Gespeichert.
          </p>
        )}
        <div class="dialog-buttons">
          <button type="submit" class="primary" disabled={busy.value}>
            Einstellungen speichern
          </button>
        </div>
      </form>
      {n && (
        <dl class="facts" data-testid="network">
          <dt>Adresse</dt>
          <dd>
            {n.bind}:{n.port} {n.tls ? '(TLS)' : '(ohne TLS)'} · {n.exposed ? 'von außen erreichbar' : 'nur auf diesem Rechner'}
          </dd>
          <dt>Öffentlicher Name</dt>
          <dd>{n.public_host || '–'}</dd>
          <dt>Sprache (UDP-Port {n.udp_port})</dt>
          <dd>
            STUN {n.stun ? 'an' : 'aus'} · TURN {n.turn ? 'an' : 'aus'}
          </dd>
          {n.fingerprint && (
            <>
              <dt>Zertifikat</dt>
              <dd>
                <code class="wrap">{n.fingerprint}</code>
              </dd>
            </>
          )}
        </dl>
      )}
    </section>
  );
}

export function BackupsArea() {
  const { app, run, busy, status } = useRunner();
  const list = useSignal<BackupEntry[] | null>(null);
  const confirming = useSignal<string | null>(null);
  const note = useSignal<string | null>(null);
  const load = () => run(async () => (list.value = await app.backups()));
  useEffect(() => void load(), []);
  const create = () =>
    void run(async () => {
      const b = await app.createBackup();
      note.value = `Sicherung ${b.name} erstellt (${formatBytes(b.size)}).`;
      list.value = await app.backups();
    });
  const restore = (name: string) =>
    void run(async () => {
      await app.restoreBackup(name);
      confirming.value = null;
      note.value = 'Die Sicherung wird eingespielt; der Server startet neu und die Verbindung kommt gleich zurück.';
    });
  const restart = () =>
    void run(async () => {
      if (!confirm('Den Server jetzt neu starten? Alle Verbindungen werden kurz getrennt.')) return;
      await app.restartServer();
      note.value = 'Der Server startet neu.';
    });
  return (
    <section class="admin-area" aria-labelledby="backups-title">
      <div class="admin-row">
        <h3 id="backups-title" class="grow">
          Sicherungen
        </h3>
        <button type="button" class="primary" onClick={create} disabled={busy.value}>
          Sicherung erstellen
        </button>
      </div>
      <p class="muted small">
        Die letzten 20 Sicherungen bleiben erhalten. Die Dateien liegen im Ordner „backups“ im Datenordner des Servers; dort kopierst du sie auf einen
        anderen Datenträger.
      </p>
      {list.value?.length === 0 && <p class="muted">Noch keine Sicherung.</p>}
      <ul data-testid="backups">
        {list.value?.map((b) => (
          <li key={b.name} class="admin-row" data-backup={b.name}>
            <span class="grow lines">
              <code>{b.name}</code>{' '}
              <span class="muted small">
                {when(b.created_at)} · {formatBytes(b.size)}
              </span>
            </span>
            {confirming.value === b.name ? (
              <div class="confirm-box" role="group" aria-label="Wiederherstellen bestätigen">
                <p class="small">
                  Den Server auf den Stand vom {when(b.created_at)} zurücksetzen? Alles, was danach geschah, geht verloren, und der Server startet neu.
                </p>
                <button type="button" class="danger" disabled={busy.value} onClick={() => restore(b.name)}>
                  Ja, wiederherstellen
                </button>
                <button type="button" onClick={() => (confirming.value = null)}>
                  Abbrechen
                </button>
              </div>
            ) : (
              <button type="button" aria-label={`Sicherung ${b.name} wiederherstellen`} onClick={() => (confirming.value = b.name)}>
                Wiederherstellen …
              </button>
            )}
          </li>
        ))}
      </ul>
      {status}
      {note.value && (
        <p class="ok small" role="status">
          {note.value}
        </p>
      )}
      <div class="dialog-buttons">
        <button type="button" onClick={restart} disabled={busy.value}>
          Server neu starten
        </button>
      </div>
    </section>
  );
}

export function LogsArea() {
  const { app, run, busy, status } = useRunner();
  const level = useSignal('info');
  const entries = useSignal<LogEntry[] | null>(null);
  const box = useRef<HTMLOListElement>(null);
  const seq = useRef(0);
  // Only the answer to the latest request counts: an older one is for another level.
  const load = () =>
    run(async () => {
      const n = ++seq.current;
      const list = await app.serverLogs(level.value);
      if (n === seq.current) entries.value = list;
    });
  useEffect(() => void load(), [level.value]);
  // The newest lines are at the end: show them first.
  useEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [entries.value]);
  const timeFmt = new Intl.DateTimeFormat('de-DE', { dateStyle: 'short', timeStyle: 'medium' });
  return (
    <section class="admin-area" aria-labelledby="logs-title">
      <h3 id="logs-title">Serverprotokoll</h3>
      <div class="form-row">
        <label class="grow">
          Stufe
          <select name="log_level" value={level.value} onChange={(e) => (level.value = e.currentTarget.value)}>
            {LOG_LEVELS.map(([v, t]) => (
              <option key={v} value={v}>
                {t}
              </option>
            ))}
          </select>
        </label>
        <button type="button" onClick={() => void load()} disabled={busy.value}>
          Aktualisieren
        </button>
      </div>
      {status}
      {entries.value?.length === 0 && <p class="muted">Keine Einträge dieser Stufe.</p>}
      <ol ref={box} class="log-lines" data-testid="log-lines" tabIndex={0} aria-label="Einträge, die neuesten unten">
        {entries.value?.map((e, i) => (
          <li key={i} class={`log-line level-${e.level.toLowerCase()}`} data-level={e.level}>
            <time class="muted">{timeFmt.format(new Date(e.ts))}</time> <strong>{e.level}</strong> <span class="muted">{e.target}</span> {e.message}
          </li>
        ))}
      </ol>
    </section>
  );
}

export function StatsArea() {
  const { app, run, status } = useRunner();
  const stats = useSignal<ServerStats | null>(null);
  useEffect(() => {
    const load = () => void run(async () => (stats.value = await app.serverStats()));
    load();
    // Processor use is measured between two readings, so the figures refresh while shown.
    const t = setInterval(load, 5000);
    return () => clearInterval(t);
  }, []);
  const s = stats.value;
  const rows: Array<[string, string]> = s
    ? [
        ['Version', s.version],
        ['Laufzeit', durationText(s.uptime_secs)],
        ['Verbindungen', String(s.connections)],
        ['Online', `${s.online_users} ${s.online_users === 1 ? 'Person' : 'Personen'}`],
        ['In Sprachkanälen', String(s.voice_participants)],
        ['Nachrichten', s.messages.toLocaleString('de-DE')],
        ['Datenbank', formatBytes(s.db_bytes)],
        ['Hochgeladene Dateien', formatBytes(s.uploads_bytes)],
        ['Arbeitsspeicher', s.memory_bytes === null ? 'unbekannt' : formatBytes(s.memory_bytes)],
        ['Prozessor', s.cpu_percent === null ? 'wird gemessen …' : `${s.cpu_percent.toLocaleString('de-DE')} %`],
      ]
    : [];
  return (
    <section class="admin-area" aria-labelledby="stats-title">
      <h3 id="stats-title">Statistik</h3>
      {status}
      <dl class="facts" data-testid="stats">
        {rows.map(([k, v]) => (
          <Fragment key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </Fragment>
        ))}
      </dl>
      <p class="muted small">Arbeitsspeicher und Prozessor gelten für das ganze Programm, alle anderen Zahlen für diesen Server.</p>
    </section>
  );
}
