// Server administration: channels and categories with their permission overrides, roles, and
// invites. Each area is one row of AREAS with the bits that open it; the dialog shows the areas
// the user may use.
import { useSignal } from '@preact/signals';
import type { JSX } from 'preact';
import { useEffect } from 'preact/hooks';
import {
  CHANNEL_MASK,
  PERM_LABELS,
  Perm,
  hasBit,
  hasPerm,
  withBit,
  type Category,
  type Channel,
  type ChannelOverride,
  type Guild,
  type InviteRecord,
  type Role,
} from '../protocol/types';
import type { ChannelChanges, RoleFields } from '../state/app';
import { useApp } from './context';
import { useRunner } from './runner';
import { AuditArea, BackupsArea, LogsArea, MembersArea, ServerSettingsArea, StatsArea } from './AdminServer';
import { InviteDialog } from './Dialogs';
import { SectionDialog } from './Settings';

export type AdminArea = 'channels' | 'roles' | 'members' | 'invites' | 'audit' | 'server' | 'backups' | 'logs' | 'stats';

/** The areas and who may open them (any one of the bits; none listed: the owner only). */
const AREAS: Array<{ key: AdminArea; label: string; any: number[] }> = [
  { key: 'channels', label: 'Kanäle', any: [Perm.CREATE_CHANNELS, Perm.MANAGE_CHANNELS, Perm.MANAGE_ROLES] },
  { key: 'roles', label: 'Rollen', any: [Perm.MANAGE_ROLES] },
  { key: 'members', label: 'Mitglieder', any: [Perm.BAN_MEMBERS, Perm.KICK_MEMBERS, Perm.MODERATE_MEMBERS, Perm.MANAGE_ROLES] },
  { key: 'invites', label: 'Einladungen', any: [Perm.CREATE_INVITES] },
  { key: 'audit', label: 'Protokoll', any: [Perm.VIEW_AUDIT_LOG] },
  { key: 'server', label: 'Einstellungen', any: [Perm.MANAGE_SERVER] },
  { key: 'backups', label: 'Sicherungen', any: [] },
  { key: 'logs', label: 'Serverprotokoll', any: [Perm.MANAGE_SERVER] },
  { key: 'stats', label: 'Statistik', any: [Perm.MANAGE_SERVER, Perm.VIEW_AUDIT_LOG] },
];

export function adminAreas(g: Guild | null): Array<[AdminArea, string]> {
  if (!g) return [];
  return AREAS.filter((a) => g.is_owner || a.any.some((b) => hasPerm(g.perms, b))).map((a) => [a.key, a.label]);
}

const RENDER: Record<AdminArea, () => JSX.Element | null> = {
  channels: ChannelsArea,
  roles: RolesArea,
  members: MembersArea,
  invites: InvitesArea,
  audit: AuditArea,
  server: ServerSettingsArea,
  backups: BackupsArea,
  logs: LogsArea,
  stats: StatsArea,
};

const byPos = (a: { position: number; id: number }, b: { position: number; id: number }) => a.position - b.position || a.id - b.id;

/** New positions 0, 1, 2 … for a list in its new order; only the changed ones are returned. */
export function renumber<T extends { id: number; position: number }>(list: T[], from: number, to: number): Array<[T, number]> {
  if (to < 0 || to >= list.length || from === to) return [];
  const next = [...list];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next.map((x, i) => [x, i] as [T, number]).filter(([x, i]) => x.position !== i);
}

const TRI: Array<['inherit' | 'allow' | 'deny', string]> = [
  ['inherit', 'wie Rolle'],
  ['allow', 'erlauben'],
  ['deny', 'verweigern'],
];

function OverrideEditor({ channel }: { channel: Channel }) {
  const { app, run, busy, status } = useRunner();
  const roles = [...(app.store.guild.value?.roles ?? [])].sort((a, b) => b.position - a.position || a.id - b.id);
  const list = useSignal<ChannelOverride[] | null>(null);
  const roleId = useSignal<number>(roles[0]?.id ?? 0);
  const allow = useSignal(0);
  const deny = useSignal(0);
  // The role's bits as they were picked: a save lays only the rows changed since over the
  // override as the server holds it then, so another admin's change to other rows stands.
  const shown = useSignal({ allow: 0, deny: 0 });
  const saved = useSignal(false);
  const pick = (id: number, from: ChannelOverride[] | null) => {
    roleId.value = id;
    const o = from?.find((x) => x.role_id === id);
    allow.value = o?.allow ?? 0;
    deny.value = o?.deny ?? 0;
    shown.value = { allow: allow.value, deny: deny.value };
  };
  useEffect(() => {
    void run(async () => {
      const l = await app.overrides(channel.id);
      list.value = l;
      pick(roleId.value, l);
    });
  }, [channel.id]);
  const bits = PERM_LABELS.filter(([b]) => b < 0x400 && CHANNEL_MASK % (b * 2) >= b);
  const stateOf = (b: number) => (hasBit(allow.value, b) ? 'allow' : hasBit(deny.value, b) ? 'deny' : 'inherit');
  const set = (b: number, st: 'inherit' | 'allow' | 'deny') => {
    allow.value = withBit(allow.value, b, st === 'allow');
    deny.value = withBit(deny.value, b, st === 'deny');
    saved.value = false;
  };
  const save = () => {
    // The last save's confirmation does not stand beside this one's failure.
    saved.value = false;
    return run(async () => {
      const now = (await app.overrides(channel.id)).find((x) => x.role_id === roleId.value);
      let a = now?.allow ?? 0;
      let d = now?.deny ?? 0;
      for (const [b] of bits) {
        if (hasBit(allow.value, b) !== hasBit(shown.value.allow, b) || hasBit(deny.value, b) !== hasBit(shown.value.deny, b)) {
          a = withBit(a, b, hasBit(allow.value, b));
          d = withBit(d, b, hasBit(deny.value, b));
        }
      }
      const o = await app.setOverride(channel.id, roleId.value, a, d);
      const rest = (list.value ?? []).filter((x) => x.role_id !== o.role_id);
      list.value = o.allow === 0 && o.deny === 0 ? rest : [...rest, o];
      allow.value = o.allow;
      deny.value = o.deny;
      shown.value = { allow: o.allow, deny: o.deny };
      saved.value = true;
    });
  };
  const roleName = (id: number) => roles.find((r) => r.id === id)?.name ?? `#${id}`;
  return (
    <fieldset class="overrides" data-testid="overrides">
      <legend>Berechtigungen in #{channel.name}</legend>
      {list.value && list.value.length > 0 && (
        <p class="small muted">Abweichungen für: {list.value.map((o) => roleName(o.role_id)).join(', ')}</p>
      )}
      <label>
        Rolle
        <select name="override_role" value={String(roleId.value)} onChange={(e) => pick(Number(e.currentTarget.value), list.value)}>
          {roles.map((r) => (
            <option key={r.id} value={String(r.id)}>
              {r.name}
            </option>
          ))}
        </select>
      </label>
      <table class="override-table">
        <tbody>
          {bits.map(([b, label]) => (
            <tr key={b}>
              <th scope="row">{label}</th>
              <td>
                <select aria-label={`${label} für ${roleName(roleId.value)}`} data-bit={b} value={stateOf(b)} onChange={(e) => set(b, e.currentTarget.value as 'inherit')}>
                  {TRI.map(([v, t]) => (
                    <option key={v} value={v}>
                      {t}
                    </option>
                  ))}
                </select>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {status}
      {saved.value && (
        <p class="ok small" role="status">
          Gespeichert.
        </p>
      )}
      <div class="dialog-buttons">
        <button type="button" class="primary" disabled={busy.value} onClick={() => void save()}>
          Berechtigungen speichern
        </button>
      </div>
    </fieldset>
  );
}

function ChannelEditor({ channel, categories, onDone }: { channel: Channel; categories: Category[]; onDone: () => void }) {
  const { app, run, busy, status } = useRunner();
  const g = app.store.guild.value;
  const name = useSignal(channel.name);
  const topic = useSignal(channel.topic);
  const category = useSignal(channel.category_id === null ? '' : String(channel.category_id));
  const slowmode = useSignal(String(channel.slowmode));
  const userLimit = useSignal(String(channel.user_limit ?? 0));
  // The fields as the editor opened: only those changed since are sent, and the server keeps
  // the rest, including another admin's changes made meanwhile.
  const start = useSignal({ name: name.value, topic: topic.value, category: category.value, slowmode: slowmode.value, userLimit: userLimit.value }).value;
  const canManage = hasPerm(channel.perms, Perm.MANAGE_CHANNELS);
  const canRoles = g !== null && (g.is_owner || hasPerm(g.perms, Perm.MANAGE_ROLES));
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      const changes: ChannelChanges = {};
      if (name.value !== start.name) changes.name = name.value;
      if (topic.value !== start.topic) changes.topic = topic.value;
      if (category.value !== start.category) changes.category_id = category.value === '' ? null : Number(category.value);
      if (channel.kind === 'text' && slowmode.value !== start.slowmode) changes.slowmode = Number(slowmode.value) || 0;
      if (channel.kind === 'voice' && userLimit.value !== start.userLimit) changes.user_limit = Number(userLimit.value) || 0;
      await app.updateChannel(channel.id, changes);
      onDone();
    });
  };
  const remove = () => {
    if (!confirm(`Den Kanal „${channel.name}“ mit allen Nachrichten löschen?`)) return;
    void run(async () => {
      await app.deleteChannel(channel.id);
      onDone();
    });
  };
  return (
    <div class="editor" data-testid="channel-editor">
      {canManage && (
        <form onSubmit={submit}>
          <label>
            Name
            <input name="channel_name" maxLength={64} value={name.value} onInput={(e) => (name.value = e.currentTarget.value)} required />
          </label>
          <label>
            Thema
            <input name="channel_topic" maxLength={256} value={topic.value} onInput={(e) => (topic.value = e.currentTarget.value)} />
          </label>
          <label>
            Kategorie
            <select name="channel_category" value={category.value} onChange={(e) => (category.value = e.currentTarget.value)}>
              <option value="">ohne Kategorie</option>
              {categories.map((c) => (
                <option key={c.id} value={String(c.id)}>
                  {c.name}
                </option>
              ))}
            </select>
          </label>
          {channel.kind === 'text' ? (
            <label>
              Slow-Mode (Sekunden zwischen zwei Nachrichten, 0 = aus)
              <input name="channel_slowmode" type="number" min={0} max={21600} value={slowmode.value} onInput={(e) => (slowmode.value = e.currentTarget.value)} />
            </label>
          ) : (
            <label>
              Personenlimit (0 = unbegrenzt)
              <input name="channel_user_limit" type="number" min={0} max={99} value={userLimit.value} onInput={(e) => (userLimit.value = e.currentTarget.value)} />
            </label>
          )}
          {status}
          <div class="dialog-buttons">
            <button type="button" class="danger" onClick={remove} disabled={busy.value}>
              Kanal löschen
            </button>
            <button type="button" onClick={onDone}>
              Schließen
            </button>
            <button type="submit" class="primary" disabled={busy.value}>
              Speichern
            </button>
          </div>
        </form>
      )}
      {canRoles && <OverrideEditor channel={channel} />}
      {!canManage && (
        <div class="dialog-buttons">
          <button type="button" onClick={onDone}>
            Schließen
          </button>
        </div>
      )}
    </div>
  );
}

function NewChannelForm({ categories }: { categories: Category[] }) {
  const { app, run, busy, status } = useRunner();
  const kind = useSignal<'text' | 'voice'>('text');
  const name = useSignal('');
  const topic = useSignal('');
  const chosen = useSignal(categories[0] ? String(categories[0].id) : '');
  // A category deleted meanwhile is no choice any more: the form shows and sends none.
  const category = categories.some((c) => String(c.id) === chosen.value) ? chosen.value : '';
  const submit = (e: Event) => {
    e.preventDefault();
    void run(async () => {
      await app.createChannel(kind.value, name.value, topic.value, category === '' ? null : Number(category));
      name.value = '';
      topic.value = '';
    });
  };
  return (
    <form class="inline-form" onSubmit={submit} aria-label="Neuer Kanal">
      <h4>Neuer Kanal</h4>
      <div class="form-row">
        <label>
          Art
          <select name="new_channel_kind" value={kind.value} onChange={(e) => (kind.value = e.currentTarget.value as 'text')}>
            <option value="text">Text</option>
            <option value="voice">Sprache</option>
          </select>
        </label>
        <label class="grow">
          Name
          <input name="new_channel_name" maxLength={64} value={name.value} onInput={(e) => (name.value = e.currentTarget.value)} required />
        </label>
        <label>
          Kategorie
          <select name="new_channel_category" value={category} onChange={(e) => (chosen.value = e.currentTarget.value)}>
            <option value="">ohne</option>
            {categories.map((c) => (
              <option key={c.id} value={String(c.id)}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label>
        Thema
        <input name="new_channel_topic" maxLength={256} value={topic.value} onInput={(e) => (topic.value = e.currentTarget.value)} />
      </label>
      {status}
      <div class="dialog-buttons">
        <button type="submit" class="primary" disabled={busy.value}>
          Kanal erstellen
        </button>
      </div>
    </form>
  );
}

function CategoryHead({ c, index, count, all, canManage }: { c: Category; index: number; count: number; all: Category[]; canManage: boolean }) {
  const { app, run, busy, status } = useRunner();
  const editing = useSignal(false);
  const name = useSignal(c.name);
  const move = (to: number) => void run(async () => {
    for (const [x, pos] of renumber(all, index, to)) await app.updateCategory(x.id, x.name, pos);
  });
  if (editing.value) {
    return (
      <form
        class="category-edit"
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => {
            await app.updateCategory(c.id, name.value, c.position);
            editing.value = false;
          });
        }}
      >
        <input aria-label="Kategoriename" name="category_name" maxLength={64} value={name.value} onInput={(e) => (name.value = e.currentTarget.value)} required />
        <button type="submit" class="primary" disabled={busy.value}>
          Speichern
        </button>
        <button type="button" onClick={() => (editing.value = false)}>
          Abbrechen
        </button>
        {status}
      </form>
    );
  }
  return (
    <div class="admin-row category-row" data-category={c.name}>
      <strong class="grow">{c.name}</strong>
      {canManage && (
        <>
          <button type="button" class="icon-button" aria-label={`Kategorie ${c.name} nach oben`} disabled={index === 0 || busy.value} onClick={() => move(index - 1)}>
            ↑
          </button>
          <button type="button" class="icon-button" aria-label={`Kategorie ${c.name} nach unten`} disabled={index === count - 1 || busy.value} onClick={() => move(index + 1)}>
            ↓
          </button>
          <button
            type="button"
            onClick={() => {
              name.value = c.name;
              editing.value = true;
            }}
          >
            Umbenennen
          </button>
          <button
            type="button"
            class="danger"
            onClick={() => confirm(`Die Kategorie „${c.name}“ löschen? Ihre Kanäle bleiben ohne Kategorie erhalten.`) && void run(() => app.deleteCategory(c.id))}
          >
            Löschen
          </button>
        </>
      )}
      {status}
    </div>
  );
}

function ChannelsArea() {
  const { app, run, busy, status } = useRunner();
  const g = app.store.guild.value;
  const editing = useSignal<number | null>(null);
  const newCategory = useSignal('');
  if (!g) return null;
  const categories = [...g.categories].sort(byPos);
  const chans = g.channels.filter((c) => c.kind !== 'dm');
  const groups: Array<{ category: Category | null; channels: Channel[] }> = [
    { category: null, channels: chans.filter((c) => c.category_id === null || !categories.some((k) => k.id === c.category_id)).sort(byPos) },
    ...categories.map((k) => ({ category: k, channels: chans.filter((c) => c.category_id === k.id).sort(byPos) })),
  ];
  const canCreate = g.is_owner || hasPerm(g.perms, Perm.CREATE_CHANNELS);
  const canManageCats = g.is_owner || hasPerm(g.perms, Perm.MANAGE_CHANNELS);
  // The editor holds the channel's fields and its permissions; one who may change neither
  // (only create channels) is not offered it.
  const canRoles = g.is_owner || hasPerm(g.perms, Perm.MANAGE_ROLES);
  const move = (list: Channel[], from: number, to: number) =>
    void run(async () => {
      for (const [c, pos] of renumber(list, from, to)) await app.updateChannel(c.id, { position: pos });
    });
  const current = chans.find((c) => c.id === editing.value);
  return (
    <section class="admin-area" aria-labelledby="channels-title">
      <h3 id="channels-title">Kanäle und Kategorien</h3>
      {current ? (
        <ChannelEditor key={current.id} channel={current} categories={categories} onDone={() => (editing.value = null)} />
      ) : (
        <>
          {groups.map((grp, gi) =>
            grp.category === null && grp.channels.length === 0 ? null : (
              <div key={grp.category?.id ?? 0} class="admin-group">
                {grp.category ? (
                  <CategoryHead c={grp.category} index={gi - 1} count={categories.length} all={categories} canManage={canManageCats} />
                ) : (
                  <div class="admin-row muted small">ohne Kategorie</div>
                )}
                <ul>
                  {grp.channels.map((c, i) => {
                    const manage = hasPerm(c.perms, Perm.MANAGE_CHANNELS);
                    return (
                      <li key={c.id} class="admin-row" data-admin-channel={c.name}>
                        <span class="glyph" aria-hidden="true">
                          {c.kind === 'voice' ? '🔊' : '#'}
                        </span>
                        <span class="grow">{c.name}</span>
                        {manage && (
                          <>
                            <button type="button" class="icon-button" aria-label={`${c.name} nach oben`} disabled={i === 0 || busy.value} onClick={() => move(grp.channels, i, i - 1)}>
                              ↑
                            </button>
                            <button
                              type="button"
                              class="icon-button"
                              aria-label={`${c.name} nach unten`}
                              disabled={i === grp.channels.length - 1 || busy.value}
                              onClick={() => move(grp.channels, i, i + 1)}
                            >
                              ↓
                            </button>
                          </>
                        )}
                        {(manage || canRoles) && (
                          <button type="button" onClick={() => (editing.value = c.id)} aria-label={`Kanal ${c.name} bearbeiten`}>
                            Bearbeiten
                          </button>
                        )}
                      </li>
                    );
                  })}
                </ul>
              </div>
            ),
          )}
          {status}
          {canCreate && <NewChannelForm categories={categories} />}
          {canCreate && (
            <form
              class="inline-form"
              aria-label="Neue Kategorie"
              onSubmit={(e) => {
                e.preventDefault();
                void run(async () => {
                  await app.createCategory(newCategory.value);
                  newCategory.value = '';
                });
              }}
            >
              <h4>Neue Kategorie</h4>
              <div class="form-row">
                <label class="grow">
                  Name
                  <input name="new_category_name" maxLength={64} value={newCategory.value} onInput={(e) => (newCategory.value = e.currentTarget.value)} required />
                </label>
                <button type="submit" class="primary" disabled={busy.value}>
                  Kategorie erstellen
                </button>
              </div>
            </form>
          )}
        </>
      )}
    </section>
  );
}

function PermChecks({ value, onChange, mayGive }: { value: number; onChange: (v: number) => void; mayGive: (bit: number) => boolean }) {
  return (
    <fieldset class="perm-checks">
      <legend>Rechte</legend>
      {PERM_LABELS.map(([b, label]) => (
        <label key={b} class="check">
          <input
            type="checkbox"
            data-bit={b}
            checked={hasBit(value, b)}
            disabled={!mayGive(b) && !hasBit(value, b)}
            onChange={(e) => onChange(withBit(value, b, e.currentTarget.checked))}
          />
          {label}
        </label>
      ))}
    </fieldset>
  );
}

type RoleForm = { name: string; color: string; permissions: number; is_default: boolean };

/** The fields that differ from `start`; changed rights are laid over the role's rights now. */
function changedRole(role: Role, start: RoleForm, now: RoleForm): RoleFields {
  const out: RoleFields = {};
  if (now.name !== start.name) out.name = now.name;
  if (now.color !== start.color) out.color = now.color;
  if (now.is_default !== start.is_default) out.is_default = now.is_default;
  let bits = role.permissions;
  for (const [b] of PERM_LABELS) {
    if (hasBit(now.permissions, b) !== hasBit(start.permissions, b)) bits = withBit(bits, b, hasBit(now.permissions, b));
  }
  if (bits !== role.permissions) out.permissions = bits;
  return out;
}

function RoleEditor({ role, onDone }: { role: Role | null; onDone: () => void }) {
  const { app, run, busy, status } = useRunner();
  const g = app.store.guild.value!;
  const name = useSignal(role?.name ?? '');
  const color = useSignal(role?.color || '');
  const perms = useSignal(role?.permissions ?? Perm.VIEW_CHANNEL + Perm.SEND_MESSAGES);
  const isDefault = useSignal(role?.is_default ?? false);
  // The fields as the editor opened: an update sends only what changed since, and the ticked or
  // cleared rights on top of the role's rights as they are now.
  const start = useSignal({ name: name.value, color: color.value, permissions: perms.value, is_default: isDefault.value }).value;
  const mayGive = (b: number) => g.is_owner || hasPerm(g.perms, b);
  const submit = (e: Event) => {
    e.preventDefault();
    const fields = { name: name.value, color: color.value, permissions: perms.value, is_default: isDefault.value };
    void run(async () => {
      if (role) await app.updateRole(role.id, changedRole(role, start, fields));
      else await app.createRole({ ...fields, position: 15 });
      onDone();
    });
  };
  const remove = () => {
    if (!role || !confirm(`Die Rolle „${role.name}“ löschen? Alle verlieren sie.`)) return;
    void run(async () => {
      await app.deleteRole(role.id);
      onDone();
    });
  };
  return (
    <form class="editor" onSubmit={submit} data-testid="role-editor">
      <h4>{role ? `Rolle „${role.name}“` : 'Neue Rolle'}</h4>
      <div class="form-row">
        <label class="grow">
          Name
          <input name="role_name" maxLength={32} value={name.value} onInput={(e) => (name.value = e.currentTarget.value)} required />
        </label>
        <label>
          Farbe
          <input type="color" name="role_color" value={color.value || '#8b8d98'} onInput={(e) => (color.value = e.currentTarget.value)} />
        </label>
        <label class="check">
          <input type="checkbox" name="role_no_color" checked={!color.value} onChange={(e) => (color.value = e.currentTarget.checked ? '' : '#8b8d98')} />
          keine Farbe
        </label>
      </div>
      <label class="check">
        <input type="checkbox" name="role_default" checked={isDefault.value} onChange={(e) => (isDefault.value = e.currentTarget.checked)} />
        Neue Mitglieder bekommen diese Rolle
      </label>
      <PermChecks value={perms.value} onChange={(v) => (perms.value = v)} mayGive={mayGive} />
      {status}
      <div class="dialog-buttons">
        {role && (
          <button type="button" class="danger" onClick={remove} disabled={busy.value}>
            Rolle löschen
          </button>
        )}
        <button type="button" onClick={onDone}>
          Abbrechen
        </button>
        <button type="submit" class="primary" disabled={busy.value}>
          {role ? 'Speichern' : 'Rolle erstellen'}
        </button>
      </div>
    </form>
  );
}

function RolesArea() {
  const { app, run, busy, status } = useRunner();
  const g = app.store.guild.value;
  const editing = useSignal<number | 'new' | null>(null);
  if (!g) return null;
  // Highest first, as the hierarchy reads.
  const roles = [...g.roles].sort((a, b) => b.position - a.position || a.id - b.id);
  // Moves a role one step up or down by trading positions with its neighbour.
  const swap = (i: number, j: number) =>
    void run(async () => {
      const a = roles[i];
      const b = roles[j];
      const up = j < i;
      const aPos = a.position === b.position ? b.position + (up ? 1 : -1) : b.position;
      await app.updateRole(a.id, { position: aPos });
      if (a.position !== b.position) await app.updateRole(b.id, { position: a.position });
    });
  const chosen = editing.value === 'new' ? null : roles.find((r) => r.id === editing.value);
  if (editing.value !== null && (editing.value === 'new' || chosen)) {
    return (
      <section class="admin-area">
        <RoleEditor key={String(editing.value)} role={chosen ?? null} onDone={() => (editing.value = null)} />
      </section>
    );
  }
  return (
    <section class="admin-area" aria-labelledby="roles-title">
      <h3 id="roles-title">Rollen</h3>
      <p class="muted small">Weiter oben steht höher. Rollen unter deiner höchsten kannst du bearbeiten.</p>
      <ul data-testid="roles">
        {roles.map((r, i) => (
          <li key={r.id} class="admin-row" data-role={r.name}>
            <span class="role-dot" style={{ background: r.color || 'var(--muted)' }} aria-hidden="true" />
            <span class="grow">
              {r.name}
              {r.is_default && <span class="chip"> für neue Mitglieder</span>}
            </span>
            <button type="button" class="icon-button" aria-label={`${r.name} nach oben`} disabled={i === 0 || busy.value} onClick={() => swap(i, i - 1)}>
              ↑
            </button>
            <button type="button" class="icon-button" aria-label={`${r.name} nach unten`} disabled={i === roles.length - 1 || busy.value} onClick={() => swap(i, i + 1)}>
              ↓
            </button>
            <button type="button" onClick={() => (editing.value = r.id)} aria-label={`Rolle ${r.name} bearbeiten`}>
              Bearbeiten
            </button>
          </li>
        ))}
      </ul>
      {status}
      <div class="dialog-buttons">
        <button type="button" class="primary" onClick={() => (editing.value = 'new')}>
          Neue Rolle
        </button>
      </div>
    </section>
  );
}

const dateFmt = new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' });

function InvitesArea() {
  const { app, run, busy, status } = useRunner();
  const list = useSignal<InviteRecord[] | null>(null);
  const creating = useSignal(false);
  const load = () => run(async () => (list.value = (await app.listInvites()).invites));
  useEffect(() => void load(), []);
  // A second delete of the same code would fail and show an error for a done deletion.
  const remove = (code: string) => busy.value || void run(async () => (await app.deleteInvite(code), await load()));
  const roleName = (id: number | null) => (id === null ? '' : (app.store.guild.value?.roles.find((r) => r.id === id)?.name ?? `#${id}`));
  const now = Date.now();
  return (
    <section class="admin-area" aria-labelledby="invites-title">
      <h3 id="invites-title">Einladungen</h3>
      {list.value?.length === 0 && <p class="muted">Keine Einladungen.</p>}
      <ul data-testid="invites">
        {list.value?.map((i) => {
          const over = (i.expires_at !== null && i.expires_at < now) || (i.max_uses !== null && i.uses >= i.max_uses);
          return (
            <li key={i.code} class={`admin-row${over ? ' muted' : ''}`} data-invite={i.code}>
              <code>{i.code}</code>
              <span class="grow small">
                {i.uses}
                {i.max_uses !== null ? ` von ${i.max_uses}` : ''} Mal benutzt · {i.expires_at === null ? 'ohne Ablauf' : `gültig bis ${dateFmt.format(new Date(i.expires_at))}`}
                {i.role_id !== null && ` · Rolle ${roleName(i.role_id)}`}
                {i.created_by !== null && ` · von ${app.store.memberName(i.created_by)}`}
                {over && ' · abgelaufen'}
              </span>
              <button
                type="button"
                class="danger"
                aria-label={`Einladung ${i.code} löschen`}
                disabled={busy.value}
                onClick={() => remove(i.code)}
              >
                Löschen
              </button>
            </li>
          );
        })}
      </ul>
      {status}
      <div class="dialog-buttons">
        <button type="button" class="primary" onClick={() => (creating.value = true)}>
          Neue Einladung
        </button>
      </div>
      {creating.value && (
        <InviteDialog
          onClose={() => {
            creating.value = false;
            void load();
          }}
        />
      )}
    </section>
  );
}

export function AdminDialog({ onClose, initial }: { onClose: () => void; initial?: AdminArea }) {
  const app = useApp();
  const areas = adminAreas(app.store.guild.value);
  if (!areas.length) return null;
  return (
    <SectionDialog
      title="Serververwaltung"
      sections={areas}
      initial={initial && areas.some(([k]) => k === initial) ? initial : undefined}
      onClose={onClose}
      render={(k) => {
        const Area = RENDER[k];
        return <Area />;
      }}
    />
  );
}
