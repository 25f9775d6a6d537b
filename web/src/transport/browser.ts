// Transport for a plain browser: fetch, XMLHttpRequest (for upload progress), WebSocket and
// localStorage.
import {
  UploadCancelled,
  type HttpRequest,
  type HttpResponse,
  type KeyValueStore,
  type Socket,
  type SocketHandlers,
  type Transport,
  type UploadHandle,
  type UploadProgress,
} from './transport';

class LocalStore implements KeyValueStore {
  private memory = new Map<string, string>();

  get(key: string): string | null {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return this.memory.get(key) ?? null;
    }
  }

  set(key: string, value: string | null): void {
    try {
      if (value === null) window.localStorage.removeItem(key);
      else window.localStorage.setItem(key, value);
    } catch {
      // Storage may be disabled (private mode); keep the value for this page's lifetime.
      if (value === null) this.memory.delete(key);
      else this.memory.set(key, value);
    }
  }
}

function fromFetch(r: Response): HttpResponse {
  const headers: Record<string, string> = {};
  r.headers.forEach((v, k) => (headers[k] = v));
  return { status: r.status, headers, text: () => r.text(), blob: () => r.blob() };
}

function fromXhr(x: XMLHttpRequest): HttpResponse {
  const headers: Record<string, string> = {};
  for (const line of x.getAllResponseHeaders().trim().split(/[\r\n]+/)) {
    const i = line.indexOf(':');
    if (i > 0) headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
  }
  const body = x.response as Blob;
  return { status: x.status, headers, text: () => body.text(), blob: async () => body };
}

export class BrowserTransport implements Transport {
  readonly kind = 'browser' as const;
  readonly storage: KeyValueStore = new LocalStore();

  async request(req: HttpRequest): Promise<HttpResponse> {
    const r = await fetch(req.url, { method: req.method, headers: req.headers, body: req.body });
    return fromFetch(r);
  }

  upload(req: HttpRequest, onProgress: (p: UploadProgress) => void): UploadHandle {
    const x = new XMLHttpRequest();
    let cancelled = false;
    const done = new Promise<HttpResponse>((resolve, reject) => {
      x.open(req.method, req.url);
      x.responseType = 'blob';
      for (const [k, v] of Object.entries(req.headers ?? {})) x.setRequestHeader(k, v);
      x.upload.onprogress = (e) => onProgress({ loaded: e.loaded, total: e.lengthComputable ? e.total : 0 });
      x.onload = () => resolve(fromXhr(x));
      x.onerror = () => reject(new Error('Netzwerkfehler beim Hochladen'));
      x.onabort = () => reject(new UploadCancelled());
      x.send(req.body ?? null);
    });
    return {
      done,
      cancel: () => {
        if (!cancelled) {
          cancelled = true;
          x.abort();
        }
      },
    };
  }

  connect(url: string, handlers: SocketHandlers): Socket {
    const ws = new WebSocket(url);
    ws.onopen = () => handlers.onOpen();
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') handlers.onText(e.data);
    };
    ws.onclose = (e) => handlers.onClose(e.code, e.reason);
    return {
      send: (text) => ws.send(text),
      close: (code, reason) => ws.close(code, reason),
    };
  }

  async saveFile(name: string, data: Blob): Promise<void> {
    const url = URL.createObjectURL(data);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  }
}
