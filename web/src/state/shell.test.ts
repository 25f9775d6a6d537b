import { afterEach, describe, expect, it } from 'vitest';
import type { ChatMessage } from '../protocol/types';
import { defaultConfig, ShellTransport, type ClientConfig } from '../transport/shell';
import { Fail, FakeShell, type Answer } from '../transport/shellfake';
import { App } from './app';
import {
  applyFields,
  firewallOpen,
  getPath,
  hostAddresses,
  hostOrigin,
  reachNotes,
  type FirewallStatus,
  type HostStatus,
} from './hosting';
import { noteFor } from './notify';
import { fingerprintGroups, parseServerInput } from './servers';
import { ShellState } from './shell';
import { HOST_FP, hostStatus } from './testdata';

const FP = HOST_FP;
const NEW = '0123456789ABCDEF'.repeat(4);

const flush = () => new Promise((r) => setTimeout(r, 0));

let apps: App[] = [];
afterEach(() => {
  for (const a of apps) a.detach();
  apps = [];
});

function setup(answers: Record<string, Answer> = {}, config: Partial<ClientConfig> = {}) {
  const shell = new FakeShell({
    config_save: null,
    ws_open: null,
    ws_send: null,
    ws_close: null,
    'plugin:notification|is_permission_granted': true,
    'plugin:notification|notify': null,
    'plugin:window|request_user_attention': null,
    ...answers,
  });
  const transport = new ShellTransport(shell, { config: { ...defaultConfig(), ...config }, warning: null });
  const app = new App(transport);
  apps.push(app);
  const state = new ShellState(app, transport);
  return { shell, transport, app, state, servers: state.servers, hosting: state.hosting };
}

const host = hostStatus;

describe('saved servers', () => {
  it('reads addresses, invite links and device links', () => {
    const cases: Array<[string, ReturnType<typeof parseServerInput> | RegExp]> = [
      ['chat.test', { origin: 'https://chat.test', fingerprint: null, invite: null, link: null }],
      [' http://10.0.0.2:7878/ ', { origin: 'http://10.0.0.2:7878', fingerprint: null, invite: null, link: null }],
      [`quendra://chat.test:7878/invite/AbC123?fp=${FP.toLowerCase()}`, { origin: 'https://chat.test:7878', fingerprint: FP, invite: 'AbC123', link: null }],
      ['quendra://[::1]:7878/invite/X1', { origin: 'https://[::1]:7878', fingerprint: null, invite: 'X1', link: null }],
      ['quendra://chat.test:7878/link/K7K7', { origin: 'https://chat.test:7878', fingerprint: null, invite: null, link: 'K7K7' }],
      ['quendra://chat.test/invite/X?fp=ABC', /Fingerabdruck/],
      ['quendra://chat.test/other/X', /kennt Quendra nicht/],
      ['quendra://chat.test/invite/%E0', /Link ist ungültig/],
      ['quendra://chat.test/invite/X?fp=%ZZ', /Link ist ungültig/],
      ['ftp://chat.test', /https:\/\/ oder http:\/\//],
      ['', /Serveradresse/],
    ];
    for (const [input, want] of cases) {
      if (want instanceof RegExp) expect(() => parseServerInput(input), input).toThrow(want);
      else expect(parseServerInput(input), input).toEqual(want);
    }
  });

  it('shows a fingerprint in sixteen groups of four', () => {
    const g = fingerprintGroups(`ab:cd:${'12'.repeat(30)}`);
    expect(g).toHaveLength(16);
    expect(g[0]).toBe('ABCD');
    expect(g.every((x) => /^[0-9A-F]{4}$/.test(x))).toBe(true);
  });

  it('adds a server by invite link, pins its fingerprint and starts the registration with the code', () => {
    const { servers } = setup();
    servers.add(`quendra://chat.test:7878/invite/INV42?fp=${FP}`);
    expect(servers.list.value).toMatchObject([{ address: 'https://chat.test:7878', fingerprint: FP, hosted: false }]);
    expect(servers.current?.address).toBe('https://chat.test:7878');
    expect(servers.draft.value).toEqual({ mode: 'register', code: 'INV42' });
    // Adding it again finds the entry; another link's fingerprint does not replace the pin.
    servers.add(`quendra://chat.test:7878/invite/INV43?fp=${NEW}`);
    expect(servers.list.value).toHaveLength(1);
    expect(servers.list.value[0].fingerprint).toBe(FP);
  });

  it('switches between servers: the one with a session connects, the other opens its sign-in', async () => {
    const { servers, app, shell, transport } = setup(
      {},
      {
        servers: [
          { id: 'a', address: 'https://a.test:7878', fingerprint: FP, name: 'A', username: 'ana', token: 'ta', hosted: false },
          { id: 'b', address: 'https://b.test:7878', fingerprint: null, name: 'B', username: '', hosted: false },
        ],
        settings: { 'quendra.current': 'a' },
      },
    );
    expect(app.session.value).toEqual({ base: 'https://a.test:7878', token: 'ta' });
    await flush();
    expect(shell.of('ws_open')[0].args).toMatchObject({ id: 'a#1', address: 'https://a.test:7878', fingerprint: FP });

    servers.switchTo('b');
    expect(app.session.value).toBeNull();
    expect(app.lastServer).toBe('https://b.test:7878');
    expect(servers.currentId.value).toBe('b');
    // Leaving a server keeps its session for the way back.
    expect(transport.storage.servers.find((s) => s.id === 'a')?.token).toBe('ta');

    servers.switchTo('a');
    expect(app.session.value).toEqual({ base: 'https://a.test:7878', token: 'ta' });
    await flush();
    expect(shell.of('ws_open')).toHaveLength(2);
  });

  it('forgets the drafts of a saved server that is removed while another one is open', async () => {
    const { servers, app } = setup(
      {},
      {
        servers: [
          { id: 'a', address: 'https://a.test:7878', fingerprint: FP, name: 'A', username: 'ana', token: 'ta', hosted: false },
          { id: 'b', address: 'https://b.test:7878', fingerprint: FP, name: 'B', username: 'ana', token: 'tb', hosted: false },
        ],
        settings: { 'quendra.current': 'a' },
      },
    );
    app.updateDraft(app.draftKey(1), () => ({ text: 'für a' }));
    servers.switchTo('b');
    app.updateDraft(app.draftKey(1), () => ({ text: 'für b' }));
    await servers.remove('a');
    // The same address added again, whoever signs in there, starts without the old text.
    expect([...app.drafts.value.keys()]).toEqual(['https://b.test:7878 1']);
  });

  it('asks about each unknown or changed certificate once, and pins only what the user accepts', async () => {
    const { servers, transport } = setup({ net_http: new Fail({ kind: 'untrusted', fingerprint: NEW }) });
    const r1 = transport.request({ method: 'GET', url: 'https://new.test:7878/api/v1/info' }).catch(() => {});
    const r2 = transport.request({ method: 'GET', url: 'https://new.test:7878/api/v1/info' }).catch(() => {});
    await Promise.all([r1, r2]);
    servers.report({ origin: 'https://b.test:7878', kind: 'mismatch', actual: NEW, expected: FP });
    expect(servers.trust.value).toEqual({ origin: 'https://new.test:7878', kind: 'untrusted', actual: NEW });

    servers.accept();
    expect(transport.storage.fingerprintFor('https://new.test:7878')).toBe(NEW);
    // The next question waits behind the first one.
    expect(servers.trust.value).toMatchObject({ origin: 'https://b.test:7878', kind: 'mismatch' });
    servers.decline();
    expect(servers.trust.value).toBeNull();
    expect(transport.storage.fingerprintFor('https://b.test:7878')).toBeNull();
    // Declined: not asked again for the same certificate; accepted: not asked at all.
    servers.report({ origin: 'https://b.test:7878', kind: 'mismatch', actual: NEW, expected: FP });
    servers.report({ origin: 'https://new.test:7878', kind: 'untrusted', actual: NEW });
    expect(servers.trust.value).toBeNull();
    // A certificate that changes again is a new question.
    servers.report({ origin: 'https://new.test:7878', kind: 'mismatch', actual: FP, expected: NEW });
    expect(servers.trust.value).toMatchObject({ kind: 'mismatch', actual: FP, expected: NEW });
  });

  it('opens a hosted server at this computer with the fingerprint the shell reports', () => {
    const { servers } = setup();
    servers.openHosted('main', hostOrigin(host()), 'Mein Server', FP.toLowerCase());
    servers.openHosted('main', hostOrigin(host({ address: '127.0.0.1:7890' })), 'Mein Server', FP);
    expect(servers.list.value).toMatchObject([{ address: 'https://127.0.0.1:7890', hosted: true, host_id: 'main', fingerprint: FP, name: 'Mein Server' }]);
  });

  it("opens a new hosted server on a removed one's address without the old server's session or names", async () => {
    const { servers, app, shell } = setup(
      {},
      {
        servers: [{ id: 'old', address: 'https://127.0.0.1:7878', fingerprint: FP, name: 'Alter Server', username: 'ana', token: 'alt', hosted: true, host_id: 'main' }],
      },
    );
    servers.openHosted('s1', 'https://127.0.0.1:7878', 'Neuer Server', NEW);
    await flush();
    expect(app.session.value, 'a session with the old token').toBeNull();
    expect(shell.of('ws_open')).toEqual([]);
    expect(servers.list.value).toMatchObject([{ address: 'https://127.0.0.1:7878', host_id: 's1', fingerprint: NEW, name: 'Neuer Server', username: '' }]);
    expect(servers.list.value[0].token).toBeUndefined();
    // The same host opened again keeps its entry, its session and the name the server said.
    app.connect({ base: 'https://127.0.0.1:7878', token: 'neu' });
    servers.openHosted('s1', 'https://127.0.0.1:7878', 'Anders', NEW);
    expect(servers.list.value).toMatchObject([{ host_id: 's1', name: 'Neuer Server', token: 'neu' }]);
  });

  it('follows a hosted server that now runs on another port: its entry moves there and the open one reconnects', async () => {
    const { servers, hosting, app, shell, transport } = setup(
      { host_restart: host({ address: '127.0.0.1:7879', port: 7879 }), host_list: [host()] },
      {
        servers: [{ id: 'own', address: 'https://127.0.0.1:7878', fingerprint: FP, name: 'Mein Server', username: 'ana', token: 'tok', hosted: true, host_id: 'main' }],
        settings: { 'quendra.current': 'own' },
      },
    );
    await hosting.refresh();
    await flush();
    expect(shell.of('ws_open').map((c) => (c.args as { address: string }).address)).toEqual(['https://127.0.0.1:7878']);
    // Saved with a new port and restarted: the server answers there only.
    await hosting.restart('main');
    await flush();
    expect(servers.list.value).toMatchObject([{ id: 'own', address: 'https://127.0.0.1:7879', token: 'tok', fingerprint: FP }]);
    expect(app.session.value).toEqual({ base: 'https://127.0.0.1:7879', token: 'tok' });
    expect(shell.of('ws_open').map((c) => (c.args as { address: string }).address)).toEqual(['https://127.0.0.1:7878', 'https://127.0.0.1:7879']);
    expect(transport.storage.fingerprintFor('https://127.0.0.1:7879')).toBe(FP);
    // A stopped host, and an address another saved entry holds, leave the entry where it is.
    hosting.hosts.value = [host({ running: false, address: null, port: 7880 })];
    transport.storage.ensure('https://127.0.0.1:7881');
    hosting.hosts.value = [host({ address: '127.0.0.1:7881', port: 7881 })];
    expect(transport.storage.servers.map((s) => s.address)).toEqual(['https://127.0.0.1:7879', 'https://127.0.0.1:7881']);
  });

  it.each<[string, Partial<HostStatus>, string]>([
    ['loopback', { address: '127.0.0.1:7890' }, 'https://127.0.0.1:7890'],
    ['every IPv4 address', { address: '0.0.0.0:7890' }, 'https://127.0.0.1:7890'],
    ['every IPv6 address', { address: '[::]:7890' }, 'https://127.0.0.1:7890'],
    ['stopped: the configured port', { running: false, address: '192.168.1.20:7890' }, 'https://127.0.0.1:7878'],
    ['one LAN address only', { address: '192.168.1.20:7890' }, 'https://192.168.1.20:7890'],
    ['IPv6 loopback only', { address: '[::1]:7890', tls: false }, 'http://[::1]:7890'],
  ])('reaches a hosted server listening on %s', (_, over, want) => expect(hostOrigin(host(over))).toBe(want));

  it.each<[string, Partial<HostStatus>]>([
    ['HTTPS on 443', { address: '127.0.0.1:443', port: 443 }],
    ['HTTP on 80', { address: '127.0.0.1:80', port: 80, tls: false }],
  ])('connects to a hosted server on %s with its pinned fingerprint and one saved entry', async (_, over) => {
    const { servers, app, shell } = setup();
    servers.openHosted('main', hostOrigin(host(over)), 'Mein Server', FP);
    app.connect({ base: servers.current!.address, token: 'owner' });
    await flush();
    expect(shell.of('ws_open')[0].args).toMatchObject({ id: `${servers.current!.id}#1`, fingerprint: FP });
    expect(servers.list.value).toHaveLength(1);
  });
});

describe('owner registration', () => {
  it('opens a new hosted server in registration mode and retires its set-up code once the owner is in', async () => {
    const { state, app, shell } = setup({ host_setup_done: null, host_list: [] });
    state.view.value = 'hosting';
    state.registerOwner('main', 'https://127.0.0.1:7878', 'Mein Server', FP, 'SETUP1');
    expect(state.view.value).toBe('chat');
    expect(state.servers.draft.value).toEqual({ mode: 'register', code: 'SETUP1' });
    expect(app.lastServer).toBe('https://127.0.0.1:7878');
    expect(shell.of('host_setup_done')).toEqual([]);
    // The registration answered with a session and the connection is up.
    app.connect({ base: 'https://127.0.0.1:7878', token: 'owner' });
    app.store.connection.value = { kind: 'ready' };
    await flush();
    expect(shell.of('host_setup_done').map((c) => c.args)).toEqual([{ id: 'main' }]);
    expect(state.servers.list.value).toMatchObject([{ hosted: true, host_id: 'main', token: 'owner', fingerprint: FP }]);
  });
});

describe('hosting', () => {
  it('lists where a hosted server can be reached', () => {
    const cases: Array<[Partial<HostStatus>, string[]]> = [
      [{}, ['Auf diesem Computer https://127.0.0.1:7878']],
      [{ running: false, address: null }, []],
      [
        { exposed: true, address: '0.0.0.0:7878', upnp: { mapped: true, external_ip: '203.0.113.7', cgnat: false, error: null }, relay: { address: 'relay.test:40001', connecting: false, error: null, turn_address: null } },
        ['Auf diesem Computer https://127.0.0.1:7878', 'Heimnetz (LAN) https://192.168.1.20:7878', 'Extern (UPnP) https://203.0.113.7:7878', 'Relay https://relay.test:40001'],
      ],
      [{ exposed: true, tls: false, public_host: 'chat.example.org', upnp: { mapped: true, external_ip: '100.64.1.1', cgnat: true, error: null } }, ['Auf diesem Computer http://127.0.0.1:7878', 'Heimnetz (LAN) http://192.168.1.20:7878', 'Öffentlicher Name http://chat.example.org:7878']],
    ];
    for (const [over, want] of cases) expect(hostAddresses(host(over)).map((a) => `${a.label} ${a.value}`)).toEqual(want);
  });

  it('explains UPnP, carrier-grade NAT and the relay', () => {
    const notes = reachNotes(host({ exposed: true, upnp: { mapped: false, external_ip: '100.64.1.1', cgnat: true, error: 'kein Router gefunden' }, relay: { address: null, connecting: true, error: null, turn_address: null } }));
    expect(notes).toEqual([
      'UPnP: keine Portweiterleitung – kein Router gefunden.',
      expect.stringMatching(/^Carrier-Grade-NAT/),
      'Relay: Verbindung wird aufgebaut …',
    ]);
    // The relay client's own (English) reason goes with a German statement of what failed.
    const failed = { address: null, connecting: false, error: 'could not connect to bore.pub:7835', turn_address: null };
    expect(reachNotes(host({ exposed: true, upnp: null, relay: failed })).at(-1)).toBe('Relay: nicht erreichbar (could not connect to bore.pub:7835).');
    expect(reachNotes(host())).toEqual(['Nur auf diesem Computer erreichbar.']);
    expect(reachNotes(host({ exposed: true, relay_enabled: false, upnp: null }))).toEqual(['UPnP: wird noch geprüft …', 'Relay: ausgeschaltet.']);
  });

  it('counts the firewall as open without an answer, without support, or with allowing rules only', () => {
    const f = (o: Partial<FirewallStatus>): FirewallStatus => ({ supported: true, allow: 0, block: 0, network: '', error: null, ...o });
    const cases: Array<[FirewallStatus | null, boolean]> = [
      [null, true],
      [f({ supported: false }), true],
      [f({ allow: 1 }), true],
      [f({ allow: 1, block: 1 }), false],
      [f({}), false],
    ];
    for (const [s, open] of cases) expect(firewallOpen(s)).toBe(open);
  });

  it('warns about the firewall only for an exposed running server, and offers to open it', async () => {
    const { hosting, shell } = setup({
      firewall_check: { supported: true, allow: 0, block: 2, network: 'Heim', error: null },
      firewall_open: { supported: true, allow: 1, block: 0, network: 'Heim', error: null },
      host_list: [host({ exposed: true })],
    });
    await hosting.refresh();
    await hosting.checkFirewall();
    expect(hosting.firewallWarning).toBe(true);
    await hosting.openFirewall();
    expect(hosting.firewallWarning).toBe(false);
    expect(shell.of('firewall_open')).toHaveLength(1);
    hosting.hosts.value = [host({ exposed: false })];
    hosting.firewall.value = { supported: true, allow: 0, block: 2, network: '', error: null };
    expect(hosting.firewallWarning).toBe(false);
  });

  it('runs the host commands with their arguments and shows the status or the German error', async () => {
    const stopped = host({ running: false, address: null });
    const { hosting, shell } = setup({
      host_list: [host()],
      host_stop: stopped,
      host_start: new Fail('TCP-Port 7878 ist belegt'),
      host_rename: null,
      host_set_autostart: null,
      host_set_relay: host({ relay_enabled: false }),
      host_remove: null,
      host_setup_done: null,
      host_create: (a: unknown) => host({ id: 's1a2b3', name: (a as { name: string }).name, exposed: (a as { exposed: boolean }).exposed }),
    });
    await hosting.refresh();
    expect(await hosting.stop('main')).toBe(true);
    expect(hosting.hosts.value[0].running).toBe(false);
    expect(await hosting.start('main')).toBe(false);
    expect(hosting.error.value).toBe('TCP-Port 7878 ist belegt');
    await hosting.rename('main', 'Neu');
    await hosting.setAutostart('main', false);
    await hosting.setRelay('main', false);
    await hosting.setupDone('main');
    const made = await hosting.create('Zweiter', true);
    expect(made?.id).toBe('s1a2b3');
    expect(hosting.hosts.value.map((h) => h.id)).toEqual(['main', 's1a2b3']);
    await hosting.remove('s1a2b3', true);
    expect(hosting.hosts.value.map((h) => h.id)).toEqual(['main']);
    expect(shell.calls.filter((c) => c.command.startsWith('host_') && c.command !== 'host_list').map((c) => [c.command, c.args])).toEqual([
      ['host_stop', { id: 'main' }],
      ['host_start', { id: 'main' }],
      ['host_rename', { id: 'main', name: 'Neu' }],
      ['host_set_autostart', { id: 'main', autostart: false }],
      ['host_set_relay', { id: 'main', enabled: false }],
      ['host_setup_done', { id: 'main' }],
      ['host_create', { name: 'Zweiter', exposed: true }],
      ['host_remove', { id: 's1a2b3', deleteData: true }],
    ]);
    expect(hosting.busy.value.size).toBe(0);
  });

  it('edits the configuration: typed fields become values, bad ones German errors, the shell has the last word', async () => {
    const base = { bind: '127.0.0.1', port: 7878, media: { udp_port: 3478, stun_enabled: true, ice_servers: [] }, limits: { ops_per_sec: 10.0 } };
    const ok = applyFields(base, { port: '7879', 'media.stun_enabled': 'false', 'limits.ops_per_sec': '5,5', 'media.ice_servers': '[{"urls":["stun:s.test"]}]', public_host: 'chat.test' });
    expect(ok.errors).toEqual([]);
    expect(ok.config).toEqual({ bind: '127.0.0.1', port: 7879, public_host: 'chat.test', media: { udp_port: 3478, stun_enabled: false, ice_servers: [{ urls: ['stun:s.test'] }] }, limits: { ops_per_sec: 5.5 } });
    expect(base.port).toBe(7878);
    const bad = applyFields(base, { port: '70000', 'media.udp_port': 'x', 'limits.session_days': '-1', 'media.ice_servers': '{' });
    expect(bad.errors).toEqual([
      'TCP-Port: bitte eine Zahl von 0 bis 65535',
      'UDP-Port: bitte eine Zahl von 0 bis 65535',
      'ICE-Server (JSON): kein gültiges JSON',
      'Sitzungsdauer (Tage): bitte eine ganze Zahl ab 0',
    ]);

    const refused = 'UDP-Port 3478 wird bereits von einem anderen deiner Server verwendet';
    const { hosting, shell } = setup({ host_config: base, host_config_save: new Fail(refused), host_config_reset: null, host_list: [] });
    expect(await hosting.loadConfig('main')).toEqual(base);
    await expect(hosting.saveConfig('main', ok.config)).rejects.toThrow(refused);
    expect(shell.of('host_config_save')[0].args).toEqual({ id: 'main', config: ok.config });
    await hosting.resetConfig('main');
    expect(shell.of('host_config_reset')[0].args).toEqual({ id: 'main' });
  });

  it('refuses in German what the desktop program would not read: counts beyond their width, ICE entries that are no servers', () => {
    const refused: [string, string, string][] = [
      ['limits.session_days', '4294967296', 'Sitzungsdauer (Tage): bitte eine ganze Zahl von 0 bis 4294967295'],
      ['limits.session_days', '5000000000', 'Sitzungsdauer (Tage): bitte eine ganze Zahl von 0 bis 4294967295'],
      ['media.ice_servers', '[1]', 'ICE-Server (JSON): jeder Eintrag braucht die Form {"urls": ["stun:…"]}'],
      ['media.ice_servers', '[["stun:s.test"]]', 'ICE-Server (JSON): jeder Eintrag braucht die Form {"urls": ["stun:…"]}'],
      ['media.ice_servers', '[null]', 'ICE-Server (JSON): jeder Eintrag braucht die Form {"urls": ["stun:…"]}'],
      ['media.ice_servers', '[{"username":"u"}]', 'ICE-Server (JSON): jeder Eintrag braucht die Form {"urls": ["stun:…"]}'],
      ['media.ice_servers', '[{"urls":"stun:s.test"}]', 'ICE-Server (JSON): jeder Eintrag braucht die Form {"urls": ["stun:…"]}'],
      ['media.ice_servers', '[{"urls":["stun:s.test", 3]}]', 'ICE-Server (JSON): jeder Eintrag braucht die Form {"urls": ["stun:…"]}'],
      ['media.ice_servers', '[{"urls":["turn:s.test"],"username":7}]', 'ICE-Server (JSON): Benutzername und Passwort müssen Texte sein'],
      ['media.ice_servers', '[{"urls":["turn:s.test"],"credential":false}]', 'ICE-Server (JSON): Benutzername und Passwort müssen Texte sein'],
    ];
    for (const [path, text, error] of refused) {
      expect(applyFields({}, { [path]: text }).errors, `${path} = ${text}`).toEqual([error]);
    }
    const taken: [string, string, unknown][] = [
      ['limits.session_days', '4294967295', 4294967295],
      ['limits.max_connections', '9007199254740991', 9007199254740991],
      ['media.ice_servers', '[{"urls":[]}]', [{ urls: [] }]],
      ['media.ice_servers', '[{"urls":["turn:s.test"],"username":"u","credential":null,"extra":1}]', [{ urls: ['turn:s.test'], username: 'u', credential: null, extra: 1 }]],
    ];
    for (const [path, text, value] of taken) {
      const r = applyFields({}, { [path]: text });
      expect(r.errors, `${path} = ${text}`).toEqual([]);
      expect(getPath(r.config, path)).toEqual(value);
    }
  });
});

describe('notifications', () => {
  function message(over: Partial<ChatMessage>): ChatMessage {
    return { id: 9, channel_id: 1, author_id: 2, content: 'Hallo @ana', reply_to: null, reply_preview: null, created_at: 0, edited_at: null, mentions: [], attachments: [], reactions: [], pinned_at: null, forwarded_from: null, ...over };
  }

  function seeded() {
    const s = setup();
    s.app.store.applyHello({
      protocol: 1,
      me: { id: 1, username: 'ana', display_name: 'Ana', avatar: null, is_owner: false, status: 'active', status_text: '', presence: 'online' },
      server: { name: 'Test', description: '', icon: null, registration_mode: 'invite', uploads_enabled: true, max_upload_mb: 25, max_message_len: 4000, version: '1.0.2', protocol: 1 },
      guild: { categories: [], channels: [{ id: 1, name: 'allgemein', kind: 'text', category_id: null, position: 0, topic: '', slowmode: 0, last_message_id: null, perms: 0 }], roles: [], perms: 0, is_owner: false },
      members: [{ id: 2, username: 'bo', display_name: 'Bo', avatar: null, is_owner: false, presence: 'online', roles: [], status: 'active', status_text: '', timeout_until: null }],
      read_states: {},
      mention_counts: {},
      dms: [{ channel_id: 5, user_id: 2, last_message_id: null, archived: false, pinned: false, cleared_before: 0, peer_read: null }],
    } as never);
    return s;
  }

  it('notifies mentions of oneself and direct messages from others, and nothing else', () => {
    const { app } = seeded();
    const cases: Array<[Partial<ChatMessage>, { title: string; body: string } | null]> = [
      [{ mentions: [1] }, { title: 'Bo in #allgemein', body: 'Hallo @ana' }],
      [{ channel_id: 5, content: '' , attachments: [{ id: 'f', filename: 'a.pdf' } as never] }, { title: 'Bo', body: 'Datei: a.pdf' }],
      [{ channel_id: 5, content: 'x'.repeat(300) }, { title: 'Bo', body: `${'x'.repeat(159)}…` }],
      // An emoji across the cut: half of it would make the shell refuse the whole notification.
      [{ channel_id: 5, content: `${'x'.repeat(158)}😀 und mehr` }, { title: 'Bo', body: `${'x'.repeat(158)}…` }],
      [{ mentions: [] }, null],
      [{ mentions: [1], author_id: 1 }, null],
    ];
    for (const [over, want] of cases) expect(noteFor(app.store, 'message.created', { message: message(over) })).toEqual(want);
    expect(noteFor(app.store, 'message.updated', { message: message({ mentions: [1] }) })).toBeNull();
    app.store.me.value = { ...app.store.me.value!, presence: 'dnd' };
    expect(noteFor(app.store, 'message.created', { message: message({ mentions: [1] }) })).toBeNull();
  });

  it('shows the notification through the shell and asks for the window to be noticed', async () => {
    const { app, shell } = seeded();
    for (const hook of app.eventHooks) hook('message.created', { message: message({ channel_id: 5, content: 'Bist du da?' }) });
    await flush();
    await flush();
    expect(shell.of('plugin:notification|notify').map((c) => c.args)).toEqual([{ title: 'Bo', body: 'Bist du da?' }]);
    expect(shell.of('plugin:window|request_user_attention')).toHaveLength(1);
  });
});

describe('downloads', () => {
  it('lists a download with its progress until it is saved, failed or cancelled', async () => {
    let finish!: (v: unknown) => void;
    const { app, shell } = setup({ 'plugin:dialog|save': '/home/a/x.bin', net_download: () => new Promise((r) => (finish = r)) });
    const t = app.transfers;
    const req = { method: 'GET' as const, url: 'https://a.test/api/v1/files/f', headers: {} };
    const p = t.download(req, 'x.bin');
    await flush();
    await flush();
    const id = (shell.of('net_download')[0].args as { downloadId: string }).downloadId;
    shell.emit('net://progress', { id, done: 300, total: 1000 });
    expect(t.downloads.value).toMatchObject([{ name: 'x.bin', loaded: 300, total: 1000, state: 'running' }]);
    finish(200);
    await p;
    expect(t.downloads.value).toMatchObject([{ state: 'done', path: '/home/a/x.bin' }]);

    shell.answers.net_download = new Fail({ kind: 'connect', message: 'No such file or directory (os error 2)' });
    await t.download(req, 'y.bin');
    expect(t.downloads.value[1]).toMatchObject({ state: 'failed', error: 'Server nicht erreichbar: No such file or directory (os error 2)' });

    shell.answers.net_download = () => new Promise(() => {});
    const q = t.download(req, 'z.bin');
    t.drop(t.downloads.value[2].key);
    await q;
    t.clearFinished();
    expect(t.downloads.value).toEqual([]);
  });
});
