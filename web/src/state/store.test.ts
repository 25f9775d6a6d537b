import { describe, expect, it } from 'vitest';
import type { ChatMessage, Hello } from '../protocol/types';
import { createStore, TYPING_SHOW_MS } from './store';
import { chatMessage as msg } from './testdata';

function hello(): Hello {
  const ch = (id: number, kind: string, category_id: number | null, position: number, last: number | null) => ({
    id,
    name: `c${id}`,
    kind,
    category_id,
    position,
    topic: '',
    slowmode: 0,
    last_message_id: last,
    perms: 0x40000000,
  });
  return {
    protocol: 1,
    me: { id: 1, username: 'ana', display_name: 'Ana', avatar: null, is_owner: true, status: 'active', status_text: '' },
    server: { name: 'Test', description: '', icon: null, registration_mode: 'invite', uploads_enabled: true, max_upload_mb: 25, max_message_len: 4000, version: '1.0.2', protocol: 1 },
    guild: {
      categories: [
        { id: 20, name: 'Zwei', position: 2 },
        { id: 10, name: 'Eins', position: 1 },
      ],
      channels: [ch(3, 'voice', 10, 5, null), ch(2, 'text', 20, 0, 9), ch(1, 'text', 10, 0, 5), ch(4, 'text', null, 0, null)],
      roles: [],
      perms: 0x40000000,
      is_owner: true,
    },
    members: [
      { id: 1, username: 'ana', display_name: 'Ana', avatar: null, is_owner: true, presence: 'online', roles: [], status: 'active', status_text: '', timeout_until: null },
      { id: 2, username: 'bo', display_name: '', avatar: null, is_owner: false, presence: 'offline', roles: [], status: 'active', status_text: '', timeout_until: null },
    ],
    read_states: { '1': 5, '2': 3 },
    mention_counts: { '2': 2 },
    dms: [],
  };
}

function loaded() {
  let t = 100_000;
  const s = createStore(() => t);
  s.applyHello(hello());
  s.addPage(1, [msg(3, 1, 2), msg(5, 1, 1)], true, false);
  return { s, advance: (ms: number) => (t += ms) };
}

describe('store', () => {
  it('builds the channel tree from the hello: loose channels first, categories and channels by position', () => {
    const { s } = loaded();
    expect(s.tree.value.map((g) => [g.category?.name ?? null, g.channels.map((c) => c.id)])).toEqual([
      [null, [4]],
      ['Eins', [1, 3]],
      ['Zwei', [2]],
    ]);
    expect(s.currentChannelId.value).toBe(2); // first text channel in list order of the hello
    expect(s.memberName(2)).toBe('bo');
    expect(s.memberName(99)).toBe('Unbekannt #99');
  });

  it('reports unread channels and mention counts', () => {
    const { s } = loaded();
    const c = (id: number) => s.channels.value.find((x) => x.id === id)!;
    expect(s.isUnread(c(1))).toBe(false);
    expect(s.isUnread(c(2))).toBe(true);
    expect(s.isUnread(c(4))).toBe(false);
    expect(s.mentionCount(2)).toBe(2);
    s.applyEvent('read_state.update', { channel_id: 2, message_id: 9 });
    expect(s.isUnread(c(2))).toBe(false);
    expect(s.mentionCount(2)).toBe(0);
  });

  it('inserts created messages in id order, once, and counts mentions of me', () => {
    const { s } = loaded();
    s.applyEvent('message.created', { message: msg(4, 1, 2, { mentions: [1] }), nonce: null });
    s.applyEvent('message.created', { message: msg(4, 1, 2, { mentions: [1] }), nonce: 'x' });
    s.applyEvent('message.created', { message: msg(8, 1, 2), nonce: null });
    expect(s.logs.value.get(1)!.messages.map((m) => m.id)).toEqual([3, 4, 5, 8]);
    expect(s.mentionCount(1)).toBe(2); // the duplicate event counts again: the server never repeats one
    expect(s.channels.value.find((c) => c.id === 1)!.last_message_id).toBe(8);
    // A message into a channel we have not loaded only moves its last message id.
    s.applyEvent('message.created', { message: msg(12, 2, 2), nonce: null });
    expect(s.logs.value.get(2)).toBeUndefined();
    expect(s.channels.value.find((c) => c.id === 2)!.last_message_id).toBe(12);
    // My own message counts as read.
    s.applyEvent('message.created', { message: msg(13, 2, 1), nonce: null });
    expect(s.readStates.value['2']).toBe(13);
  });

  it('replaces updated messages and removes deleted ones', () => {
    const { s } = loaded();
    s.applyEvent('message.updated', msg(3, 1, 2, { content: 'neu', edited_at: 77 }));
    s.applyEvent('message.deleted', { channel_id: 1, id: 5 });
    expect(s.logs.value.get(1)!.messages).toEqual([msg(3, 1, 2, { content: 'neu', edited_at: 77 })]);
  });

  it('leaves out an update of a message older than the loaded pages, so the log gets no gap', () => {
    const { s } = loaded();
    s.applyEvent('message.updated', msg(1, 1, 2, { pinned_at: 5 }));
    expect(s.logs.value.get(1)!.messages.map((m) => m.id)).toEqual([3, 5]);
  });

  it('holds a window around an older message: newer pages go behind it, live messages wait', () => {
    const { s } = loaded();
    s.setWindow(1, [msg(21, 1, 2), msg(20, 1, 2), msg(22, 1, 1)], true, true);
    const ids = () => s.logs.value.get(1)!.messages.map((m) => m.id);
    expect(ids()).toEqual([20, 21, 22]);
    // A live message beyond the window would leave a gap; it comes with the page that reaches it.
    s.applyEvent('message.created', { message: msg(90, 1, 2), nonce: null });
    s.applyEvent('message.updated', msg(21, 1, 2, { content: 'neu' }));
    expect(ids()).toEqual([20, 21, 22]);
    expect(s.logs.value.get(1)!.messages[1].content).toBe('neu');
    s.addNewer(1, [msg(22, 1, 1), msg(23, 1, 2)], true);
    expect(ids()).toEqual([20, 21, 22, 23]);
    expect(s.logs.value.get(1)!.hasNewer).toBe(true);
    s.addNewer(1, [msg(24, 1, 2), msg(90, 1, 2)], false);
    expect(s.logs.value.get(1)!.hasNewer).toBe(false);
    s.applyEvent('message.created', { message: msg(91, 1, 2), nonce: null });
    expect(ids()).toEqual([20, 21, 22, 23, 24, 90, 91]);
  });

  it('counts unread mentions over all channels', () => {
    const { s } = loaded();
    expect(s.totalMentions.value).toBe(2);
    s.applyEvent('message.created', { message: msg(30, 4, 2, { mentions: [1] }), nonce: null });
    expect(s.totalMentions.value).toBe(3);
    s.setReadState(2, 9);
    expect(s.totalMentions.value).toBe(1);
  });

  it.each<[string, ChatMessage[], number | null, string, unknown, number]>([
    ['a deleted unread mention', [msg(6, 1, 2, { mentions: [1] })], null, 'message.deleted', { channel_id: 1, id: 6 }, 0],
    ['an edit that drops the mention', [msg(6, 1, 2, { mentions: [1] })], null, 'message.updated', msg(6, 1, 2, { edited_at: 1 }), 0],
    ['an edit that adds a mention', [msg(6, 1, 2)], null, 'message.updated', msg(6, 1, 2, { mentions: [1], edited_at: 1 }), 1],
    ['a deleted mention that was read', [msg(6, 1, 2, { mentions: [1] })], 6, 'message.deleted', { channel_id: 1, id: 6 }, 0],
    ['a deleted message without a mention', [msg(6, 1, 2, { mentions: [1] }), msg(7, 1, 2)], null, 'message.deleted', { channel_id: 1, id: 7 }, 1],
  ])('keeps the mention badge right after %s', (_what, created, read, ev, d, count) => {
    const { s } = loaded();
    for (const m of created) s.applyEvent('message.created', { message: m, nonce: null });
    if (read !== null) s.setReadState(1, read);
    s.applyEvent(ev, d);
    expect(s.mentionCount(1)).toBe(count);
  });

  it('keeps reaction groups in step with reaction.update', () => {
    const { s } = loaded();
    const rx = () => s.logs.value.get(1)!.messages.find((m) => m.id === 3)!.reactions;
    const ev = (emoji: string, user_id: number, added: boolean) =>
      s.applyEvent('reaction.update', { added, channel_id: 1, emoji, message_id: 3, user_id });
    ev('👍', 1, true);
    ev('👍', 2, true);
    ev('👍', 2, true);
    ev('🎉', 2, true);
    expect(rx()).toEqual([
      { emoji: '👍', users: [1, 2] },
      { emoji: '🎉', users: [2] },
    ]);
    ev('👍', 1, false);
    ev('🎉', 2, false);
    ev('😮', 2, false);
    expect(rx()).toEqual([{ emoji: '👍', users: [2] }]);
  });

  it('adds older pages in front and keeps the paging flag of the oldest page', () => {
    const { s } = loaded();
    s.addPage(1, [msg(1, 1, 2), msg(2, 1, 1), msg(3, 1, 2)], false, true);
    const log = s.logs.value.get(1)!;
    expect(log.messages.map((m) => m.id)).toEqual([1, 2, 3, 5]);
    expect(log.hasMore).toBe(false);
  });

  it('shows typing users for a while, never me, and drops them when they send', () => {
    const { s, advance } = loaded();
    s.applyEvent('typing', { channel_id: 1, user_id: 2 });
    s.applyEvent('typing', { channel_id: 1, user_id: 1 });
    expect(s.typingUsers(1)).toEqual([2]);
    advance(TYPING_SHOW_MS - 1);
    s.tick();
    expect(s.typingUsers(1)).toEqual([2]);
    advance(1);
    s.tick();
    expect(s.typingUsers(1)).toEqual([]);
    s.applyEvent('typing', { channel_id: 1, user_id: 2 });
    s.applyEvent('message.created', { message: msg(9, 1, 2), nonce: null });
    expect(s.typingUsers(1)).toEqual([]);
  });

  it('follows presence and member changes', () => {
    const { s } = loaded();
    s.applyEvent('presence.update', { presence: 'dnd', user_id: 2 });
    expect(s.members.value.get(2)!.presence).toBe('dnd');
    s.applyEvent('member.updated', { ...s.members.value.get(2)!, display_name: 'Bodo' });
    expect(s.memberName(2)).toBe('Bodo');
    expect(s.members.value.get(2)!.presence).toBe('dnd');
    s.applyEvent('member.updated', { id: 3, username: 'cy', display_name: '', avatar: null, is_owner: false, presence: 'online', roles: [], status: 'active', status_text: '', timeout_until: null });
    expect(s.members.value.size).toBe(3);
    s.applyEvent('member.removed', { user_id: 3 });
    expect(s.members.value.has(3)).toBe(false);
    s.applyEvent('no.such.event', { x: 1 });
  });

  it('starts with empty logs after a new hello and keeps the open channel when it still exists', () => {
    const { s } = loaded();
    s.currentChannelId.value = 1;
    s.applyHello(hello());
    expect(s.logs.value.size).toBe(0);
    expect(s.currentChannelId.value).toBe(1);
  });
});

describe('store after structure and message events', () => {
  const guildOf = (s: ReturnType<typeof loaded>['s']) => s.guild.value!;

  it.each<[string, (s: ReturnType<typeof loaded>['s']) => void, number]>([
    ['a hello that counts a channel the user cannot see', (s) => s.applyHello({ ...hello(), mention_counts: { '2': 2, '77': 3 } }), 2],
    [
      'a channel deleted while it had unread mentions',
      (s) => s.applyEvent('guild.sync', { ...guildOf(s), channels: guildOf(s).channels.filter((c) => c.id !== 2) }),
      0,
    ],
  ])('counts in the total only the mentions of channels it shows, after %s', (_what, act, total) => {
    const { s } = loaded();
    act(s);
    expect(s.totalMentions.value).toBe(total);
  });

  it('forgets a deleted role in the roles of the members who held it', () => {
    const { s } = loaded();
    const role = (id: number) => ({ id, name: `r${id}`, color: '#ff0000', permissions: 1, position: id, is_default: false });
    s.applyEvent('guild.sync', { ...guildOf(s), roles: [role(7), role(8)] });
    s.applyEvent('member.updated', { ...s.members.value.get(2)!, roles: [7, 8] });
    s.applyEvent('guild.sync', { ...guildOf(s), roles: [role(8)] });
    expect(s.members.value.get(2)!.roles).toEqual([8]);
  });

  it('drops the log of a channel that goes out of view, so that it loads afresh when it comes back', () => {
    const { s } = loaded();
    const all = guildOf(s);
    s.applyEvent('guild.sync', { ...all, channels: all.channels.filter((c) => c.id !== 1) });
    // Meanwhile messages 6 to 8 were written there, which this client was not told about.
    s.applyEvent('guild.sync', { ...all, channels: all.channels.map((c) => (c.id === 1 ? { ...c, last_message_id: 8 } : c)) });
    expect(s.logs.value.get(1)).toBeUndefined();
  });

  it.each<[string, string, unknown, ChatMessage['reply_preview']]>([
    ['deleted', 'message.deleted', { channel_id: 1, id: 5 }, null],
    ['edited', 'message.updated', msg(5, 1, 1, { content: 'neu', edited_at: 9 }), { id: 5, author_id: 1, content: 'neu' }],
  ])('shows the reply to a message that was %s as the server would', (_what, ev, d, preview) => {
    const { s } = loaded();
    s.applyEvent('message.created', { message: msg(6, 1, 2, { reply_to: 5, reply_preview: { id: 5, author_id: 1, content: 'm5' } }), nonce: null });
    s.applyEvent(ev, d);
    const reply = s.logs.value.get(1)!.messages.find((m) => m.id === 6)!;
    expect(reply.reply_to).toBe(5);
    expect(reply.reply_preview).toEqual(preview);
  });

  it('drops the held mentions a read on another device covers, also when it stops short of the newest message', () => {
    const { s } = loaded();
    s.applyEvent('message.created', { message: msg(6, 1, 2, { mentions: [1] }), nonce: null });
    s.applyEvent('message.created', { message: msg(7, 1, 2, { mentions: [1] }), nonce: null });
    expect(s.mentionCount(1)).toBe(2);
    // The other device read up to 6 before it got message 7.
    s.applyEvent('read_state.update', { channel_id: 1, message_id: 6 });
    expect(s.mentionCount(1)).toBe(1);
    expect(s.totalMentions.value).toBe(3);
  });
  // Records the server would never send: without them the channel list and the message list
  // could not be drawn again for the rest of the session.
  const broken: Array<[string, unknown]> = [
    ['without mentions', { id: 6, channel_id: 1, author_id: 2, content: 'x', created_at: 6000 }],
    ['with a text as id', { ...msg(6, 1, 2), id: '6' }],
    ['with content not a text', { ...msg(6, 1, 2), content: 5 }],
    ['with reactions not a list', { ...msg(6, 1, 2), reactions: {} }],
    ['with an attachment without name', { ...msg(6, 1, 2), attachments: [{ id: 'a', size: 1, mime: 'text/plain' }] }],
    ['with a poll without options', { ...msg(6, 1, 2), poll: { question: 'q', multi: false, ends_at: null } }],
    ['that is null', null],
  ];

  it.each(broken)('keeps a message %s out of the log, from an event or an answer', (_what, bad) => {
    const { s } = loaded();
    const before = s.logs.value.get(1)!.messages;
    expect(() => s.applyEvent('message.created', { message: bad, nonce: null })).not.toThrow();
    expect(() => s.applyEvent('message.updated', bad)).not.toThrow();
    s.upsertMessage(bad as ChatMessage);
    s.addPage(1, [bad as ChatMessage, msg(1, 1, 2)], false, true);
    s.addNewer(1, [bad as ChatMessage], false);
    expect(s.logs.value.get(1)!.messages).toEqual([msg(1, 1, 2), ...before]);
    s.setWindow(1, [bad as ChatMessage, msg(8, 1, 2)], false, false);
    expect(s.logs.value.get(1)!.messages).toEqual([msg(8, 1, 2)]);
    // The next sound message still lands.
    s.applyEvent('message.created', { message: msg(9, 1, 2), nonce: null });
    expect(s.logs.value.get(1)!.messages.map((m) => m.id)).toEqual([8, 9]);
  });

  it.each<[string, unknown]>([
    ['null', null],
    ['without lists', { perms: 0, is_owner: false }],
    ['with a channel without name', { categories: [], roles: [], perms: 0, is_owner: false, channels: [{ id: 9, kind: 'text', category_id: null, position: 0, last_message_id: null, perms: 0 }] }],
    ['with categories not a list', { categories: 'x', channels: [], roles: [], perms: 0, is_owner: false }],
  ])('ignores a guild update %s and keeps the channels it had', (_what, bad) => {
    const { s } = loaded();
    const tree = s.tree.value;
    expect(() => s.applyEvent('guild.sync', bad)).not.toThrow();
    expect(s.tree.value).toEqual(tree);
    expect(s.logs.value.get(1)?.loaded).toBe(true);
  });

  it.each<[string, unknown]>([
    ['null', null],
    ['without a user name', { id: 30, status: 'active', display_name: '' }],
    ['with a user name not a text', { id: 2, status: 'active', username: 7, display_name: '' }],
  ])('ignores a member update %s', (_what, bad) => {
    const { s } = loaded();
    const members = s.members.value;
    expect(() => s.applyEvent('member.updated', bad)).not.toThrow();
    expect(s.members.value).toEqual(members);
  });
});
