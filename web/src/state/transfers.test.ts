import { describe, expect, it } from 'vitest';
import { percent, sizeText } from './transfers';

describe('transfer figures', () => {
  it.each([
    [0, '0 B'],
    [812, '812 B'],
    [1536, '1,5 KB'],
    [3.4 * 1024 * 1024, '3,4 MB'],
    // Just below the next unit: rounds up to it, not to "1.024" of the smaller one.
    [1048575, '1 MB'],
    [1023.96 * 1024 * 1024, '1 GB'],
    [1023.94 * 1024, '1.023,9 KB'],
    [2048 * 1024 ** 3, '2.048 GB'],
  ])('sizeText(%d) = %s', (n, t) => expect(sizeText(n)).toBe(t));

  it.each([
    [0, 0, null],
    [1, 3, 33],
    [5, 4, 100],
  ])('percent(%d, %d) = %s', (loaded, total, want) => expect(percent(loaded, total)).toBe(want));
});
