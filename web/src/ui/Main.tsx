// The main view: server header, channel tree, the open channel, and members or a side panel.
import { useSignal } from '@preact/signals';
import { useEffect, useMemo } from 'preact/hooks';
import logo from '../assets/logo.svg';
import { Perm, hasPerm, type Channel, type Member } from '../protocol/types';
import { tabTitle } from '../state/app';
import { AdminDialog, adminAreas } from './Admin';
import { Avatar } from './Avatar';
import { ChannelView, type SidePanel } from './ChannelView';
import { VoiceStatus } from './Voice';
import { useApp, useMedia } from './context';
import { Frame } from './Frame';
import { InviteDialog } from './Dialogs';
import { PinsPanel, SearchPanel } from './Panels';
import { DmList, FriendsDialog, PRESENCE_TEXT, UserCard } from './People';
import { SettingsDialog } from './Settings';
import { useServerIcon } from './shellimage';

/** The dialogs that the sidebar and the member list open; one at a time. */
type Overlay = { kind: 'settings' } | { kind: 'admin' } | { kind: 'friends' };

function ConnectionBanner() {
  const app = useApp();
  const st = app.store.connection.value;
  // The wait counts down from when this state came, on the store's one-second clock.
  const since = useMemo(() => app.store.clock.peek(), [st]);
  if (st.kind === 'ready' || st.kind === 'idle' || st.kind === 'stopped') return null;
  const text =
    st.kind === 'waiting'
      ? `${st.message} (in ${Math.max(0, Math.ceil((since + st.delayMs - app.store.clock.value) / 1000))} s)`
      : st.kind === 'connecting'
        ? 'Verbinde …'
        : st.message;
  return (
    <div class="banner" role="status" data-testid="connection-banner">
      {text}
    </div>
  );
}

function ServerHeader({ open }: { open: (o: Overlay) => void }) {
  const app = useApp();
  const s = app.store.server.value;
  const g = app.store.guild.value;
  const inviteOpen = useSignal(false);
  const admin = adminAreas(g).length > 0;
  const own = useServerIcon(app, s?.icon);
  const icon = own ?? logo;
  return (
    <header class="server-header">
      <img class={own ? 'server-icon' : 'server-icon own'} src={icon} alt="" width={36} height={36} />
      <div class="server-name" title={s?.description ?? ''} data-testid="server-name">
        {s?.name ?? 'Quendra'}
      </div>
      {g && hasPerm(g.perms, Perm.CREATE_INVITES) && (
        <button class="icon-button" title="Einladung erstellen" aria-label="Einladung erstellen" onClick={() => (inviteOpen.value = true)}>
          +
        </button>
      )}
      {admin && (
        <button class="icon-button" title="Serververwaltung" aria-label="Serververwaltung" onClick={() => open({ kind: 'admin' })}>
          ⚙
        </button>
      )}
      {inviteOpen.value && <InviteDialog onClose={() => (inviteOpen.value = false)} />}
    </header>
  );
}

function ChannelButton({ c, onNavigate }: { c: Channel; onNavigate?: () => void }) {
  const app = useApp();
  const store = app.store;
  const current = store.currentChannelId.value === c.id;
  if (c.kind === 'voice') {
    const seats = store.seatsIn(c.id);
    const inCall = app.voice.channelId.value === c.id;
    return (
      <li>
        <button
          class={`channel voice${current ? ' current' : ''}${inCall ? ' in-call' : ''}`}
          aria-current={current ? 'page' : undefined}
          data-channel={c.name}
          data-channel-id={c.id}
          aria-label={`Sprachkanal ${c.name}${seats.length ? `, ${seats.length} ${seats.length === 1 ? 'Person' : 'Personen'}` : ''}`}
          onClick={() => {
            onNavigate?.();
            void app.openChannel(c.id);
          }}
        >
          <span class="glyph" aria-hidden="true">🔊</span>
          <span class="channel-name">{c.name}</span>
          {(c.user_limit ?? 0) > 0 && (
            <span class="small muted" aria-hidden="true">
              {seats.length}/{c.user_limit}
            </span>
          )}
        </button>
        {seats.length > 0 && (
          <ul class="voice-seats" aria-hidden="true">
            {seats.map((s) => (
              <li key={s.user_id} class={app.voice.speaking.value.has(s.user_id) ? 'speaking' : ''}>
                {store.memberName(s.user_id)}
                {s.muted ? ' 🔇' : ''}
                {s.hand !== null ? ' ✋' : ''}
              </li>
            ))}
          </ul>
        )}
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
        data-channel-id={c.id}
        onClick={() => {
          onNavigate?.();
          void app.openChannel(c.id);
        }}
      >
        <span class="glyph" aria-hidden="true">#</span>
        <span class="channel-name">{c.name}</span>
        {mentions > 0 && (
          <span class="badge" aria-label={mentions === 1 ? '1 Erwähnung' : `${mentions} Erwähnungen`}>
            {mentions}
          </span>
        )}
        {unread && mentions === 0 && <span class="dot" aria-label="ungelesen" />}
      </button>
    </li>
  );
}

function Sidebar({ onNavigate, open }: { onNavigate?: () => void; open: (o: Overlay) => void }) {
  const app = useApp();
  const me = app.store.me.value;
  const live = app.store.connection.value.kind === 'ready';
  const presence = !live ? 'unknown' : me?.presence === 'invisible' ? 'offline' : (me?.presence ?? 'online');
  return (
    <nav class="sidebar" aria-label="Kanäle">
      <ServerHeader open={open} />
      <div class="channel-tree">
        <DmList onNavigate={onNavigate} onFriends={() => open({ kind: 'friends' })} />
        {app.store.tree.value.map((g) => (
          <section key={g.category?.id ?? 0} class="category">
            {g.category && <h2>{g.category.name}</h2>}
            <ul>
              {g.channels.map((c) => (
                <ChannelButton key={c.id} c={c} onNavigate={onNavigate} />
              ))}
            </ul>
          </section>
        ))}
      </div>
      <VoiceStatus />
      <footer class="me">
        <span class="avatar-wrap">
          <span class="avatar small" aria-hidden="true">
            {(me?.display_name || me?.username || '?').slice(0, 1).toUpperCase()}
          </span>
          <span class={`presence-dot ${presence}`} title={me?.presence === 'invisible' ? 'Unsichtbar' : (PRESENCE_TEXT[presence] ?? presence)} />
        </span>
        <span class="me-name" data-testid="me-name">
          {me?.display_name || me?.username}
        </span>
        <button class="icon-button" title="Einstellungen" aria-label="Einstellungen" onClick={() => open({ kind: 'settings' })}>
          ⚙
        </button>
        <button class="link-button" onClick={() => void app.signOut()}>
          Abmelden
        </button>
      </footer>
    </nav>
  );
}

/** The members, online first; while the connection is down their presence is shown as unknown. */
function MemberList({ onCard }: { onCard: (id: number) => void }) {
  const app = useApp();
  const all = [...app.store.members.value.values()];
  const live = app.store.connection.value.kind === 'ready';
  const name = (m: Member) => (m.display_name || m.username).toLowerCase();
  const byName = (a: Member, b: Member) => name(a).localeCompare(name(b));
  const item = (m: Member) => {
    const presence = live ? m.presence : 'unknown';
    return (
      <li key={m.id} class={`member presence-${presence}`} data-member={m.username}>
        <button type="button" class="person" onClick={() => onCard(m.id)} aria-label={`${m.display_name || m.username}: Karte öffnen`}>
          <span class="avatar-wrap">
            <Avatar name={m.display_name || m.username} id={m.id} />
            <span class={`presence-dot ${presence}`} title={PRESENCE_TEXT[presence] ?? presence} />
          </span>
          <span class="member-name">
            <span>
              {m.display_name || m.username}
              {m.is_owner && <span class="owner" title="Serverinhaber"> ★</span>}
            </span>
            {m.status_text && <small>{m.status_text}</small>}
          </span>
        </button>
      </li>
    );
  };
  const group = (title: string, list: Member[]) => (
    <section>
      <h2>
        {title} – {list.length}
      </h2>
      <ul>{list.map(item)}</ul>
    </section>
  );
  if (!live) {
    return (
      <div class="member-list" data-testid="members">
        <p class="muted small" data-testid="presence-unknown">
          Ohne Verbindung ist nicht bekannt, wer gerade online ist.
        </p>
        {all.length > 0 && group('Mitglieder', all.sort(byName))}
      </div>
    );
  }
  return (
    <div class="member-list" data-testid="members">
      {group('Online', all.filter((m) => m.presence !== 'offline').sort(byName))}
      {group('Offline', all.filter((m) => m.presence === 'offline').sort(byName))}
    </div>
  );
}

/** Windows narrower than this show the side panels as drawers over the channel. */
const NARROW = '(max-width: 1000px)';
/** Windows narrower than this show the channel list as a drawer too. */
const PHONE = '(max-width: 640px)';

export function Main() {
  const app = useApp();
  const narrow = useMedia(NARROW);
  const phone = useMedia(PHONE);
  // The chosen side panel; none chosen shows the members beside the channel on wide windows.
  const chosen = useSignal<SidePanel | null>(null);
  const navOpen = useSignal(false);
  const overlay = useSignal<Overlay | null>(null);
  const open = (o: Overlay) => (overlay.value = o);
  const closeOverlay = () => (overlay.value = null);
  const ov = overlay.value;
  const card = app.userCard.value;
  const panel = chosen.value ?? (narrow ? null : 'members');
  const close = () => (chosen.value = null);

  // Alt+ArrowUp/Down moves between text channels; Alt+N goes to the composer; Escape closes a
  // side panel beside the channel (drawers and dialogs close themselves).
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
      } else if (e.altKey && !e.ctrlKey && !e.metaKey && e.code === 'KeyN') {
        const area = document.querySelector<HTMLTextAreaElement>('.composer textarea');
        if (area && !document.querySelector('dialog[open]')) {
          e.preventDefault();
          area.focus();
        }
      } else if (e.key === 'Escape' && chosen.value !== null && !document.querySelector('dialog[open]')) {
        chosen.value = null;
      }
    };
    // Coming back to the tab marks the open channel as read.
    const onVisible = () => {
      const c = app.store.currentChannelId.value;
      if (document.visibilityState === 'visible' && c !== null && !app.store.logs.value.get(c)?.hasNewer) app.markRead(c);
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [app]);

  // The tab title counts unread mentions.
  const server = app.store.server.value?.name ?? null;
  const mentions = app.store.totalMentions.value;
  const unread = app.store.channels.value.some((c) => c.kind !== 'voice' && c.id !== app.store.currentChannelId.value && app.store.isUnread(c));
  useEffect(() => {
    document.title = tabTitle(server, mentions, unread);
  }, [server, mentions, unread]);
  useEffect(() => () => void (document.title = tabTitle(null, 0, false)), []);

  return (
    <div class={`main${narrow ? ' narrow' : ''}${phone ? ' phone' : ''}`}>
      <ConnectionBanner />
      {phone ? (
        navOpen.value && (
          <Frame modal light class="drawer left" title="Kanäle" onClose={() => (navOpen.value = false)}>
            <Sidebar
              open={(o) => {
                // The dialog takes the drawer's place.
                navOpen.value = false;
                open(o);
              }}
              onNavigate={() => (navOpen.value = false)}
            />
          </Frame>
        )
      ) : (
        <Sidebar open={open} />
      )}
      <ChannelView
        panel={panel}
        showMembersButton={narrow}
        onMenu={phone ? () => (navOpen.value = true) : undefined}
        setPanel={(p) => (chosen.value = panel === p ? null : p)}
      />
      {panel === 'members' &&
        (narrow ? (
          <Frame modal light class="drawer right" title="Mitglieder" onClose={close}>
            <MemberList onCard={(id) => (app.userCard.value = id)} />
          </Frame>
        ) : (
          <aside class="members" aria-label="Mitglieder">
            <MemberList onCard={(id) => (app.userCard.value = id)} />
          </aside>
        ))}
      {panel === 'pins' && <PinsPanel modal={narrow} onClose={close} />}
      {ov?.kind === 'settings' && <SettingsDialog onClose={closeOverlay} />}
      {ov?.kind === 'admin' && <AdminDialog onClose={closeOverlay} />}
      {ov?.kind === 'friends' && <FriendsDialog
          onClose={closeOverlay}
          onCard={(id) => {
            closeOverlay();
            app.userCard.value = id;
          }}
        />}
      {card !== null && <UserCard key={card} userId={card} onClose={() => (app.userCard.value = null)} />}
      {panel === 'search' && <SearchPanel modal={narrow} onClose={close} />}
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
