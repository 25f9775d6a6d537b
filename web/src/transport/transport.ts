// The one seam between the client and its host. The screens and the protocol client only ever
// talk to a Transport; the browser build uses BrowserTransport, the desktop shell brings its own.

export type HttpMethod = 'GET' | 'POST' | 'DELETE';

export interface HttpRequest {
  method: HttpMethod;
  url: string;
  headers?: Record<string, string>;
  body?: string | Blob | ArrayBuffer;
}

export interface HttpResponse {
  status: number;
  headers: Record<string, string>;
  text(): Promise<string>;
  blob(): Promise<Blob>;
}

export interface UploadProgress {
  loaded: number;
  total: number;
}

export interface UploadHandle {
  /** Settles with the server's answer, or rejects with UploadCancelled / a network error. */
  done: Promise<HttpResponse>;
  cancel(): void;
}

export class UploadCancelled extends Error {
  constructor() {
    super('Upload abgebrochen');
    this.name = 'UploadCancelled';
  }
}

export interface DownloadHandle {
  /** Settles with the saved file's path (null when the user chose none), or rejects. */
  done: Promise<string | null>;
  cancel(): void;
}

/** What the protocol client needs from a WebSocket; text frames only. */
export interface SocketHandlers {
  onOpen(): void;
  onText(text: string): void;
  onClose(code: number, reason: string): void;
}

export interface Socket {
  send(text: string): void;
  close(code?: number, reason?: string): void;
}

/** Small persistent key/value store (settings, the session token). */
export interface KeyValueStore {
  get(key: string): string | null;
  set(key: string, value: string | null): void;
}

export interface Transport {
  readonly kind: 'browser' | 'shell';
  request(req: HttpRequest): Promise<HttpResponse>;
  upload(req: HttpRequest, onProgress: (p: UploadProgress) => void): UploadHandle;
  connect(url: string, handlers: SocketHandlers): Socket;
  readonly storage: KeyValueStore;
  /** Hands a downloaded file to the user (a save dialog in the shell, a download in a browser). */
  saveFile(name: string, data: Blob): Promise<void>;
  /** Streams a file straight to a place the user picks, with progress (the shell only). */
  download?(req: HttpRequest, name: string, onProgress: (p: UploadProgress) => void): DownloadHandle;
}
