// Connect and sign in: server address, sign-in or registration with an invite code, and the
// pending-approval message. Server errors are shown with their own German text.
import { useSignal } from '@preact/signals';
import logo from '../assets/logo.svg';
import { normalizeServerUrl } from '../protocol/http';
import { ApiError, type ServerInfo } from '../protocol/types';
import { errorText, parseDeviceLink } from '../state/app';
import { useApp } from './context';
import { QrScanner } from './Qr';
import { useShell } from './shellcontext';

const MODE_TEXT: Record<ServerInfo['registration_mode'], string> = {
  open: 'Registrierung offen',
  invite: 'Registrierung nur mit Einladung',
  approval: 'Registrierung mit Freigabe',
  closed: 'Registrierung geschlossen',
};

function deviceName(inShell = false): string {
  if (inShell) return 'Quendra (Desktop)';
  const ua = typeof navigator !== 'undefined' ? navigator.userAgent : '';
  const browser = /Firefox\//.test(ua) ? 'Firefox' : /Chrom(e|ium)\//.test(ua) ? 'Chromium' : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  return `Web (${browser})`;
}

export function SignIn() {
  const app = useApp();
  // In the desktop program an added invite or device link opens the matching form.
  const draft = useShell()?.servers.draft.peek() ?? null;
  const inShell = app.transport.kind === 'shell';
  const address = useSignal(app.lastServer || (typeof location !== 'undefined' && location.protocol === 'https:' ? location.origin : ''));
  const mode = useSignal<'login' | 'register' | 'link'>(draft?.mode ?? 'login');
  const linkCode = useSignal(draft?.mode === 'link' ? draft.code : '');
  const scanning = useSignal(false);
  const username = useSignal('');
  const password = useSignal('');
  const invite = useSignal(draft?.mode === 'register' ? draft.code : '');
  const busy = useSignal(false);
  const error = useSignal<string | null>(null);
  const pending = useSignal<string | null>(null);
  const info = useSignal<ServerInfo | null>(null);
  const infoError = useSignal<string | null>(null);
  // The HTTPS address that could not be reached: perhaps its certificate is not accepted yet.
  const certBase = useSignal<string | null>(null);

  const noteFailure = (e: unknown) => {
    certBase.value = null;
    // The desktop program asks about certificates itself.
    if (inShell || !(e instanceof ApiError) || e.code !== 'NETWORK') return;
    try {
      const base = normalizeServerUrl(address.value);
      if (base.startsWith('https:')) certBase.value = base;
    } catch {
      // not an address; the error says so
    }
  };
  // What the user changes makes the old error out of date.
  const edited = (f: () => void) => {
    f();
    error.value = null;
  };

  const checkServer = async () => {
    infoError.value = null;
    info.value = null;
    certBase.value = null;
    if (!address.value.trim()) return;
    try {
      info.value = await app.serverApi(address.value).info();
    } catch (e) {
      infoError.value = errorText(e);
      noteFailure(e);
    }
  };

  /** Signs in with a typed or scanned link; a scanned one names its server itself. */
  const link = async (text: string) => {
    error.value = null;
    busy.value = true;
    try {
      const l = parseDeviceLink(text);
      if (!l) throw new ApiError('VALIDATION', 'Das ist kein Verknüpfungscode von Quendra.');
      if (l.base) address.value = l.base;
      await app.linkDevice(l.base ?? address.value, l.code, deviceName(inShell));
    } catch (err) {
      error.value = errorText(err);
      noteFailure(err);
    } finally {
      busy.value = false;
    }
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    error.value = null;
    pending.value = null;
    busy.value = true;
    if (mode.value === 'link') {
      await link(linkCode.value);
      return;
    }
    try {
      const api = app.serverApi(address.value);
      const r =
        mode.value === 'login'
          ? await api.login(username.value, password.value, deviceName(inShell))
          : await api.register(username.value, password.value, invite.value, deviceName(inShell));
      if (r.pending || !r.token) {
        pending.value = `Dein Konto „${r.user.username}“ wurde angelegt und wartet auf die Freigabe durch eine Administratorin oder einen Administrator. Du kannst dich anmelden, sobald es freigegeben ist.`;
        return;
      }
      app.connect({ base: api.base, token: r.token });
    } catch (err) {
      error.value = errorText(err);
      noteFailure(err);
    } finally {
      busy.value = false;
    }
  };

  const notice = app.signInNotice.value;
  return (
    <main class="signin">
      <form class="card signin-card" onSubmit={submit} aria-labelledby="signin-title">
        <img src={logo} alt="Quendra" class="logo" width={240} height={64} />
        <h1 id="signin-title">{mode.value === 'login' ? 'Anmelden' : mode.value === 'register' ? 'Konto anlegen' : 'Gerät verknüpfen'}</h1>
        {notice && (
          <p class="notice" role="alert">
            {notice}
          </p>
        )}
        <label>
          Serveradresse
          <input
            name="server"
            type="text"
            inputMode="url"
            autoComplete="url"
            placeholder="https://chat.example.org:17878"
            value={address.value}
            onInput={(e) =>
              edited(() => {
                address.value = e.currentTarget.value;
                infoError.value = null;
                certBase.value = null;
              })
            }
            onBlur={checkServer}
            required
          />
        </label>
        {info.value && (
          <p class="server-hint" data-testid="server-info">
            <strong>{info.value.name}</strong> · {MODE_TEXT[info.value.registration_mode] ?? info.value.registration_mode}
          </p>
        )}
        {infoError.value && <p class="server-hint warn">{infoError.value}</p>}
        {certBase.value && (
          <p class="notice" data-testid="cert-hint">
            Nutzt der Server ein eigenes (selbst signiertes) Zertifikat, öffne einmal{' '}
            <a href={certBase.value} target="_blank" rel="noopener noreferrer">
              {certBase.value}
            </a>{' '}
            in einem neuen Tab, bestätige dort die Warnung des Browsers und versuche es dann hier noch einmal.
          </p>
        )}
        <div class="tabs" role="tablist" aria-label="Anmelden oder registrieren">
          <button type="button" role="tab" aria-selected={mode.value === 'login'} onClick={() => edited(() => (mode.value = 'login'))}>
            Anmelden
          </button>
          <button type="button" role="tab" aria-selected={mode.value === 'register'} onClick={() => edited(() => (mode.value = 'register'))}>
            Registrieren
          </button>
          <button type="button" role="tab" aria-selected={mode.value === 'link'} onClick={() => edited(() => (mode.value = 'link'))}>
            Gerät verknüpfen
          </button>
        </div>
        {mode.value === 'link' && (
          <>
            <p class="server-hint">
              Auf einem Gerät, auf dem du schon angemeldet bist: Einstellungen → Geräte → „Neues Gerät verknüpfen“. Scanne
              den QR-Code oder gib den Code ein.
            </p>
            <label>
              Verknüpfungscode
              <input
                name="link_code"
                autoComplete="one-time-code"
                autoCapitalize="characters"
                spellcheck={false}
                value={linkCode.value}
                onInput={(e) => edited(() => (linkCode.value = e.currentTarget.value))}
                required
              />
            </label>
            {scanning.value ? (
              <>
                <QrScanner
                  onText={(text) => {
                    scanning.value = false;
                    void link(text);
                  }}
                />
                <button type="button" onClick={() => (scanning.value = false)}>
                  Scannen abbrechen
                </button>
              </>
            ) : (
              <button type="button" onClick={() => edited(() => (scanning.value = true))}>
                QR-Code mit der Kamera scannen
              </button>
            )}
          </>
        )}
        {mode.value !== 'link' && (
          <label>
            Benutzername
            <input
              name="username"
              autoComplete="username"
              value={username.value}
              onInput={(e) => edited(() => (username.value = e.currentTarget.value))}
              required
            />
          </label>
        )}
        {mode.value !== 'link' && (
          <label>
            Passwort
            <input
              name="password"
              type="password"
              autoComplete={mode.value === 'login' ? 'current-password' : 'new-password'}
              value={password.value}
              onInput={(e) => edited(() => (password.value = e.currentTarget.value))}
              required
            />
          </label>
        )}
        {mode.value === 'register' && (
          <label>
            <span>
              Einladungscode <span class="muted">(falls du einen hast)</span>
            </span>
            <input
              name="invite"
              autoComplete="off"
              value={invite.value}
              onInput={(e) => edited(() => (invite.value = e.currentTarget.value))}
            />
          </label>
        )}
        {mode.value === 'register' && (
          <p class="server-hint" data-testid="setup-hint">
            Neuer Server? Das erste Konto nimmt als Einladungscode den Code aus der Datei „setup-code.txt“ im
            Datenordner des Servers und wird damit Inhaber des Servers.
          </p>
        )}
        {error.value && (
          <p class="error" role="alert" data-testid="signin-error">
            {error.value}
          </p>
        )}
        {pending.value && (
          <p class="notice" role="status" data-testid="pending">
            {pending.value}
          </p>
        )}
        <button type="submit" class="primary" disabled={busy.value}>
          {busy.value ? 'Bitte warten …' : mode.value === 'login' ? 'Anmelden' : mode.value === 'register' ? 'Registrieren' : 'Verknüpfen'}
        </button>
      </form>
    </main>
  );
}
