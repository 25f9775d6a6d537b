// The account's devices: every signed-in session with revoke, and a link code (text and QR
// code) with which another device signs in without a password.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { DeviceInfo, LinkCode } from '../protocol/types';
import { deviceLinkText, errorText } from '../state/app';
import { useApp } from './context';
import { QrCode } from './Qr';

const timeFmt = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' });

function LinkCodeBox({ link, onDone }: { link: LinkCode; onDone: () => void }) {
  const app = useApp();
  const base = app.session.value?.base ?? '';
  const text = deviceLinkText(base, link.code);
  const left = useSignal(Math.max(0, Math.round((link.expires_at - Date.now()) / 1000)));
  useEffect(() => {
    const t = setInterval(() => {
      left.value = Math.max(0, Math.round((link.expires_at - Date.now()) / 1000));
      if (left.value === 0) clearInterval(t);
    }, 1000);
    return () => clearInterval(t);
  }, [link.code]);
  return (
    <div class="link-box" data-testid="link-box">
      <QrCode text={text} label="QR-Code zum Verknüpfen" />
      <div class="link-text">
        <p>
          Auf dem neuen Gerät: Serveradresse <code>{base}</code>, dann „Gerät verknüpfen“ wählen und den QR-Code
          scannen oder diesen Code eingeben:
        </p>
        <p class="link-code">
          <code data-testid="link-code">{link.code}</code>
        </p>
        {left.value > 0 ? (
          <p class="muted small" role="timer">
            Gültig noch {Math.floor(left.value / 60)}:{String(left.value % 60).padStart(2, '0')} min, nur einmal verwendbar.
          </p>
        ) : (
          <p class="error">Der Code ist abgelaufen.</p>
        )}
        <button type="button" onClick={onDone}>
          Fertig
        </button>
      </div>
    </div>
  );
}

export function DevicesSection() {
  const app = useApp();
  const list = useSignal<DeviceInfo[] | null>(null);
  const error = useSignal<string | null>(null);
  const link = useSignal<LinkCode | null>(null);
  const linked = app.linkedDevices.value;
  const load = () =>
    app.devices().then(
      (d) => ((list.value = d), (error.value = null)),
      (e) => (error.value = errorText(e)),
    );
  useEffect(() => {
    void load();
    // A device that used the code shows up in the list; the code is gone.
    if (linked > 0) link.value = null;
  }, [linked]);
  const revoke = async (d: DeviceInfo) => {
    if (!confirm(`Das Gerät „${d.device || 'ohne Namen'}“ abmelden?`)) return;
    try {
      await app.revokeDevice(d.id);
      await load();
    } catch (e) {
      error.value = errorText(e);
    }
  };
  // A second press while the first one runs would make a second code nobody sees.
  const making = useSignal(false);
  const newCode = async () => {
    if (making.value) return;
    making.value = true;
    try {
      link.value = await app.createLinkCode();
      error.value = null;
    } catch (e) {
      error.value = errorText(e);
    } finally {
      making.value = false;
    }
  };
  return (
    <section class="settings-section" aria-labelledby="devices-title">
      <h3 id="devices-title">Geräte</h3>
      <p class="muted small">Hier bist du angemeldet, zuletzt benutzte zuerst.</p>
      {error.value && (
        <p class="error" role="alert">
          {error.value}
        </p>
      )}
      <ul class="device-list" data-testid="devices">
        {list.value?.map((d) => (
          <li key={d.id} class="device" data-device={d.device}>
            <div>
              <strong>{d.device || 'Unbenanntes Gerät'}</strong>
              {d.current && <span class="chip"> dieses Gerät</span>}
              <div class="muted small">
                Angemeldet {timeFmt.format(new Date(d.created_at))} · zuletzt aktiv {timeFmt.format(new Date(d.last_seen))}
              </div>
            </div>
            {!d.current && (
              <button type="button" class="danger" onClick={() => void revoke(d)} aria-label={`${d.device || 'Gerät'} abmelden`}>
                Abmelden
              </button>
            )}
          </li>
        ))}
      </ul>
      {link.value ? (
        <LinkCodeBox link={link.value} onDone={() => (link.value = null)} />
      ) : (
        <button type="button" class="primary" disabled={making.value} onClick={() => void newCode()}>
          Neues Gerät verknüpfen
        </button>
      )}
    </section>
  );
}
