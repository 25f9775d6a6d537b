import { afterEach, describe, expect, it, vi } from 'vitest';
import type { IceInfo, VoiceSeat } from '../protocol/types';
import { createStore } from './store';
import { SOUNDS, SOUND_LABELS, VoiceCall, iceServers, isSound } from './voice';

const turn = { credential: 'c2VjcmV0', port: 3478, public: null, tcp: true, username: '1766200000' };

describe('ICE servers from the server’s information', () => {
  const cases: Array<[string, string, IceInfo | null, RTCIceServer[]]> = [
    ['nothing known', 'https://chat.example:8443', null, []],
    ['STUN only', 'https://chat.example:8443', { servers: [], stun_port: 3478, turn: null }, [{ urls: 'stun:chat.example:3478' }]],
    [
      'STUN and TURN over UDP and TCP',
      'https://127.0.0.1:9000',
      { servers: [], stun_port: 3478, turn },
      [
        { urls: 'stun:127.0.0.1:3478' },
        { urls: ['turn:127.0.0.1:3478?transport=udp', 'turn:127.0.0.1:3478?transport=tcp'], username: turn.username, credential: turn.credential },
      ],
    ],
    [
      'an IPv6 server, TURN without TCP, a published relay and configured servers',
      'https://[::1]:9000',
      { servers: [{ urls: ['stun:stun.example:19302'] }], stun_port: null, turn: { ...turn, tcp: false, public: 'relay.example:40123' } },
      [
        { urls: ['turn:[::1]:3478?transport=udp'], username: turn.username, credential: turn.credential },
        { urls: 'turn:relay.example:40123?transport=tcp', username: turn.username, credential: turn.credential },
        { urls: ['stun:stun.example:19302'] },
      ],
    ],
  ];
  it.each(cases)('%s', (_, base, ice, want) => expect(iceServers(base, ice)).toEqual(want));
});

describe('soundboard', () => {
  const files = Object.keys(import.meta.glob('../../public/sounds/*.mp3')).map((f) => f.replace(/^.*\//, ''));
  const credits = Object.values(import.meta.glob<string>('../../public/sounds/CREDITS.md', { query: '?raw', import: 'default', eager: true }))[0] ?? '';
  it('has 36 distinct names the server relays, each with a label, a file and a credits line', () => {
    expect(SOUNDS.length).toBe(36);
    expect(new Set(SOUNDS).size).toBe(36);
    expect(files.sort()).toEqual(SOUNDS.map((s) => `${s}.mp3`).sort());
    for (const s of SOUNDS) {
      expect(s).toMatch(/^[a-z_]{1,24}$/);
      expect(SOUND_LABELS[s]).toBeTruthy();
      expect(credits).toContain(`| ${s}.mp3 |`);
    }
  });
  it.each([
    ['tada', true],
    ['Tada', false],
    ['air_horn', false],
    ['', false],
    [42, false],
  ])('isSound(%j) = %s', (name, want) => expect(isSound(name)).toBe(want));
});

/** A seat of `user_id` in `channel_id`, with every switch off unless `p` says otherwise. */
const seatOf = (user_id: number, channel_id: number, p: Partial<VoiceSeat> = {}): VoiceSeat => ({
  user_id,
  channel_id,
  muted: false,
  deafened: false,
  video: false,
  screen: false,
  suppressed: false,
  server_muted: false,
  server_deafened: false,
  hand: null,
  joined_at: 1,
  ...p,
});

describe('seats in the store', () => {
  const seat = (user_id: number, channel_id: number, p: Partial<VoiceSeat> = {}): VoiceSeat =>
    seatOf(user_id, channel_id, { joined_at: 100 + user_id, ...p });

  it('follows joins, changes, moves and leaves', () => {
    const s = createStore();
    s.applyEvent('voice.state', { ...seat(1, 10), left: false });
    s.applyEvent('voice.state', { ...seat(2, 10), left: false });
    s.applyEvent('voice.state', { ...seat(2, 10, { muted: true }), left: false });
    expect(s.seatsIn(10).map((x) => [x.user_id, x.muted])).toEqual([
      [1, false],
      [2, true],
    ]);
    // A move: the new seat may be known before the end of the old one arrives.
    s.applyEvent('voice.state', { ...seat(1, 11), left: false });
    s.applyEvent('voice.state', { ...seat(1, 10), left: true });
    expect(s.seatsIn(10).map((x) => x.user_id)).toEqual([2]);
    expect(s.seatsIn(11).map((x) => x.user_id)).toEqual([1]);
    s.applyEvent('voice.state', { ...seat(1, 11), left: true });
    expect(s.seats.value.has(1)).toBe(false);
  });

  it('lists raised hands first in the order they went up', () => {
    const s = createStore();
    for (const x of [seat(1, 5), seat(2, 5, { hand: 900 }), seat(3, 5, { hand: 800 }), seat(4, 5)]) s.applyEvent('voice.state', { ...x, left: false });
    expect(s.seatsIn(5).map((x) => x.user_id)).toEqual([3, 2, 1, 4]);
  });
});

describe('the call follows the seat events', () => {
  const setup = () => {
    const store = createStore();
    store.me.value = { id: 1, username: 'anna', display_name: '', avatar: null, is_owner: false, status: 'active', status_text: '' };
    const notices: string[] = [];
    const requests: Array<[string, unknown]> = [];
    const call = new VoiceCall({
      store,
      request: async (op, d) => {
        requests.push([op, d]);
        return {} as never;
      },
      base: () => 'https://127.0.0.1:1',
      notice: (t) => notices.push(t),
    });
    call.channelId.value = 5;
    return { call, notices, requests };
  };

  it.each<[string, VoiceSeat, boolean, number | null, string[]]>([
    ['our seat ends in our channel', seatOf(1, 5), true, null, ['Die Sprachverbindung wurde beendet.']],
    ['we sat down elsewhere from another device', seatOf(1, 6), false, null, []],
    ['the end of an older seat after a move', seatOf(1, 3), true, 5, []],
    ['another person leaves', seatOf(2, 5), true, 5, []],
  ])('%s', (_, seat, left, channel, notices) => {
    const t = setup();
    t.call.onSeat(seat, left);
    expect(t.call.channelId.value).toBe(channel);
    expect(t.notices).toEqual(notices);
  });

  it('a moderator’s disconnect ends the call and says who did it', () => {
    const t = setup();
    t.call.onMoved({ by: 2, channel_id: null });
    expect(t.call.channelId.value).toBeNull();
    expect(t.notices).toEqual(['Unbekannt #2 hat dich aus dem Sprachkanal getrennt.']);
  });

  it('plays only its own sounds and says who played them', () => {
    const t = setup();
    t.call.onSound({ channel_id: 5, sound: 'not_ours', user_id: 2 });
    expect(t.call.lastSound.value).toBeNull();
    t.call.onSound({ channel_id: 9, sound: 'gong', user_id: 2 });
    expect(t.call.lastSound.value).toEqual({ userId: 2, channelId: 9, name: 'gong' });
  });
});

describe('a refused switch of channels', () => {
  it('gives up the old seat instead of leaving it without a call', async () => {
    const store = createStore();
    store.me.value = { id: 1, username: 'anna', display_name: '', avatar: null, is_owner: false, status: 'active', status_text: '' };
    const requests: string[] = [];
    const call = new VoiceCall({
      store,
      request: async (op) => {
        requests.push(op);
        return {} as never;
      },
      base: () => null,
      notice: () => {},
    });
    call.channelId.value = 5;
    // Without a microphone (as here, outside a browser) the join fails before it reaches the server.
    await expect(call.join(6)).rejects.toBeTruthy();
    expect(call.channelId.value).toBeNull();
    expect(requests).toEqual(['voice.leave']);
  });
});

describe('taking the seat back after a reconnect', () => {
  const seat = (p: Partial<VoiceSeat> = {}): VoiceSeat => seatOf(1, 5, p);
  afterEach(() => vi.unstubAllGlobals());

  // A switch pressed while the connection is down fails at the server; the seat it keeps takes
  // no switches from the join that takes it back.
  const cases: Array<[string, Partial<VoiceSeat>, (c: VoiceCall) => Promise<void>, Array<Record<string, boolean>>, boolean, boolean]> = [
    ['muted while the connection was down', {}, (c) => c.setMuted(true), [{ muted: true }], true, false],
    ['deafened while the connection was down', {}, (c) => c.setDeafened(true), [{ deafened: true }], false, true],
    ['unmuted while down, but the seat stays muted', { muted: true }, (c) => c.setMuted(false), [], true, false],
  ];
  it.each(cases)('%s', async (_, kept, press, updates, muted, deafened) => {
    const track = { enabled: true, stop: () => {} };
    vi.stubGlobal('navigator', { mediaDevices: { getUserMedia: async () => ({ getAudioTracks: () => [track], getTracks: () => [track] }) } });
    const store = createStore();
    store.me.value = { id: 1, username: 'anna', display_name: '', avatar: null, is_owner: false, status: 'active', status_text: '' };
    let down = true;
    const sent: Array<Record<string, boolean>> = [];
    const call = new VoiceCall({
      store,
      request: async (op, d) => {
        if (down) throw new Error('Keine Verbindung zum Server');
        if (op === 'voice.update') sent.push(d as Record<string, boolean>);
        if (op === 'voice.join') return { channel_id: 5, ice: { servers: [], stun_port: null, turn: null }, participants: [seat(kept)], self: seat(kept) } as never;
        return {} as never;
      },
      base: () => 'https://127.0.0.1:1',
      notice: () => {},
    });
    call.channelId.value = 5;
    call.muted.value = !!kept.muted;
    await expect(press(call)).rejects.toThrow();
    down = false;
    await call.join(5);
    expect(sent).toEqual(updates);
    expect([call.muted.value, call.deafened.value]).toEqual([muted, deafened]);
    expect(track.enabled).toBe(!muted);
    call.end();
  });
});

describe('switches carried into the next channel', () => {
  const seat = (channel_id: number, p: Partial<VoiceSeat> = {}): VoiceSeat => seatOf(1, channel_id, p);
  afterEach(() => vi.unstubAllGlobals());

  // What the server forced on the old seat ends with it; what the user chose goes along.
  const cases: Array<[string, (c: VoiceCall) => Promise<void> | void, { muted: boolean; deafened: boolean }]> = [
    ['muted there for lack of the right to speak', (c) => c.onSeat(seat(5, { muted: true, suppressed: true }), false), { muted: false, deafened: false }],
    ['muted there by a moderator', (c) => c.onSeat(seat(5, { muted: true, server_muted: true }), false), { muted: false, deafened: false }],
    ['deafened there by a moderator', (c) => c.onSeat(seat(5, { deafened: true, server_deafened: true }), false), { muted: false, deafened: false }],
    ['muted and deafened by the user', async (c) => (await c.setMuted(true), await c.setDeafened(true)), { muted: true, deafened: true }],
    ['a moderator’s mute lifted: the seat stays muted', (c) => (c.onSeat(seat(5, { muted: true, server_muted: true }), false), c.onSeat(seat(5, { muted: true }), false)), { muted: true, deafened: false }],
  ];
  it.each(cases)('%s', async (_, before, want) => {
    const track = { enabled: true, stop: () => {} };
    vi.stubGlobal('navigator', { mediaDevices: { getUserMedia: async () => ({ getAudioTracks: () => [track], getTracks: () => [track] }) } });
    const store = createStore();
    store.me.value = { id: 1, username: 'anna', display_name: '', avatar: null, is_owner: false, status: 'active', status_text: '' };
    const joins: Array<{ channel_id: number; muted: boolean; deafened: boolean }> = [];
    const call = new VoiceCall({
      store,
      request: async (op, d) => {
        if (op !== 'voice.join') return {} as never;
        const j = d as { channel_id: number; muted: boolean; deafened: boolean };
        joins.push(j);
        const self = seat(j.channel_id, { muted: j.muted, deafened: j.deafened });
        return { channel_id: j.channel_id, ice: { servers: [], stun_port: null, turn: null }, participants: [self], self } as never;
      },
      base: () => 'https://127.0.0.1:1',
      notice: () => {},
    });
    await call.join(5);
    await before(call);
    await call.join(6);
    expect(joins.map((j) => [j.channel_id, j.muted, j.deafened])).toEqual([
      [5, false, false],
      [6, want.muted, want.deafened],
    ]);
    expect([call.muted.value, call.deafened.value]).toEqual([want.muted, want.deafened]);
    expect(track.enabled).toBe(!want.muted);
    call.end();
  });
});
