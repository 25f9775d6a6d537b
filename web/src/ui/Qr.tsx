// A QR code drawn as SVG, and a camera view that reads one.
import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { qrMatrix } from '../qr/qr';

export function QrCode({ text, label }: { text: string; label: string }) {
  const m = qrMatrix(text);
  const n = m.length;
  let path = '';
  m.forEach((row, y) => row.forEach((dark, x) => dark && (path += `M${x} ${y}h1v1h-1z`)));
  return (
    <svg class="qr" viewBox={`0 0 ${n} ${n}`} width={n * 5} height={n * 5} role="img" aria-label={label} shape-rendering="crispEdges">
      <rect width={n} height={n} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}

/** Shows the camera and calls `onText` once with the first QR code it reads. */
export function QrScanner({ onText }: { onText: (text: string) => void }) {
  const video = useRef<HTMLVideoElement>(null);
  const error = useSignal<string | null>(null);
  useEffect(() => {
    let stream: MediaStream | null = null;
    let frame = 0;
    let done = false;
    let readQr: ((d: Uint8ClampedArray, w: number, h: number) => string | null) | null = null;
    void import('../qr/read').then((m) => (readQr = m.readQr));
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const scan = () => {
      const v = video.current;
      if (done || !v || !ctx) return;
      if (readQr && v.readyState >= 2 && v.videoWidth > 0) {
        canvas.width = v.videoWidth;
        canvas.height = v.videoHeight;
        ctx.drawImage(v, 0, 0);
        const img = ctx.getImageData(0, 0, canvas.width, canvas.height);
        const text = readQr(img.data, img.width, img.height);
        if (text) {
          done = true;
          onText(text);
          return;
        }
      }
      frame = requestAnimationFrame(scan);
    };
    if (!navigator.mediaDevices?.getUserMedia) {
      error.value = 'Dieser Browser gibt keinen Zugriff auf die Kamera. Gib den Code bitte von Hand ein.';
      return;
    }
    navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' }, audio: false }).then(
      (s) => {
        if (done) {
          s.getTracks().forEach((t) => t.stop());
          return;
        }
        stream = s;
        const v = video.current;
        if (v) {
          v.srcObject = s;
          void v.play().catch(() => {});
        }
        frame = requestAnimationFrame(scan);
      },
      () => (error.value = 'Die Kamera ist nicht verfügbar oder der Zugriff wurde abgelehnt. Gib den Code bitte von Hand ein.'),
    );
    return () => {
      done = true;
      cancelAnimationFrame(frame);
      stream?.getTracks().forEach((t) => t.stop());
    };
  }, []);
  return (
    <div class="qr-scanner">
      {error.value ? (
        <p class="error" role="alert">
          {error.value}
        </p>
      ) : (
        <video ref={video} muted playsInline aria-label="Kamerabild zum Einlesen des QR-Codes" data-testid="qr-video" />
      )}
    </div>
  );
}
