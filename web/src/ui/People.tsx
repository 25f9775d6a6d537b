// Other people: the user card (profile, friendship, blocking, a direct message), the friends
// list with its requests, and the list of direct-message conversations.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { DmEntry, Member, RelationshipKind } from '../protocol/types';
import { errorText } from '../state/app';
import { Avatar } from './Avatar';
import { useApp } from './context';
import { Frame } from './Frame';
import { bannerStyle } from './Settings';

export const PRESENCE_TEXT: Record<string, string> = {
  online: 'Online',
  idle: 'Abwesend',
  dnd: 'Nicht stören',
  offline: 'Offline',
  unknown: 'Status unbekannt (keine Verbindung)',
};

const RELATION_TEXT: Record<RelationshipKind, string> = {
  friend: 'Ihr seid befreundet.',
  outgoing: 'Deine Freundschaftsanfrage wartet auf Antwort.',
  incoming: 'möchte mit dir befreundet sein.',
  blocked: 'Du hast diese Person blockiert.',
};

/** The buttons that fit the relationship with a user. */
function RelationButtons({ userId, onError }: { userId: number; onError: (e: unknown) => void }) {
  const app = useApp();
  const kind = app.store.relationship(userId);
  const run = (f: () => Promise<void>) => () => void f().catch(onError);
  const name = app.store.memberName(userId);
  if (kind === 'blocked') {
    return (
      <button type="button" onClick={run(() => app.unblock(userId))}>
        Blockierung aufheben
      </button>
    );
  }
  return (
    <>
      {kind === null && (
        <button type="button" onClick={run(() => app.befriend(userId))}>
          Freundschaftsanfrage senden
        </button>
      )}
      {kind === 'incoming' && (
        <>
          <button type="button" class="primary" onClick={run(() => app.befriend(userId))} aria-label={`Anfrage von ${name} annehmen`}>
            Annehmen
          </button>
          <button type="button" onClick={run(() => app.unfriend(userId))} aria-label={`Anfrage von ${name} ablehnen`}>
            Ablehnen
          </button>
        </>
      )}
      {kind === 'outgoing' && (
        <button type="button" onClick={run(() => app.unfriend(userId))}>
          Anfrage zurückziehen
        </button>
      )}
      {kind === 'friend' && (
        <button type="button" onClick={run(() => (confirm(`Freundschaft mit ${name} beenden?`) ? app.unfriend(userId) : Promise.resolve()))}>
          Freundschaft beenden
        </button>
      )}
      <button type="button" class="danger" onClick={run(() => (confirm(`${name} blockieren?`) ? app.block(userId) : Promise.resolve()))}>
        Blockieren
      </button>
    </>
  );
}

/** One user's card: banner, name, status, bio, roles and what one can do with them. */
export function UserCard({ userId, onClose }: { userId: number; onClose: () => void }) {
  const app = useApp();
  const fromList = app.store.members.value.get(userId);
  const loaded = useSignal<Member | null>(null);
  const error = useSignal<string | null>(null);
  useEffect(() => {
    // Someone outside the member list (a conversation partner who left): ask the server.
    if (fromList) return;
    app.getUsers([userId]).then(
      (l) => (loaded.value = l[0] ?? null),
      (e) => (error.value = errorText(e)),
    );
  }, [userId]);
  const m = fromList ?? loaded.value;
  const me = app.store.me.value;
  const self = me?.id === userId;
  const kind = app.store.relationship(userId);
  const roles = (app.store.guild.value?.roles ?? []).filter((r) => m?.roles?.includes(r.id));
  const live = app.store.connection.value.kind === 'ready';
  const presence = live ? (m?.presence ?? 'offline') : 'unknown';
  const name = m ? m.display_name || m.username : `Unbekannt #${userId}`;
  const message = async () => {
    try {
      await app.openDm(userId);
      onClose();
    } catch (e) {
      error.value = errorText(e);
    }
  };
  return (
    <Frame modal light class="user-card" title={name} onClose={onClose}>
      <div class="card-banner" style={{ background: bannerStyle(m?.banner) ?? 'var(--bg-3)' }} aria-hidden="true" />
      <div class="card-head">
        <span class="avatar-wrap">
          <Avatar name={name} id={userId} />
          <span class={`presence-dot ${presence}`} title={PRESENCE_TEXT[presence] ?? presence} />
        </span>
        <div>
          <div class="card-name" data-testid="card-name">
            {name}
            {m?.is_owner && <span class="owner" title="Serverinhaber"> ★</span>}
          </div>
          <div class="muted small">
            @{m?.username ?? '?'} · {PRESENCE_TEXT[presence] ?? presence}
          </div>
        </div>
      </div>
      {m?.status_text && <p class="card-status">{m.status_text}</p>}
      {m?.bio && (
        <section>
          <h3 class="card-label">Über mich</h3>
          <p class="card-bio" data-testid="card-bio">
            {m.bio}
          </p>
        </section>
      )}
      {roles.length > 0 && (
        <section>
          <h3 class="card-label">Rollen</h3>
          <ul class="role-chips">
            {roles.map((r) => (
              <li key={r.id} class="role-chip">
                <span class="role-dot" style={{ background: r.color || 'var(--muted)' }} aria-hidden="true" />
                {r.name}
              </li>
            ))}
          </ul>
        </section>
      )}
      {!self && kind && kind !== 'friend' && (
        <p class="small" data-testid="relation">
          {kind === 'incoming' ? `${name} ${RELATION_TEXT[kind]}` : RELATION_TEXT[kind]}
        </p>
      )}
      {!self && kind === 'friend' && (
        <p class="small ok" data-testid="relation">
          {RELATION_TEXT.friend}
        </p>
      )}
      {error.value && (
        <p class="error" role="alert">
          {error.value}
        </p>
      )}
      <div class="dialog-buttons wrap">
        {kind !== 'blocked' && (
          <button type="button" class="primary" onClick={() => void message()}>
            {self ? 'Notizen an mich' : 'Nachricht senden'}
          </button>
        )}
        {!self && <RelationButtons userId={userId} onError={(e) => (error.value = errorText(e))} />}
      </div>
    </Frame>
  );
}

/** Friends, open requests both ways, and blocked people. */
export function FriendsDialog({ onClose, onCard }: { onClose: () => void; onCard: (id: number) => void }) {
  const app = useApp();
  const error = useSignal<string | null>(null);
  const all = [...app.store.relationships.value.entries()];
  const of = (k: RelationshipKind) => all.filter(([, kind]) => kind === k).map(([id]) => id);
  const groups: Array<[RelationshipKind, string]> = [
    ['incoming', 'Anfragen an dich'],
    ['friend', 'Freunde'],
    ['outgoing', 'Deine Anfragen'],
    ['blocked', 'Blockiert'],
  ];
  return (
    <Frame modal light title="Freunde" onClose={onClose}>
      {all.length === 0 && (
        <p class="muted">Noch niemand hier. Öffne die Karte eines Mitglieds, um ihm eine Freundschaftsanfrage zu senden.</p>
      )}
      {error.value && (
        <p class="error" role="alert">
          {error.value}
        </p>
      )}
      {groups.map(([k, title]) => {
        const ids = of(k);
        if (!ids.length) return null;
        return (
          <section key={k} class="friend-group" data-testid={`friends-${k}`}>
            <h3 class="card-label">
              {title} – {ids.length}
            </h3>
            <ul>
              {ids.map((id) => (
                <li key={id} class="friend" data-user={app.store.members.value.get(id)?.username}>
                  <button type="button" class="person" onClick={() => onCard(id)}>
                    <Avatar name={app.store.memberName(id)} id={id} />
                    <span>{app.store.memberName(id)}</span>
                  </button>
                  <span class="friend-actions">
                    {k === 'friend' && (
                      <button type="button" onClick={() => void app.openDm(id).then(onClose, (e) => (error.value = errorText(e)))}>
                        Nachricht
                      </button>
                    )}
                    <RelationButtons userId={id} onError={(e) => (error.value = errorText(e))} />
                  </span>
                </li>
              ))}
            </ul>
          </section>
        );
      })}
    </Frame>
  );
}

function DmButton({ d, onNavigate }: { d: DmEntry; onNavigate?: () => void }) {
  const app = useApp();
  const store = app.store;
  const current = store.currentChannelId.value === d.channel_id;
  const channel = store.channels.value.find((c) => c.id === d.channel_id);
  const unread = !current && channel !== undefined && store.isUnread(channel);
  const mentions = store.mentionCount(d.channel_id);
  const name = d.user_id === store.me.value?.id ? `${store.memberName(d.user_id)} (du)` : store.memberName(d.user_id);
  // Without a connection nobody's presence is known, as in the member list.
  const presence = store.connection.value.kind === 'ready' ? (store.members.value.get(d.user_id)?.presence ?? 'offline') : 'unknown';
  return (
    <li>
      <button
        class={`channel dm${current ? ' current' : ''}${unread ? ' unread' : ''}`}
        aria-current={current ? 'page' : undefined}
        data-dm={store.members.value.get(d.user_id)?.username}
        onClick={() => {
          onNavigate?.();
          void app.openChannel(d.channel_id);
        }}
      >
        <span class={`presence-dot inline ${presence}`} aria-hidden="true" />
        <span class="channel-name">{name}</span>
        {d.pinned && (
          <span class="glyph" aria-label="angeheftet">
            📌
          </span>
        )}
        {store.seatsIn(d.channel_id).length > 0 && (
          <span class="glyph" aria-label="Anruf läuft" data-testid="dm-calling">
            📞
          </span>
        )}
        {mentions > 0 && <span class="badge">{mentions}</span>}
        {unread && mentions === 0 && <span class="dot" aria-label="ungelesen" />}
      </button>
    </li>
  );
}

/** The conversations in the channel list, archived ones behind a toggle. */
export function DmList({ onNavigate, onFriends }: { onNavigate?: () => void; onFriends: () => void }) {
  const app = useApp();
  const { open, archived } = app.store.dmList.value;
  const showArchived = useSignal(false);
  const requests = [...app.store.relationships.value.values()].filter((k) => k === 'incoming').length;
  return (
    <section class="category dms" aria-label="Direktnachrichten">
      <div class="category-head">
        <h2>Direktnachrichten</h2>
        <button type="button" class="link-button small" onClick={onFriends} data-testid="friends-button">
          Freunde{requests > 0 && <span class="badge" aria-label={requests === 1 ? '1 offene Anfrage' : `${requests} offene Anfragen`}>{requests}</span>}
        </button>
      </div>
      <ul data-testid="dm-list">
        {open.map((d) => (
          <DmButton key={d.channel_id} d={d} onNavigate={onNavigate} />
        ))}
      </ul>
      {archived.length > 0 && (
        <>
          <button type="button" class="link-button small" aria-expanded={showArchived.value} onClick={() => (showArchived.value = !showArchived.value)}>
            Archiviert ({archived.length})
          </button>
          {showArchived.value && (
            <ul>
              {archived.map((d) => (
                <DmButton key={d.channel_id} d={d} onNavigate={onNavigate} />
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

/** Header controls of an open conversation: pin, archive, clear the history. */
export function DmControls({ channelId }: { channelId: number }) {
  const app = useApp();
  const d = app.store.dmOf(channelId);
  if (!d) return null;
  const clear = () => {
    if (confirm('Den bisherigen Verlauf für dich ausblenden? Die andere Person sieht ihn weiter.')) void app.attempt(() => app.clearDm(channelId));
  };
  const button = (icon: string, label: string, onClick: () => void, pressed?: boolean) => (
    <button aria-pressed={pressed} aria-label={label} title={label} onClick={onClick}>
      <span aria-hidden="true">{icon}</span>
      <span class="label" aria-hidden="true">
        {label}
      </span>
    </button>
  );
  return (
    <>
      {button('📍', d.pinned ? 'Lösen' : 'Anheften', () => void app.attempt(() => app.dmPrefs(channelId, { pinned: !d.pinned })), d.pinned)}
      {button('🗄', d.archived ? 'Zurückholen' : 'Archivieren', () => void app.attempt(() => app.dmPrefs(channelId, { archived: !d.archived })))}
      {button('🧹', 'Verlauf leeren', clear)}
    </>
  );
}
