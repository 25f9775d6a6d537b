// Voice in the browser: one call at a time, in a voice channel or a direct-message conversation.
// The server keeps the seats and relays signalling; the audio flows between the browsers over
// WebRTC, one peer connection per other participant. The microphone passes a noise gate (an
// AudioWorklet) before it is sent. A newcomer offers to everybody already seated; an offer that
// crosses one of ours is settled by the user ids (the lower id gives way).
import { signal } from '@preact/signals';
import type { IceInfo, VoiceSeat } from '../protocol/types';
import type { Store } from './store';

/** The soundboard: these names are sent and played; any other name is ignored. */
export const SOUNDS = [
  'airhorn', 'applause', 'bell', 'boing', 'bonk', 'boo', 'bruh', 'coin', 'crickets', 'death', 'dramatic', 'drumroll',
  'error', 'explosion', 'gameover', 'gong', 'jump', 'kaching', 'laser', 'laugh', 'levelup', 'magic', 'metalpipe', 'nope',
  'powerup', 'rimshot', 'sad', 'scratch', 'slidewhistle', 'sword', 'tada', 'victory', 'vineboom', 'woosh', 'wow', 'wrong',
] as const;

export type SoundName = (typeof SOUNDS)[number];

export function isSound(name: unknown): name is SoundName {
  return typeof name === 'string' && (SOUNDS as readonly string[]).includes(name);
}

/** German labels of the soundboard's buttons. */
export const SOUND_LABELS: Record<SoundName, string> = {
  airhorn: 'Drucklufthorn', applause: 'Applaus', bell: 'Glocke', boing: 'Boing', bonk: 'Bonk', boo: 'Buh', bruh: 'Bruh',
  coin: 'Münze', crickets: 'Grillen', death: 'Game-Tod', dramatic: 'Dramatisch', drumroll: 'Trommelwirbel', error: 'Fehler',
  explosion: 'Explosion', gameover: 'Game Over', gong: 'Gong', jump: 'Sprung', kaching: 'Kasse', laser: 'Laser', laugh: 'Lachen',
  levelup: 'Level-up', magic: 'Magie', metalpipe: 'Metallrohr', nope: 'Nö', powerup: 'Power-up', rimshot: 'Rimshot',
  sad: 'Traurig', scratch: 'Scratch', slidewhistle: 'Lotusflöte', sword: 'Schwert', tada: 'Tada', victory: 'Sieg',
  vineboom: 'Bumm', woosh: 'Wusch', wow: 'Wow', wrong: 'Falsch',
};

export const VOICE_REACTIONS = ['👍', '😂', '👏', '🎉', '❤️', '😮'];

/** Whether this browser can take part in voice at all (the desktop web view cannot). */
export function voiceSupported(): boolean {
  return typeof RTCPeerConnection === 'function' && typeof navigator !== 'undefined' && !!navigator.mediaDevices?.getUserMedia;
}

/** The ICE servers for a server reached at `base` ("https://host:port"): its own STUN, its own
 *  TURN over UDP and TCP, the published public TURN address, then the configured ones. */
export function iceServers(base: string, ice: IceInfo | null | undefined): RTCIceServer[] {
  if (!ice) return [];
  const host = new URL(base).hostname; // IPv6 keeps its brackets here
  const out: RTCIceServer[] = [];
  if (ice.stun_port !== null) out.push({ urls: `stun:${host}:${ice.stun_port}` });
  const t = ice.turn;
  if (t) {
    const urls = [`turn:${host}:${t.port}?transport=udp`];
    if (t.tcp) urls.push(`turn:${host}:${t.port}?transport=tcp`);
    out.push({ urls, username: t.username, credential: t.credential });
    if (t.public) out.push({ urls: `turn:${t.public}?transport=tcp`, username: t.username, credential: t.credential });
  }
  for (const s of ice.servers) out.push({ ...s });
  return out;
}

type Signal = { type: 'offer' | 'answer'; sdp: string } | { type: 'ice'; candidate: RTCIceCandidateInit | null };

interface Peer {
  pc: RTCPeerConnection;
  audio: HTMLAudioElement | null;
  level: AnalyserNode | null;
  /** A gate used as a meter: it sees every sample and says when the peer speaks. */
  meter: AudioWorkletNode | null;
  open: boolean;
  makingOffer: boolean;
  /** Candidates that came before the description they belong to. */
  early: RTCIceCandidateInit[];
  /** Signals of this peer are handled one after the other, in the order they came. */
  chain: Promise<void>;
}

export interface VoiceDeps {
  store: Store;
  request<T>(op: string, d: unknown): Promise<T>;
  /** The server address this client is connected to. */
  base(): string | null;
  notice(text: string): void;
}

const SPEAK_POLL_MS = 150;
/** Level above which a remote participant counts as speaking: as RMS (0..1) and in dBFS. */
const SPEAK_LEVEL = 0.02;
const SPEAK_DB = -45;
const REACTION_SHOW_MS = 4000;

export class VoiceCall {
  /** The channel of our call, once joined. */
  readonly channelId = signal<number | null>(null);
  readonly joining = signal(false);
  readonly muted = signal(false);
  readonly deafened = signal(false);
  /** user id → state of the peer connection with them */
  readonly peerStates = signal<Map<number, RTCPeerConnectionState>>(new Map());
  readonly speaking = signal<Set<number>>(new Set());
  readonly lastSound = signal<{ userId: number; channelId: number; name: string } | null>(null);
  readonly reactions = signal<Array<{ key: number; userId: number; channelId: number; emoji: string }>>([]);
  /** The noise gate's threshold in dBFS. */
  readonly gateDb = signal(-50);
  private ice: RTCIceServer[] = [];
  private peers = new Map<number, Peer>();
  private media: MediaStream | null = null;
  private ctx: AudioContext | null = null;
  private gate: AudioWorkletNode | null = null;
  private sendTrack: MediaStreamTrack | null = null;
  private selfOpen = false;
  private poll: ReturnType<typeof setInterval> | null = null;
  private reactionSeq = 0;
  /** The user's own mute and deafen, without what the server forces on the seat: they go along
   *  into the next channel, the forced ones end with the seat. */
  private ownMuted = false;
  private ownDeafened = false;

  constructor(private readonly deps: VoiceDeps) {}

  private get me(): number {
    return this.deps.store.me.value?.id ?? 0;
  }

  /** Takes a seat in a channel (leaving the call we are in) and connects to everybody there. */
  async join(channelId: number): Promise<void> {
    if (this.joining.value) return;
    this.joining.value = true;
    const before = this.channelId.value;
    this.closePeers();
    this.channelId.value = null;
    try {
      await this.openMicrophone();
      const r = await this.deps.request<{ channel_id: number; ice: IceInfo; participants: VoiceSeat[]; self: VoiceSeat }>('voice.join', {
        channel_id: channelId,
        muted: this.ownMuted,
        deafened: this.ownDeafened,
      });
      this.ice = iceServers(this.deps.base() ?? location.origin, r.ice);
      this.channelId.value = r.channel_id;
      this.deps.store.applyEvent('voice.state', { ...r.self, left: false });
      // A seat taken back keeps its old switches: a mute or deafen chosen meanwhile (its
      // update failed while the connection was down) still holds and goes to the server now.
      const keep: { muted?: true; deafened?: true } = {};
      if (this.ownMuted && !r.self.muted) keep.muted = true;
      if (this.ownDeafened && !r.self.deafened) keep.deafened = true;
      this.applySelf({ ...r.self, ...keep });
      if (keep.muted || keep.deafened) this.deps.request('voice.update', keep).catch(() => {});
      for (const s of r.participants) if (s.user_id !== this.me) void this.offer(s.user_id);
      this.startPolling();
    } catch (e) {
      if (this.channelId.value === null) {
        this.stopMedia();
        // A refused switch leaves the old seat on the server; without its call it has to go.
        if (before !== null) this.deps.request('voice.leave', null).catch(() => {});
      }
      throw e;
    } finally {
      this.joining.value = false;
    }
  }

  async leave(): Promise<void> {
    this.end();
    await this.deps.request('voice.leave', null);
  }

  /** Ends the call on this side without telling the server (the seat is gone already). */
  end(): void {
    this.closePeers();
    this.stopMedia();
    this.channelId.value = null;
  }

  async setMuted(on: boolean): Promise<void> {
    this.ownMuted = on;
    this.muted.value = on;
    this.updateTrack();
    if (this.channelId.value !== null) await this.deps.request('voice.update', { muted: on });
  }

  async setDeafened(on: boolean): Promise<void> {
    this.ownDeafened = on;
    this.deafened.value = on;
    for (const p of this.peers.values()) if (p.audio) p.audio.muted = on;
    if (this.channelId.value !== null) await this.deps.request('voice.update', { deafened: on });
  }

  async raiseHand(up: boolean): Promise<void> {
    await this.deps.request('voice.update', { hand: up });
  }

  async playSound(name: SoundName): Promise<void> {
    await this.deps.request('voice.sound', { sound: name });
  }

  async react(emoji: string): Promise<void> {
    await this.deps.request('voice.react', { emoji });
  }

  async moderate(userId: number, change: { mute?: boolean; deafen?: boolean }): Promise<void> {
    await this.deps.request('voice.moderate', { user_id: userId, ...change });
  }

  async move(userId: number, channelId: number | null): Promise<void> {
    await this.deps.request('voice.move', { user_id: userId, channel_id: channelId });
  }

  setGate(db: number): void {
    this.gateDb.value = db;
    this.gate?.parameters.get('threshold')?.setValueAtTime(db, this.ctx?.currentTime ?? 0);
  }

  /** After a reconnect the seat is taken back by joining the same channel again. */
  onReconnected(): void {
    const c = this.channelId.value;
    if (c === null || this.joining.value) return;
    this.join(c).catch(() => {
      this.end();
      this.deps.notice('Die Sprachverbindung konnte nach dem Wiederverbinden nicht fortgesetzt werden.');
    });
  }

  /** A "voice.state" event, after the store has applied it. */
  onSeat(seat: VoiceSeat, left: boolean): void {
    const call = this.channelId.value;
    if (call === null || this.joining.value) return;
    if (seat.user_id === this.me) {
      if (left && seat.channel_id === call) {
        this.end();
        this.deps.notice('Die Sprachverbindung wurde beendet.');
      } else if (!left && seat.channel_id !== call) {
        // We joined somewhere else from another device.
        this.end();
      } else if (!left) {
        this.applySelf(seat);
      }
      return;
    }
    if (left || seat.channel_id !== call) this.closePeer(seat.user_id);
  }

  onMoved(d: { by: number; channel_id: number | null }): void {
    this.end();
    const by = this.deps.store.memberName(d.by);
    if (typeof d.channel_id === 'number') {
      this.deps.notice(`${by} hat dich in einen anderen Sprachkanal verschoben.`);
      this.join(d.channel_id).catch((e: unknown) => this.deps.notice(e instanceof Error ? e.message : 'Beitritt fehlgeschlagen'));
    } else {
      this.deps.notice(`${by} hat dich aus dem Sprachkanal getrennt.`);
    }
  }

  onSound(d: { channel_id: number; sound: string; user_id: number }): void {
    if (!isSound(d.sound)) return;
    this.lastSound.value = { userId: d.user_id, channelId: d.channel_id, name: d.sound };
    if (d.channel_id !== this.channelId.value || this.deafened.value) return;
    const a = new Audio(`/sounds/${d.sound}.mp3`);
    a.volume = 0.6;
    a.play().catch(() => {});
  }

  onReaction(d: { channel_id: number; emoji: string; user_id: number }): void {
    const key = ++this.reactionSeq;
    this.reactions.value = [...this.reactions.value, { key, userId: d.user_id, channelId: d.channel_id, emoji: d.emoji }];
    setTimeout(() => (this.reactions.value = this.reactions.value.filter((r) => r.key !== key)), REACTION_SHOW_MS);
  }

  /** An "rtc.signal" event from another participant. */
  onSignal(from: number, data: Signal): Promise<void> {
    if (this.channelId.value === null || !data || typeof data !== 'object') return Promise.resolve();
    const peer = this.peers.get(from) ?? this.createPeer(from);
    peer.chain = peer.chain.then(() => this.handleSignal(peer, from, data));
    return peer.chain;
  }

  private async handleSignal(peer: Peer, from: number, data: Signal): Promise<void> {
    const pc = peer.pc;
    if (this.peers.get(from) !== peer) return;
    try {
      if (data.type === 'offer') {
        const collision = peer.makingOffer || pc.signalingState !== 'stable';
        if (collision && this.me > from) return; // ours stands; theirs gives way
        await pc.setRemoteDescription({ type: 'offer', sdp: data.sdp });
        await this.addEarly(peer);
        await pc.setLocalDescription();
        this.send(from, { type: 'answer', sdp: pc.localDescription?.sdp ?? '' });
      } else if (data.type === 'answer') {
        if (pc.signalingState !== 'have-local-offer') return;
        await pc.setRemoteDescription({ type: 'answer', sdp: data.sdp });
        await this.addEarly(peer);
      } else if (data.type === 'ice' && data.candidate) {
        if (pc.remoteDescription) await pc.addIceCandidate(data.candidate).catch(() => {});
        else peer.early.push(data.candidate);
      }
    } catch {
      // A broken exchange leaves this peer unconnected; the next join starts afresh.
    }
  }

  private async addEarly(peer: Peer): Promise<void> {
    const list = peer.early;
    peer.early = [];
    for (const c of list) await peer.pc.addIceCandidate(c).catch(() => {});
  }

  private send(to: number, data: Signal): void {
    this.deps.request('rtc.signal', { to, data }).catch(() => {});
  }

  private async offer(userId: number): Promise<void> {
    const peer = this.createPeer(userId);
    try {
      peer.makingOffer = true;
      await peer.pc.setLocalDescription();
      this.send(userId, { type: 'offer', sdp: peer.pc.localDescription?.sdp ?? '' });
    } catch {
      // see onSignal
    } finally {
      peer.makingOffer = false;
    }
  }

  private createPeer(userId: number): Peer {
    this.closePeer(userId);
    const pc = new RTCPeerConnection({ iceServers: this.ice });
    const peer: Peer = { pc, audio: null, level: null, meter: null, open: false, makingOffer: false, early: [], chain: Promise.resolve() };
    this.peers.set(userId, peer);
    if (this.sendTrack && this.media) pc.addTrack(this.sendTrack, this.media);
    else pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.onicecandidate = (e) => this.send(userId, { type: 'ice', candidate: e.candidate ? e.candidate.toJSON() : null });
    pc.onconnectionstatechange = () => {
      if (this.peers.get(userId) !== peer) return;
      const next = new Map(this.peerStates.value);
      next.set(userId, pc.connectionState);
      this.peerStates.value = next;
    };
    pc.ontrack = (e) => {
      const stream = e.streams[0] ?? new MediaStream([e.track]);
      const audio = peer.audio ?? new Audio();
      audio.autoplay = true;
      audio.muted = this.deafened.value;
      audio.srcObject = stream;
      audio.play().catch(() => {});
      peer.audio = audio;
      const ctx = this.ctx;
      if (ctx) {
        const src = ctx.createMediaStreamSource(stream);
        if (this.gate) {
          const meter = new AudioWorkletNode(ctx, 'noise-gate', { parameterData: { threshold: SPEAK_DB } });
          meter.port.onmessage = (m: MessageEvent<{ open: boolean }>) => {
            peer.open = m.data.open;
          };
          // Silent, but connected, so that the audio graph runs the meter.
          const sink = ctx.createGain();
          sink.gain.value = 0;
          src.connect(meter).connect(sink).connect(ctx.destination);
          peer.meter = meter;
        } else {
          const an = ctx.createAnalyser();
          an.fftSize = 2048;
          src.connect(an);
          peer.level = an;
        }
      }
    };
    const next = new Map(this.peerStates.value);
    next.set(userId, pc.connectionState);
    this.peerStates.value = next;
    return peer;
  }

  private closePeer(userId: number): void {
    const p = this.peers.get(userId);
    if (!p) return;
    this.peers.delete(userId);
    p.pc.close();
    p.meter?.disconnect();
    if (p.audio) {
      p.audio.pause();
      p.audio.srcObject = null;
    }
    const next = new Map(this.peerStates.value);
    next.delete(userId);
    this.peerStates.value = next;
  }

  private closePeers(): void {
    for (const id of [...this.peers.keys()]) this.closePeer(id);
  }

  /** The microphone through the noise gate; without the worklet the raw microphone. */
  private async openMicrophone(): Promise<void> {
    if (this.media) return;
    const raw = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } });
    this.media = raw;
    this.sendTrack = raw.getAudioTracks()[0] ?? null;
    try {
      const ctx = new AudioContext();
      this.ctx = ctx;
      await ctx.audioWorklet.addModule('/gate-worklet.js');
      const gate = new AudioWorkletNode(ctx, 'noise-gate', { parameterData: { threshold: this.gateDb.value } });
      gate.port.onmessage = (e: MessageEvent<{ open: boolean }>) => {
        this.selfOpen = e.data.open;
      };
      const out = ctx.createMediaStreamDestination();
      ctx.createMediaStreamSource(raw).connect(gate).connect(out);
      this.gate = gate;
      const gated = out.stream.getAudioTracks()[0];
      if (gated) {
        this.media = new MediaStream([gated]);
        this.sendTrack = gated;
        this.rawTracks = raw.getTracks();
      }
      if (ctx.state === 'suspended') await ctx.resume().catch(() => {});
    } catch {
      // The gate is a nicety: without it the microphone goes out as it is.
    }
    this.updateTrack();
  }

  private rawTracks: MediaStreamTrack[] = [];

  private stopMedia(): void {
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = null;
    for (const t of [...(this.media?.getTracks() ?? []), ...this.rawTracks]) t.stop();
    this.rawTracks = [];
    this.media = null;
    this.sendTrack = null;
    this.gate = null;
    void this.ctx?.close().catch(() => {});
    this.ctx = null;
    this.selfOpen = false;
    if (this.speaking.value.size) this.speaking.value = new Set();
  }

  private applySelf(seat: VoiceSeat): void {
    // The server may mute us (no right to speak, a moderator); our switch follows it.
    if (!seat.server_muted && !seat.suppressed) this.ownMuted = seat.muted;
    if (!seat.server_deafened) this.ownDeafened = seat.deafened;
    if (seat.muted !== this.muted.value) this.muted.value = seat.muted;
    if (seat.deafened !== this.deafened.value) {
      this.deafened.value = seat.deafened;
      for (const p of this.peers.values()) if (p.audio) p.audio.muted = seat.deafened;
    }
    this.updateTrack();
  }

  private updateTrack(): void {
    if (this.sendTrack) this.sendTrack.enabled = !this.muted.value;
  }

  private startPolling(): void {
    if (this.poll !== null || typeof setInterval !== 'function') return;
    const buf = new Float32Array(2048);
    this.poll = setInterval(() => {
      const now = new Set<number>();
      if (this.selfOpen && !this.muted.value) now.add(this.me);
      for (const [id, p] of this.peers) {
        if (this.deps.store.seats.value.get(id)?.muted) continue;
        let loud = p.open;
        if (p.level) {
          p.level.getFloatTimeDomainData(buf);
          let sum = 0;
          for (const v of buf) sum += v * v;
          loud = Math.sqrt(sum / buf.length) > SPEAK_LEVEL;
        }
        if (loud) now.add(id);
      }
      const cur = this.speaking.value;
      if (now.size !== cur.size || [...now].some((x) => !cur.has(x))) this.speaking.value = now;
    }, SPEAK_POLL_MS);
  }
}
