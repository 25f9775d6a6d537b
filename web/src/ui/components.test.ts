// The composer, the edit box, the dialogs and the search panel rendered into a small fake DOM
// (fakedom.ts): keys during an IME composition, a second press while a request runs, what a
// finished send clears, what stays with a channel when the user switches to another, what a
// sign-out or another server leaves behind, the server log's answers, where the search panel
// leaves the focus, creating, deleting and moving pressed twice, switches and saves that fail,
// how other users' attachment names are shown and saved, the image viewer's download, a message
// list around values no honest server sends, the initial of a missing picture, and what the
// administration forms send when another admin changed the same things meanwhile.
import { h, render, type ComponentChild } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { Perm, type Channel, type ChatMessage, type Hello, type LogEntry } from '../protocol/types';
import { App, type Upload } from '../state/app';
import { chatMessage, helloMember } from '../state/testdata';
import type { Transport } from '../transport/transport';
import { Composer } from './Composer';
import { LogsArea } from './AdminServer';
import { ChannelView, dayLabel } from './ChannelView';
import { AppContext } from './context';
import { ForwardDialog, InviteDialog, PollDialog } from './Dialogs';
import { AdminDialog } from './Admin';
import { DevicesSection } from './Devices';
import { SettingsDialog } from './Settings';
import { VoiceChannelView, VoiceStatus } from './Voice';
import { MessageItem } from './Message';
import { DmList } from './People';
import { Avatar } from './Avatar';
import { Main } from './Main';
import { PinsPanel, SearchPanel } from './Panels';
import { all, fire, installDocument, removeDocument, settle, FakeDocument, FakeElement } from './fakedom';

let doc: FakeDocument;

// ---- the client ----

function transport(): Transport {
  const map = new Map<string, string>();
  return {
    kind: 'browser',
    storage: { get: (k) => map.get(k) ?? null, set: (k, v) => void (v === null ? map.delete(k) : map.set(k, v)) },
    request: async () => ({ status: 200, headers: {}, text: async () => '{}', blob: async () => new Blob() }),
    upload: () => ({ done: new Promise(() => {}), cancel: () => {} }),
    connect: () => ({ send: () => {}, close: () => {} }),
    saveFile: async () => {},
  };
}

const ALL = 0x40000000;

function channel(id: number, extra: Partial<Channel> = {}): Channel {
  return { id, name: `c${id}`, kind: 'text', category_id: null, position: id, topic: '', slowmode: 0, last_message_id: null, perms: ALL, ...extra };
}

function hello(): Hello {
  const member = (id: number, username: string) => helloMember(id, username, { is_owner: id === 1 });
  return {
    protocol: 1,
    me: { id: 1, username: 'ana', display_name: 'Ana', avatar: null, is_owner: true, status: 'active', status_text: '' },
    server: { name: 'Test', description: '', icon: null, registration_mode: 'invite', uploads_enabled: true, max_upload_mb: 25, max_message_len: 4000, version: '1', protocol: 1 },
    guild: { categories: [], channels: [channel(1), channel(2)], roles: [], perms: ALL, is_owner: true },
    members: [member(1, 'ana'), member(2, 'bob'), member(3, 'bodo')],
    read_states: {},
    mention_counts: {},
    dms: [],
  } as unknown as Hello;
}

function message(id: number, extra: Partial<ChatMessage> = {}): ChatMessage {
  return chatMessage(id, 1, 1, { content: `Nachricht ${id}`, created_at: 1_700_000_000_000 + id, ...extra });
}

/** A promise with its resolve and reject at hand. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

let app: App;
let root: FakeElement;

function mount(node: ComponentChild) {
  render(h(AppContext.Provider, { value: app }, node), root as unknown as Element);
}

beforeEach(() => {
  ({ doc, root } = installDocument());
  app = new App(transport());
  app.store.applyHello(hello());
  app.store.connection.value = { kind: 'ready' } as never;
});

afterEach(async () => {
  render(null, root as unknown as Element);
  // The frames hand the focus back once more after they have gone.
  await settle();
  removeDocument();
});

const one = (sel: string) => {
  const e = root.querySelector(sel);
  if (!e) throw new Error(`nothing matches ${sel}`);
  return e;
};

const valueOf = (e: FakeElement) => (e as unknown as { value: string }).value;

/** Types `value` into a textarea as the browser does: value and caret, then "input". */
function type(area: FakeElement, value: string) {
  Object.assign(area, { value, selectionStart: value.length, selectionEnd: value.length });
  fire(area, 'input');
}

const composer = () => h(Composer, { channel: channel(1), replyTo: null, clearReply: () => {}, editLast: () => {} });

describe('keys during an IME composition', () => {
  // Safari gives the Enter that ends a composition keyCode 229 and isComposing false.
  const imeKeys: Array<[string, Record<string, unknown>]> = [
    ['isComposing', { isComposing: true }],
    ['keyCode 229 (Safari)', { isComposing: false, keyCode: 229 }],
  ];

  it('Enter that ends a composition neither sends nor picks a completion in the composer', async () => {
    const send = vi.spyOn(app, 'send').mockResolvedValue(message(9));
    mount(composer());
    await settle();
    const cases: Array<[string, string]> = [
      ['plain text', 'nihao'],
      ['a mention being completed', 'hi @bo'],
    ];
    for (const [how, fields] of imeKeys) {
      for (const [text, value] of cases) {
        const what = `${text}, ${how}`;
        const area = one('textarea');
        type(area, value);
        await settle();
        const ev = fire(area, 'keydown', { key: 'Enter', shiftKey: false, ...fields });
        await settle();
        expect(send, what).not.toHaveBeenCalled();
        expect(ev.defaultPrevented, what).toBe(false);
        expect(valueOf(one('textarea')), what).toBe(value);
      }
    }
  });

  for (const [how, fields] of imeKeys) {
    it(`Enter that ends a composition does not save the edit box (${how})`, async () => {
      const edit = vi.spyOn(app, 'edit').mockResolvedValue();
      mount(h(MessageItem, { m: message(5), compact: false, editing: true, stopEditing: () => {} }));
      await settle();
      const area = one('textarea');
      type(area, 'neu');
      await settle();
      const ev = fire(area, 'keydown', { key: 'Enter', shiftKey: false, ...fields });
      await settle();
      expect(edit).not.toHaveBeenCalled();
      expect(ev.defaultPrevented).toBe(false);
      fire(area, 'keydown', { key: 'Enter', isComposing: false, keyCode: 13, shiftKey: false });
      await settle();
      expect(edit).toHaveBeenCalledWith(5, 'neu');
    });
  }
});

describe('the composer after a send', () => {
  const upload = (key: number, state: Upload['state']): Upload => ({
    key,
    channelId: 1,
    server: '',
    name: `f${key}`,
    size: 3,
    loaded: 3,
    state,
    attachment: state === 'done' ? { id: `a${key}`, filename: `f${key}`, size: 3, mime: 'text/plain' } : undefined,
    cancel: () => {},
  });

  it('keeps what was typed and attached while the send was on its way', async () => {
    const answer = deferred<ChatMessage>();
    const send = vi.spyOn(app, 'send').mockReturnValue(answer.promise);
    app.uploads.value = [upload(1, 'done'), upload(2, 'failed')];
    mount(composer());
    await settle();
    type(one('textarea'), 'hallo');
    await settle();
    fire(one('textarea'), 'keydown', { key: 'Enter', isComposing: false, shiftKey: false });
    await settle();
    expect(send).toHaveBeenCalledWith(1, 'hallo', null, ['a1']);
    // Typed on and attached a file before the answer came.
    type(one('textarea'), 'hallo welt');
    app.uploads.value = [...app.uploads.value, upload(3, 'uploading')];
    await settle();
    answer.resolve(message(9));
    await settle();
    expect(valueOf(one('textarea'))).toBe(' welt');
    expect(app.uploads.value.map((u) => u.key)).toEqual([3]);
  });

  it('keeps the text and the files when the send fails', async () => {
    vi.spyOn(app, 'send').mockRejectedValue(new Error('Nachricht zu lang'));
    app.uploads.value = [upload(1, 'done')];
    mount(composer());
    await settle();
    type(one('textarea'), 'hallo');
    fire(one('textarea'), 'keydown', { key: 'Enter', isComposing: false, shiftKey: false });
    await settle();
    expect(valueOf(one('textarea'))).toBe('hallo');
    expect(app.uploads.value.map((u) => u.key)).toEqual([1]);
    expect(one('[data-testid="composer-error"]').textContent).toBe('Nachricht zu lang');
  });
});

describe('the composer when the user switches channels', () => {
  const view = () => h(ChannelView, { panel: null, setPanel: () => {}, showMembersButton: false });
  const open = async (id: number) => {
    app.store.currentChannelId.value = id;
    await settle();
  };
  const enter = () => fire(one('textarea'), 'keydown', { key: 'Enter', isComposing: false, keyCode: 13, shiftKey: false });

  beforeEach(async () => {
    app.store.currentChannelId.value = 1;
    mount(view());
    await settle();
  });

  it('keeps an unsent draft for each channel and sends it to its own channel', async () => {
    const send = vi.spyOn(app, 'send').mockResolvedValue(message(9));
    type(one('textarea'), 'für eins');
    await open(2);
    expect(valueOf(one('textarea'))).toBe('');
    type(one('textarea'), 'für zwei');
    await open(1);
    expect(valueOf(one('textarea'))).toBe('für eins');
    enter();
    await settle();
    expect(send).toHaveBeenCalledTimes(1);
    expect(send).toHaveBeenCalledWith(1, 'für eins', null, []);
    expect(valueOf(one('textarea'))).toBe('');
    await open(2);
    expect(valueOf(one('textarea'))).toBe('für zwei');
  });

  it('takes a finished send off the draft of the channel it went to, not off the one shown', async () => {
    const answer = deferred<ChatMessage>();
    const send = vi.spyOn(app, 'send').mockReturnValue(answer.promise);
    type(one('textarea'), 'hallo');
    enter();
    await settle();
    type(one('textarea'), 'hallo welt');
    await open(2);
    type(one('textarea'), 'hallo');
    // Back while it is still on its way: Enter does not send it a second time.
    await open(1);
    enter();
    await settle();
    expect(send).toHaveBeenCalledTimes(1);
    await open(2);
    answer.resolve(message(9));
    await settle();
    expect(valueOf(one('textarea'))).toBe('hallo');
    await open(1);
    expect(valueOf(one('textarea'))).toBe(' welt');
  });

  it('keeps a reply target with its channel, and a send that ends later clears only its own', async () => {
    app.store.addPage(1, [message(5)], false, false);
    app.store.addPage(2, [chatMessage(6, 2, 2, { content: 'Nachricht 6' })], false, false);
    await settle();
    const reply = () => fire(root.querySelectorAll('button[title="Antworten"]')[0], 'click');
    const bar = () => root.querySelector('[data-testid="reply-bar"]')?.textContent ?? null;
    reply();
    await settle();
    await open(2);
    expect(bar(), "the first channel's target").toBeNull();
    reply();
    await settle();
    await open(1);
    expect(bar(), 'back in the first channel').toContain('Nachricht 5');
    const answer = deferred<ChatMessage>();
    const send = vi.spyOn(app, 'send').mockReturnValue(answer.promise);
    type(one('textarea'), 'hallo');
    enter();
    await settle();
    expect(send).toHaveBeenCalledWith(1, 'hallo', 5, []);
    await open(2);
    expect(bar()).toContain('Nachricht 6');
    answer.resolve(message(9));
    await settle();
    expect(bar(), 'after the first send ended').toContain('Nachricht 6');
    await open(1);
    expect(bar(), 'the sent reply is done').toBeNull();
  });

  it('keeps the drafts of one server from those of another and forgets them at sign-out', async () => {
    const server = async (base: string | null) => {
      app.session.value = base === null ? null : { base, token: 't' };
      await settle();
    };
    await server('https://a.test');
    type(one('textarea'), 'auf a');
    await server('https://b.test');
    expect(valueOf(one('textarea'))).toBe('');
    type(one('textarea'), 'auf b');
    await server('https://a.test');
    expect(valueOf(one('textarea'))).toBe('auf a');
    await app.signOut();
    // Signed in again: the hello brings the channels back.
    app.store.applyHello(hello());
    app.store.currentChannelId.value = 1;
    await server('https://a.test');
    expect(valueOf(one('textarea'))).toBe('');
    await server('https://b.test');
    expect(valueOf(one('textarea'))).toBe('auf b');
  });

  // What one channel's composer shows after something happened in it, which the next must not
  // show, and whether it shows again back in its channel.
  const cases: Array<[string, () => Promise<void>, string, boolean]> = [
    [
      'a failed send',
      async () => {
        vi.spyOn(app, 'send').mockRejectedValue(new Error('Nachricht zu lang'));
        type(one('textarea'), 'hallo');
        enter();
      },
      'Nachricht zu lang',
      true,
    ],
    [
      'the slow-mode wait after a send',
      async () => {
        const g = app.store.guild.value!;
        const slow = (c: Channel) => (c.id === 1 ? { ...c, slowmode: 30, perms: Perm.SEND_MESSAGES } : c);
        app.store.guild.value = { ...g, channels: g.channels.map(slow) };
        await settle();
        vi.spyOn(app, 'send').mockResolvedValue(message(9));
        type(one('textarea'), 'hallo');
        enter();
      },
      'Slow-Mode: nächste Nachricht in',
      true,
    ],
    [
      'the mention completion',
      async () => {
        type(one('textarea'), 'hi @bo');
      },
      '@bodo',
      false,
    ],
    [
      'the poll dialog',
      async () => {
        const button = root.querySelectorAll('button').find((b) => b.getAttribute('aria-label') === 'Umfrage erstellen');
        fire(button!, 'click');
      },
      'Frage',
      false,
    ],
  ];
  for (const [what, happen, shown, again] of cases) {
    it(`leaves ${what} with its channel`, async () => {
      await happen();
      await settle();
      expect(root.textContent, 'in its channel').toContain(shown);
      await open(2);
      expect(root.textContent, 'in the next channel').not.toContain(shown);
      if (!again) return;
      await open(1);
      expect(root.textContent, 'back in its channel').toContain(shown);
    });
  }
});

describe('dialogs pressed twice', () => {
  const cases: Array<[string, () => { spy: Mock; node: ComponentChild }]> = [
    [
      'forwarding',
      () => {
        const spy = vi.fn();
        vi.spyOn(app, 'forward').mockImplementation(spy);
        return { spy, node: h(ForwardDialog, { m: message(5), onClose: () => {} }) };
      },
    ],
    [
      'a poll',
      () => {
        const spy = vi.fn();
        vi.spyOn(app, 'createPoll').mockImplementation(spy);
        return { spy, node: h(PollDialog, { channelId: 1, onClose: () => {} }) };
      },
    ],
  ];
  for (const [what, setup] of cases) {
    it(`sends ${what} once, and again after a failure`, async () => {
      const { spy, node } = setup();
      const first = deferred<void>();
      spy.mockReturnValueOnce(first.promise).mockResolvedValue(undefined);
      mount(node);
      await settle();
      const form = one('form');
      fire(form, 'submit');
      fire(form, 'submit');
      await settle();
      expect(spy).toHaveBeenCalledTimes(1);
      expect(one('button.primary').hasAttribute('disabled')).toBe(true);
      first.reject(new Error('Keine Verbindung zum Server'));
      await settle();
      expect(one('[role="alert"]').textContent).toBe('Keine Verbindung zum Server');
      expect(one('button.primary').hasAttribute('disabled')).toBe(false);
      fire(form, 'submit');
      await settle();
      expect(spy).toHaveBeenCalledTimes(2);
    });
  }
});

describe('the server log', () => {
  it('shows the lines of the level chosen last, whichever answer comes last', async () => {
    const answers = new Map<string, ReturnType<typeof deferred<LogEntry[]>>>();
    vi.spyOn(app, 'serverLogs').mockImplementation((level) => {
      const d = deferred<LogEntry[]>();
      answers.set(String(level), d);
      return d.promise;
    });
    const line = (level: string, message: string): LogEntry => ({ ts: 1_700_000_000_000, level, target: 'test', message }) as LogEntry;
    mount(h(LogsArea, {}));
    await settle();
    const select = one('select');
    Object.assign(select, { value: 'debug' });
    fire(select, 'change');
    await settle();
    expect([...answers.keys()]).toEqual(['info', 'debug']);
    answers.get('debug')!.resolve([line('DEBUG', 'fein')]);
    await settle();
    answers.get('info')!.resolve([line('INFO', 'grob')]);
    await settle();
    expect(root.querySelectorAll('li.log-line').map((e) => e.getAttribute('data-level'))).toEqual(['DEBUG']);
  });
});

describe('the search panel', () => {
  it('focuses its box when it opens and leaves the focus where the user put it after that', async () => {
    mount(h(SearchPanel, { modal: false, onClose: () => {} }));
    await settle();
    const box = one('input[type="search"]');
    expect(doc.activeElement).toBe(box);
    const check = one('input[type="checkbox"]');
    check.focus();
    Object.assign(check, { checked: false });
    fire(check, 'change');
    await settle();
    expect(doc.activeElement).toBe(check);
  });
});

describe('the emoji picker', () => {
  it('holds the focus as soon as it shows, so an Escape right after opening closes it', async () => {
    const actions = { reply: () => {}, edit: () => {} };
    mount(h(MessageItem, { m: message(5), compact: false, actions, editing: false, stopEditing: () => {} }));
    await settle();
    const toggle = root.querySelectorAll('button').find((b) => b.textContent?.trim() === 'Reagieren')!;
    toggle.focus();
    fire(toggle, 'click');
    // The next render, before any later turn of the event loop.
    for (let i = 0; i < 3; i++) await Promise.resolve();
    const picker = one('.emoji-picker');
    expect(doc.activeElement?.closest('.emoji-picker') === picker, 'focus in the picker').toBe(true);
    fire(doc.activeElement!, 'keydown', { key: 'Escape' });
    await settle();
    expect(root.querySelector('.emoji-picker')).toBeNull();
  });
});

describe('what stays behind when the session ends or the user opens another server', () => {
  const view = () => h(ChannelView, { panel: null, setPanel: () => {}, showMembersButton: false });
  // The connection stays at "connecting" until `ready` plays the server's hello.
  const signIn = (base: string, token: string) => app.connect({ base, token });
  const ready = async (h0: Hello = hello()) => {
    app.store.applyHello(h0);
    app.store.connection.value = { kind: 'ready' } as never;
    await settle();
  };
  const otherServer = (): Hello => {
    const h0 = hello();
    return {
      ...h0,
      me: { ...h0.me, id: 7, username: 'zoe', display_name: 'Zoe' },
      guild: { ...h0.guild, channels: [channel(1, { name: 'b-eins' }), channel(2, { name: 'b-zwei' })] },
      members: [helloMember(7, 'zoe'), helloMember(2, 'zora')],
    } as Hello;
  };
  const enter = () => fire(one('textarea'), 'keydown', { key: 'Enter', isComposing: false, keyCode: 13, shiftKey: false });

  // The main view listens for keys on the window.
  beforeEach(() => void ((globalThis as Record<string, unknown>).window = { addEventListener() {}, removeEventListener() {} }));
  afterEach(async () => {
    render(null, root as unknown as Element);
    await settle();
    app.detach();
    delete (globalThis as Record<string, unknown>).window;
  });

  it("shows none of the previous account's messages to the next one before its hello", async () => {
    signIn('https://a.test', 'ana');
    await ready();
    app.store.currentChannelId.value = 1;
    app.store.addPage(1, [message(5, { content: 'nur für Ana' })], false, false);
    mount(view());
    await settle();
    expect(root.textContent).toContain('nur für Ana');
    await app.signOut();
    signIn('https://a.test', 'bob');
    await settle();
    expect(root.textContent).not.toContain('nur für Ana');
    expect(app.store.totalMentions.value).toBe(0);
  });

  it("shows neither the previous server's channels nor its open user card on the next one", async () => {
    signIn('https://a.test', 'ana');
    await ready({ ...hello(), mention_counts: { '1': 3 } } as Hello);
    app.store.currentChannelId.value = 1;
    mount(h(Main, {}));
    await settle();
    app.userCard.value = 2;
    await settle();
    expect(one('[data-testid="me-name"]').textContent).toBe('Ana');
    expect(one('[data-testid="card-name"]').textContent).toBe('bob');
    // What the shell does to open another saved server.
    app.detach();
    app.store.currentChannelId.value = null;
    signIn('https://b.test', 'zoe');
    await settle();
    expect(root.querySelector('[data-channel="c1"]') !== null, "the previous server's channel").toBe(false);
    expect(root.textContent).not.toContain('Ana');
    expect(app.store.totalMentions.value).toBe(0);
    await ready(otherServer());
    expect(root.querySelector('[data-testid="card-name"]')?.textContent ?? null, 'the card of user 2 there').toBeNull();
    expect(one('[data-testid="me-name"]').textContent).toBe('Zoe');
  });

  it('keeps a finished upload with the server it went to', async () => {
    const att = { id: 'auf-a', filename: 'von-a.txt', size: 3, mime: 'text/plain' };
    vi.spyOn(app.transport, 'upload').mockReturnValue({
      done: Promise.resolve({ status: 200, headers: {}, text: async () => JSON.stringify(att), blob: async () => new Blob() }),
      cancel: () => {},
    });
    const send = vi.spyOn(app, 'send').mockResolvedValue(message(9));
    const open = async (base: string, h0: Hello) => {
      app.detach();
      app.store.currentChannelId.value = null;
      signIn(base, 't');
      await ready(h0);
      app.store.currentChannelId.value = 1;
      await settle();
    };
    await open('https://a.test', hello());
    mount(view());
    app.upload(1, new File(['abc'], 'von-a.txt'));
    await settle();
    expect(root.textContent).toContain('von-a.txt');
    await open('https://b.test', otherServer());
    expect(root.textContent, 'the same channel id on another server').not.toContain('von-a.txt');
    type(one('textarea'), 'hallo');
    enter();
    await settle();
    expect(send).toHaveBeenCalledWith(1, 'hallo', null, []);
    await open('https://a.test', hello());
    expect(root.textContent, 'back on its server').toContain('von-a.txt');
    await app.signOut();
    signIn('https://a.test', 'bob');
    await ready();
    app.store.currentChannelId.value = 1;
    await settle();
    expect(root.textContent, 'the next account there').not.toContain('von-a.txt');
  });
});

describe('counts in the sidebar', () => {
  beforeEach(() => void ((globalThis as Record<string, unknown>).window = { addEventListener() {}, removeEventListener() {} }));
  afterEach(async () => {
    render(null, root as unknown as Element);
    await settle();
    delete (globalThis as Record<string, unknown>).window;
  });

  it('names one mention and one friend request in the singular', async () => {
    const incoming = (ids: number[]) => ids.map((user_id) => ({ user_id, kind: 'incoming' }));
    app.store.applyHello({ ...hello(), mention_counts: { '1': 1, '2': 3 }, relationships: incoming([2]) } as Hello);
    mount(h(Main, {}));
    await settle();
    const badge = (sel: string) => one(sel).querySelector('.badge')?.getAttribute('aria-label');
    expect(badge('[data-channel="c1"]')).toBe('1 Erwähnung');
    expect(badge('[data-channel="c2"]')).toBe('3 Erwähnungen');
    expect(badge('[data-testid="friends-button"]')).toBe('1 offene Anfrage');
    app.store.applyHello({ ...hello(), relationships: incoming([2, 3]) } as Hello);
    await settle();
    expect(badge('[data-testid="friends-button"]')).toBe('2 offene Anfragen');
  });
});

describe('the banner while the connection waits to try again', () => {
  beforeEach(() => void ((globalThis as Record<string, unknown>).window = { addEventListener() {}, removeEventListener() {} }));
  afterEach(async () => {
    render(null, root as unknown as Element);
    await settle();
    delete (globalThis as Record<string, unknown>).window;
  });

  it('counts the seconds down to the next attempt and stops at zero', async () => {
    const t0 = 1_700_000_000_000;
    app.store.clock.value = t0;
    app.store.connection.value = { kind: 'waiting', attempt: 3, delayMs: 27_000, message: 'Verbindung verloren – neuer Versuch …' };
    mount(h(Main, {}));
    await settle();
    const cases: Array<[number, string]> = [
      [0, '(in 27 s)'],
      [10_000, '(in 17 s)'],
      [26_500, '(in 1 s)'],
      [40_000, '(in 0 s)'],
    ];
    for (const [after, want] of cases) {
      app.store.clock.value = t0 + after;
      await settle();
      expect(one('[data-testid="connection-banner"]').textContent, `${after} ms later`).toBe(`Verbindung verloren – neuer Versuch … ${want}`);
    }
  });
});

describe('the pins panel', () => {
  it("does not show one channel's pins under the next one", async () => {
    app.store.currentChannelId.value = 1;
    const pins = vi.spyOn(app, 'pins');
    pins.mockResolvedValueOnce([message(5, { content: 'angeheftet in eins', pinned_at: 1 })]);
    pins.mockRejectedValueOnce(new Error('Keine Berechtigung'));
    mount(h(PinsPanel, { modal: false, onClose: () => {} }));
    await settle();
    expect(one('[data-testid="pins"]').textContent).toContain('angeheftet in eins');
    app.store.currentChannelId.value = 2;
    await settle();
    expect(pins).toHaveBeenLastCalledWith(2);
    expect(root.textContent).toContain('Keine Berechtigung');
    expect(one('[data-testid="pins"]').textContent).not.toContain('angeheftet in eins');
  });

  it.each<[string, string, unknown]>([
    ['an unpin', 'message.updated', message(5, { content: 'alt und angeheftet', pinned_at: null })],
    ['a deletion', 'message.deleted', { channel_id: 1, id: 5 }],
  ])('follows %s of a message older than the loaded pages', async (_what, ev, d) => {
    app.store.currentChannelId.value = 1;
    app.store.addPage(1, [message(8), message(9)], true, false);
    const pins = vi.spyOn(app, 'pins');
    pins.mockResolvedValueOnce([message(5, { content: 'alt und angeheftet', pinned_at: 1 })]);
    pins.mockResolvedValueOnce([]);
    mount(h(PinsPanel, { modal: false, onClose: () => {} }));
    await settle();
    expect(one('[data-testid="pins"]').textContent).toContain('alt und angeheftet');
    app.store.applyEvent(ev, d);
    await settle();
    expect(one('[data-testid="pins"]').textContent).not.toContain('alt und angeheftet');
  });
});

describe('actions that create or delete, pressed again while on their way', () => {
  const button = (text: string) => {
    const b = root.querySelectorAll('button').find((x) => x.textContent?.trim() === text || x.getAttribute('aria-label') === text);
    if (!b) throw new Error(`no button ${text}`);
    return b;
  };
  const alert = () => root.querySelector('[role="alert"]')?.textContent ?? null;

  // What starts it, the button that must hold still, and the call it sends.
  const cases: Array<[string, () => Mock, () => ComponentChild, () => void, string]> = [
    [
      'a new invite',
      () => vi.spyOn(app, 'createInvite') as unknown as Mock,
      () => h(InviteDialog, { onClose: () => {} }),
      () => fire(one('form'), 'submit'),
      'Erstellen',
    ],
    [
      'a device link code',
      () => vi.spyOn(app, 'createLinkCode') as unknown as Mock,
      () => h(DevicesSection, {}),
      () => fire(button('Neues Gerät verknüpfen'), 'click'),
      'Neues Gerät verknüpfen',
    ],
    [
      'deleting an invite',
      () => {
        vi.spyOn(app, 'listInvites').mockResolvedValue({
          invites: [{ code: 'abc', created_at: 1, created_by: 1, expires_at: null, max_uses: null, role_id: null, uses: 0 }],
          link: null,
        } as never);
        return vi.spyOn(app, 'deleteInvite') as unknown as Mock;
      },
      () => h(AdminDialog, { onClose: () => {}, initial: 'invites' }),
      () => fire(button('Einladung abc löschen'), 'click'),
      'Einladung abc löschen',
    ],
  ];
  for (const [what, spyOn, node, press, label] of cases) {
    it(`sends ${what} once, shows its failure and lets the user try again`, async () => {
      vi.spyOn(app, 'devices').mockResolvedValue([]);
      const spy = spyOn();
      const first = deferred<unknown>();
      spy.mockReturnValueOnce(first.promise).mockReturnValue(new Promise(() => {}));
      mount(node());
      await settle();
      press();
      await settle();
      expect(button(label).hasAttribute('disabled'), 'while on its way').toBe(true);
      press();
      await settle();
      expect(spy).toHaveBeenCalledTimes(1);
      first.reject(new Error('Keine Verbindung zum Server'));
      await settle();
      expect(alert()).toBe('Keine Verbindung zum Server');
      expect(button(label).hasAttribute('disabled'), 'after the failure').toBe(false);
      press();
      await settle();
      expect(spy).toHaveBeenCalledTimes(2);
    });
  }
});

describe('switches whose change fails', () => {
  const checkedOf = (e: FakeElement) => (e as unknown as { checked: boolean }).checked;
  const click = (e: FakeElement) => {
    // The browser flips the box before it tells the page.
    Object.assign(e, { checked: !checkedOf(e) });
    fire(e, 'change');
  };
  const named = (name: string, value?: string) => () => {
    const e = root.querySelectorAll(`input[name="${name}"]`).find((x) => value === undefined || valueOf(x) === value);
    if (!e) throw new Error(`no input ${name} ${value ?? ''}`);
    return e;
  };
  const cases: Array<[string, 'privacy' | 'profile', () => FakeElement, () => Mock]> = [
    ['the read receipts', 'privacy', named('read_receipts'), () => vi.spyOn(app, 'setReadReceipts') as unknown as Mock],
    ['the presence', 'profile', named('presence', 'dnd'), () => vi.spyOn(app, 'setPresence') as unknown as Mock],
  ];
  for (const [what, section, input, spyOn] of cases) {
    it(`show ${what} as it is after each failure`, async () => {
      spyOn().mockRejectedValue(new Error('Keine Verbindung zum Server'));
      app.store.me.value = { ...app.store.me.value!, presence: 'online', read_receipts: true } as never;
      mount(h(SettingsDialog, { onClose: () => {}, initial: section }));
      await settle();
      const before = checkedOf(input());
      for (const round of ['first', 'second']) {
        click(input());
        await settle();
        expect(one('[role="alert"]').textContent, round).toBe('Keine Verbindung zum Server');
        expect(checkedOf(input()), `${round} failure`).toBe(before);
      }
    });
  }
});

describe('a save that fails after one that worked', () => {
  const button = (text: string) => {
    const b = root.querySelectorAll('button').find((x) => x.textContent?.trim() === text || x.getAttribute('aria-label') === text);
    if (!b) throw new Error(`no button ${text}`);
    return b;
  };
  // How to reach the form, the spy with its good answer, and the button that saves.
  const cases: Array<[string, () => Promise<Mock>, string]> = [
    [
      'the server settings',
      async () => {
        vi.spyOn(app, 'serverSettings').mockResolvedValue({
          config: { bind: '127.0.0.1', exposed: false, fingerprint: null, port: 1, public_host: '', stun: false, tls: true, turn: false, udp_port: 2 },
          settings: { name: 'Test', description: '', registration_mode: 'invite', uploads_enabled: true, max_upload_mb: 25, max_storage_mb: 100, retention_days: 0, icon: null },
        });
        const spy = vi.spyOn(app, 'updateServer') as unknown as Mock;
        spy.mockResolvedValueOnce({});
        mount(h(AdminDialog, { onClose: () => {}, initial: 'server' }));
        return spy;
      },
      'Einstellungen speichern',
    ],
    [
      "a channel's permissions",
      async () => {
        vi.spyOn(app, 'overrides').mockResolvedValue([]);
        const spy = vi.spyOn(app, 'setOverride') as unknown as Mock;
        spy.mockResolvedValueOnce({ role_id: 0, allow: 0, deny: 0 });
        mount(h(AdminDialog, { onClose: () => {}, initial: 'channels' }));
        await settle();
        fire(button('Kanal c1 bearbeiten'), 'click');
        return spy;
      },
      'Berechtigungen speichern',
    ],
    [
      "a member's roles",
      async () => {
        vi.spyOn(app, 'listAccounts').mockResolvedValue([]);
        const spy = vi.spyOn(app, 'setMemberRoles') as unknown as Mock;
        spy.mockResolvedValueOnce(undefined);
        mount(h(AdminDialog, { onClose: () => {}, initial: 'members' }));
        await settle();
        fire(button('bob verwalten'), 'click');
        return spy;
      },
      'Rollen speichern',
    ],
  ];
  for (const [what, open, save] of cases) {
    it(`shows only the failure for ${what}`, async () => {
      const spy = await open();
      spy.mockRejectedValue(new Error('Keine Berechtigung'));
      await settle();
      // A submit button sends its form; the others act on their click.
      const press = () => {
        const b = button(save);
        if (b.getAttribute('type') === 'submit') fire(b.closest('form')!, 'submit');
        else fire(b, 'click');
      };
      press();
      await settle();
      expect(root.querySelector('[role="status"]')?.textContent, 'after the first save').toMatch(/gespeichert/i);
      press();
      await settle();
      expect(spy).toHaveBeenCalledTimes(2);
      expect(root.querySelector('[role="alert"]')?.textContent).toBe('Keine Berechtigung');
      expect(root.querySelector('[role="status"]')?.textContent ?? null, 'after the second save').toBeNull();
    });
  }
});

describe('moving someone out of a voice channel, pressed twice', () => {
  for (const label of ['Verschieben', 'Trennen']) {
    it(`sends "${label}" once while it is on its way, and again after a failure`, async () => {
      const g = app.store.guild.value!;
      app.store.guild.value = { ...g, channels: [...g.channels, channel(3, { kind: 'voice' }), channel(4, { kind: 'voice' })] };
      const seat = { user_id: 2, channel_id: 3, muted: false, deafened: false, video: false, screen: false, suppressed: false, server_muted: false, server_deafened: false, hand: null, joined_at: 1 };
      app.store.applyEvent('voice.state', { ...seat, left: false });
      const first = deferred<void>();
      const move = vi.spyOn(app.voice, 'move').mockReturnValueOnce(first.promise).mockReturnValue(new Promise(() => {}));
      mount(h(VoiceChannelView, { channel: app.store.guild.value!.channels.find((c) => c.id === 3)! }));
      await settle();
      const button = () => root.querySelectorAll('button').find((b) => b.textContent?.trim() === label)!;
      fire(button(), 'click');
      await settle();
      expect(button().hasAttribute('disabled'), 'while on its way').toBe(true);
      fire(button(), 'click');
      await settle();
      expect(move).toHaveBeenCalledTimes(1);
      first.reject(new Error('Keine Verbindung zum Server'));
      await settle();
      expect(app.toast.value).toBe('Keine Verbindung zum Server');
      expect(button().hasAttribute('disabled'), 'after the failure').toBe(false);
      fire(button(), 'click');
      await settle();
      expect(move).toHaveBeenCalledTimes(2);
    });
  }
});

describe('switches of a call that a moderator holds', () => {
  // Pressing one would be answered with the same flag again: nothing would change, and no word why.
  const cases: Array<[string, 'mute' | 'deafen', 'bar' | 'controls', string]> = [
    ['unmute in the status bar, muted by a moderator', 'mute', 'bar', 'Stummschaltung aufheben'],
    ['unmute in the status bar, without the right to speak', 'mute', 'bar', 'Stummschaltung aufheben'],
    ['hear again in the status bar, deafened by a moderator', 'deafen', 'bar', 'Wieder hören'],
    ['hear again in the call controls, deafened by a moderator', 'deafen', 'controls', '🔈 Wieder hören'],
    ['unmute in the call controls, muted by a moderator', 'mute', 'controls', '🔇 Stummschaltung aufheben'],
  ];
  for (const [title, flag, where, name] of cases) {
    it(`${title}: the button is disabled and says why`, async () => {
      vi.stubGlobal('RTCPeerConnection', function () {});
      vi.stubGlobal('navigator', { mediaDevices: { getUserMedia: async () => ({}) } });
      try {
        const g = app.store.guild.value!;
        app.store.guild.value = { ...g, channels: [...g.channels, channel(3, { kind: 'voice' })] };
        const suppressed = title.includes('right to speak');
        const seat = {
          user_id: 1, channel_id: 3, muted: flag === 'mute', deafened: flag === 'deafen', video: false, screen: false,
          suppressed, server_muted: flag === 'mute' && !suppressed, server_deafened: flag === 'deafen', hand: null, joined_at: 1,
        };
        app.store.applyEvent('voice.state', { ...seat, left: false });
        app.voice.channelId.value = 3;
        app.voice.muted.value = seat.muted;
        app.voice.deafened.value = seat.deafened;
        mount(where === 'bar' ? h(VoiceStatus, {}) : h(VoiceChannelView, { channel: app.store.guild.value!.channels.find((c) => c.id === 3)! }));
        await settle();
        const button = all(root, (e) => e.localName === 'button' && (e.getAttribute('aria-label') ?? e.textContent?.trim()) === name)[0];
        expect(button, name).toBeDefined();
        expect(button.hasAttribute('disabled')).toBe(true);
        expect(button.getAttribute('title') ?? '').not.toBe('');
      } finally {
        vi.unstubAllGlobals();
      }
    });
  }
});

describe('what the user typed when the connection comes back', () => {
  it('keeps the text of an open edit box while the list reloads after the hello', async () => {
    app.store.currentChannelId.value = 1;
    app.store.addPage(1, [message(4), message(5)], false, false);
    mount(h(ChannelView, { panel: null, setPanel: () => {}, showMembersButton: false }));
    await settle();
    const editButton = all(root, (e) => e.localName === 'button' && e.textContent === 'Bearbeiten')[1];
    fire(editButton, 'click');
    await settle();
    type(one('.edit-box textarea'), 'neuer Text');
    await settle();
    // The new connection's hello empties the logs; the reload brings the messages again.
    app.store.applyHello(hello());
    await settle();
    app.store.addPage(1, [message(4), message(5)], false, false);
    await settle();
    expect(valueOf(one('.edit-box textarea'))).toBe('neuer Text');
    // Another edit starts from the message's own text.
    fire(one('.edit-box textarea'), 'keydown', { key: 'Escape', isComposing: false, shiftKey: false });
    await settle();
    fire(all(root, (e) => e.localName === 'button' && e.textContent === 'Bearbeiten')[1], 'click');
    await settle();
    expect(valueOf(one('.edit-box textarea'))).toBe('Nachricht 5');
  });
});

describe('attachment names from other users', () => {
  // The name as shown beside the file and as handed to the save dialog. Direction overrides
  // would make "fdp.exe" read as "exe.pdf"; a path would pick the folder the file lands in.
  const cases: Array<[string, string]> = [
    ['Bericht 2024.pdf', 'Bericht 2024.pdf'],
    ['שלום עולם.txt', 'שלום עולם.txt'],
    ['rechnung\u202Efdp.exe', 'rechnungfdp.exe'],
    ['a\u2067b\u2069\u200Fc\u202Ad\u202C.exe', 'abcd.exe'],
    ['/home/ana/.config/autostart/x.desktop', 'x.desktop'],
    ['..\\..\\Autostart\\evil.bat', 'evil.bat'],
    ['..', 'datei'],
    // Half of a surrogate pair: the shell's save dialog would refuse the whole call.
    ['bild\uD83D.png', 'bild\uFFFD.png'],
  ];
  for (const [filename, shown] of cases) {
    it(`shows and saves ${JSON.stringify(filename)} as ${JSON.stringify(shown)}`, async () => {
      const saved: string[] = [];
      app = new App({
        ...transport(),
        download: (_req, name) => {
          saved.push(name);
          return { done: Promise.resolve(null), cancel: () => {} };
        },
      });
      app.store.applyHello(hello());
      app.session.value = { base: 'https://a.test', token: 't' };
      const a = { id: 'f1', filename, size: 10, mime: 'application/octet-stream' };
      mount(h(MessageItem, { m: message(5, { attachments: [a] }), compact: false }));
      await settle();
      const link = one('[data-testid="attachment-link"]');
      expect(link.textContent).toBe(shown);
      expect(link.getAttribute('download') ?? (link as unknown as { download?: string }).download).toBe(shown);
      fire(link, 'click');
      await settle();
      expect(saved).toEqual([shown]);
    });
  }
});

describe('messages with values no honest server sends', () => {
  // A time past the calendar's end (the date formats throw on it) or an id with half of a
  // surrogate pair (URL escaping throws on it) must not take the whole list down.
  const far = 8.64e15 + 1;
  const poll = (ends_at: number) => ({ question: 'Wann?', options: [{ text: 'a', voters: [] }, { text: 'b', voters: [] }], multi: false, ends_at });
  const file = (id: string) => ({ id, filename: 'a.bin', size: 3, mime: 'application/octet-stream' });
  const cases: Array<[string, Partial<ChatMessage>]> = [
    ['a sending time past the end of the calendar', { created_at: far }],
    ['a sending time before its start', { created_at: -far }],
    ['an edit time past the end of the calendar', { edited_at: far }],
    ['a poll ending past the end of the calendar', { content: '', poll: poll(far) }],
    ['an attachment id with a lone high half', { attachments: [file('f\uD800')] }],
    ['an attachment id with a lone low half', { attachments: [file('\uDC00')] }],
  ];
  for (const [what, bad] of cases) {
    it(`draws the list around a message with ${what}`, async () => {
      app.store.currentChannelId.value = 1;
      app.store.addPage(1, [message(4), message(5, bad), message(6)], false, false);
      expect(() => mount(h(ChannelView, { panel: null, setPanel: () => {}, showMembersButton: false }))).not.toThrow();
      await settle();
      const texts = root.querySelectorAll('.message .content').map((e) => e.textContent);
      expect(texts).toContain('Nachricht 4');
      expect(texts).toContain('Nachricht 6');
    });
  }
});

describe('an image opened at full size', () => {
  // The desktop program's views load only its own pages, so a link to the picture's object
  // address does nothing there: the download goes the way of the attachment link.
  it('downloads through the client when "Herunterladen" is clicked', async () => {
    const saved: string[] = [];
    app = new App({
      ...transport(),
      request: async () => ({ status: 200, headers: {}, text: async () => '', blob: async () => new Blob([new Uint8Array([0x89, 0x50])]) }),
      download: (_req, name) => {
        saved.push(name);
        return { done: Promise.resolve(null), cancel: () => {} };
      },
    });
    app.store.applyHello(hello());
    app.session.value = { base: 'https://a.test', token: 't' };
    const a = { id: 'f1', filename: 'urlaub.png', size: 2, mime: 'image/png' };
    mount(h(MessageItem, { m: message(5, { attachments: [a] }), compact: false }));
    await settle();
    fire(one('.image-open'), 'click');
    await settle();
    const link = all(root, (e) => e.localName === 'a' && e.textContent === 'Herunterladen')[0];
    const click = fire(link, 'click');
    await settle();
    expect(saved).toEqual(['urlaub.png']);
    expect(click.defaultPrevented).toBe(true);
  });
});

describe('the initial standing in for a missing picture', () => {
  const cases: Array<[string, string]> = [
    ['ana', 'A'],
    ['émile', 'É'],
    ['😀 Emma', '😀'],
    ['𝔄lbert', '𝔄'],
  ];
  for (const [name, initial] of cases) {
    it(`of ${JSON.stringify(name)} is ${JSON.stringify(initial)}`, async () => {
      mount(h(Avatar, { name, id: 2 }));
      await settle();
      expect(one('.avatar').textContent).toBe(initial);
    });
  }
});

describe('the day separators of the message list', () => {
  it('names today and yesterday by calendar day across a change of the clocks', () => {
    // Node takes a new TZ at once; the stub is undone below.
    vi.stubEnv('TZ', 'Europe/Berlin');
    try {
      // [message time, now, label]; in Berlin 31 March 2024 has 23 hours, 27 October 2024 has 25.
      const cases: Array<[string, string, string]> = [
        ['2024-03-31T12:00:00+02:00', '2024-04-01T00:30:00+02:00', 'Gestern'],
        ['2024-03-30T12:00:00+01:00', '2024-04-01T00:30:00+02:00', 'Samstag, 30. März 2024'],
        ['2024-10-26T12:00:00+02:00', '2024-10-27T23:30:00+01:00', 'Gestern'],
        ['2024-10-27T00:30:00+02:00', '2024-10-27T23:30:00+01:00', 'Heute'],
        ['2024-10-25T12:00:00+02:00', '2024-10-26T00:30:00+02:00', 'Gestern'],
        ['2024-01-01T12:00:00+01:00', '2024-01-02T12:00:00+01:00', 'Gestern'],
      ];
      for (const [at, now, want] of cases) {
        expect(dayLabel(Date.parse(at), Date.parse(now)), `${at} seen at ${now}`).toBe(want);
      }
    } finally {
      vi.unstubAllEnvs();
    }
  });

  it("follows the store's clock past midnight", async () => {
    const evening = new Date(2024, 4, 14, 23, 59, 30).getTime();
    app.store.clock.value = evening;
    app.store.currentChannelId.value = 1;
    app.store.addPage(1, [message(4, { created_at: evening - 60_000 })], false, false);
    mount(h(ChannelView, { panel: null, setPanel: () => {}, showMembersButton: false }));
    await settle();
    const label = () => one('.day-separator').textContent;
    const cases: Array<[number, string]> = [
      [0, 'Heute'],
      [20_000, 'Heute'],
      [40_000, 'Gestern'],
      [40_000 + 86_400_000, 'Dienstag, 14. Mai 2024'],
    ];
    for (const [after, want] of cases) {
      app.store.clock.value = evening + after;
      await settle();
      expect(label(), `${after} ms later`).toBe(want);
    }
  });
});

describe('administration forms while another admin changes the same things', () => {
  const button = (text: string) => {
    const b = root.querySelectorAll('button').find((x) => x.textContent?.trim() === text || x.getAttribute('aria-label') === text);
    if (!b) throw new Error(`no button ${text}`);
    return b;
  };
  const input = (name: string) => one(`[name="${name}"]`);
  const sync = (change: (g: NonNullable<typeof app.store.guild.value>) => object) => {
    const g = app.store.guild.value!;
    app.store.applyEvent('guild.sync', { ...g, ...change(g) });
  };
  const role = (id: number, extra: Record<string, unknown> = {}) => ({ id, name: `r${id}`, color: '', permissions: Perm.VIEW_CHANNEL, position: id, is_default: false, ...extra });

  it('sends only the server settings the user changed', async () => {
    vi.spyOn(app, 'serverSettings').mockResolvedValue({
      config: { bind: '127.0.0.1', exposed: false, fingerprint: null, port: 1, public_host: '', stun: false, tls: true, turn: false, udp_port: 2 },
      settings: { name: 'Test', description: '', registration_mode: 'invite', uploads_enabled: true, max_upload_mb: 25, max_storage_mb: 100, retention_days: 0, icon: null },
    });
    const spy = vi.spyOn(app, 'updateServer').mockResolvedValue({} as never);
    mount(h(AdminDialog, { onClose: () => {}, initial: 'server' }));
    await settle();
    type(input('server_name'), 'Treff');
    await settle();
    fire(one('form'), 'submit');
    await settle();
    // Meanwhile another admin opened the registration; that stays as it is now.
    type(input('max_upload_mb'), '50');
    await settle();
    fire(one('form'), 'submit');
    await settle();
    expect(spy.mock.calls.map((c) => c[0])).toEqual([{ name: 'Treff' }, { max_upload_mb: 50 }]);
  });

  it('sends only the role fields the user changed, on the bits as they are now', async () => {
    sync(() => ({ roles: [role(5, { permissions: Perm.VIEW_CHANNEL, color: '#112233' })] }));
    const spy = vi.spyOn(app, 'updateRole').mockResolvedValue({} as never);
    mount(h(AdminDialog, { onClose: () => {}, initial: 'roles' }));
    await settle();
    fire(button('Rolle r5 bearbeiten'), 'click');
    await settle();
    // Another admin changes the colour and adds a right while the editor is open.
    sync(() => ({ roles: [role(5, { permissions: Perm.VIEW_CHANNEL + Perm.SEND_MESSAGES, color: '#445566', is_default: true })] }));
    await settle();
    type(input('role_name'), 'Team');
    const box = root.querySelectorAll('input[type="checkbox"]').find((x) => x.getAttribute('data-bit') === String(Perm.CREATE_INVITES))!;
    Object.assign(box, { checked: true });
    fire(box, 'change');
    await settle();
    fire(one('form'), 'submit');
    await settle();
    expect(spy.mock.calls).toEqual([[5, { name: 'Team', permissions: Perm.VIEW_CHANNEL + Perm.SEND_MESSAGES + Perm.CREATE_INVITES }]]);
  });

  it('sends only the channel fields the user changed', async () => {
    const spy = vi.spyOn(app, 'updateChannel').mockResolvedValue({} as never);
    vi.spyOn(app, 'overrides').mockResolvedValue([]);
    mount(h(AdminDialog, { onClose: () => {}, initial: 'channels' }));
    await settle();
    fire(button('Kanal c1 bearbeiten'), 'click');
    await settle();
    sync((g) => ({ channels: g.channels.map((c) => (c.id === 1 ? { ...c, topic: 'von Bob', slowmode: 30 } : c)) }));
    await settle();
    type(input('channel_name'), 'neu');
    await settle();
    fire(one('form'), 'submit');
    await settle();
    expect(spy.mock.calls).toEqual([[1, { name: 'neu' }]]);
  });

  it("saves a member's roles on top of what others changed meanwhile", async () => {
    sync(() => ({ roles: [10, 11, 12, 13].map((id) => role(id)) }));
    app.store.applyEvent('member.updated', helloMember(2, 'bob', { roles: [10, 11] }));
    vi.spyOn(app, 'listAccounts').mockResolvedValue([]);
    const spy = vi.spyOn(app, 'setMemberRoles').mockResolvedValue(undefined);
    mount(h(AdminDialog, { onClose: () => {}, initial: 'members' }));
    await settle();
    fire(button('bob verwalten'), 'click');
    await settle();
    // Another admin deletes role 11 and gives bob role 12.
    sync((g) => ({ roles: g.roles.filter((r) => r.id !== 11) }));
    app.store.applyEvent('member.updated', helloMember(2, 'bob', { roles: [10, 12] }));
    await settle();
    const box = root.querySelectorAll('input[type="checkbox"]').find((x) => x.getAttribute('data-role-id') === '13')!;
    Object.assign(box, { checked: true });
    fire(box, 'change');
    await settle();
    fire(button('Rollen speichern'), 'click');
    await settle();
    expect(spy).toHaveBeenCalledTimes(1);
    expect(spy.mock.calls[0][0]).toBe(2);
    expect([...spy.mock.calls[0][1]].sort()).toEqual([10, 12, 13]);
  });

  it('creates a channel in no category once the chosen one is deleted, as the form then shows', async () => {
    sync(() => ({ categories: [{ id: 4, name: 'Alt', position: 0 }] }));
    const spy = vi.spyOn(app, 'createChannel').mockResolvedValue({} as never);
    mount(h(AdminDialog, { onClose: () => {}, initial: 'channels' }));
    await settle();
    sync(() => ({ categories: [] }));
    await settle();
    expect(valueOf(one('[name="new_channel_category"]'))).toBe('');
    type(input('new_channel_name'), 'neu');
    fire(input('new_channel_name').closest('form')!, 'submit');
    await settle();
    expect(spy.mock.calls).toEqual([['text', 'neu', '', null]]);
  });

  it("saves a channel's permissions for a role on top of another admin's change to them", async () => {
    sync(() => ({ roles: [role(5)] }));
    // What the server holds when the editor opens, and after another admin allowed a right.
    const overrides = vi.spyOn(app, 'overrides').mockResolvedValueOnce([]).mockResolvedValue([{ role_id: 5, allow: Perm.SEND_MESSAGES, deny: 0 }]);
    const spy = vi.spyOn(app, 'setOverride').mockImplementation(async (_c, role_id, allow, deny) => ({ role_id, allow, deny }));
    mount(h(AdminDialog, { onClose: () => {}, initial: 'channels' }));
    await settle();
    fire(button('Kanal c1 bearbeiten'), 'click');
    await settle();
    expect(overrides).toHaveBeenCalledTimes(1);
    const view = root.querySelectorAll('select').find((x) => x.getAttribute('data-bit') === String(Perm.VIEW_CHANNEL))!;
    Object.assign(view, { value: 'deny' });
    fire(view, 'change');
    await settle();
    fire(button('Berechtigungen speichern'), 'click');
    await settle();
    expect(spy.mock.calls).toEqual([[1, 5, Perm.SEND_MESSAGES, Perm.VIEW_CHANNEL]]);
  });

  it('starts renaming a category from its name as it is now', async () => {
    sync(() => ({ categories: [{ id: 4, name: 'Alt', position: 0 }] }));
    mount(h(AdminDialog, { onClose: () => {}, initial: 'channels' }));
    await settle();
    sync(() => ({ categories: [{ id: 4, name: 'Neu', position: 0 }] }));
    await settle();
    fire(button('Umbenennen'), 'click');
    await settle();
    expect(valueOf(input('category_name'))).toBe('Neu');
  });
});

describe('the conversation list while the connection is down', () => {
  it('shows the partner’s presence as unknown, not as it was when the connection went', async () => {
    app.store.applyHello({ ...hello(), dms: [{ channel_id: 70, user_id: 2, last_message_id: null, archived: false, pinned: false, cleared_before: 0, peer_read: null }] } as Hello);
    mount(h(DmList, { onFriends: () => {} }));
    await settle();
    const dot = () => one('[data-dm="bob"] .presence-dot').getAttribute('class');
    expect(dot()).toContain('online');
    app.store.connection.value = { kind: 'waiting', attempt: 1, delayMs: 1000, message: 'Verbindung verloren – neuer Versuch …' };
    await settle();
    expect(dot()).toContain('unknown');
    expect(dot()).not.toContain('online');
  });
});

describe('actions shown to a user who may not use them', () => {
  /** Signs in as bob (no owner) with the given server-wide rights and rights in channel 1. */
  const as = (perms: number, channelPerms: number, extra: Partial<Hello> = {}) => {
    const base = hello();
    app.store.applyHello({
      ...base,
      me: { ...base.me, id: 2, username: 'bob', display_name: 'Bob', is_owner: false },
      guild: { ...base.guild, perms, is_owner: false, channels: [channel(1, { perms: channelPerms }), channel(2, { perms: channelPerms })] },
      ...extra,
    } as Hello);
  };
  const buttons = () => root.querySelectorAll('button').map((b) => b.textContent?.trim());
  const SEE = Perm.VIEW_CHANNEL;
  const WRITE = Perm.VIEW_CHANNEL + Perm.SEND_MESSAGES;

  it.each<[string, number, number, boolean]>([
    ['may only create channels', SEE + Perm.CREATE_CHANNELS, WRITE, false],
    ['manages roles (the channel permissions)', SEE + Perm.MANAGE_ROLES, WRITE, true],
    ['manages the channel', SEE + Perm.MANAGE_CHANNELS, WRITE + Perm.MANAGE_CHANNELS, true],
  ])('offers to edit a channel only to one who can change something there: one who %s', async (_who, perms, channelPerms, offered) => {
    as(perms, channelPerms);
    mount(h(AdminDialog, { onClose: () => {}, initial: 'channels' }));
    await settle();
    const edit = root.querySelectorAll('button').filter((b) => b.getAttribute('aria-label') === 'Kanal c1 bearbeiten');
    expect(edit.length).toBe(offered ? 1 : 0);
  });

  it.each<[string, number, string[], string[]]>([
    ['may write', WRITE, ['Antworten', 'Reagieren', 'Bearbeiten', 'Weiterleiten'], []],
    ['may not write (a timeout or a denied right)', SEE, [], ['Antworten', 'Reagieren', 'Bearbeiten', 'Weiterleiten']],
  ])('shows the message actions the server takes from one who %s', async (_who, channelPerms, shown, hidden) => {
    as(SEE, channelPerms);
    const actions = { reply: vi.fn(), edit: vi.fn() };
    const m = message(5, { author_id: 2, reactions: [{ emoji: '👍', users: [1] }] });
    mount(h(MessageItem, { m, compact: false, actions, editing: false, stopEditing: () => {} }));
    await settle();
    for (const b of shown) expect(buttons()).toContain(b);
    for (const b of hidden) expect(buttons()).not.toContain(b);
    // Someone else's reaction: joining it is writing too.
    expect(one('button.reaction').hasAttribute('disabled')).toBe(shown.length === 0);
    // Someone else's message leaves no empty toolbar where no action is left.
    mount(h(MessageItem, { m: message(6, { author_id: 1 }), compact: false, actions, editing: false, stopEditing: () => {} }));
    await settle();
    expect(root.querySelectorAll('.message-actions').length).toBe(shown.length > 0 ? 1 : 0);
  });
});

describe('the lists of waiting and banned accounts', () => {
  it('dates each account by its registration, the one date the list holds', async () => {
    const created = Date.UTC(2026, 2, 14, 9, 30);
    const record = (id: number, username: string, status: string) => ({ id, username, display_name: '', avatar: null, created_at: created, status, timeout_until: null });
    vi.spyOn(app, 'listAccounts').mockImplementation(async (status) => [status === 'banned' ? record(7, 'carl', 'banned') : record(8, 'dora', 'pending')]);
    mount(h(AdminDialog, { onClose: () => {}, initial: 'members' }));
    await settle();
    for (const who of ['carl', 'dora']) {
      const text = one(`[data-account="${who}"]`).textContent ?? '';
      // "seit" would read as banned (or waiting) since then; the date is when the account was made.
      expect(text).toContain('registriert am 14.03.2026');
      expect(text).not.toContain('seit');
    }
  });
});
