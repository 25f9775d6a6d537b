// Desktop notifications for mentions and direct messages while the window is not in front,
// shown through the shell, which also asks the window manager for attention.
import type { ChatMessage } from '../protocol/types';
import { notify, windowOps, type ShellBridge } from '../transport/shellbridge';
import type { App } from './app';
import type { Store } from './store';

export interface Note {
  title: string;
  body: string;
}

const BODY_MAX = 160;

function preview(m: ChatMessage): string {
  const t = m.content.replace(/\s+/g, ' ').trim();
  if (t.length > BODY_MAX) {
    // Not between the halves of an emoji: the shell refuses text with half a character.
    const cut = /[\uD800-\uDBFF]/.test(t[BODY_MAX - 2]) ? BODY_MAX - 2 : BODY_MAX - 1;
    return `${t.slice(0, cut)}…`;
  }
  if (t) return t;
  if (m.poll) return 'Umfrage';
  if (m.attachments.length > 0) return m.attachments.length === 1 ? `Datei: ${m.attachments[0].filename}` : `${m.attachments.length} Dateien`;
  return 'Neue Nachricht';
}

/** The notification a new message deserves, or null: only others' direct messages and mentions
 *  of oneself, and nothing while one does not want to be disturbed. */
export function noteFor(store: Store, ev: string, d: unknown): Note | null {
  if (ev !== 'message.created') return null;
  const m = (d as { message?: ChatMessage } | null)?.message;
  const me = store.me.value;
  if (!m || !me || m.author_id === me.id || me.presence === 'dnd') return null;
  const author = store.members.value.get(m.author_id);
  const who = author?.display_name || author?.username || 'Jemand';
  if (store.dmOf(m.channel_id)) return { title: who, body: preview(m) };
  if (!m.mentions.includes(me.id)) return null;
  const channel = store.channels.value.find((c) => c.id === m.channel_id);
  return { title: channel ? `${who} in #${channel.name}` : who, body: preview(m) };
}

function inFront(): boolean {
  if (typeof document === 'undefined') return false;
  return document.visibilityState === 'visible' && document.hasFocus();
}

/** Hooks the notifications into the running client. */
export function attachNotifications(app: App, bridge: ShellBridge, focused: () => boolean = inFront): void {
  let allowed: Promise<boolean> | null = null;
  const permission = () =>
    (allowed ??= bridge
      .invoke<boolean>('plugin:notification|is_permission_granted')
      .then((ok) => ok || bridge.invoke<string>('plugin:notification|request_permission').then((r) => r === 'granted'))
      .catch(() => false));
  app.eventHooks.push((ev, d) => {
    if (focused()) return;
    const note = noteFor(app.store, ev, d);
    if (!note) return;
    void permission().then((ok) => {
      if (ok) void notify(bridge, note.title, note.body).catch(() => {});
    });
    void windowOps.requestAttention(bridge).catch(() => {});
  });
}
