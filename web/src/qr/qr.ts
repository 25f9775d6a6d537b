// QR codes for device linking: the matrix of a text (to show) and the pixels of that matrix (to
// draw or to test). Reading one from the camera is in read.ts, loaded only when scanning.
import { encode } from 'uqr';

/** The modules of a QR code for `text`, with a quiet zone of four modules around them. */
export function qrMatrix(text: string): boolean[][] {
  return encode(text, { ecc: 'M', border: 4 }).data;
}

/** The matrix as RGBA pixels, `scale` pixels per module, dark on white. */
export function qrPixels(matrix: boolean[][], scale: number): { data: Uint8ClampedArray; width: number; height: number } {
  const n = matrix.length * scale;
  const data = new Uint8ClampedArray(n * n * 4);
  for (let y = 0; y < n; y++) {
    const row = matrix[Math.floor(y / scale)];
    for (let x = 0; x < n; x++) {
      const v = row[Math.floor(x / scale)] ? 0 : 255;
      const i = (y * n + x) * 4;
      data[i] = data[i + 1] = data[i + 2] = v;
      data[i + 3] = 255;
    }
  }
  return { data, width: n, height: n };
}
