// The certificate question: first contact with an unknown certificate, or a warning when the
// certificate of a known server has changed. Either way the user decides; Escape declines.
import { useEffect, useMemo, useState } from 'preact/hooks';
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

/** How long a freshly shown question ignores its answers: the second click of a double click, or
 *  a held key, meant for the question before must not answer one the user has not seen. */
export const TRUST_ANSWER_DELAY_MS = 500;

export function TrustDialog({ shell, now = () => performance.now() }: { shell: ShellState; now?: () => number }) {
  const p = shell.servers.trust.value;
  // When this question was first drawn; the same dialog stays in place for the next one.
  const shownAt = useMemo(() => now(), [p]);
  // The question whose buttons show as usable again (aria-disabled until then, focus stays).
  const [usable, setUsable] = useState<typeof p>(null);
  useEffect(() => {
    if (!p) return;
    const t = setTimeout(() => setUsable(p), Math.max(0, shownAt + TRUST_ANSWER_DELAY_MS - now()));
    return () => clearTimeout(t);
  }, [p]);
  if (!p) return null;
  const ready = () => usable === p || now() - shownAt >= TRUST_ANSWER_DELAY_MS;
  const waiting = usable !== p ? 'true' : undefined;
  const accept = () => {
    if (ready()) shell.servers.accept(p);
  };
  const decline = () => {
    if (ready()) shell.servers.decline(p);
  };
  const changed = p.kind === 'mismatch';
  const host = p.origin.replace(/^https?:\/\//, '');
  return (
    <Frame
      modal
      class={`trust${changed ? ' changed' : ''}`}
      title={changed ? 'Zertifikat hat sich geändert' : 'Unbekanntes Zertifikat'}
      onClose={decline}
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
          <button type="button" onClick={decline} aria-disabled={waiting}>
            {changed ? 'Nicht vertrauen' : 'Abbrechen'}
          </button>
          <button type="button" class={changed ? 'danger' : 'primary'} onClick={accept} aria-disabled={waiting} data-testid="trust-accept">
            {changed ? 'Neuem Zertifikat vertrauen' : 'Vertrauen'}
          </button>
        </div>
      </div>
    </Frame>
  );
}
