// Everything the client keeps only inside the desktop program: saved servers and certificate
// decisions, the hosted servers, the screen shown beside the chat, notifications.
import { effect, signal, untracked } from '@preact/signals';
import type { ShellTransport } from '../transport/shell';
import type { App } from './app';
import { Hosting, hostOrigin } from './hosting';
import { attachNotifications } from './notify';
import { Servers } from './servers';

export type ShellView = 'chat' | 'hosting';

export class ShellState {
  readonly servers: Servers;
  readonly hosting: Hosting;
  readonly view = signal<ShellView>('chat');
  /** A notice about the stored configuration (reset after damage, not saved). */
  readonly notice = signal<string | null>(null);
  /** A hosted server whose owner is registering with its set-up code right now. */
  readonly setupFor = signal<string | null>(null);

  constructor(
    readonly app: App,
    readonly transport: ShellTransport,
  ) {
    this.notice.value = transport.warning;
    transport.storage.onSaveError = (text) => (this.notice.value = text);
    this.servers = new Servers(app, transport);
    this.hosting = new Hosting(transport.bridge);
    attachNotifications(app, transport.bridge);
    // A hosted server restarted on another port: its saved entry follows it.
    effect(() => {
      const running = this.hosting.hosts.value.filter((h) => h.running);
      untracked(() => {
        for (const h of running) this.servers.followHosted(h.id, hostOrigin(h));
      });
    });
    // Once the owner is in, the set-up code is used up: the shell stops showing it.
    effect(() => {
      const host = this.setupFor.value;
      if (!host || app.store.connection.value.kind !== 'ready') return;
      if (transport.storage.current?.host_id !== host) return;
      this.setupFor.value = null;
      void this.hosting.setupDone(host);
    });
  }

  /** Opens a hosted server's sign-in in registration mode with its set-up code. */
  registerOwner(hostId: string, origin: string, name: string, fingerprint: string | null, code: string): void {
    this.servers.openHosted(hostId, origin, name, fingerprint);
    this.servers.draft.value = { mode: 'register', code };
    this.setupFor.value = hostId;
    this.view.value = 'chat';
  }

  get bridge() {
    return this.transport.bridge;
  }
}
