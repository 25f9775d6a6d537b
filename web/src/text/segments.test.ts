import { describe, expect, it } from 'vitest';
import { formatSize, mentionQuery, segments } from './segments';

const members = new Set(['ana', 'bo.b', 'c_3']);
const isMember = (u: string) => members.has(u.toLowerCase());

describe('segments', () => {
  const cases: Array<[string, Array<[string, string]>]> = [
    ['hallo', [['text', 'hallo']]],
    ['<b>fett</b> & <script>x</script>', [['text', '<b>fett</b> & <script>x</script>']]],
    ['hi @Ana!', [['text', 'hi '], ['mention', '@Ana'], ['text', '!']]],
    ['@bo.b. und @c_3', [['mention', '@bo.b'], ['text', '. und '], ['mention', '@c_3']]],
    ['mail@ana.de @nobody', [['text', 'mail@ana.de @nobody']]],
    ['siehe https://example.org/a?b=1.', [['text', 'siehe '], ['link', 'https://example.org/a?b=1'], ['text', '.']]],
    ['(http://x.test/p)', [['text', '('], ['link', 'http://x.test/p'], ['text', ')']]],
    ['javascript:alert(1) xhttps://a.b', [['text', 'javascript:alert(1) xhttps://a.b']]],
    ['https://', [['text', 'https://']]],
    ['(siehe https://a.test/x?!).\'"]}', [['text', '(siehe '], ['link', 'https://a.test/x'], ['text', '?!).\'"]}']]],
    ['https://a.test/' + '.'.repeat(3990) + 'a', [['link', 'https://a.test/' + '.'.repeat(3990) + 'a']]],
  ];
  for (const [input, want] of cases) {
    it(JSON.stringify(input), () => {
      expect(segments(input, isMember).map((s) => [s.kind, s.text])).toEqual(want);
    });
  }

  it('gives links their own text as the address', () => {
    const [, link] = segments('x https://a.test/"onmouseover=1', isMember);
    expect(link).toEqual({ kind: 'link', text: 'https://a.test/', href: 'https://a.test/' });
  });
});

describe('mentionQuery', () => {
  it('finds the @prefix at the caret', () => {
    expect(mentionQuery('hi @an', 6)).toEqual({ start: 3, prefix: 'an' });
    expect(mentionQuery('@', 1)).toEqual({ start: 0, prefix: '' });
    expect(mentionQuery('mail@an', 7)).toBeNull();
    expect(mentionQuery('hi an', 5)).toBeNull();
    expect(mentionQuery('@ana x', 6)).toBeNull();
  });
});

describe('formatSize', () => {
  it('uses German number formatting', () => {
    expect(formatSize(0)).toBe('0 B');
    expect(formatSize(1023)).toBe('1.023 B');
    expect(formatSize(1536)).toBe('1,5 KB');
    expect(formatSize(25 * 1048576)).toBe('25,0 MB');
    expect(formatSize(150 * 1048576)).toBe('150 MB');
  });

  // A size just below the next unit rounds up to it, not to "1.024" of the smaller one.
  it.each([
    [1023.6 * 1024, '1,0 MB'],
    [1048575, '1,0 MB'],
    [1024 ** 3 - 1, '1,0 GB'],
    [1023.4 * 1024, '1.023 KB'],
    [1024 ** 4, '1.024 GB'],
  ])('formatSize(%d) = %s', (n, t) => expect(formatSize(n)).toBe(t));
});

describe('links without an address', () => {
  const cases: Array<[string, Array<[string, string]>]> = [
    ['https://.', [['text', 'https://.']]],
    ['siehe https://?! oder http://x', [['text', 'siehe https://?! oder '], ['link', 'http://x']]],
    ['https://a', [['link', 'https://a']]],
  ];
  for (const [input, want] of cases) {
    it(JSON.stringify(input), () => {
      expect(segments(input, isMember).map((s) => [s.kind, s.text])).toEqual(want);
    });
  }
});
