// The client's frame inside the desktop program: a title bar that moves the window, with
// minimise, maximise and close; a rail with the saved servers, adding one, the hosted servers
// and the downloads; and the certificate question above everything.
import type { ComponentChildren } from 'preact';
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { errorText } from '../state/app';
import { fingerprintGroups } from '../state/servers';
import type { ShellState } from '../state/shell';
import { percent, sizeText } from '../state/transfers';
import { windowOps } from '../transport/shellbridge';
import { useApp } from './context';
import { Frame } from './Frame';
import { HostingScreen } from './Hosting';
import { TrustDialog } from './Trust';

function TitleBar({ shell }: { shell: ShellState }) {
  const b = shell.bridge;
  const app = useApp();
  const name = app.store.server.value?.name;
  const title = shell.view.value === 'hosting' ? 'Eigene Server – Quendra' : app.session.value && name ? `${name} – Quendra` : 'Quendra';
  const ignore = () => {};
  const maximized = useSignal(false);
  const toggle = () =>
    void windowOps
      .toggleMaximize(b)
      .then(() => windowOps.isMaximized(b))
      .then((m) => (maximized.value = m === true))
      .catch(ignore);
  useEffect(() => {
    const ask = () => void windowOps.isMaximized(b).then((m) => (maximized.value = m === true), ignore);
    ask();
    window.addEventListener('resize', ask);
    return () => window.removeEventListener('resize', ask);
  }, [b]);
  const sizeLabel = maximized.value ? 'Wiederherstellen' : 'Maximieren';
  return (
    <header class="shell-bar">
      <div
        class="drag-region"
        data-testid="drag-region"
        onMouseDown={(e) => {
          if (e.button === 0 && e.detail === 1) void windowOps.startDragging(b).catch(ignore);
        }}
        onDblClick={toggle}
      >
        {title}
      </div>
      <div class="window-buttons">
        <button type="button" aria-label="Minimieren" title="Minimieren" onClick={() => void windowOps.minimize(b).catch(ignore)}>
          –
        </button>
        <button type="button" aria-label={sizeLabel} title={sizeLabel} onClick={toggle}>
          {maximized.value ? '❐' : '▢'}
        </button>
        <button type="button" class="close" aria-label="Schließen" title="Schließen" onClick={() => void windowOps.close(b).catch(ignore)}>
          ✕
        </button>
      </div>
    </header>
  );
}

function initials(name: string, address: string): string {
  const t = (name || address.replace(/^https?:\/\//, '')).trim();
  return t.slice(0, 2).toUpperCase();
}

function AddServerDialog({ shell, onClose }: { shell: ShellState; onClose: () => void }) {
  const text = useSignal('');
  const error = useSignal<string | null>(null);
  const submit = (e: Event) => {
    e.preventDefault();
    try {
      shell.servers.add(text.value);
      shell.view.value = 'chat';
      onClose();
    } catch (err) {
      error.value = errorText(err);
    }
  };
  return (
    <Frame modal title="Server hinzufügen" onClose={onClose}>
      <form onSubmit={submit} data-testid="add-server">
        <label>
          Adresse oder Einladungslink
          <input
            name="address"
            inputMode="url"
            spellcheck={false}
            placeholder="chat.example.org:7878 oder quendra://…"
            value={text.value}
            onInput={(e) => {
              text.value = e.currentTarget.value;
              error.value = null;
            }}
            required
          />
        </label>
        <p class="muted small">Ein Einladungslink bringt den Fingerabdruck des Servers mit; sonst fragt Quendra beim ersten Verbinden nach.</p>
        {error.value && (
          <p class="error" role="alert">
            {error.value}
          </p>
        )}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose}>
            Abbrechen
          </button>
          <button type="submit" class="primary">
            Hinzufügen
          </button>
        </div>
      </form>
    </Frame>
  );
}

function ServerMenu({ shell, id, onClose }: { shell: ShellState; id: string; onClose: () => void }) {
  const s = shell.servers.list.value.find((x) => x.id === id);
  if (!s) return null;
  return (
    <Frame modal light title={s.name || s.address} onClose={onClose}>
      <dl class="host-facts">
        <div>
          <dt>Adresse</dt>
          <dd>
            <code>{s.address}</code>
          </dd>
        </div>
        {s.username && (
          <div>
            <dt>Konto</dt>
            <dd>{s.username}</dd>
          </div>
        )}
        <div>
          <dt>Fingerabdruck</dt>
          <dd>{s.fingerprint ? <code class="fingerprint-line">{fingerprintGroups(s.fingerprint).join(' ')}</code> : 'noch keiner gespeichert'}</dd>
        </div>
        <div>
          <dt>Sitzung</dt>
          <dd>{s.token ? 'angemeldet (verschlüsselt gespeichert)' : 'nicht angemeldet'}</dd>
        </div>
      </dl>
      <div class="dialog-buttons">
        <button
          type="button"
          class="danger"
          onClick={() => {
            onClose();
            void shell.servers.remove(id);
          }}
        >
          Aus der Liste entfernen
        </button>
        <button type="button" onClick={onClose}>
          Schließen
        </button>
      </div>
    </Frame>
  );
}

/** All saved servers with their address, pinned fingerprint and whether a session is kept. */
function SavedServers({ shell, onClose }: { shell: ShellState; onClose: () => void }) {
  const list = shell.servers.list.value;
  return (
    <Frame modal light class="wide" title="Gespeicherte Server" onClose={onClose}>
      {list.length === 0 ? (
        <p class="muted">Noch keine Server gespeichert.</p>
      ) : (
        <ul class="saved-servers" data-testid="saved-servers">
          {list.map((s) => (
            <li key={s.id} data-server={s.address}>
              <div class="saved-head">
                <strong>{s.name || s.address}</strong>
                {s.hosted && <span class="host-state running">eigener Server</span>}
                <span class="muted small">{s.token ? `angemeldet${s.username ? ` als ${s.username}` : ''}` : 'nicht angemeldet'}</span>
              </div>
              <code>{s.address}</code>
              <code class="fingerprint-line">{s.fingerprint ? fingerprintGroups(s.fingerprint).join(' ') : 'kein Fingerabdruck gespeichert'}</code>
              <div class="dialog-buttons">
                <button
                  type="button"
                  class="primary"
                  onClick={() => {
                    onClose();
                    shell.view.value = 'chat';
                    shell.servers.switchTo(s.id);
                  }}
                >
                  Öffnen
                </button>
                <button type="button" class="danger" onClick={() => void shell.servers.remove(s.id)}>
                  Entfernen
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </Frame>
  );
}

function Downloads({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const list = app.transfers.downloads.value;
  return (
    <Frame modal light title="Downloads" onClose={onClose}>
      {list.length === 0 ? (
        <p class="muted">Keine Downloads.</p>
      ) : (
        <ul class="transfers" aria-label="Downloads">
          {list.map((d) => {
            const pc = percent(d.loaded, d.total);
            return (
              <li key={d.key} class={`upload ${d.state}`} data-testid="download">
                <span class="upload-name">{d.name}</span>
                {d.state === 'running' && (
                  <>
                    <progress max={d.total || 1} value={d.total ? d.loaded : undefined} aria-label={`Download von ${d.name}`} />
                    <span class="muted small">{pc === null ? sizeText(d.loaded) : `${pc} %`}</span>
                  </>
                )}
                {d.state === 'done' && (
                  <span class="ok" title={d.path}>
                    gespeichert
                  </span>
                )}
                {d.state === 'failed' && <span class="error">{d.error}</span>}
                <button
                  type="button"
                  class="icon-button"
                  aria-label={d.state === 'running' ? `Download von ${d.name} abbrechen` : `${d.name} aus der Liste entfernen`}
                  onClick={() => app.transfers.drop(d.key)}
                >
                  ✕
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <div class="dialog-buttons">
        <button type="button" onClick={() => app.transfers.clearFinished()}>
          Fertige entfernen
        </button>
      </div>
    </Frame>
  );
}

function Rail({ shell }: { shell: ShellState }) {
  const app = useApp();
  const adding = useSignal(false);
  const menu = useSignal<string | null>(null);
  const downloadsOpen = useSignal(false);
  const listOpen = useSignal(false);
  const servers = shell.servers.list.value;
  const current = shell.servers.currentId.value;
  const view = shell.view.value;
  const running = app.transfers.downloads.value.filter((d) => d.state === 'running').length;
  return (
    <nav class="rail" aria-label="Server">
      <ul>
        {servers.map((s) => {
          const here = view === 'chat' && s.id === current;
          return (
            <li key={s.id}>
              <button
                type="button"
                class={`rail-server${here ? ' current' : ''}${s.hosted ? ' hosted' : ''}`}
                aria-current={here ? 'page' : undefined}
                title={`${s.name || s.address}${s.token ? '' : ' (nicht angemeldet)'} – Rechtsklick oder Umschalt+F10 für Details`}
                aria-label={`${s.name || s.address}${s.token ? '' : ', nicht angemeldet'}`}
                data-server={s.address}
                onClick={() => {
                  shell.view.value = 'chat';
                  shell.servers.switchTo(s.id);
                }}
                onContextMenu={(e) => {
                  e.preventDefault();
                  menu.value = s.id;
                }}
                onKeyDown={(e) => {
                  if (e.key === 'F10' && e.shiftKey) {
                    e.preventDefault();
                    menu.value = s.id;
                  }
                }}
              >
                {initials(s.name, s.address)}
              </button>
            </li>
          );
        })}
      </ul>
      <button type="button" class="rail-button" aria-label="Server hinzufügen" title="Server hinzufügen" onClick={() => (adding.value = true)}>
        +
      </button>
      <button type="button" class="rail-button" aria-label="Gespeicherte Server" title="Gespeicherte Server" onClick={() => (listOpen.value = true)}>
        ☰
      </button>
      <div class="rail-end">
        <button
          type="button"
          class={`rail-button${view === 'hosting' ? ' current' : ''}`}
          aria-current={view === 'hosting' ? 'page' : undefined}
          aria-label="Eigene Server"
          title="Eigene Server"
          data-testid="open-hosting"
          onClick={() => (shell.view.value = view === 'hosting' ? 'chat' : 'hosting')}
        >
          🖥
        </button>
        <button
          type="button"
          class="rail-button"
          aria-label={running === 0 ? 'Downloads' : running === 1 ? 'Downloads (1 läuft)' : `Downloads (${running} laufen)`}
          title="Downloads"
          onClick={() => (downloadsOpen.value = true)}
        >
          ⇩{running > 0 && <span class="badge">{running}</span>}
        </button>
      </div>
      {adding.value && <AddServerDialog shell={shell} onClose={() => (adding.value = false)} />}
      {menu.value && <ServerMenu shell={shell} id={menu.value} onClose={() => (menu.value = null)} />}
      {listOpen.value && <SavedServers shell={shell} onClose={() => (listOpen.value = false)} />}
      {downloadsOpen.value && <Downloads onClose={() => (downloadsOpen.value = false)} />}
    </nav>
  );
}

export function ShellFrame({ shell, children }: { shell: ShellState; children: ComponentChildren }) {
  const notice = shell.notice.value;
  return (
    <div class="shell">
      <TitleBar shell={shell} />
      <div class="shell-body">
        <Rail shell={shell} />
        <div class="shell-content" key={shell.view.value === 'hosting' ? 'hosting' : `chat:${shell.servers.currentId.value ?? ''}:${shell.servers.draft.value?.code ?? ''}`}>
          {notice && (
            <div class="banner shell-notice" role="alert">
              {notice}{' '}
              <button type="button" class="icon-button" aria-label="Hinweis schließen" onClick={() => (shell.notice.value = null)}>
                ✕
              </button>
            </div>
          )}
          <div class="shell-page">{shell.view.value === 'hosting' ? <HostingScreen shell={shell} /> : children}</div>
        </div>
      </div>
      <TrustDialog shell={shell} />
    </div>
  );
}
