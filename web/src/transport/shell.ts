// Transport inside the desktop program: every request, upload, download and WebSocket goes
// through the shell's networking commands, pinned to the saved server's certificate
// fingerprint; settings and sessions live in the shell's client configuration.
import {
  UploadCancelled,
  type DownloadHandle,
  type HttpRequest,
  type HttpResponse,
  type KeyValueStore,
  type Socket,
  type SocketHandlers,
  type Transport,
  type UploadHandle,
  type UploadProgress,
} from './transport';
import { wellFormed } from '../text/segments';
import { saveDialog, type ShellBridge } from './shellbridge';

/** One saved server as the shell's client configuration holds it. */
export interface SavedServer {
  id: string;
  address: string;
  fingerprint: string | null;
  name: string;
  username: string;
  /** The session, in plain only in memory: the shell seals it on disk. */
  token?: string;
  hosted: boolean;
  host_id?: string;
}

export interface ClientConfig {
  servers: SavedServer[];
  settings: unknown;
  host_autostart: boolean;
  hosts_autostart: boolean;
  minimize_to_tray: boolean;
}

/** The failure of the shell's networking commands. */
export type NetError =
  | { kind: 'untrusted'; fingerprint: string }
  | { kind: 'mismatch'; expected: string; actual: string }
  | { kind: 'bad_url'; message: string }
  | { kind: 'connect'; message: string }
  | { kind: 'timeout' }
  | { kind: 'status'; status: number };

export function isNetError(v: unknown): v is NetError {
  return typeof v === 'object' && v !== null && typeof (v as { kind?: unknown }).kind === 'string';
}

/** A certificate the user has to decide about: unknown on first contact, or changed. */
export interface TrustProblem {
  /** The server's origin, "https://host:port". */
  origin: string;
  kind: 'untrusted' | 'mismatch';
  /** The fingerprint the server presented. */
  actual: string;
  /** The pinned fingerprint (for a change). */
  expected?: string;
}

export class ShellNetError extends Error {
  constructor(readonly net: NetError) {
    super(netErrorText(net));
    this.name = 'ShellNetError';
  }
}

export function netErrorText(e: NetError): string {
  switch (e.kind) {
    case 'untrusted':
      return 'Dem Zertifikat des Servers wird noch nicht vertraut';
    case 'mismatch':
      return 'Das Zertifikat des Servers hat sich geändert';
    case 'bad_url':
      return `Ungültige Serveradresse: ${e.message}`;
    case 'timeout':
      return 'Der Server antwortet nicht (Zeitüberschreitung)';
    case 'status':
      return `Unerwartete Antwort des Servers (HTTP ${e.status})`;
    default:
      return `Server nicht erreichbar: ${e.message}`;
  }
}

/** A shell failure as an Error: network errors keep their record, texts become the message. */
export function shellError(v: unknown): Error {
  if (v instanceof Error) return v;
  if (isNetError(v)) return new ShellNetError(v);
  return new Error(typeof v === 'string' ? v : 'Unbekannter Fehler der Anwendung');
}

/** The shell's form of a fingerprint: its hexadecimal digits in upper case. */
export function normalizeFingerprint(fp: string): string {
  return fp.replace(/[^0-9a-f]/gi, '').toUpperCase();
}

export function defaultConfig(): ClientConfig {
  return { servers: [], settings: null, host_autostart: false, hosts_autostart: true, minimize_to_tray: true };
}

/** "https://host:port/path?q" as the shell's address (the origin) and the path behind it. */
export function splitUrl(url: string): { origin: string; path: string } {
  const u = new URL(url);
  const scheme = u.protocol === 'ws:' ? 'http:' : u.protocol === 'wss:' ? 'https:' : u.protocol;
  return { origin: `${scheme}//${u.host}`, path: `${u.pathname}${u.search}` };
}

function bearer(headers: Record<string, string> | undefined): string | null {
  for (const [k, v] of Object.entries(headers ?? {})) {
    if (k.toLowerCase() === 'authorization' && v.startsWith('Bearer ')) return v.slice(7);
  }
  return null;
}

/** Paths whose answers are files rather than JSON: fetched whole as bytes. */
const BINARY_PATH = /^\/api\/v1\/(files\/|avatars\/|icon\b)/;

function response(status: number, body: string | Uint8Array): HttpResponse {
  return {
    status,
    headers: {},
    text: async () => (typeof body === 'string' ? body : new TextDecoder().decode(body)),
    blob: async () => new Blob([body as BlobPart]),
  };
}

async function bytesOf(body: Blob | ArrayBuffer | string | undefined): Promise<Uint8Array> {
  if (body === undefined) return new Uint8Array();
  if (typeof body === 'string') return new TextEncoder().encode(body);
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  return new Uint8Array(await body.arrayBuffer());
}

let idSeq = 0;
/** A random identifier text (upload, download and connection ids). */
export function randomId(prefix = ''): string {
  const c = typeof crypto !== 'undefined' ? crypto : undefined;
  const r = c?.randomUUID ? c.randomUUID() : `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
  return `${prefix}${r}-${++idSeq}`;
}

const SESSION_KEY = 'quendra.session';
const CURRENT_KEY = 'quendra.current';
const SAVE_DELAY_MS = 200;

/** The client configuration as the transport's key/value store. The session key maps onto the
 *  current saved server's token (which the shell seals); every other key is kept in "settings". */
export class ShellStorage implements KeyValueStore {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private saving: Promise<void> = Promise.resolve();
  /** Called after each change, for views of the saved servers. */
  onChange: () => void = () => {};
  /** Called when the configuration could not be saved (the shell's German text). */
  onSaveError: (text: string) => void = () => {};

  constructor(
    private readonly bridge: ShellBridge,
    readonly config: ClientConfig,
  ) {
    if (typeof config.settings !== 'object' || config.settings === null || Array.isArray(config.settings)) config.settings = {};
  }

  private get values(): Record<string, string> {
    return this.config.settings as Record<string, string>;
  }

  get servers(): SavedServer[] {
    return this.config.servers;
  }

  get current(): SavedServer | null {
    const id = this.values[CURRENT_KEY];
    return this.config.servers.find((s) => s.id === id) ?? null;
  }

  /** The saved server for an origin, if any (addresses are kept as the origin). */
  find(origin: string): SavedServer | null {
    return this.config.servers.find((s) => s.address === origin) ?? null;
  }

  fingerprintFor(origin: string): string | null {
    return this.find(origin)?.fingerprint ?? null;
  }

  /** Finds or adds the saved server for an origin. */
  ensure(origin: string): SavedServer {
    let s = this.find(origin);
    if (!s) {
      s = { id: randomId('s'), address: origin, fingerprint: null, name: '', username: '', hosted: false };
      this.config.servers.push(s);
    }
    return s;
  }

  update(id: string, f: (s: SavedServer) => void): void {
    const s = this.config.servers.find((x) => x.id === id);
    if (!s) return;
    f(s);
    this.changed();
  }

  remove(id: string): void {
    this.config.servers = this.config.servers.filter((s) => s.id !== id);
    if (this.values[CURRENT_KEY] === id) delete this.values[CURRENT_KEY];
    this.changed();
  }

  select(id: string | null): void {
    if (id === null) delete this.values[CURRENT_KEY];
    else this.values[CURRENT_KEY] = id;
    this.changed();
  }

  get(key: string): string | null {
    if (key === SESSION_KEY) {
      const s = this.current;
      return s?.token ? JSON.stringify({ base: s.address, token: s.token }) : null;
    }
    return this.values[key] ?? null;
  }

  set(key: string, value: string | null): void {
    if (key === SESSION_KEY) {
      if (value === null) {
        const s = this.current;
        if (s) delete s.token;
      } else {
        const { base, token } = JSON.parse(value) as { base: string; token: string };
        const s = this.ensure(base);
        s.token = token;
        this.values[CURRENT_KEY] = s.id;
      }
    } else if (value === null) {
      delete this.values[key];
    } else {
      this.values[key] = value;
    }
    this.changed();
  }

  private changed(): void {
    this.onChange();
    if (this.timer !== null) return;
    this.timer = setTimeout(() => void this.flush(), SAVE_DELAY_MS);
  }

  /** Writes the configuration now (after the pending save, so saves never overtake). */
  flush(): Promise<void> {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    // Names and settings can hold text another server sent with half of a surrogate pair; the
    // shell refuses such text, and this save and every later one would fail.
    const config = JSON.parse(JSON.stringify(this.config, (_k, v: unknown) => (typeof v === 'string' ? wellFormed(v) : v))) as ClientConfig;
    this.saving = this.saving.then(() =>
      this.bridge.invoke('config_save', { config }).then(
        () => {},
        (e: unknown) => this.onSaveError(shellError(e).message),
      ),
    );
    return this.saving;
  }
}

/** Pieces of a file save: the shell writes through a buffer of the same size. */
const SAVE_CHUNK = 1024 * 1024;

export class ShellTransport implements Transport {
  readonly kind = 'shell' as const;
  readonly storage: ShellStorage;
  /** A warning that came with the configuration (it was damaged and reset). */
  readonly warning: string | null;
  /** Told about every unknown or changed certificate the shell met. */
  onTrust: (p: TrustProblem) => void = () => {};
  private wsSeq = 0;

  constructor(
    readonly bridge: ShellBridge,
    loaded: { config: ClientConfig; warning: string | null },
  ) {
    this.storage = new ShellStorage(bridge, { ...defaultConfig(), ...loaded.config });
    this.warning = loaded.warning;
  }

  static async create(bridge: ShellBridge): Promise<ShellTransport> {
    let loaded: { config: ClientConfig; warning: string | null };
    try {
      loaded = await bridge.invoke('config_load');
    } catch {
      loaded = { config: defaultConfig(), warning: 'Die gespeicherten Einstellungen konnten nicht geladen werden.' };
    }
    return new ShellTransport(bridge, loaded);
  }

  private fingerprint(origin: string): string | null {
    return this.storage.fingerprintFor(origin);
  }

  /** Turns a rejected call into an Error; a certificate problem is reported first. */
  private fail(origin: string, e: unknown): Error {
    if (isNetError(e)) {
      if (e.kind === 'untrusted') this.onTrust({ origin, kind: 'untrusted', actual: e.fingerprint });
      else if (e.kind === 'mismatch') this.onTrust({ origin, kind: 'mismatch', actual: e.actual, expected: e.expected });
    }
    return shellError(e);
  }

  async request(req: HttpRequest): Promise<HttpResponse> {
    const { origin, path } = splitUrl(req.url);
    const fingerprint = this.fingerprint(origin);
    const token = bearer(req.headers);
    try {
      if (req.body !== undefined && typeof req.body !== 'string') {
        // Binary bodies go as an upload: the shell sends them as application/octet-stream.
        const r = await this.bridge.invoke<{ status: number; body: string }>('net_upload', await bytesOf(req.body), {
          'x-address': origin,
          'x-fingerprint': fingerprint ?? '',
          'x-path': path,
          'x-token': token ?? '',
          'x-upload-id': randomId('u'),
        });
        return response(r.status, r.body);
      }
      if (req.method === 'GET' && BINARY_PATH.test(path)) {
        try {
          const bytes = await this.bridge.invoke<ArrayBuffer>('net_bytes', { address: origin, fingerprint, path, token });
          return response(200, new Uint8Array(bytes));
        } catch (e) {
          // A status other than 200 is an answer, not a failure of the connection.
          if (isNetError(e) && e.kind === 'status') return response(e.status, '');
          throw e;
        }
      }
      const r = await this.bridge.invoke<{ status: number; body: string }>('net_http', {
        address: origin,
        fingerprint,
        method: req.method,
        path,
        token,
        body: req.body ?? null,
      });
      return response(r.status, r.body);
    } catch (e) {
      throw this.fail(origin, e);
    }
  }

  /** The shell reports an upload's progress as "net://progress" events under its id. The shell
   *  cannot stop an upload it has begun: cancel stops waiting and drops its answer. */
  upload(req: HttpRequest, onProgress: (p: UploadProgress) => void): UploadHandle {
    const { origin, path } = splitUrl(req.url);
    const id = randomId('u');
    let cancelled = false;
    let rejectCancel!: (e: Error) => void;
    const unlisten = this.bridge.listen('net://progress', (p) => {
      const e = p as { id?: string; done?: number; total?: number | null };
      if (!cancelled && e.id === id && typeof e.done === 'number') onProgress({ loaded: e.done, total: e.total ?? 0 });
    });
    const sent = (async () => {
      const bytes = await bytesOf(req.body);
      try {
        const r = await this.bridge.invoke<{ status: number; body: string }>('net_upload', bytes, {
          'x-address': origin,
          'x-fingerprint': this.fingerprint(origin) ?? '',
          'x-path': path,
          'x-token': bearer(req.headers) ?? '',
          'x-upload-id': id,
        });
        return response(r.status, r.body);
      } catch (e) {
        throw this.fail(origin, e);
      }
    })();
    const cancelledP = new Promise<HttpResponse>((_, reject) => (rejectCancel = reject));
    const done = Promise.race([sent, cancelledP]).finally(unlisten);
    sent.catch(() => {}); // after a cancel nobody waits for it
    return {
      done,
      cancel: () => {
        if (cancelled) return;
        cancelled = true;
        rejectCancel(new UploadCancelled());
      },
    };
  }

  /** Asks for the target with the save dialog and lets the shell stream the file there. */
  download(req: HttpRequest, name: string, onProgress: (p: UploadProgress) => void): DownloadHandle {
    const { origin, path } = splitUrl(req.url);
    const id = randomId('d');
    let cancelled = false;
    let rejectCancel!: (e: Error) => void;
    const unlisten = this.bridge.listen('net://progress', (p) => {
      const e = p as { id?: string; done?: number; total?: number | null };
      if (!cancelled && e.id === id && typeof e.done === 'number') onProgress({ loaded: e.done, total: e.total ?? 0 });
    });
    const run = (async (): Promise<string | null> => {
      const dest = await saveDialog(this.bridge, name, 'Datei speichern');
      if (!dest || cancelled) return null;
      let status: number;
      try {
        status = await this.bridge.invoke<number>('net_download', {
          address: origin,
          fingerprint: this.fingerprint(origin),
          path,
          token: bearer(req.headers) ?? '',
          dest,
          downloadId: id,
        });
      } catch (e) {
        throw this.fail(origin, e);
      }
      if (status !== 200) throw new Error(status === 404 ? 'Die Datei gibt es nicht mehr (404)' : `Download fehlgeschlagen (HTTP ${status})`);
      return dest;
    })();
    const cancelledP = new Promise<string | null>((_, reject) => (rejectCancel = reject));
    const done = Promise.race([run, cancelledP]).finally(unlisten);
    run.catch(() => {});
    return {
      done,
      cancel: () => {
        if (cancelled) return;
        cancelled = true;
        rejectCancel(new DownloadCancelled());
      },
    };
  }

  connect(url: string, handlers: SocketHandlers): Socket {
    const { origin } = splitUrl(url);
    const saved = this.storage.find(origin);
    const id = `${saved?.id ?? origin}#${++this.wsSeq}`;
    let closed = false;
    let open = false;
    const channel = this.bridge.channel((m) => {
      const e = m as { kind?: string; data?: unknown; code?: number; reason?: string };
      if (e.kind === 'message') {
        if (typeof e.data === 'string') handlers.onText(e.data);
        return;
      }
      channel.close();
      if (!closed) {
        closed = true;
        handlers.onClose(typeof e.code === 'number' ? e.code : 1006, typeof e.reason === 'string' ? e.reason : '');
      }
    });
    this.bridge.invoke('ws_open', { id, address: origin, fingerprint: this.fingerprint(origin), onEvent: channel.ref }).then(
      () => {
        if (closed) {
          void this.bridge.invoke('ws_close', { id }).catch(() => {});
          return;
        }
        open = true;
        handlers.onOpen();
      },
      (e: unknown) => {
        channel.close();
        const err = this.fail(origin, e);
        if (!closed) {
          closed = true;
          handlers.onClose(1006, err.message);
        }
      },
    );
    return {
      send: (text) => {
        if (open && !closed) void this.bridge.invoke('ws_send', { id, text }).catch(() => {});
      },
      close: () => {
        const was = open && !closed;
        closed = true;
        if (was) void this.bridge.invoke('ws_close', { id }).catch(() => {});
      },
    };
  }

  /** Writes content the client holds to a file the user picks, in chunks of 1 MiB. */
  async saveFile(name: string, data: Blob): Promise<void> {
    const path = await saveDialog(this.bridge, name, 'Datei speichern');
    if (!path) return;
    const id = await this.bridge.invoke<number>('file_save_begin', { path }).catch((e: unknown) => {
      throw shellError(e);
    });
    try {
      const bytes = new Uint8Array(await data.arrayBuffer());
      for (let at = 0; at < bytes.length; at += SAVE_CHUNK) {
        await this.bridge.invoke('file_save_chunk', bytes.subarray(at, at + SAVE_CHUNK), { 'x-id': String(id) });
      }
      await this.bridge.invoke('file_save_end', { id, keep: true });
    } catch (e) {
      await this.bridge.invoke('file_save_end', { id, keep: false }).catch(() => {});
      throw shellError(e);
    }
  }

  /** The shell's named secrets (sealed on disk). */
  readonly secrets = {
    get: (name: string) => this.bridge.invoke<string | null>('secret_get', { name }),
    set: (name: string, value: string | null) =>
      this.bridge.invoke('secret_set', { name, value }).then(
        () => {},
        (e: unknown) => {
          throw shellError(e);
        },
      ),
  };
}

export class DownloadCancelled extends Error {
  constructor() {
    super('Download abgebrochen');
    this.name = 'DownloadCancelled';
  }
}
