// Inside the desktop program: the saved servers (address, pinned fingerprint, sealed session),
// switching between them, adding one by address or invite link, and the user's decisions about
// unknown or changed certificates. Nothing is trusted without the user saying so, except the
// fingerprint the shell itself reports for a server it hosts.
import { effect, signal } from '@preact/signals';
import { normalizeServerUrl } from '../protocol/http';
import { ApiError } from '../protocol/types';
import { normalizeFingerprint, type SavedServer, type ShellTransport, type TrustProblem } from '../transport/shell';
import type { App } from './app';

const LAST_SERVER_KEY = 'quendra.server';

/** What an address or link the user typed or pasted points to. */
export interface ServerTarget {
  origin: string;
  /** The fingerprint an invite link carries. */
  fingerprint: string | null;
  invite: string | null;
  /** A device link's code. */
  link: string | null;
}

/** A percent-encoded part of a link; a broken escape is a broken link, not an engine error. */
function decodeLinkPart(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    throw new ApiError('VALIDATION', 'Der Link ist ungültig');
  }
}

/** Reads "host:port", "https://…", or a "quendra://host/invite/CODE?fp=…" or ".../link/CODE" link. */
export function parseServerInput(text: string): ServerTarget {
  const t = text.trim();
  const m = /^quendra:\/\/([^/?#\s]+)\/(invite|link)\/([^/?#\s]+)\/?(?:\?fp=([^&#\s]*))?$/i.exec(t);
  if (m) {
    const origin = normalizeServerUrl(`https://${m[1]}`);
    const code = decodeLinkPart(m[3]);
    const fp = m[4] ? normalizeFingerprint(decodeLinkPart(m[4])) : '';
    if (fp && fp.length !== 64) throw new ApiError('VALIDATION', 'Der Fingerabdruck in der Einladung ist ungültig');
    return {
      origin,
      fingerprint: fp || null,
      invite: m[2].toLowerCase() === 'invite' ? code : null,
      link: m[2].toLowerCase() === 'link' ? code : null,
    };
  }
  if (/^quendra:/i.test(t)) throw new ApiError('VALIDATION', 'Diesen Link kennt Quendra nicht');
  return { origin: normalizeServerUrl(t), fingerprint: null, invite: null, link: null };
}

/** A fingerprint as sixteen groups of four hexadecimal digits. */
export function fingerprintGroups(fp: string): string[] {
  const hex = normalizeFingerprint(fp);
  const out: string[] = [];
  for (let i = 0; i < hex.length; i += 4) out.push(hex.slice(i, i + 4));
  return out;
}

/** What the sign-in screen starts with after a link was added. */
export interface SignInDraft {
  mode: 'register' | 'link';
  code: string;
}

export class Servers {
  readonly list = signal<SavedServer[]>([]);
  readonly currentId = signal<string | null>(null);
  /** The certificate question shown now; the others wait behind it. */
  readonly trust = signal<TrustProblem | null>(null);
  readonly draft = signal<SignInDraft | null>(null);
  private queue: TrustProblem[] = [];
  private declined = new Set<string>();

  constructor(
    private readonly app: App,
    private readonly transport: ShellTransport,
  ) {
    const st = transport.storage;
    const sync = () => {
      this.list.value = st.servers.map((s) => ({ ...s }));
      this.currentId.value = st.current?.id ?? null;
    };
    st.onChange = sync;
    sync();
    transport.onTrust = (p) => this.report(p);
    // The saved entry shows the server's and the account's names once the server has said them.
    effect(() => {
      const info = app.store.server.value;
      const me = app.store.me.value;
      const session = app.session.value;
      // Before the hello the store still holds the previous server's records.
      if (!session || app.store.connection.value.kind !== 'ready') return;
      const s = st.find(session.base);
      if (!s) return;
      const name = info?.name ?? s.name;
      const username = me?.username ?? s.username;
      if (name !== s.name || username !== s.username) {
        st.update(s.id, (x) => {
          x.name = name;
          x.username = username;
        });
      }
    });
  }

  get current(): SavedServer | null {
    return this.list.value.find((s) => s.id === this.currentId.value) ?? null;
  }

  /** Opens a saved server: its session when it has one, else its sign-in. */
  switchTo(id: string): void {
    const st = this.transport.storage;
    const s = st.servers.find((x) => x.id === id);
    if (!s) return;
    if (this.app.session.value?.base === s.address && st.current?.id === id) return;
    this.app.detach();
    this.app.store.currentChannelId.value = null;
    this.draft.value = null;
    st.select(id);
    st.set(LAST_SERVER_KEY, s.address);
    if (s.token) this.app.connect({ base: s.address, token: s.token });
  }

  /** Adds (or finds) the server an address or link names and opens it. */
  add(input: string): SavedServer {
    const t = parseServerInput(input);
    const st = this.transport.storage;
    const s = st.ensure(t.origin);
    // A fingerprint from an invite the user pasted on purpose is pinned; one already pinned stays
    // (a different one comes up as a change when the server is reached).
    if (t.fingerprint && !s.fingerprint) s.fingerprint = t.fingerprint;
    this.switchTo(s.id);
    if (t.invite) this.draft.value = { mode: 'register', code: t.invite };
    else if (t.link) this.draft.value = { mode: 'link', code: t.link };
    return { ...s };
  }

  /** Forgets a saved server; its session on the server ends when it was the open one. */
  async remove(id: string): Promise<void> {
    const st = this.transport.storage;
    if (st.current?.id === id && this.app.session.value) await this.app.signOut();
    const gone = st.servers.find((s) => s.id === id);
    if (gone) this.app.forgetDrafts(gone.address);
    st.remove(id);
  }

  /** Saves (or updates) the entry of a server this program hosts, with the shell's fingerprint. */
  openHosted(hostId: string, origin: string, name: string, fingerprint: string | null): SavedServer {
    const st = this.transport.storage;
    const own = st.servers.find((x) => x.hosted && x.host_id === hostId);
    const s = own ?? st.ensure(origin);
    st.update(s.id, (x) => {
      // The entry of another hosted server at this address (removed since, or moved to another
      // port) passes to this one: that server's session and names do not belong here.
      if (!own && x.hosted && x.host_id !== hostId) {
        delete x.token;
        x.name = '';
        x.username = '';
      }
      x.address = origin;
      x.hosted = true;
      x.host_id = hostId;
      if (fingerprint) x.fingerprint = normalizeFingerprint(fingerprint);
      if (!x.name) x.name = name;
    });
    this.switchTo(s.id);
    return { ...s };
  }

  /** Moves the saved entry of a hosted server to the address it runs at now (its port was
   *  changed); the open one reconnects there. An address another entry holds is left alone. */
  followHosted(hostId: string, origin: string): void {
    const st = this.transport.storage;
    const own = st.servers.find((x) => x.hosted && x.host_id === hostId);
    if (!own || own.address === origin) return;
    if (st.servers.some((x) => x.id !== own.id && x.address === origin)) return;
    st.update(own.id, (x) => (x.address = origin));
    if (st.current?.id === own.id) this.switchTo(own.id);
  }

  private key(p: TrustProblem): string {
    return `${p.origin} ${normalizeFingerprint(p.actual)}`;
  }

  /** A certificate problem the shell met: asked once per server and certificate. */
  report(p: TrustProblem): void {
    const k = this.key(p);
    if (this.declined.has(k)) return;
    // Pinned meanwhile (an answer that was under way when the user decided).
    if (this.transport.storage.fingerprintFor(p.origin) === normalizeFingerprint(p.actual)) return;
    if (this.trust.value && this.key(this.trust.value) === k) return;
    if (this.queue.some((q) => this.key(q) === k)) return;
    if (this.trust.value) this.queue.push(p);
    else this.trust.value = p;
  }

  /** Pins the certificate in question for its server; with `shown`, only while that question is the one shown. */
  accept(shown?: TrustProblem): void {
    const p = this.trust.value;
    if (!p || (shown && shown !== p)) return;
    const st = this.transport.storage;
    const s = st.ensure(p.origin);
    st.update(s.id, (x) => (x.fingerprint = normalizeFingerprint(p.actual)));
    this.next();
  }

  /** Leaves the pin as it is; this certificate is not asked about again until the next start.
   *  With `shown`, only while that question is the one shown. */
  decline(shown?: TrustProblem): void {
    const p = this.trust.value;
    if (shown && shown !== p) return;
    if (p) this.declined.add(this.key(p));
    this.next();
  }

  private next(): void {
    const pinned = (q: TrustProblem) => this.transport.storage.fingerprintFor(q.origin) === normalizeFingerprint(q.actual);
    this.queue = this.queue.filter((q) => !pinned(q));
    this.trust.value = this.queue.shift() ?? null;
  }
}
