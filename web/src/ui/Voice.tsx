// Voice screens: a voice channel with its seats, the call inside a conversation, the call's
// status at the foot of the channel list, the soundboard and passing reactions.
import { useSignal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { Perm, hasPerm, type Channel, type VoiceSeat } from '../protocol/types';
import { errorText } from '../state/app';
import { SOUNDS, SOUND_LABELS, VOICE_REACTIONS, voiceSupported } from '../state/voice';
import { Avatar } from './Avatar';
import { useApp } from './context';

const PEER_TEXT: Record<string, string> = {
  new: 'verbindet …',
  connecting: 'verbindet …',
  connected: 'verbunden',
  disconnected: 'Verbindung gestört',
  failed: 'keine Verbindung',
  closed: 'getrennt',
};

export function NoVoice() {
  return (
    <p class="notice" role="status" data-testid="no-voice">
      Sprache braucht einen Browser mit WebRTC. Dieses Fenster kann keine Sprachverbindung aufbauen – öffne den Server in Chromium, Firefox oder Safari, um
      mitzureden.
    </p>
  );
}

/** Runs a voice action and shows its failure as the notice. */
function useVoiceAction() {
  const app = useApp();
  return (f: () => Promise<unknown>) => () => void f().catch((e: unknown) => app.showError(e));
}

function SeatRow({ seat, channel }: { seat: VoiceSeat; channel: Channel }) {
  const app = useApp();
  const v = app.voice;
  const act = useVoiceAction();
  const me = app.store.me.value?.id;
  const g = app.store.guild.value;
  const name = app.store.memberName(seat.user_id);
  const username = app.store.members.value.get(seat.user_id)?.username ?? (me === seat.user_id ? app.store.me.value?.username : String(seat.user_id));
  const speaking = v.speaking.value.has(seat.user_id);
  const peer = v.channelId.value === channel.id && seat.user_id !== me ? v.peerStates.value.get(seat.user_id) : undefined;
  const canMute = channel.kind !== 'dm' && hasPerm(channel.perms, Perm.MUTE_MEMBERS);
  const canMove = channel.kind !== 'dm' && g !== null && (g.is_owner || hasPerm(g.perms, Perm.MOVE_MEMBERS));
  const others = (g?.channels ?? []).filter((c) => c.kind === 'voice' && c.id !== channel.id);
  const moveTo = useSignal(others[0] ? String(others[0].id) : '');
  // A second press while a move runs would fail, as the seat has gone by then.
  const moving = useSignal(false);
  const moveOut = (to: number | null) =>
    act(async () => {
      if (moving.value) return;
      moving.value = true;
      try {
        await v.move(seat.user_id, to);
      } finally {
        moving.value = false;
      }
    });
  const reaction = v.reactions.value.filter((r) => r.userId === seat.user_id && r.channelId === channel.id).pop();
  const flags = [
    seat.muted && (seat.server_muted ? 'vom Server stummgeschaltet' : seat.suppressed ? 'darf nicht sprechen' : 'stumm'),
    seat.deafened && (seat.server_deafened ? 'vom Server taub geschaltet' : 'hört nicht zu'),
    seat.hand !== null && 'meldet sich',
  ].filter(Boolean) as string[];
  return (
    <li
      class={`seat${speaking ? ' speaking' : ''}`}
      data-seat={username}
      data-speaking={speaking ? 'true' : 'false'}
      data-muted={seat.muted ? 'true' : 'false'}
      data-hand={seat.hand !== null ? 'true' : 'false'}
      data-deafened={seat.deafened ? 'true' : 'false'}
      data-peer={peer ?? ''}
    >
      <span class="avatar-wrap">
        <Avatar name={name} id={seat.user_id} />
      </span>
      <span class="grow seat-name">
        {name}
        {me === seat.user_id && <span class="muted small"> (du)</span>}
        <span class="seat-flags small">
          {seat.hand !== null && <span aria-hidden="true">✋</span>}
          {seat.muted && <span aria-hidden="true">🔇</span>}
          {seat.deafened && <span aria-hidden="true">🎧</span>}
          {reaction && <span class="seat-reaction" data-testid="seat-reaction">{reaction.emoji}</span>}
          <span class="sr-only">{[speaking ? 'spricht' : '', ...flags].filter(Boolean).join(', ')}</span>
        </span>
        {peer && <span class="muted small peer-state"> · {PEER_TEXT[peer] ?? peer}</span>}
      </span>
      {canMute && seat.user_id !== me && (
        <>
          <button type="button" class="small-button" onClick={act(() => v.moderate(seat.user_id, { mute: !seat.server_muted }))}>
            {seat.server_muted ? `${name} wieder sprechen lassen` : `${name} stummschalten`}
          </button>
          <button type="button" class="small-button" onClick={act(() => v.moderate(seat.user_id, { deafen: !seat.server_deafened }))}>
            {seat.server_deafened ? 'Hören erlauben' : 'Taub schalten'}
          </button>
        </>
      )}
      {canMove && seat.user_id !== me && (
        <span class="move-row">
          {others.length > 0 && (
            <>
              <select aria-label={`${name} verschieben nach`} value={moveTo.value} onChange={(e) => (moveTo.value = e.currentTarget.value)}>
                {others.map((c) => (
                  <option key={c.id} value={String(c.id)}>
                    {c.name}
                  </option>
                ))}
              </select>
              <button type="button" class="small-button" disabled={moving.value} onClick={() => moveOut(Number(moveTo.value))()}>
                Verschieben
              </button>
            </>
          )}
          <button type="button" class="small-button danger" disabled={moving.value} onClick={moveOut(null)}>
            Trennen
          </button>
        </span>
      )}
    </li>
  );
}

/** Why our own mute or deafen cannot be lifted now (the server holds it), or null. */
function heldSwitches(app: ReturnType<typeof useApp>): { mute: string | null; deafen: string | null } {
  const seat = app.store.seats.value.get(app.store.me.value?.id ?? 0);
  return {
    mute: seat && (seat.server_muted || seat.suppressed) ? 'Du darfst hier gerade nicht sprechen' : null,
    deafen: seat?.server_deafened ? 'Ein Moderator hat dich taub geschaltet' : null,
  };
}

/** Mute, deafen, hand, the gate threshold and leaving, for the call we are in. */
function CallControls({ channel }: { channel: Channel }) {
  const app = useApp();
  const v = app.voice;
  const act = useVoiceAction();
  const seat = app.store.seats.value.get(app.store.me.value?.id ?? 0);
  const muted = v.muted.value;
  const deaf = v.deafened.value;
  const held = heldSwitches(app);
  return (
    <div class="call-controls" role="group" aria-label="Sprachsteuerung">
      <button type="button" aria-pressed={muted} disabled={!!held.mute && muted} title={held.mute ?? undefined} onClick={act(() => v.setMuted(!muted))}>
        {muted ? '🔇 Stummschaltung aufheben' : '🎙 Stummschalten'}
      </button>
      <button type="button" aria-pressed={deaf} disabled={!!held.deafen && deaf} title={held.deafen ?? undefined} onClick={act(() => v.setDeafened(!deaf))}>
        {deaf ? '🔈 Wieder hören' : '🎧 Nicht zuhören'}
      </button>
      {channel.kind !== 'dm' && (
        <button type="button" aria-pressed={seat?.hand != null} onClick={act(() => v.raiseHand(seat?.hand == null))}>
          {seat?.hand != null ? '✋ Hand senken' : '✋ Melden'}
        </button>
      )}
      <label class="gate">
        Rauschsperre
        <input
          type="range"
          min={-90}
          max={-20}
          step={1}
          value={v.gateDb.value}
          aria-valuetext={`${v.gateDb.value} dB`}
          onInput={(e) => v.setGate(Number(e.currentTarget.value))}
        />
      </label>
      <button type="button" class="danger" onClick={act(() => v.leave())}>
        {channel.kind === 'dm' ? 'Auflegen' : 'Verlassen'}
      </button>
    </div>
  );
}

function Soundboard() {
  const app = useApp();
  const v = app.voice;
  const error = useSignal<string | null>(null);
  const run = (f: () => Promise<void>) => () => {
    error.value = null;
    f().catch((e: unknown) => (error.value = errorText(e)));
  };
  return (
    <section class="soundboard" aria-labelledby="soundboard-title">
      <h2 id="soundboard-title">Soundboard und Reaktionen</h2>
      <div class="reaction-row" role="group" aria-label="Reaktionen">
        {VOICE_REACTIONS.map((e) => (
          <button key={e} type="button" class="icon-button" aria-label={`Reaktion ${e}`} onClick={run(() => v.react(e))}>
            {e}
          </button>
        ))}
      </div>
      <div class="sound-grid" role="group" aria-label="Sounds">
        {SOUNDS.map((s) => (
          <button key={s} type="button" data-sound={s} onClick={run(() => v.playSound(s))}>
            {SOUND_LABELS[s]}
          </button>
        ))}
      </div>
      {error.value && (
        <p class="error small" role="alert">
          {error.value}
        </p>
      )}
    </section>
  );
}

function LastSound({ channelId }: { channelId: number }) {
  const app = useApp();
  const s = app.voice.lastSound.value;
  if (!s || s.channelId !== channelId) return null;
  return (
    <p class="muted small" role="status" data-testid="last-sound">
      ♪ {app.store.memberName(s.userId)}: {SOUND_LABELS[s.name as keyof typeof SOUND_LABELS] ?? s.name}
    </p>
  );
}

function JoinButton({ channel, label }: { channel: Channel; label: string }) {
  const app = useApp();
  const error = useSignal<string | null>(null);
  const v = app.voice;
  const join = () => {
    error.value = null;
    v.join(channel.id).catch((e: unknown) => {
      error.value = e instanceof DOMException ? 'Kein Zugriff auf das Mikrofon. Erlaube es im Browser und versuche es noch einmal.' : errorText(e);
    });
  };
  return (
    <>
      <button type="button" class="primary" disabled={v.joining.value} onClick={join}>
        {v.joining.value ? 'Verbindet …' : label}
      </button>
      {error.value && (
        <p class="error" role="alert">
          {error.value}
        </p>
      )}
    </>
  );
}

/** The main view of a voice channel. */
export function VoiceChannelView({ channel, menu }: { channel: Channel; menu?: ComponentChildren }) {
  const app = useApp();
  const v = app.voice;
  const seats = app.store.seatsIn(channel.id);
  const inHere = v.channelId.value === channel.id;
  const limit = channel.user_limit ?? 0;
  const canConnect = hasPerm(channel.perms, Perm.CONNECT);
  return (
    <section class="channel-view voice-view" aria-label={`Sprachkanal ${channel.name}`}>
      <header class="channel-header">
        {menu}
        <h1>
          <span class="glyph" aria-hidden="true">
            🔊
          </span>
          <span class="channel-title">{channel.name}</span>
        </h1>
        {channel.topic && <span class="topic">{channel.topic}</span>}
        <span class="slowmode-chip" data-testid="seat-count">
          {seats.length}
          {limit > 0 ? ` / ${limit}` : ''} {seats.length === 1 ? 'Person' : 'Personen'}
        </span>
      </header>
      <div class="voice-body">
        {seats.length === 0 && <p class="muted">Noch ist niemand hier.</p>}
        <ul class="seats" aria-label="Im Kanal">
          {seats.map((s) => (
            <SeatRow key={s.user_id} seat={s} channel={channel} />
          ))}
        </ul>
        <LastSound channelId={channel.id} />
        {!voiceSupported() ? (
          <NoVoice />
        ) : inHere ? (
          <>
            <CallControls channel={channel} />
            <Soundboard />
          </>
        ) : canConnect ? (
          <div class="dialog-buttons start">
            <JoinButton channel={channel} label={v.channelId.value !== null ? 'Hierher wechseln' : 'Beitreten'} />
          </div>
        ) : (
          <p class="muted">Du darfst diesem Sprachkanal nicht beitreten.</p>
        )}
      </div>
    </section>
  );
}

/** The call inside a conversation, above its messages: ringing, seats and controls. */
export function DmCall({ channel }: { channel: Channel }) {
  const app = useApp();
  const v = app.voice;
  const seats = app.store.seatsIn(channel.id);
  const inHere = v.channelId.value === channel.id;
  if (!inHere && seats.length === 0) return null;
  return (
    <div class="dm-call" role="region" aria-label="Anruf" data-testid="dm-call">
      <ul class="seats">
        {seats.map((s) => (
          <SeatRow key={s.user_id} seat={s} channel={channel} />
        ))}
      </ul>
      {!voiceSupported() ? (
        <NoVoice />
      ) : inHere ? (
        <CallControls channel={channel} />
      ) : (
        <div class="dialog-buttons start">
          <span class="grow">{app.store.memberName(seats[0].user_id)} ruft an.</span>
          <JoinButton channel={channel} label="Annehmen" />
        </div>
      )}
    </div>
  );
}

/** The header button that starts a call in a conversation. */
export function CallButton({ channel }: { channel: Channel }) {
  const app = useApp();
  const v = app.voice;
  if (v.channelId.value === channel.id || app.store.seatsIn(channel.id).length > 0) return null;
  const call = () => {
    if (!voiceSupported()) {
      app.toast.value = 'Anrufe brauchen einen Browser mit WebRTC; dieses Fenster kann keine Sprachverbindung aufbauen.';
      return;
    }
    v.join(channel.id).catch((e: unknown) => app.showError(e));
  };
  return (
    <button aria-label="Anrufen" title="Anrufen" onClick={call} disabled={v.joining.value}>
      <span aria-hidden="true">📞</span>
      <span class="label" aria-hidden="true">
        Anrufen
      </span>
    </button>
  );
}

/** At the foot of the channel list while a call runs: where, and the quick switches. */
export function VoiceStatus() {
  const app = useApp();
  const v = app.voice;
  const act = useVoiceAction();
  const id = v.channelId.value;
  if (id === null) return null;
  const c = app.store.channels.value.find((x) => x.id === id);
  const connected = [...v.peerStates.value.values()].filter((s) => s === 'connected').length;
  const held = heldSwitches(app);
  return (
    <div class="voice-status" role="region" aria-label="Sprachverbindung" data-testid="voice-status">
      <button type="button" class="link-button grow" onClick={() => void app.openChannel(id)}>
        {c?.kind === 'dm' ? `Anruf mit ${c.name}` : `🔊 ${c?.name ?? 'Sprachkanal'}`}
        <span class="muted small"> · {connected} verbunden</span>
      </button>
      <button
        type="button"
        class="icon-button"
        aria-pressed={v.muted.value}
        aria-label={v.muted.value ? 'Stummschaltung aufheben' : 'Stummschalten'}
        disabled={!!held.mute && v.muted.value}
        title={held.mute ?? undefined}
        onClick={act(() => v.setMuted(!v.muted.value))}
      >
        {v.muted.value ? '🔇' : '🎙'}
      </button>
      <button
        type="button"
        class="icon-button"
        aria-pressed={v.deafened.value}
        aria-label={v.deafened.value ? 'Wieder hören' : 'Nicht zuhören'}
        disabled={!!held.deafen && v.deafened.value}
        title={held.deafen ?? undefined}
        onClick={act(() => v.setDeafened(!v.deafened.value))}
      >
        {v.deafened.value ? '🔈' : '🎧'}
      </button>
      <button type="button" class="icon-button danger" aria-label="Sprachverbindung beenden" onClick={act(() => v.leave())}>
        ✕
      </button>
    </div>
  );
}
