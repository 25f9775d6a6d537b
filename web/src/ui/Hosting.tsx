// The servers this program hosts: status and addresses, start and stop, renaming, autostart,
// the relay, removing (with the question about the data), creating one, the set-up code of a new
// server, the configuration editor and the firewall warning.
import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { errorText } from '../state/app';
import {
  applyFields,
  CONFIG_GROUPS,
  fieldText,
  getPath,
  hostAddresses,
  hostOrigin,
  reachNotes,
  type HostConfig,
  type HostStatus,
} from '../state/hosting';
import { fingerprintGroups } from '../state/servers';
import type { ShellState } from '../state/shell';
import { shellError } from '../transport/shell';
import { Frame } from './Frame';

const REFRESH_MS = 3000;

function copy(text: string): void {
  void navigator.clipboard?.writeText(text).catch(() => {});
}

function CreateDialog({ shell, onClose }: { shell: ShellState; onClose: () => void }) {
  const name = useSignal('');
  const exposed = useSignal(false);
  const busy = useSignal(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    busy.value = true;
    const before = new Set(shell.hosting.hosts.value.map((x) => x.id));
    const h = await shell.hosting.create(name.value, exposed.value);
    busy.value = false;
    // A server that was made but did not start is listed now with its failure: another press
    // here would make a second one.
    if (h || shell.hosting.hosts.value.some((x) => !before.has(x.id))) onClose();
  };
  const error = shell.hosting.error.value;
  return (
    <Frame modal title="Neuen Server erstellen" onClose={onClose}>
      <form onSubmit={submit} data-testid="host-create">
        <label>
          Name
          <input name="name" maxLength={64} value={name.value} onInput={(e) => (name.value = e.currentTarget.value)} placeholder="Mein Server" required />
        </label>
        <fieldset class="choice">
          <legend>Wer soll den Server erreichen?</legend>
          <label class="check">
            <input type="radio" name="reach" checked={!exposed.value} onChange={() => (exposed.value = false)} />
            Nur dieser Computer
          </label>
          <label class="check">
            <input type="radio" name="reach" checked={exposed.value} onChange={() => (exposed.value = true)} />
            Auch andere Computer (Heimnetz und Internet)
          </label>
        </fieldset>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose}>
            Abbrechen
          </button>
          <button type="submit" class="primary" disabled={busy.value}>
            {busy.value ? 'Wird gestartet …' : 'Erstellen und starten'}
          </button>
        </div>
      </form>
    </Frame>
  );
}

function RemoveDialog({ shell, h, onClose }: { shell: ShellState; h: HostStatus; onClose: () => void }) {
  const deleteData = useSignal(false);
  const busy = useSignal(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    busy.value = true;
    const ok = await shell.hosting.remove(h.id, deleteData.value);
    busy.value = false;
    if (ok) onClose();
  };
  return (
    <Frame modal title="Server entfernen" onClose={onClose}>
      <form onSubmit={submit}>
        <p>
          „{h.name || h.id}“ wird gestoppt und aus der Liste entfernt.
          {h.running ? ' Alle Verbundenen werden getrennt.' : ''}
        </p>
        <label class="check">
          <input type="checkbox" checked={deleteData.value} onChange={(e) => (deleteData.value = e.currentTarget.checked)} />
          Auch alle Daten löschen (Nachrichten, Dateien, Konten, Sicherungen)
        </label>
        <p class="muted small">
          {deleteData.value ? `Der Ordner ${h.data_dir} wird gelöscht. Das lässt sich nicht rückgängig machen.` : `Die Daten bleiben in ${h.data_dir}.`}
        </p>
        {shell.hosting.error.value && (
          <p class="error" role="alert">
            {shell.hosting.error.value}
          </p>
        )}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose}>
            Abbrechen
          </button>
          <button type="submit" class="danger" disabled={busy.value}>
            {deleteData.value ? 'Entfernen und Daten löschen' : 'Entfernen'}
          </button>
        </div>
      </form>
    </Frame>
  );
}

function ConfigDialog({ shell, h, onClose }: { shell: ShellState; h: HostStatus; onClose: () => void }) {
  const base = useSignal<HostConfig | null>(null);
  const texts = useSignal<Record<string, string>>({});
  const errors = useSignal<string[]>([]);
  const saved = useSignal<string | null>(null);
  const busy = useSignal(false);
  const confirmReset = useSignal(false);
  const load = async () => {
    try {
      base.value = await shell.hosting.loadConfig(h.id);
      texts.value = {};
    } catch (e) {
      errors.value = [errorText(e)];
    }
  };
  useEffect(() => void load(), [h.id]);

  const save = async (restart: boolean) => {
    if (!base.value) return;
    saved.value = null;
    const r = applyFields(base.value, texts.value);
    errors.value = r.errors;
    if (r.errors.length) return;
    busy.value = true;
    try {
      await shell.hosting.saveConfig(h.id, r.config);
      base.value = r.config;
      texts.value = {};
      if (restart) {
        if (await shell.hosting.restart(h.id)) saved.value = 'Gespeichert, der Server läuft mit der neuen Konfiguration.';
        else errors.value = [shell.hosting.error.value ?? 'Neustart fehlgeschlagen'];
      } else {
        saved.value = h.running ? 'Gespeichert. Die Änderungen gelten ab dem nächsten Start.' : 'Gespeichert.';
      }
    } catch (e) {
      errors.value = [errorText(e)];
    } finally {
      busy.value = false;
    }
  };
  const reset = async () => {
    confirmReset.value = false;
    busy.value = true;
    try {
      await shell.hosting.resetConfig(h.id);
      await load();
      errors.value = [];
      saved.value = 'Auf die Standardwerte zurückgesetzt (die alte Datei liegt als server.toml.broken daneben).';
    } catch (e) {
      errors.value = [errorText(e)];
    } finally {
      busy.value = false;
    }
  };

  const c = base.value;
  return (
    <Frame modal class="wide host-config" title={`Konfiguration von „${h.name || h.id}“`} onClose={onClose}>
      {!c ? (
        <>
          {errors.value.map((e) => (
            <p key={e} class="error" role="alert">
              {e}
            </p>
          ))}
          {errors.value.length === 0 && <p class="muted">Wird geladen …</p>}
          {errors.value.length > 0 && (
            <div class="dialog-buttons">
              <button type="button" class="danger" onClick={reset} disabled={busy.value}>
                Auf Standard zurücksetzen
              </button>
            </div>
          )}
        </>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void save(false);
          }}
        >
          {CONFIG_GROUPS.map((g) => (
            <fieldset key={g.title} class="config-group">
              <legend>{g.title}</legend>
              {g.fields.map((f) => {
                const text = texts.value[f.path] ?? fieldText(f, getPath(c, f.path));
                const set = (v: string) => (texts.value = { ...texts.value, [f.path]: v });
                if (f.kind === 'flag') {
                  return (
                    <label key={f.path} class="check">
                      <input type="checkbox" name={f.path} checked={text === 'true'} onChange={(e) => set(String(e.currentTarget.checked))} />
                      {f.label}
                    </label>
                  );
                }
                return (
                  <label key={f.path}>
                    {f.label}
                    {f.kind === 'choice' ? (
                      <select name={f.path} value={text} onChange={(e) => set(e.currentTarget.value)}>
                        {f.choices!.map((x) => (
                          <option key={x} value={x}>
                            {x}
                          </option>
                        ))}
                      </select>
                    ) : f.kind === 'json' ? (
                      <textarea name={f.path} rows={2} spellcheck={false} value={text} onInput={(e) => set(e.currentTarget.value)} />
                    ) : (
                      <input
                        name={f.path}
                        inputMode={f.kind === 'text' ? undefined : 'decimal'}
                        value={text}
                        onInput={(e) => set(e.currentTarget.value)}
                      />
                    )}
                    {f.hint && <small class="muted">{f.hint}</small>}
                  </label>
                );
              })}
            </fieldset>
          ))}
          {errors.value.map((e) => (
            <p key={e} class="error" role="alert" data-testid="config-error">
              {e}
            </p>
          ))}
          {saved.value && (
            <p class="notice" role="status">
              {saved.value}
            </p>
          )}
          {confirmReset.value && (
            <p class="notice" role="alert">
              Die Konfiguration wird auf die Standardwerte gesetzt (nur dieser Computer, freie Ports).{' '}
              <button type="button" class="danger" onClick={reset}>
                Ja, zurücksetzen
              </button>{' '}
              <button type="button" onClick={() => (confirmReset.value = false)}>
                Nein
              </button>
            </p>
          )}
          <div class="dialog-buttons wrap">
            <button type="button" onClick={() => (confirmReset.value = true)} disabled={busy.value}>
              Auf Standard zurücksetzen
            </button>
            <button type="button" onClick={onClose}>
              Schließen
            </button>
            {h.running && (
              <button type="button" onClick={() => void save(true)} disabled={busy.value}>
                Speichern und neu starten
              </button>
            )}
            <button type="submit" class="primary" disabled={busy.value}>
              Speichern
            </button>
          </div>
        </form>
      )}
    </Frame>
  );
}

function RenameForm({ name, onSave, onCancel }: { name: string; onSave: (name: string) => void; onCancel: () => void }) {
  const text = useSignal(name);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  return (
    <form
      class="rename"
      onSubmit={(e) => {
        e.preventDefault();
        onSave(text.value);
      }}
    >
      <input
        ref={input}
        aria-label="Neuer Name"
        maxLength={64}
        value={text.value}
        onInput={(e) => (text.value = e.currentTarget.value)}
        onKeyDown={(e) => e.key === 'Escape' && onCancel()}
      />
      <button type="submit">Übernehmen</button>
      <button type="button" onClick={onCancel}>
        Abbrechen
      </button>
    </form>
  );
}

type Dialog = { kind: 'create' } | { kind: 'remove'; h: HostStatus } | { kind: 'config'; h: HostStatus };

function HostCard({ shell, h, open }: { shell: ShellState; h: HostStatus; open: (d: Dialog) => void }) {
  const hosting = shell.hosting;
  const busy = hosting.busy.value.has(h.id);
  const renaming = useSignal<string | null>(null);
  const connect = (setup?: string) => {
    if (setup) {
      shell.registerOwner(h.id, hostOrigin(h), h.name, h.fingerprint, setup);
      return;
    }
    shell.servers.openHosted(h.id, hostOrigin(h), h.name, h.fingerprint);
    shell.view.value = 'chat';
  };
  const state = busy ? 'busy' : h.running ? 'running' : h.error ? 'failed' : 'stopped';
  const stateText = { busy: 'Bitte warten …', running: 'Läuft', failed: 'Start fehlgeschlagen', stopped: 'Gestoppt' }[state];
  return (
    <li class={`host-card ${state}`} data-testid="host" data-host={h.id} aria-busy={busy}>
      <header>
        {renaming.value === null ? (
          <h3>{h.name || h.id}</h3>
        ) : (
          <RenameForm
            name={renaming.value}
            onCancel={() => (renaming.value = null)}
            onSave={(name) =>
              void hosting.rename(h.id, name).then((ok) => {
                // A refused name stays in the form for another try; the error is shown above.
                if (ok) renaming.value = null;
              })
            }
          />
        )}
        <span class={`host-state ${state}`} data-testid="host-state">
          {stateText}
        </span>
      </header>
      {h.error && (
        <p class="error" role="alert">
          {h.error}
        </p>
      )}
      {h.setup_code && (
        <div class="notice setup-code" data-testid="setup-code">
          <p>
            Einrichtungscode: <code>{h.setup_code}</code>
          </p>
          <p class="small">Wer sich als Erstes mit diesem Code registriert, wird Inhaberin oder Inhaber des Servers.</p>
          <div class="dialog-buttons wrap">
            <button type="button" onClick={() => copy(h.setup_code!)}>
              Kopieren
            </button>
            <button type="button" class="primary" onClick={() => connect(h.setup_code!)} disabled={!h.running}>
              Als Inhaber registrieren
            </button>
            <button type="button" onClick={() => void hosting.setupDone(h.id)}>
              Ausblenden
            </button>
          </div>
        </div>
      )}
      <dl class="host-facts">
        {hostAddresses(h).map((a) => (
          <div key={a.label}>
            <dt>{a.label}</dt>
            <dd>
              <code data-testid="host-address">{a.value}</code>{' '}
              <button type="button" class="link-button" aria-label={`${a.label} kopieren`} onClick={() => copy(a.value)}>
                kopieren
              </button>
            </dd>
          </div>
        ))}
        <div>
          <dt>Ports</dt>
          <dd>
            TCP {h.port}, UDP {h.udp_port}
            {h.tls ? ', TLS' : ', ohne TLS'}
          </dd>
        </div>
        {h.fingerprint && (
          <div>
            <dt>Fingerabdruck</dt>
            <dd>
              <code class="fingerprint-line">{fingerprintGroups(h.fingerprint).join(' ')}</code>
            </dd>
          </div>
        )}
        <div>
          <dt>Datenordner</dt>
          <dd>
            <code>{h.data_dir}</code>{' '}
            <button
              type="button"
              class="link-button"
              onClick={() => void shell.bridge.invoke('open_folder', { path: h.data_dir }).catch((e: unknown) => (hosting.error.value = shellError(e).message))}
            >
              Ordner öffnen
            </button>
          </dd>
        </div>
      </dl>
      {reachNotes(h).length > 0 && (
        <ul class="reach-notes">
          {reachNotes(h).map((n) => (
            <li key={n}>{n}</li>
          ))}
        </ul>
      )}
      <div class="host-switches">
        <label class="check">
          <input type="checkbox" checked={h.autostart} disabled={busy} onChange={(e) => void hosting.setAutostart(h.id, e.currentTarget.checked)} />
          Beim Start von Quendra starten
        </label>
        <label class="check">
          <input type="checkbox" checked={h.relay_enabled} disabled={busy} onChange={(e) => void hosting.setRelay(h.id, e.currentTarget.checked)} />
          Über das Relay erreichbar machen{h.running ? ' (startet den Server neu)' : ''}
        </label>
      </div>
      <div class="host-actions">
        {h.running ? (
          <>
            <button type="button" class="primary" onClick={() => connect()} disabled={busy}>
              Öffnen
            </button>
            <button type="button" onClick={() => void hosting.stop(h.id)} disabled={busy}>
              Stoppen
            </button>
            <button type="button" onClick={() => void hosting.restart(h.id)} disabled={busy}>
              Neu starten
            </button>
          </>
        ) : (
          <button type="button" class="primary" onClick={() => void hosting.start(h.id)} disabled={busy}>
            Starten
          </button>
        )}
        <button type="button" onClick={() => (renaming.value = h.name)} disabled={busy}>
          Umbenennen
        </button>
        <button type="button" onClick={() => open({ kind: 'config', h })}>
          Konfiguration
        </button>
        <button type="button" class="danger" onClick={() => open({ kind: 'remove', h })} disabled={busy}>
          Entfernen
        </button>
      </div>
    </li>
  );
}

export function HostingScreen({ shell }: { shell: ShellState }) {
  const hosting = shell.hosting;
  const dialog = useSignal<Dialog | null>(null);
  useEffect(() => {
    void hosting.refresh().then(() => hosting.checkFirewall());
    const t = setInterval(() => void hosting.refresh(), REFRESH_MS);
    return () => clearInterval(t);
  }, [hosting]);
  const open = (d: Dialog) => {
    hosting.error.value = null;
    dialog.value = d;
  };
  const close = () => (dialog.value = null);
  const d = dialog.value;
  const hosts = hosting.hosts.value;
  // Dialogs work on the latest status of their host.
  const latest = (h: HostStatus) => hosts.find((x) => x.id === h.id) ?? h;
  return (
    <main class="hosting" aria-labelledby="hosting-title" data-testid="hosting">
      <header class="hosting-head">
        <h1 id="hosting-title">Eigene Server</h1>
        <button type="button" class="primary" onClick={() => open({ kind: 'create' })} disabled={hosting.busy.value.has('')}>
          Neuer Server
        </button>
      </header>
      <p class="muted">Server, die auf diesem Computer laufen. Andere erreichen sie nur, solange Quendra läuft.</p>
      {hosting.firewallWarning && (
        <div class="notice warn" role="alert" data-testid="firewall-warning">
          Die Firewall dieses Computers lässt deine Server nicht durch: Andere erreichen sie nicht.{' '}
          <button type="button" onClick={() => void hosting.openFirewall()}>
            Firewall freigeben
          </button>
        </div>
      )}
      {hosting.error.value && !d && (
        <p class="error" role="alert" data-testid="hosting-error">
          {hosting.error.value}
        </p>
      )}
      {hosting.loaded.value && hosts.length === 0 && <p class="empty">Noch kein eigener Server. Mit „Neuer Server“ legst du einen an.</p>}
      <ul class="host-list">
        {hosts.map((h) => (
          <HostCard key={h.id} shell={shell} h={h} open={open} />
        ))}
      </ul>
      {d?.kind === 'create' && <CreateDialog shell={shell} onClose={close} />}
      {d?.kind === 'remove' && <RemoveDialog shell={shell} h={latest(d.h)} onClose={close} />}
      {d?.kind === 'config' && <ConfigDialog shell={shell} h={latest(d.h)} onClose={close} />}
    </main>
  );
}
