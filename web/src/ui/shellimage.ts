import { useEffect, useState } from 'preact/hooks';
import type { App } from '../state/app';

/** The server's icon as an image address. A plain browser loads it itself; inside the desktop
 *  program the page cannot reach the server directly, so the bytes come through the transport. */
export function useServerIcon(app: App, icon: string | null | undefined): string | null {
  const direct = icon && app.transport.kind !== 'shell' ? app.api().iconUrl(icon) : null;
  const [fetched, setFetched] = useState<string | null>(null);
  useEffect(() => {
    setFetched(null);
    if (!icon || app.transport.kind !== 'shell') return;
    let live = true;
    let url: string | null = null;
    void app.transport
      .request({ method: 'GET', url: app.api().iconUrl(icon) })
      .then((r) => (r.status === 200 ? r.blob() : null))
      .then((b) => {
        if (!b || !live) return;
        url = URL.createObjectURL(b);
        setFetched(url);
      })
      .catch(() => {});
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [app, icon]);
  return direct ?? fetched;
}
