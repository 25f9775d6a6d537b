// The main view: server header, channel tree, the open channel, and members or a side panel.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import logo from '../assets/logo.svg';
import { Perm, hasPerm, type Channel, type Member } from '../protocol/types';
import { Avatar } from './Avatar';
import { ChannelView, type SidePanel } from './ChannelView';
import { useApp } from './context';
import { InviteDialog } from './Dialogs';
import { PinsPanel, SearchPanel } from './Panels';

const PRESENCE_TEXT: Record<string, string> = {
  online: 'Online',
  idle: 'Abwesend',
  dnd: 'Nicht stören',
  offline: 'Offline',
};

function ConnectionBanner() {
  const app = useApp();
  const st = app.store.connection.value;
  if (st.kind === 'ready' || st.kind === 'idle' || st.kind === 'stopped') return null;
  const text =
    st.kind === 'waiting'
      ? `${st.message} (in ${Math.ceil(st.delayMs / 1000)} s)`
      : st.kind === 'connecting'
        ? 'Verbinde …'
        : st.message;
  return (
    <div class="banner" role="status" data-testid="connection-banner">
      {text}
    </div>
  );
}

function ServerHeader() {
  const app = useApp();
  const s = app.store.server.value;
  const g = app.store.guild.value;
  const inviteOpen = useSignal(false);
  const icon = s?.icon ? app.api().iconUrl(s.icon) : logo;
  return (
    <header class="server-header">
      <img class={s?.icon ? 'server-icon' : 'server-icon own'} src={icon} alt="" width={36} height={36} />
      <div class="server-name" title={s?.description ?? ''} data-testid="server-name">
        {s?.name ?? 'Quendra'}
      </div>
      {g && hasPerm(g.perms, Perm.CREATE_INVITES) && (
        <button class="icon-button" title="Einladung erstellen" aria-label="Einladung erstellen" onClick={() => (inviteOpen.value = true)}>
          +
        </button>
      )}
      {inviteOpen.value && <InviteDialog onClose={() => (inviteOpen.value = false)} />}
    </header>
  );
}

function ChannelButton({ c }: { c: Channel }) {
  const app = useApp();
  const store = app.store;
  const current = store.currentChannelId.value === c.id;
  if (c.kind === 'voice') {
    return (
      <li>
        <button class="channel voice" disabled title="Sprachkanäle folgen bald" aria-label={`Sprachkanal ${c.name} (noch nicht verfügbar)`}>
          <span class="glyph" aria-hidden="true">🔊</span>
          {c.name}
        </button>
      </li>
    );
  }
  const unread = !current && store.isUnread(c);
  const mentions = store.mentionCount(c.id);
  return (
    <li>
      <button
        class={`channel${current ? ' current' : ''}${unread ? ' unread' : ''}`}
        aria-current={current ? 'page' : undefined}
        data-channel={c.name}
        onClick={() => void app.openChannel(c.id)}
      >
        <span class="glyph" aria-hidden="true">#</span>
        <span class="channel-name">{c.name}</span>
        {mentions > 0 && (
          <span class="badge" aria-label={`${mentions} Erwähnungen`}>
            {mentions}
          </span>
        )}
        {unread && mentions === 0 && <span class="dot" aria-label="ungelesen" />}
      </button>
    </li>
  );
}

function Sidebar() {
  const app = useApp();
  const me = app.store.me.value;
  return (
    <nav class="sidebar" aria-label="Kanäle">
      <ServerHeader />
      <div class="channel-tree">
        {app.store.tree.value.map((g) => (
          <section key={g.category?.id ?? 0} class="category">
            {g.category && <h2>{g.category.name}</h2>}
            <ul>
              {g.channels.map((c) => (
                <ChannelButton key={c.id} c={c} />
              ))}
            </ul>
          </section>
        ))}
      </div>
      <footer class="me">
        <span class="avatar small" aria-hidden="true">
          {(me?.display_name || me?.username || '?').slice(0, 1).toUpperCase()}
        </span>
        <span class="me-name" data-testid="me-name">
          {me?.display_name || me?.username}
        </span>
        <button class="link-button" onClick={() => void app.signOut()}>
          Abmelden
        </button>
      </footer>
    </nav>
  );
}

function MemberList() {
  const app = useApp();
  const all = [...app.store.members.value.values()];
  const name = (m: Member) => (m.display_name || m.username).toLowerCase();
  const online = all.filter((m) => m.presence !== 'offline').sort((a, b) => name(a).localeCompare(name(b)));
  const offline = all.filter((m) => m.presence === 'offline').sort((a, b) => name(a).localeCompare(name(b)));
  const group = (title: string, list: Member[]) => (
    <section>
      <h2>
        {title} – {list.length}
      </h2>
      <ul>
        {list.map((m) => (
          <li key={m.id} class={`member presence-${m.presence}`} data-member={m.username}>
            <span class="avatar-wrap">
              <Avatar name={m.display_name || m.username} id={m.id} />
              <span class={`presence-dot ${m.presence}`} title={PRESENCE_TEXT[m.presence] ?? m.presence} />
            </span>
            <span class="member-name">
              {m.display_name || m.username}
              {m.is_owner && <span class="owner" title="Serverinhaber"> ★</span>}
              {m.status_text && <small>{m.status_text}</small>}
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
  return (
    <aside class="members" aria-label="Mitglieder">
      {group('Online', online)}
      {group('Offline', offline)}
    </aside>
  );
}

export function Main() {
  const app = useApp();
  const panel = useSignal<SidePanel>('members');

  // Alt+ArrowUp/Down moves between text channels; Escape closes a side panel.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
        const list = app.store.tree.value.flatMap((g) => g.channels).filter((c) => c.kind === 'text');
        const i = list.findIndex((c) => c.id === app.store.currentChannelId.value);
        const next = list[(i + (e.key === 'ArrowUp' ? -1 : 1) + list.length) % list.length];
        if (next) {
          e.preventDefault();
          void app.openChannel(next.id);
        }
      } else if (e.key === 'Escape' && panel.value !== 'members' && !document.querySelector('dialog[open]')) {
        panel.value = 'members';
      }
    };
    // Coming back to the tab marks the open channel as read.
    const onVisible = () => {
      const c = app.store.currentChannelId.value;
      if (document.visibilityState === 'visible' && c !== null) app.markRead(c);
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [app]);

  return (
    <div class="main">
      <ConnectionBanner />
      <Sidebar />
      <ChannelView panel={panel.value} setPanel={(p) => (panel.value = panel.value === p ? 'members' : p)} />
      {panel.value === 'members' && <MemberList />}
      {panel.value === 'pins' && <PinsPanel onClose={() => (panel.value = 'members')} />}
      {panel.value === 'search' && <SearchPanel onClose={() => (panel.value = 'members')} />}
      {app.toast.value && (
        <div class="toast" role="alert" data-testid="toast">
          <span>{app.toast.value}</span>
          <button class="icon-button" aria-label="Hinweis schließen" onClick={() => (app.toast.value = null)}>
            ✕
          </button>
        </div>
      )}
    </div>
  );
}
