// The server's HTTP routes the client uses: server information, login, registration, file
// upload and download.
import type { Transport, UploadHandle, UploadProgress } from '../transport/transport';
import { wellFormed } from '../text/segments';
import { ApiError, type Attachment, type ServerInfo, type UserRecord } from './types';

/** Accepts "host:port", "https://host:port/" and the like; defaults to https. */
export function normalizeServerUrl(input: string): string {
  let s = input.trim();
  if (!s) throw new ApiError('VALIDATION', 'Bitte gib eine Serveradresse ein');
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(s)) s = `https://${s}`;
  let u: URL;
  try {
    u = new URL(s);
  } catch {
    throw new ApiError('VALIDATION', 'Die Serveradresse ist ungültig');
  }
  if (u.protocol !== 'https:' && u.protocol !== 'http:') {
    throw new ApiError('VALIDATION', 'Die Serveradresse muss mit https:// oder http:// beginnen');
  }
  return `${u.protocol}//${u.host}`;
}

export function websocketUrl(base: string): string {
  return `${base.replace(/^http/, 'ws')}/api/v1/ws`;
}

/** Reads an answer body: JSON on success, the server's German error text otherwise. */
async function readJson<T>(status: number, text: string): Promise<T> {
  let body: unknown = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (status >= 200 && status < 300 && body !== null) return body as T;
  const err = (body as { error?: { code?: string; msg?: string } } | null)?.error;
  if (err && typeof err.msg === 'string') throw new ApiError(err.code ?? 'ERROR', err.msg);
  if (status === 404) throw new ApiError('NOT_FOUND', 'Diese Funktion bietet der Server nicht an (404)');
  if (status === 413) throw new ApiError('TOO_LARGE', 'Die Anfrage ist zu groß');
  throw new ApiError('HTTP', `Unerwartete Antwort des Servers (HTTP ${status})`);
}

function networkError(e: unknown): ApiError {
  if (e instanceof ApiError) return e;
  // The desktop program says what went wrong (certificate, time-out, refused connection).
  if (e instanceof Error && e.name === 'ShellNetError') return new ApiError('NETWORK', e.message);
  return new ApiError('NETWORK', 'Server nicht erreichbar. Stimmt die Adresse, und läuft der Server?');
}

export interface SessionAnswer {
  token?: string;
  pending?: boolean;
  user: UserRecord;
}

export class HttpApi {
  constructor(
    private readonly transport: Transport,
    readonly base: string,
  ) {}

  private async call<T>(method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown, token?: string): Promise<T> {
    const headers: Record<string, string> = {};
    if (body !== undefined) headers['content-type'] = 'application/json';
    if (token) headers.authorization = `Bearer ${token}`;
    let status: number;
    let text: string;
    try {
      const r = await this.transport.request({
        method,
        url: this.base + path,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      status = r.status;
      text = await r.text();
    } catch (e) {
      throw networkError(e);
    }
    return readJson<T>(status, text);
  }

  info(): Promise<ServerInfo> {
    return this.call('GET', '/api/v1/info');
  }

  login(username: string, password: string, device: string): Promise<SessionAnswer> {
    return this.call('POST', '/api/v1/auth/login', { username, password, device });
  }

  register(username: string, password: string, invite: string, device: string): Promise<SessionAnswer> {
    return this.call('POST', '/api/v1/auth/register', {
      username,
      password,
      invite: invite.trim() ? invite : null,
      device,
    });
  }

  /** Signs this device in with a link code made on a device that is signed in already. */
  link(code: string, device: string): Promise<SessionAnswer> {
    return this.call('POST', '/api/v1/auth/link', { code, device });
  }

  async logout(token: string): Promise<void> {
    try {
      await this.call('POST', '/api/v1/auth/logout', {}, token);
    } catch {
      // Signing out locally works even when the server cannot be reached.
    }
  }

  /** Uploads one file for a channel; the handle's promise gives the attachment record. */
  upload(
    token: string,
    channelId: number,
    file: Blob,
    filename: string,
    onProgress: (p: UploadProgress) => void,
  ): { done: Promise<Attachment>; cancel: () => void } {
    const q = new URLSearchParams({ channel_id: String(channelId), filename });
    const h: UploadHandle = this.transport.upload(
      {
        method: 'POST',
        url: `${this.base}/api/v1/files?${q.toString()}`,
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/octet-stream' },
        body: file,
      },
      onProgress,
    );
    const done = h.done.then(
      async (r) => readJson<Attachment>(r.status, await r.text()),
      (e) => {
        throw e instanceof Error && e.name === 'UploadCancelled' ? e : networkError(e);
      },
    );
    return { done, cancel: h.cancel };
  }

  async download(token: string, id: string): Promise<Blob> {
    let r;
    try {
      r = await this.transport.request({
        method: 'GET',
        url: this.fileUrl(id),
        headers: { authorization: `Bearer ${token}` },
      });
    } catch (e) {
      throw networkError(e);
    }
    if (r.status !== 200) await readJson(r.status, await r.text());
    return r.blob();
  }

  /** A member's profile picture (any member with a session may fetch it). */
  async avatar(token: string, userId: number): Promise<Blob> {
    let r;
    try {
      r = await this.transport.request({
        method: 'GET',
        url: `${this.base}/api/v1/avatars/${userId}`,
        headers: { authorization: `Bearer ${token}` },
      });
    } catch (e) {
      throw networkError(e);
    }
    if (r.status !== 200) throw new ApiError('NOT_FOUND', 'Kein Profilbild');
    return r.blob();
  }

  /** Replaces one's own profile picture with the image's bytes; answers its new file name. */
  async uploadAvatar(token: string, image: Blob): Promise<{ avatar: string }> {
    let status: number;
    let text: string;
    try {
      const r = await this.transport.request({
        method: 'POST',
        url: `${this.base}/api/v1/avatar`,
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/octet-stream' },
        body: image,
      });
      status = r.status;
      text = await r.text();
    } catch (e) {
      throw networkError(e);
    }
    return readJson(status, text);
  }

  async deleteAvatar(token: string): Promise<void> {
    await this.call('DELETE', '/api/v1/avatar', undefined, token);
  }

  /** Where an attachment is served (it takes the session token as bearer). */
  // The ids come from the server; escaping throws on half of a surrogate pair.
  fileUrl(id: string): string {
    return `${this.base}/api/v1/files/${encodeURIComponent(wellFormed(id))}`;
  }

  iconUrl(icon: string): string {
    return `${this.base}/api/v1/icon?v=${encodeURIComponent(wellFormed(icon))}`;
  }
}
