// The certificate question: first contact with an unknown certificate, or a warning when the
// certificate of a known server has changed. Either way the user decides; Escape declines.
import { fingerprintGroups } from '../state/servers';
import type { ShellState } from '../state/shell';
import { Frame } from './Frame';

function Fingerprint({ fp, label }: { fp: string; label: string }) {
  const groups = fingerprintGroups(fp);
  return (
    <figure class="fingerprint" aria-label={label}>
      <figcaption>{label}</figcaption>
      <code data-testid="fingerprint">
        {groups.map((g, i) => (
          <span key={i}>{g}</span>
        ))}
      </code>
    </figure>
  );
}

export function TrustDialog({ shell }: { shell: ShellState }) {
  const p = shell.servers.trust.value;
  if (!p) return null;
  const changed = p.kind === 'mismatch';
  const host = p.origin.replace(/^https?:\/\//, '');
  return (
    <Frame
      modal
      class={`trust${changed ? ' changed' : ''}`}
      title={changed ? 'Zertifikat hat sich geändert' : 'Unbekanntes Zertifikat'}
      onClose={() => shell.servers.decline()}
    >
      <div class="trust-body" data-testid={changed ? 'trust-changed' : 'trust-new'}>
        {changed ? (
          <p class="trust-warning" role="alert">
            <strong>Achtung:</strong> {host} zeigt ein anderes Zertifikat als beim letzten Mal. Das kann ein neues Zertifikat des
            Servers sein – oder jemand gibt sich als dieser Server aus. Vertraue dem neuen Zertifikat nur, wenn die Betreiberin
            oder der Betreiber dir den neuen Fingerabdruck bestätigt hat.
          </p>
        ) : (
          <p>
            Du verbindest dich zum ersten Mal mit <strong>{host}</strong>. Vergleiche den Fingerabdruck seines Zertifikats mit dem,
            den dir die Betreiberin oder der Betreiber genannt hat.
          </p>
        )}
        {changed && p.expected && <Fingerprint fp={p.expected} label="Bisher gespeichert" />}
        <Fingerprint fp={p.actual} label={changed ? 'Jetzt vorgelegt' : 'Fingerabdruck (SHA-256)'} />
        <div class="dialog-buttons">
          <button type="button" onClick={() => shell.servers.decline()}>
            {changed ? 'Nicht vertrauen' : 'Abbrechen'}
          </button>
          <button type="button" class={changed ? 'danger' : 'primary'} onClick={() => shell.servers.accept()} data-testid="trust-accept">
            {changed ? 'Neuem Zertifikat vertrauen' : 'Vertrauen'}
          </button>
        </div>
      </div>
    </Frame>
  );
}
