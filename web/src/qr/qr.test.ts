import { describe, expect, it } from 'vitest';
import { deviceLinkText, parseDeviceLink } from '../state/app';
import { qrMatrix, qrPixels } from './qr';
import { readQr } from './read';

describe('device link QR codes', () => {
  it('the shown code reads back as the same link', () => {
    for (const text of [deviceLinkText('https://127.0.0.1:17878', 'ABCDEFGHJKLMNPQRSTUV'), deviceLinkText('https://[::1]:443', 'Z2345678923456789ABC')]) {
      const px = qrPixels(qrMatrix(text), 4);
      expect(readQr(px.data, px.width, px.height)).toBe(text);
    }
  });

  it('finds nothing in a blank picture', () => {
    const n = 64;
    expect(readQr(new Uint8ClampedArray(n * n * 4).fill(255), n, n)).toBeNull();
  });

  it('reads links and bare codes, and refuses anything else', () => {
    const cases: Array<[string, ReturnType<typeof parseDeviceLink>]> = [
      ['quendra://chat.example.org:17878/link/ABCDEFGHJKLMNPQRSTUV', { base: 'https://chat.example.org:17878', code: 'ABCDEFGHJKLMNPQRSTUV' }],
      ['  quendra://[::1]:443/link/ABCD/ ', { base: 'https://[::1]:443', code: 'ABCD' }],
      ['ABCDEFGHJKLMNPQRSTUV', { base: null, code: 'ABCDEFGHJKLMNPQRSTUV' }],
      ['quendra://host:1/invite/ABCDEFGH', null],
      ['quendra://host:1/link/%E0', null],
      ['https://example.org/link/ABCD', null],
      ['AB CD', null],
      ['', null],
    ];
    for (const [text, want] of cases) expect(parseDeviceLink(text), text).toEqual(want);
  });
});
