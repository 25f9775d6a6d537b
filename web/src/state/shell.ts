// Everything the client keeps only inside the desktop program: saved servers and certificate
// decisions, the hosted servers, the screen shown beside the chat, notifications.
import { signal } from '@preact/signals';
import type { ShellTransport } from '../transport/shell';
import type { App } from './app';
import { Hosting } from './hosting';
import { attachNotifications } from './notify';
import { Servers } from './servers';

export type ShellView = 'chat' | 'hosting';

export class ShellState {
  readonly servers: Servers;
  readonly hosting: Hosting;
  readonly view = signal<ShellView>('chat');
  /** A notice about the stored configuration (reset after damage, not saved). */
  readonly notice = signal<string | null>(null);

  constructor(
    readonly app: App,
    readonly transport: ShellTransport,
  ) {
    this.notice.value = transport.warning;
    transport.storage.onSaveError = (text) => (this.notice.value = text);
    this.servers = new Servers(app, transport);
    this.hosting = new Hosting(transport.bridge);
    attachNotifications(app, transport.bridge);
  }

  get bridge() {
    return this.transport.bridge;
  }
}
