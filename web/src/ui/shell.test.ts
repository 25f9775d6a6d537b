// The desktop program's own screens rendered into a small fake DOM, against a fake
// bridge: the hosted servers' commands and what the screen says about their outcome, forms that
// keep what was typed when a command fails, the rail of saved servers, and the certificate question.
import { h, render, type ComponentChild } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../state/app';
import type { HostStatus } from '../state/hosting';
import { ShellState } from '../state/shell';
import { HOST_FP, hostStatus } from '../state/testdata';
import { defaultConfig, ShellTransport, type ClientConfig } from '../transport/shell';
import { Fail, FakeShell, type Answer } from '../transport/shellfake';
import { AppContext } from './context';
import { HostingScreen } from './Hosting';
import { ShellFrame } from './ShellFrame';
import { TrustDialog } from './Trust';
import { fire, installDocument, removeDocument, settle, FakeElement } from './fakedom';


// ---- the shell ----

const FP = HOST_FP;

// Here a server has no setup code unless a case gives one.
const host = (over: Partial<HostStatus> = {}) => hostStatus({ setup_code: null, ...over });

let root: FakeElement;
let apps: App[] = [];

function setup(answers: Record<string, Answer> = {}, config: Partial<ClientConfig> = {}) {
  const shell = new FakeShell({
    config_save: null,
    ws_open: null,
    ws_send: null,
    ws_close: null,
    firewall_check: { supported: false, allow: 0, block: 0, network: '', error: null },
    'plugin:notification|is_permission_granted': true,
    ...answers,
  });
  const transport = new ShellTransport(shell, { config: { ...defaultConfig(), ...config }, warning: null });
  const app = new App(transport);
  apps.push(app);
  const state = new ShellState(app, transport);
  return { shell, transport, app, state };
}

function mount(app: App, node: ComponentChild) {
  render(h(AppContext.Provider, { value: app }, node), root as unknown as Element);
}

beforeEach(() => {
  ({ root } = installDocument());
});

afterEach(async () => {
  render(null, root as unknown as Element);
  await settle();
  for (const a of apps) a.detach();
  apps = [];
  removeDocument();
});

/** The button whose text is `text`, inside `within` when given. */
function button(text: string, within: FakeElement = root): FakeElement {
  const b = within.querySelectorAll('button').find((e) => e.textContent.trim() === text);
  if (!b) throw new Error(`no button ${text}`);
  return b;
}

const one = (sel: string) => {
  const e = root.querySelector(sel);
  if (!e) throw new Error(`nothing matches ${sel}`);
  return e;
};

function type(input: FakeElement, value: string) {
  Object.assign(input, { value });
  fire(input, 'input');
}

describe('the hosted servers screen', () => {
  it('keeps the typed name open for another try when renaming fails', async () => {
    const refused = 'Die Serverliste konnte nicht gespeichert werden';
    const { app, state, shell } = setup({ host_list: [host()], host_rename: new Fail(refused) });
    mount(app, h(HostingScreen, { shell: state }));
    await settle();
    fire(button('Umbenennen'), 'click');
    await settle();
    type(one('form.rename input'), 'Vereinsserver');
    fire(one('form.rename'), 'submit');
    await settle();
    expect(shell.of('host_rename').map((c) => c.args)).toEqual([{ id: 'main', name: 'Vereinsserver' }]);
    expect(one('[data-testid="hosting-error"]').textContent).toBe(refused);
    expect((one('form.rename input') as unknown as { value: string }).value).toBe('Vereinsserver');
    // A rename that goes through closes the form.
    shell.answers.host_rename = null;
    shell.answers.host_list = [host({ name: 'Vereinsserver' })];
    fire(one('form.rename'), 'submit');
    await settle();
    expect(root.querySelector('form.rename input') !== null).toBe(false);
    expect(one('[data-testid="host"] h3').textContent).toBe('Vereinsserver');
  });

  it("shows why the shell could not open a host's data folder", async () => {
    const { app, state, shell } = setup({ host_list: [host()], open_folder: new Fail('Pfad nicht erlaubt') });
    mount(app, h(HostingScreen, { shell: state }));
    await settle();
    fire(button('Ordner öffnen'), 'click');
    await settle();
    expect(shell.of('open_folder').map((c) => c.args)).toEqual([{ path: '/d/server' }]);
    expect(one('[data-testid="hosting-error"]').textContent).toBe('Pfad nicht erlaubt');
  });

  it('closes the creation once the server exists although its start failed, so a second press makes no second one', async () => {
    const refused = 'TCP-Port 7878 ist belegt';
    let made = false;
    const { app, state, shell } = setup({
      host_list: () => (made ? [host({ id: 's1', name: 'Neu', running: false, address: null, error: refused })] : []),
      host_create: () => {
        made = true;
        return new Fail(refused);
      },
    });
    mount(app, h(HostingScreen, { shell: state }));
    await settle();
    fire(button('Neuer Server'), 'click');
    await settle();
    type(one('[data-testid="host-create"] input[name="name"]'), 'Neu');
    fire(one('[data-testid="host-create"]'), 'submit');
    await settle();
    expect(shell.of('host_create')).toHaveLength(1);
    expect(root.querySelector('[data-testid="host-create"]') !== null, 'the creation dialog').toBe(false);
    expect(one('[data-testid="hosting-error"]').textContent).toBe(refused);
    expect(one('[data-host="s1"] [data-testid="host-state"]').textContent).toBe('Start fehlgeschlagen');
  });

  it('keeps the creation open with what was typed when no server was made', async () => {
    const refused = 'Keine freien Ports gefunden';
    const { app, state, shell } = setup({ host_list: [], host_create: new Fail(refused) });
    mount(app, h(HostingScreen, { shell: state }));
    await settle();
    fire(button('Neuer Server'), 'click');
    await settle();
    type(one('[data-testid="host-create"] input[name="name"]'), 'Neu');
    fire(one('[data-testid="host-create"]'), 'submit');
    await settle();
    expect(shell.of('host_create')).toHaveLength(1);
    expect(one('[data-testid="host-create"] [role="alert"]').textContent).toBe(refused);
    expect((one('[data-testid="host-create"] input[name="name"]') as unknown as { value: string }).value).toBe('Neu');
  });
});

describe('the certificate question', () => {
  const NEW = '0123456789ABCDEF'.repeat(4);

  /** Two questions waiting, the dialog on a clock the test moves. */
  async function twoQuestions() {
    const { app, state, transport } = setup();
    const clock = { t: 1000 };
    state.servers.report({ origin: 'https://a.test:7878', kind: 'untrusted', actual: NEW });
    state.servers.report({ origin: 'https://b.test:7878', kind: 'mismatch', actual: NEW, expected: FP });
    mount(app, h(TrustDialog, { shell: state, now: () => clock.t }));
    await settle();
    const pin = (origin: string) => transport.storage.fingerprintFor(origin);
    return { state, clock, pin };
  }

  /** The same on fake timers, its clock standing still: only the timers tell the time. */
  async function twoQuestionsOnTimers() {
    const { app, state, transport } = setup();
    state.servers.report({ origin: 'https://a.test:7878', kind: 'untrusted', actual: NEW });
    state.servers.report({ origin: 'https://b.test:7878', kind: 'mismatch', actual: NEW, expected: FP });
    mount(app, h(TrustDialog, { shell: state, now: () => 0 }));
    await vi.advanceTimersByTimeAsync(0);
    return { pin: (origin: string) => transport.storage.fingerprintFor(origin) };
  }

  it('lets the second click of a double click not answer the next question, which answers once it was shown a moment', async () => {
    const { state, clock, pin } = await twoQuestions();
    // A click on a question that has only just appeared counts for nothing.
    fire(one('[data-testid="trust-accept"]'), 'click');
    await settle();
    expect(pin('https://a.test:7878')).toBeNull();
    clock.t += 600;
    fire(one('[data-testid="trust-accept"]'), 'click');
    await settle();
    expect(pin('https://a.test:7878')).toBe(NEW);
    expect(one('[data-testid="trust-changed"]')).toBeTruthy();
    // The double click's second click, on the same spot, lands on the next question's button.
    clock.t += 120;
    fire(one('[data-testid="trust-accept"]'), 'click');
    await settle();
    expect(pin('https://b.test:7878')).toBeNull();
    expect(state.servers.trust.value).toMatchObject({ origin: 'https://b.test:7878' });
    clock.t += 500;
    fire(one('[data-testid="trust-accept"]'), 'click');
    await settle();
    expect(pin('https://b.test:7878')).toBe(NEW);
    expect(state.servers.trust.value).toBeNull();
  });

  it('marks the answer buttons unusable until the moment has passed, then answers', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const { pin } = await twoQuestionsOnTimers();
      expect(one('[data-testid="trust-accept"]').getAttribute('aria-disabled')).toBe('true');
      expect(button('Abbrechen').getAttribute('aria-disabled')).toBe('true');
      await vi.advanceTimersByTimeAsync(500);
      expect(one('[data-testid="trust-accept"]').getAttribute('aria-disabled')).toBeNull();
      fire(one('[data-testid="trust-accept"]'), 'click');
      await vi.advanceTimersByTimeAsync(0);
      expect(pin('https://a.test:7878')).toBe(NEW);
      expect(one('[data-testid="trust-accept"]').getAttribute('aria-disabled')).toBe('true');
    } finally {
      vi.useRealTimers();
    }
  });

  it('answers only the question on screen when two clicks come before the next question is drawn', async () => {
    const { state, clock, pin } = await twoQuestions();
    clock.t += 600;
    const accept = one('[data-testid="trust-accept"]');
    fire(accept, 'click');
    fire(accept, 'click');
    await settle();
    expect(pin('https://a.test:7878')).toBe(NEW);
    expect(pin('https://b.test:7878')).toBeNull();
    expect(state.servers.trust.value).toMatchObject({ origin: 'https://b.test:7878' });
  });

  it('takes the keyboard: Escape declines once the question was shown a moment', async () => {
    const { state, clock, pin } = await twoQuestions();
    clock.t += 600;
    fire(one('dialog'), 'cancel');
    await settle();
    expect(pin('https://a.test:7878')).toBeNull();
    expect(state.servers.trust.value).toMatchObject({ origin: 'https://b.test:7878' });
    // Escape held down does not decline the next question unseen.
    fire(one('dialog'), 'cancel');
    await settle();
    expect(state.servers.trust.value).toMatchObject({ origin: 'https://b.test:7878' });
    clock.t += 500;
    fire(one('dialog'), 'cancel');
    await settle();
    expect(state.servers.trust.value).toBeNull();
    expect(pin('https://b.test:7878')).toBeNull();
  });
});

describe('the rail', () => {
  // The title bar listens for resizes on the window.
  beforeEach(() => void ((globalThis as Record<string, unknown>).window = { addEventListener() {}, removeEventListener() {} }));
  afterEach(async () => {
    render(null, root as unknown as Element);
    await settle();
    delete (globalThis as Record<string, unknown>).window;
  });

  it('names the running downloads in the right number', async () => {
    const { app, state } = setup();
    mount(app, h(ShellFrame, { shell: state, children: null }));
    const running = (n: number) =>
      (app.transfers.downloads.value = Array.from({ length: n }, (_, key) => ({ key, name: `d${key}`, loaded: 0, total: 0, state: 'running' as const, cancel() {} })));
    const label = () => root.querySelectorAll('button').find((b) => b.getAttribute('title') === 'Downloads')?.getAttribute('aria-label');
    const cases: Array<[number, string]> = [
      [0, 'Downloads'],
      [1, 'Downloads (1 läuft)'],
      [2, 'Downloads (2 laufen)'],
    ];
    for (const [n, want] of cases) {
      running(n);
      await settle();
      expect(label(), `${n} running`).toBe(want);
    }
  });
});
