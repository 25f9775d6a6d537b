// Downloads that the desktop program streams to a file the user picked, with their progress.
// (Uploads are shown where they are sent, beside the composer.)
import { signal } from '@preact/signals';
import type { HttpRequest, Transport } from '../transport/transport';

export interface Download {
  key: number;
  name: string;
  loaded: number;
  /** 0 while the size is not known. */
  total: number;
  state: 'running' | 'done' | 'failed';
  /** Where the file was saved. */
  path?: string;
  error?: string;
  cancel(): void;
}

/** Percent of a transfer, or null when its size is unknown. */
export function percent(loaded: number, total: number): number | null {
  if (total <= 0) return null;
  return Math.min(100, Math.floor((loaded * 100) / total));
}

/** A byte count for people: "812 B", "3,4 MB". */
export function sizeText(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = n / 1024;
  let i = 0;
  // Also up a unit when rounding would show 1.024 of this one (1023.96 KB is "1 MB").
  while ((v >= 1024 || Math.round(v * 10) / 10 >= 1024) && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toLocaleString('de-DE', { maximumFractionDigits: 1 })} ${units[i]}`;
}

export class Transfers {
  readonly downloads = signal<Download[]>([]);
  private seq = 0;

  constructor(private readonly transport: Transport) {}

  get supported(): boolean {
    return typeof this.transport.download === 'function';
  }

  /** Starts a download; it shows in the list once the user has picked the place. */
  download(req: HttpRequest, name: string): Promise<void> {
    const key = ++this.seq;
    const patch = (p: Partial<Download>) => {
      this.downloads.value = this.downloads.value.map((d) => (d.key === key ? { ...d, ...p } : d));
    };
    const h = this.transport.download!(req, name, (p) => patch({ loaded: p.loaded, total: p.total }));
    this.downloads.value = [...this.downloads.value, { key, name, loaded: 0, total: 0, state: 'running', cancel: h.cancel }];
    return h.done.then(
      (path) => {
        if (path === null) this.drop(key);
        else patch({ state: 'done', path, loaded: Math.max(this.find(key)?.total ?? 0, this.find(key)?.loaded ?? 0) });
      },
      (e: unknown) => {
        if (e instanceof Error && e.name === 'DownloadCancelled') this.drop(key);
        else patch({ state: 'failed', error: e instanceof Error ? e.message : 'Download fehlgeschlagen' });
      },
    );
  }

  private find(key: number): Download | undefined {
    return this.downloads.value.find((d) => d.key === key);
  }

  /** Cancels a running download, or removes a finished one from the list. */
  drop(key: number): void {
    const d = this.find(key);
    if (d?.state === 'running') d.cancel();
    this.downloads.value = this.downloads.value.filter((x) => x.key !== key);
  }

  clearFinished(): void {
    this.downloads.value = this.downloads.value.filter((d) => d.state === 'running');
  }
}
