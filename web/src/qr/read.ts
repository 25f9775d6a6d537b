// Reading a QR code out of camera pixels; its own module so that the reader loads on demand.
import jsQR from 'jsqr';

/** The text of a QR code found in RGBA pixels, or null. */
export function readQr(data: Uint8ClampedArray, width: number, height: number): string | null {
  return jsQR(data, width, height, { inversionAttempts: 'dontInvert' })?.data ?? null;
}
