// Splits message text into plain text, mentions and links. The screens build an element for each
// piece; message text never goes through HTML parsing.

export type Segment =
  | { kind: 'text'; text: string }
  | { kind: 'mention'; text: string; username: string }
  | { kind: 'link'; text: string; href: string };

// "@" + 2..32 of [A-Za-z0-9._-], not ending in "." or "-", and not glued to a word before it.
const MENTION = /@([A-Za-z0-9._-]{1,31}[A-Za-z0-9_])/y;
const LINK = /https?:\/\/[^\s<>"']+/y;
// Closing punctuation that ends a sentence rather than the address.
const TRAILING = '.,;:!?)]}\'"';

// Cut from the end in one pass; a regex anchored at "$" retries from every punctuation mark and
// takes quadratic time on a long run of them inside the address.
function trimTrailing(raw: string): string {
  let end = raw.length;
  while (end > 0 && TRAILING.includes(raw[end - 1])) end--;
  return raw.slice(0, end);
}

export function segments(text: string, isMember: (username: string) => boolean): Segment[] {
  const out: Segment[] = [];
  let plain = '';
  const flush = () => {
    if (plain) out.push({ kind: 'text', text: plain });
    plain = '';
  };
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    const prev = i > 0 ? text[i - 1] : '';
    if (ch === '@' && !/[A-Za-z0-9._-]/.test(prev)) {
      MENTION.lastIndex = i;
      const m = MENTION.exec(text);
      if (m && isMember(m[1])) {
        flush();
        out.push({ kind: 'mention', text: m[0], username: m[1] });
        i += m[0].length;
        continue;
      }
    }
    if ((ch === 'h' || ch === 'H') && !/[A-Za-z0-9]/.test(prev)) {
      LINK.lastIndex = i;
      const m = LINK.exec(text);
      if (m) {
        const raw = m[0];
        const cut = trimTrailing(raw);
        // Only with an address after the "://" that the punctuation did not take.
        if (cut.length > cut.indexOf('://') + 3) {
          flush();
          out.push({ kind: 'link', text: cut, href: cut });
          i += cut.length;
          continue;
        }
      }
    }
    plain += ch;
    i++;
  }
  flush();
  return out;
}

/** Finds the "@prefix" the caret stands in, for mention completion. */
export function mentionQuery(text: string, caret: number): { start: number; prefix: string } | null {
  let i = caret;
  while (i > 0 && /[A-Za-z0-9._-]/.test(text[i - 1])) i--;
  if (i === 0 || text[i - 1] !== '@') return null;
  const at = i - 1;
  if (at > 0 && /[A-Za-z0-9._-]/.test(text[at - 1])) return null;
  return { start: at, prefix: text.slice(i, caret) };
}

/** A byte count in the largest of `units` (steps of 1024) it reaches, with the fraction digits
 *  to show (one below 100 of a unit above bytes). A value that would round to 1.024 of a unit
 *  is shown as the next one ("1023.96 KB" is 1 MB). */
export function scaleBytes(bytes: number, units: readonly string[]): { value: number; unit: string; digits: number } {
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  let digits = u === 0 || v >= 100 ? 0 : 1;
  if (u > 0 && u < units.length - 1 && Math.round(v * 10 ** digits) / 10 ** digits >= 1024) {
    v /= 1024;
    u++;
    digits = 1;
  }
  return { value: v, unit: units[u], digits };
}

/** "1,5 MB" style sizes. */
export function formatSize(bytes: number): string {
  const s = scaleBytes(bytes, ['B', 'KB', 'MB', 'GB']);
  return `${s.value.toLocaleString('de-DE', { maximumFractionDigits: s.digits, minimumFractionDigits: s.digits })} ${s.unit}`;
}

/** The text with every half of a surrogate pair that lacks its other half replaced by U+FFFD.
 *  The desktop program's JSON reader refuses such text, and URL escaping throws on it. */
export function wellFormed(text: string): string {
  return text.replace(/\p{Cs}/gu, '\uFFFD');
}

// Direction marks, embeddings, overrides and isolates: inside a file name they can make
// "fdp.exe" read as "exe.pdf".
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/** An attachment's name as shown and saved: its last path part, without direction controls,
 *  and well-formed (the shell's save dialog takes no half characters). */
export function fileName(name: string): string {
  const last = wellFormed(name.replace(BIDI_CONTROLS, '')).split(/[/\\]/).pop() ?? '';
  return /^\.*$/.test(last.trim()) ? 'datei' : last;
}
