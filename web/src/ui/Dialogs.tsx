// Modal dialogs: forwarding, creating a poll, creating an invite.
import { useSignal } from '@preact/signals';
import { Perm, hasPerm, type ChatMessage } from '../protocol/types';
import { errorText, inviteLink, type InviteAnswer } from '../state/app';
import { useApp } from './context';
import { Frame } from './Frame';

export function ForwardDialog({ m, onClose }: { m: ChatMessage; onClose: () => void }) {
  const app = useApp();
  const targets = app.store.channels.value.filter((c) => c.kind === 'text' && hasPerm(c.perms, Perm.SEND_MESSAGES));
  const target = useSignal<number>(targets.find((c) => c.id !== m.channel_id)?.id ?? targets[0]?.id ?? 0);
  const error = useSignal<string | null>(null);
  // A second press while the first one runs would forward the message twice.
  const busy = useSignal(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy.value) return;
    busy.value = true;
    try {
      await app.forward(m, target.value);
      onClose();
    } catch (err) {
      error.value = errorText(err);
    } finally {
      busy.value = false;
    }
  };
  return (
    <Frame modal title="Nachricht weiterleiten" onClose={onClose}>
      <form onSubmit={submit}>
        <label>
          Zielkanal
          <select value={String(target.value)} onChange={(e) => (target.value = Number(e.currentTarget.value))}>
            {targets.map((c) => (
              <option key={c.id} value={String(c.id)}>
                #{c.name}
              </option>
            ))}
          </select>
        </label>
        {error.value && <p class="error" role="alert">{error.value}</p>}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose}>Abbrechen</button>
          <button type="submit" class="primary" disabled={busy.value}>Weiterleiten</button>
        </div>
      </form>
    </Frame>
  );
}

export function PollDialog({ channelId, onClose }: { channelId: number; onClose: () => void }) {
  const app = useApp();
  const question = useSignal('');
  const options = useSignal<string[]>(['', '']);
  const multi = useSignal(false);
  const hours = useSignal(0);
  const error = useSignal<string | null>(null);
  // A second press while the first one runs would create the poll twice.
  const busy = useSignal(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy.value) return;
    busy.value = true;
    try {
      await app.createPoll(channelId, question.value, options.value, multi.value, hours.value);
      onClose();
    } catch (err) {
      error.value = errorText(err);
    } finally {
      busy.value = false;
    }
  };
  return (
    <Frame modal title="Umfrage erstellen" onClose={onClose}>
      <form onSubmit={submit}>
        <label>
          Frage
          <input name="question" maxLength={300} value={question.value} onInput={(e) => (question.value = e.currentTarget.value)} required />
        </label>
        {options.value.map((o, i) => (
          <label key={i}>
            Antwort {i + 1}
            <input
              name={`option-${i}`}
              maxLength={80}
              value={o}
              onInput={(e) => {
                const next = [...options.value];
                next[i] = e.currentTarget.value;
                options.value = next;
              }}
            />
          </label>
        ))}
        {options.value.length < 10 && (
          <button type="button" class="link-button" onClick={() => (options.value = [...options.value, ''])}>
            + Antwort hinzufügen
          </button>
        )}
        <label class="check">
          <input type="checkbox" checked={multi.value} onChange={(e) => (multi.value = e.currentTarget.checked)} />
          Mehrere Antworten erlauben
        </label>
        <label>
          Laufzeit
          <select value={String(hours.value)} onChange={(e) => (hours.value = Number(e.currentTarget.value))}>
            <option value="0">ohne Ende</option>
            <option value="1">1 Stunde</option>
            <option value="24">1 Tag</option>
            <option value="168">1 Woche</option>
            <option value="336">2 Wochen</option>
          </select>
        </label>
        {error.value && <p class="error" role="alert">{error.value}</p>}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose}>Abbrechen</button>
          <button type="submit" class="primary" disabled={busy.value}>Erstellen</button>
        </div>
      </form>
    </Frame>
  );
}

function InviteResult({ invite }: { invite: InviteAnswer }) {
  const app = useApp();
  const copied = useSignal<string | null>(null);
  const base = app.session.value?.base ?? '';
  const link = base ? inviteLink(base, invite) : null;
  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      copied.value = 'Kopiert.';
    } catch {
      copied.value = 'Kopieren ging nicht – bitte von Hand markieren und kopieren.';
    }
  };
  return (
    <div class="invite-result">
      <p class="invite-code">
        Einladungscode: <code data-testid="invite-code">{invite.code}</code>
      </p>
      {link && (
        <div class="copy-row">
          <label>
            Einladungslink
            <input readOnly value={link} data-testid="invite-link" onFocus={(e) => e.currentTarget.select()} />
          </label>
          <button type="button" onClick={() => void copy(link)}>
            Kopieren
          </button>
        </div>
      )}
      <p class="muted small">
        Serveradresse: {base} – wer den Link nicht öffnen kann, gibt die Adresse und den Code bei der Registrierung ein.
      </p>
      {copied.value && (
        <p class="small" role="status">
          {copied.value}
        </p>
      )}
    </div>
  );
}

export function InviteDialog({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const g = app.store.guild.value;
  const maxUses = useSignal('1');
  const hours = useSignal('24');
  const roleId = useSignal('');
  // A never-expiring invite needs MANAGE_SERVER, one with a role MANAGE_ROLES.
  const forever = g !== null && (g.is_owner || hasPerm(g.perms, Perm.MANAGE_SERVER));
  const withRole = g !== null && (g.is_owner || hasPerm(g.perms, Perm.MANAGE_ROLES));
  const roles = [...(g?.roles ?? [])].sort((a, b) => b.position - a.position);
  const result = useSignal<InviteAnswer | null>(null);
  const error = useSignal<string | null>(null);
  // A second press while the first one runs would create a second invite.
  const busy = useSignal(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy.value) return;
    busy.value = true;
    error.value = null;
    try {
      result.value = await app.createInvite(
        maxUses.value ? Number(maxUses.value) : null,
        Number(hours.value),
        roleId.value ? Number(roleId.value) : null,
      );
    } catch (err) {
      error.value = errorText(err);
    } finally {
      busy.value = false;
    }
  };
  return (
    <Frame modal title="Einladung erstellen" onClose={onClose}>
      <form onSubmit={submit}>
        <label>
          Höchstens so oft verwendbar
          <select value={maxUses.value} onChange={(e) => (maxUses.value = e.currentTarget.value)}>
            <option value="1">1 Mal</option>
            <option value="5">5 Mal</option>
            <option value="25">25 Mal</option>
            <option value="">unbegrenzt</option>
          </select>
        </label>
        <label>
          Gültig
          <select value={hours.value} onChange={(e) => (hours.value = e.currentTarget.value)}>
            <option value="1">1 Stunde</option>
            <option value="24">1 Tag</option>
            <option value="168">1 Woche</option>
            {forever && <option value="0">ohne Ablauf</option>}
          </select>
        </label>
        {withRole && (
          <label>
            Rolle für neue Mitglieder
            <select name="invite_role" value={roleId.value} onChange={(e) => (roleId.value = e.currentTarget.value)}>
              <option value="">die Standardrollen</option>
              {roles.map((r) => (
                <option key={r.id} value={String(r.id)}>
                  {r.name}
                </option>
              ))}
            </select>
          </label>
        )}
        {result.value && <InviteResult invite={result.value} />}
        {error.value && <p class="error" role="alert">{error.value}</p>}
        <div class="dialog-buttons">
          <button type="button" onClick={onClose}>Schließen</button>
          <button type="submit" class="primary" disabled={busy.value}>Erstellen</button>
        </div>
      </form>
    </Frame>
  );
}
