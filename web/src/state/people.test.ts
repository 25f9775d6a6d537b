// The store's conversations and relationships: the hello fills them, events keep them current.
import { describe, expect, it } from 'vitest';
import { DM_PERMS, Perm, type DmEntry, type Hello } from '../protocol/types';
import { renumber } from '../ui/Admin';
import { createStore } from './store';
import { chatMessage as msg, helloMember } from './testdata';

const dm = (channel_id: number, user_id: number, extra: Partial<DmEntry> = {}): DmEntry => ({
  channel_id,
  user_id,
  last_message_id: null,
  archived: false,
  pinned: false,
  cleared_before: 0,
  peer_read: null,
  ...extra,
});

function hello(): Hello {
  return {
    protocol: 1,
    me: { id: 1, username: 'ana', display_name: 'Ana', avatar: null, is_owner: true, status: 'active', status_text: '', read_receipts: true },
    server: { name: 'T', description: '', icon: null, registration_mode: 'invite', uploads_enabled: true, max_upload_mb: 25, max_message_len: 4000, version: '1', protocol: 1 },
    guild: { categories: [], channels: [], roles: [], perms: 0, is_owner: true },
    members: [helloMember(1, 'ana'), helloMember(2, 'bo'), helloMember(3, 'cy')],
    read_states: { '50': 7 },
    mention_counts: {},
    dms: [dm(50, 2, { last_message_id: 9, peer_read: 4 }), dm(51, 3, { last_message_id: 3, pinned: true }), dm(52, 1, { archived: true })],
    relationships: [
      { user_id: 2, kind: 'friend' },
      { user_id: 3, kind: 'incoming' },
    ],
  };
}

describe('conversations in the store', () => {
  it('lists pinned first, then newest, and keeps archived ones apart', () => {
    const s = createStore();
    s.applyHello(hello());
    expect(s.dmList.value.open.map((d) => d.channel_id)).toEqual([51, 50]);
    expect(s.dmList.value.archived.map((d) => d.channel_id)).toEqual([52]);
    // A conversation is a channel named after the other member, and counts as unread like one.
    const c = s.channels.value.find((x) => x.id === 50)!;
    expect(c).toMatchObject({ kind: 'dm', name: 'bo', perms: 971 });
    expect(s.isUnread(c)).toBe(true);
    expect(s.tree.value).toEqual([]);
  });

  it('follows created, prefs, new messages and read receipts', () => {
    const s = createStore();
    s.applyHello(hello());
    s.applyEvent('dm.created', { channel_id: 60, last_message_id: null, user_id: 3 });
    s.applyEvent('dm.created', { channel_id: 60, last_message_id: null, user_id: 3 }); // oneself gets it twice
    expect(s.dms.value.filter((d) => d.channel_id === 60)).toHaveLength(1);
    s.applyEvent('dm.prefs', { channel_id: 50, pinned: true });
    expect(s.dmOf(50)).toMatchObject({ pinned: true, archived: false });
    s.applyEvent('dm.prefs', { archived: true, channel_id: 50 });
    expect(s.dmOf(50)).toMatchObject({ pinned: true, archived: true });
    s.applyEvent('message.created', { message: msg(12, 60, 3) });
    expect(s.dmOf(60)?.last_message_id).toBe(12);
    expect(s.dmList.value.open[0].channel_id).toBe(51);
    expect(s.dmList.value.open[1].channel_id).toBe(60);
    // Read marks only move forward.
    s.applyEvent('dm.read', { channel_id: 50, message_id: 8, user_id: 2 });
    s.applyEvent('dm.read', { channel_id: 50, message_id: 6, user_id: 2 });
    expect(s.dmOf(50)?.peer_read).toBe(8);
    s.applyEvent('user.read_receipts', { enabled: false });
    expect(s.me.value?.read_receipts).toBe(false);
  });

  it('clearing drops the messages up to the mark and unpins', () => {
    const s = createStore();
    s.applyHello(hello());
    s.addPage(51, [msg(1, 51, 1), msg(2, 51, 3), msg(3, 51, 1)], true, false);
    s.applyEvent('dm.cleared', { channel_id: 51, cleared_before: 2 });
    expect(s.logs.value.get(51)?.messages.map((m) => m.id)).toEqual([3]);
    expect(s.logs.value.get(51)?.hasMore).toBe(false);
    expect(s.dmOf(51)).toMatchObject({ cleared_before: 2, pinned: false, archived: false });
  });

  it('keeps the current conversation across a new hello', () => {
    const s = createStore();
    s.applyHello(hello());
    s.currentChannelId.value = 50;
    s.applyHello(hello());
    expect(s.currentChannelId.value).toBe(50);
  });
});

describe('what a conversation offers after a switch or a block', () => {
  it('shows no read marks once the own receipts are switched off', () => {
    const s = createStore();
    s.applyHello(hello());
    expect(s.dmOf(50)?.peer_read).toBe(4);
    // The server sends no more "dm.read" and a new hello would give null for every conversation.
    s.applyEvent('user.read_receipts', { enabled: false });
    expect(s.dms.value.map((d) => d.peer_read)).toEqual([null, null, null]);
  });

  it('offers no sending towards a blocked user, and again after the block is lifted', () => {
    const s = createStore();
    s.applyHello(hello());
    const perms = () => s.channels.value.find((c) => c.id === 50)!.perms;
    expect(perms()).toBe(DM_PERMS);
    s.applyEvent('relationship.update', { kind: 'blocked', user_id: 2 });
    expect(perms() & (Perm.SEND_MESSAGES | Perm.ATTACH_FILES)).toBe(0);
    expect(perms() & Perm.VIEW_CHANNEL).toBe(Perm.VIEW_CHANNEL);
    s.applyEvent('relationship.update', { kind: null, user_id: 2 });
    expect(perms()).toBe(DM_PERMS);
  });
});

describe('relationships in the store', () => {
  it('come from the hello and follow updates; null removes', () => {
    const s = createStore();
    s.applyHello(hello());
    expect(s.relationship(2)).toBe('friend');
    expect(s.relationship(3)).toBe('incoming');
    expect(s.relationship(4)).toBeNull();
    s.applyEvent('relationship.update', { kind: 'friend', user_id: 3 });
    s.applyEvent('relationship.update', { kind: null, user_id: 2 });
    s.applyEvent('relationship.update', { kind: 'blocked', user_id: 4 });
    expect([...s.relationships.value.entries()].sort()).toEqual([
      [3, 'friend'],
      [4, 'blocked'],
    ]);
  });
});

describe('reordering', () => {
  const items = [
    { id: 1, position: 0 },
    { id: 2, position: 1 },
    { id: 3, position: 5 },
  ];
  it('renumbers only what changes', () => {
    const cases: Array<[number, number, Array<[number, number]>]> = [
      [2, 1, [[3, 1], [2, 2]]],
      [0, 1, [[2, 0], [1, 1], [3, 2]]],
      [0, -1, []],
      [2, 3, []],
      [1, 1, []],
    ];
    for (const [from, to, want] of cases) {
      expect(renumber(items, from, to).map(([x, p]) => [x.id, p]), `${from}→${to}`).toEqual(want);
    }
  });
});
