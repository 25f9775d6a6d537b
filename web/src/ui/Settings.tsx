// The user's own settings: profile, presence, password, privacy, devices and account deletion.
import { useSignal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { errorText } from '../state/app';
import { Avatar } from './Avatar';
import { useApp } from './context';
import { DevicesSection } from './Devices';
import { Frame } from './Frame';

export const PRESENCE_CHOICES: Array<['online' | 'idle' | 'dnd' | 'invisible', string]> = [
  ['online', 'Online'],
  ['idle', 'Abwesend'],
  ['dnd', 'Nicht stören'],
  ['invisible', 'Unsichtbar'],
];

/** "#rrggbb" or "#rrggbb,#rrggbb", or "" for none. */
export function bannerStyle(banner: string | undefined): string | undefined {
  if (!banner) return undefined;
  const [a, b] = banner.split(',');
  return b ? `linear-gradient(135deg, ${a}, ${b})` : a;
}

/** A form with its own error and success line; `run` does the work. */
function useForm(run: () => Promise<string | void>) {
  const error = useSignal<string | null>(null);
  const done = useSignal<string | null>(null);
  const busy = useSignal(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    error.value = null;
    done.value = null;
    busy.value = true;
    try {
      done.value = (await run()) ?? 'Gespeichert.';
    } catch (err) {
      error.value = errorText(err);
    } finally {
      busy.value = false;
    }
  };
  const status = (
    <>
      {error.value && (
        <p class="error" role="alert">
          {error.value}
        </p>
      )}
      {done.value && (
        <p class="ok small" role="status">
          {done.value}
        </p>
      )}
    </>
  );
  return { submit, status, busy };
}

function PictureSection() {
  const app = useApp();
  const me = app.store.me.value;
  const error = useSignal<string | null>(null);
  const run = (f: () => Promise<void>) => f().then(() => (error.value = null), (e) => (error.value = errorText(e)));
  if (!me) return null;
  return (
    <section class="settings-section" aria-labelledby="picture-title">
      <h3 id="picture-title">Profilbild</h3>
      <div class="picture-row">
        <Avatar name={me.display_name || me.username} id={me.id} />
        <label class="file-button">
          Bild wählen …
          <input
            type="file"
            name="avatar"
            accept="image/png,image/jpeg,image/gif,image/webp"
            data-testid="avatar-input"
            onChange={(e) => {
              const f = e.currentTarget.files?.[0];
              e.currentTarget.value = '';
              if (f) void run(() => app.uploadAvatar(f));
            }}
          />
        </label>
        {me.avatar && (
          <button type="button" onClick={() => void run(() => app.removeAvatar())}>
            Bild entfernen
          </button>
        )}
      </div>
      <p class="muted small">PNG, JPEG, GIF oder WebP, höchstens 2 MB.</p>
      {error.value && (
        <p class="error" role="alert">
          {error.value}
        </p>
      )}
    </section>
  );
}

function ProfileSection() {
  const app = useApp();
  const me = app.store.me.value;
  const displayName = useSignal(me?.display_name ?? '');
  const statusText = useSignal(me?.status_text ?? '');
  const bio = useSignal(me?.bio ?? '');
  const [c1, c2] = (me?.banner ?? '').split(',');
  const useBanner = useSignal(Boolean(me?.banner));
  const color1 = useSignal(c1 || '#7c6cff');
  const color2 = useSignal(c2 || '');
  const banner = () => (useBanner.value ? [color1.value, color2.value].filter(Boolean).join(',') : '');
  const f = useForm(() =>
    app.updateProfile({ display_name: displayName.value, status_text: statusText.value, bio: bio.value, banner: banner() }),
  );
  return (
    <form class="settings-section" onSubmit={f.submit} aria-labelledby="profile-title">
      <h3 id="profile-title">Profil</h3>
      <div class="banner-preview" style={{ background: bannerStyle(banner()) ?? 'var(--bg-3)' }} aria-hidden="true" />
      <label>
        Anzeigename
        <input name="display_name" maxLength={32} value={displayName.value} placeholder={me?.username} onInput={(e) => (displayName.value = e.currentTarget.value)} />
      </label>
      <label>
        Statusmeldung
        <input name="status_text" maxLength={128} value={statusText.value} onInput={(e) => (statusText.value = e.currentTarget.value)} />
      </label>
      <label>
        Über mich
        <textarea name="bio" maxLength={190} rows={3} value={bio.value} onInput={(e) => (bio.value = e.currentTarget.value)} />
      </label>
      <label class="check">
        <input type="checkbox" checked={useBanner.value} onChange={(e) => (useBanner.value = e.currentTarget.checked)} />
        Bannerfarbe zeigen
      </label>
      {useBanner.value && (
        <div class="color-row">
          <label>
            Farbe
            <input type="color" name="banner1" value={color1.value} onInput={(e) => (color1.value = e.currentTarget.value)} />
          </label>
          <label class="check">
            <input type="checkbox" checked={Boolean(color2.value)} onChange={(e) => (color2.value = e.currentTarget.checked ? '#2fb8a6' : '')} />
            Verlauf
          </label>
          {color2.value && (
            <label>
              zweite Farbe
              <input type="color" name="banner2" value={color2.value} onInput={(e) => (color2.value = e.currentTarget.value)} />
            </label>
          )}
        </div>
      )}
      {f.status}
      <div class="dialog-buttons">
        <button type="submit" class="primary" disabled={f.busy.value}>
          Profil speichern
        </button>
      </div>
    </form>
  );
}

function PresenceSection() {
  const app = useApp();
  const me = app.store.me.value;
  // The choice on its way; when it ends the stored one shows again, also after a failure.
  const pending = useSignal<string | null>(null);
  const current = pending.value ?? me?.presence ?? me?.presence_pref ?? 'online';
  const error = useSignal<string | null>(null);
  const choose = (value: (typeof PRESENCE_CHOICES)[number][0]) => {
    pending.value = value;
    app
      .setPresence(value)
      .then(() => (error.value = null), (e) => (error.value = errorText(e)))
      .finally(() => (pending.value = null));
  };
  return (
    <fieldset class="settings-section presence-choice">
      <legend>
        <h3>Status</h3>
      </legend>
      {PRESENCE_CHOICES.map(([value, label]) => (
        <label key={value} class="check">
          <input
            type="radio"
            name="presence"
            value={value}
            checked={current === value}
            disabled={pending.value !== null}
            onChange={() => choose(value)}
          />
          <span class={`presence-dot inline ${value === 'invisible' ? 'offline' : value}`} aria-hidden="true" />
          {label}
        </label>
      ))}
      <p class="muted small">„Unsichtbar“ zeigt dich den anderen als offline.</p>
      {error.value && (
        <p class="error" role="alert">
          {error.value}
        </p>
      )}
    </fieldset>
  );
}

function PasswordSection() {
  const app = useApp();
  const old = useSignal('');
  const next = useSignal('');
  const again = useSignal('');
  const f = useForm(async () => {
    if (next.value !== again.value) throw new Error('Die beiden neuen Passwörter stimmen nicht überein.');
    await app.changePassword(old.value, next.value);
    old.value = next.value = again.value = '';
    return 'Passwort geändert. Deine anderen Geräte wurden abgemeldet.';
  });
  return (
    <form class="settings-section" onSubmit={f.submit} aria-labelledby="password-title">
      <h3 id="password-title">Passwort ändern</h3>
      <label>
        Aktuelles Passwort
        <input type="password" name="old_password" autoComplete="current-password" value={old.value} onInput={(e) => (old.value = e.currentTarget.value)} required />
      </label>
      <label>
        Neues Passwort
        <input type="password" name="new_password" autoComplete="new-password" minLength={8} value={next.value} onInput={(e) => (next.value = e.currentTarget.value)} required />
      </label>
      <label>
        Neues Passwort wiederholen
        <input type="password" name="new_password_again" autoComplete="new-password" value={again.value} onInput={(e) => (again.value = e.currentTarget.value)} required />
      </label>
      <p class="muted small">Mindestens 8 Zeichen. Danach bleibt nur dieses Gerät angemeldet.</p>
      {f.status}
      <div class="dialog-buttons">
        <button type="submit" class="primary" disabled={f.busy.value}>
          Passwort ändern
        </button>
      </div>
    </form>
  );
}

function PrivacySection() {
  const app = useApp();
  // The switch on its way; when it ends the stored one shows again, also after a failure.
  const pending = useSignal<boolean | null>(null);
  const on = pending.value ?? (app.store.me.value?.read_receipts !== false);
  const error = useSignal<string | null>(null);
  const change = (enabled: boolean) => {
    pending.value = enabled;
    app
      .setReadReceipts(enabled)
      .then(() => (error.value = null), (err) => (error.value = errorText(err)))
      .finally(() => (pending.value = null));
  };
  return (
    <section class="settings-section" aria-labelledby="privacy-title">
      <h3 id="privacy-title">Privatsphäre</h3>
      <label class="check">
        <input
          type="checkbox"
          name="read_receipts"
          checked={on}
          disabled={pending.value !== null}
          onChange={(e) => change(e.currentTarget.checked)}
        />
        Lesebestätigungen in Direktnachrichten
      </label>
      <p class="muted small">Nur wenn ihr beide sie eingeschaltet habt, seht ihr, bis wohin der andere gelesen hat.</p>
      {error.value && (
        <p class="error" role="alert">
          {error.value}
        </p>
      )}
    </section>
  );
}

function DeleteAccountSection() {
  const app = useApp();
  const password = useSignal('');
  const withMessages = useSignal(false);
  const sure = useSignal(false);
  const f = useForm(async () => {
    await app.deleteAccount(password.value, withMessages.value);
    return 'Dein Konto wurde gelöscht.';
  });
  return (
    <form class="settings-section danger-zone" onSubmit={f.submit} aria-labelledby="delete-title">
      <h3 id="delete-title">Konto löschen</h3>
      <p class="small">
        Dein Konto wird endgültig gelöscht und auf allen Geräten abgemeldet. Dein Benutzername wird wieder frei.
      </p>
      <label class="check">
        <input type="checkbox" name="delete_messages" checked={withMessages.value} onChange={(e) => (withMessages.value = e.currentTarget.checked)} />
        Auch alle meine Nachrichten und Dateien löschen
      </label>
      <label>
        Passwort zur Bestätigung
        <input type="password" name="delete_password" autoComplete="current-password" value={password.value} onInput={(e) => (password.value = e.currentTarget.value)} required />
      </label>
      <label class="check">
        <input type="checkbox" name="delete_confirm" checked={sure.value} onChange={(e) => (sure.value = e.currentTarget.checked)} />
        Ja, ich möchte mein Konto wirklich löschen
      </label>
      {f.status}
      <div class="dialog-buttons">
        <button type="submit" class="danger" disabled={!sure.value || f.busy.value}>
          Konto endgültig löschen
        </button>
      </div>
    </form>
  );
}

type Section = 'profile' | 'password' | 'privacy' | 'devices' | 'account';

const SECTIONS: Array<[Section, string]> = [
  ['profile', 'Profil und Status'],
  ['password', 'Passwort'],
  ['privacy', 'Privatsphäre'],
  ['devices', 'Geräte'],
  ['account', 'Konto löschen'],
];

/** A dialog with a list of sections beside (or above) the chosen one. */
export function SectionDialog<K extends string>({
  title,
  sections,
  initial,
  onClose,
  render,
}: {
  title: string;
  sections: Array<[K, string]>;
  initial?: K;
  onClose: () => void;
  render: (k: K) => ComponentChildren;
}) {
  const chosen = useSignal<K>(initial ?? sections[0][0]);
  return (
    <Frame modal class="wide" title={title} onClose={onClose}>
      <div class="section-dialog">
        <nav class="section-nav" aria-label={`${title}: Bereiche`}>
          {sections.map(([k, label]) => (
            <button key={k} type="button" aria-current={chosen.value === k ? 'page' : undefined} onClick={() => (chosen.value = k)}>
              {label}
            </button>
          ))}
        </nav>
        <div class="section-body" data-testid={`section-${chosen.value}`}>
          {render(chosen.value)}
        </div>
      </div>
    </Frame>
  );
}

export function SettingsDialog({ onClose, initial }: { onClose: () => void; initial?: Section }) {
  return (
    <SectionDialog
      title="Einstellungen"
      sections={SECTIONS}
      initial={initial}
      onClose={onClose}
      render={(k) =>
        k === 'profile' ? (
          <>
            <ProfileSection />
            <PictureSection />
            <PresenceSection />
          </>
        ) : k === 'password' ? (
          <PasswordSection />
        ) : k === 'privacy' ? (
          <PrivacySection />
        ) : k === 'devices' ? (
          <DevicesSection />
        ) : (
          <DeleteAccountSection />
        )
      }
    />
  );
}
