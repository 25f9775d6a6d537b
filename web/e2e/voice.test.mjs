// Voice between two headless Chromium pages with fake microphones against a real server, inside
// a network namespace of its own that has nothing but loopback: both sit in one voice channel and
// their peer connection comes up with the server's STUN, then with relay-only ICE through its
// TURN relay over UDP and over TCP; audio arrives each time, and mute and a sound reach the other.
// The relay announces a second address of the namespace's loopback (198.18.0.1, a range for
// tests) and the server listens on every address, because the relay does not forward to
// 127.0.0.0/8, this host's own services; the browsers reach the server itself at 127.0.0.1.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { browserArgs, contrastFaults, findChromium, horizontalOverflow, newPage, register, screenshotDir, startServer, startStatic, wsRequests } from './harness.mjs';

const chromiumPath = findChromium();
const INSIDE = process.env.QUENDRA_LOOPBACK_NETNS === '1';
const SERVER_IP = '198.18.0.1';
const OWNER = { username: 'anna', password: 'anna-geheim-123' };
const GUEST = { username: 'bob', password: 'bob-geheim-456' };

/** Whether this process may make a network namespace (root and unshare). */
function canUnshare() {
  if (process.getuid?.() !== 0) return false;
  return spawnSync('unshare', ['-n', 'true']).status === 0;
}

/** Wraps RTCPeerConnection so the test can choose the ICE policy (window.__iceMode: "stun" keeps
 *  only STUN, "udp" and "tcp" relay through TURN over that transport only) and read the stats. */
function iceHook() {
  const Orig = window.RTCPeerConnection;
  window.__pcs = [];
  function Hooked(cfg = {}) {
    const mode = window.__iceMode ?? 'stun';
    const urls = (s) => [].concat(s.urls);
    const c = { ...cfg };
    if (mode === 'stun') c.iceServers = (cfg.iceServers ?? []).filter((s) => urls(s).every((u) => u.startsWith('stun:')));
    else {
      c.iceTransportPolicy = 'relay';
      c.iceServers = (cfg.iceServers ?? []).map((s) => ({ ...s, urls: urls(s).filter((u) => u.endsWith(`transport=${mode}`)) })).filter((s) => s.urls.length);
    }
    const pc = new Orig(c);
    window.__pcs.push(pc);
    return pc;
  }
  Hooked.prototype = Orig.prototype;
  window.RTCPeerConnection = Hooked;
}

/** The chosen pair of the connected peer connection and the audio received over it. */
function connectionFacts(page) {
  return page.evaluate(async () => {
    const pc = window.__pcs.filter((p) => p.connectionState === 'connected').pop();
    if (!pc) return null;
    const stats = [...(await pc.getStats()).values()];
    const transport = stats.find((s) => s.type === 'transport' && s.selectedCandidatePairId);
    const pair = stats.find((s) => s.id === transport?.selectedCandidatePairId);
    const local = stats.find((s) => s.id === pair?.localCandidateId);
    const inbound = stats.find((s) => s.type === 'inbound-rtp' && s.kind === 'audio');
    return {
      policy: pc.getConfiguration().iceTransportPolicy,
      urls: pc.getConfiguration().iceServers.flatMap((x) => [].concat(x.urls)),
      localType: local?.candidateType,
      relayProtocol: local?.relayProtocol ?? null,
      address: local?.address,
      gathered: stats.filter((s) => s.type === 'local-candidate').map((s) => s.candidateType),
      bytes: inbound?.bytesReceived ?? 0,
    };
  });
}

if (!INSIDE) {
  describe('voice end to end', { skip: !chromiumPath ? 'chromium fehlt' : !canUnshare() ? 'braucht root für einen Netz-Namensraum nur mit Loopback' : false, timeout: 200_000 }, () => {
    it('runs in a network namespace that has only loopback', async () => {
      const self = fileURLToPath(import.meta.url);
      const child = spawn('unshare', ['-n', 'sh', '-c', `ip link set lo up && ip addr add ${SERVER_IP}/32 dev lo && exec "$0" --test --test-reporter=tap "$1"`, process.execPath, self], {
        // A test run of its own, not a part of this one.
        env: { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'NODE_TEST_CONTEXT')), QUENDRA_LOOPBACK_NETNS: '1' },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let out = '';
      child.stdout.on('data', (c) => (out += c));
      child.stderr.on('data', (c) => (out += c));
      const code = await new Promise((ok) => child.once('exit', ok));
      assert.equal(code, 0, out);
      assert.match(out, /# fail 0/);
    });
  });
} else {
  describe('voice between two browsers', { timeout: 180_000 }, () => {
    let server;
    let web;
    let browser;
    let a;
    let b;
    const shot = async (p, name) => {
      await p.screenshot({ path: join(screenshotDir, `${name}.png`) });
      assert.deepEqual(await contrastFaults(p), [], `Kontrast zu gering: ${name}`);
    };
    const seat = (p, username, more = '') => p.locator(`.seat[data-seat=${username}]${more}`);
    const open = (p) => p.locator('.channel.voice[data-channel=Allgemein]').click();
    const enter = async (p) => {
      await open(p);
      await p.getByRole('button', { name: 'Beitreten' }).click();
      await p.getByTestId('voice-status').waitFor();
    };
    const leave = async (p) => {
      await p.getByRole('button', { name: 'Verlassen' }).click();
      await p.getByTestId('voice-status').waitFor({ state: 'detached' });
    };

    before(async () => {
      await mkdir(screenshotDir, { recursive: true });
      server = await startServer({ bind: '0.0.0.0', media: ['stun_enabled = true', 'turn_enabled = true', `relay_ip = "${SERVER_IP}"`] });
      web = await startStatic();
      const { chromium } = await import('playwright-core');
      browser = await chromium.launch({
        executablePath: chromiumPath,
        headless: true,
        args: [
          ...browserArgs(),
          '--use-fake-ui-for-media-stream',
          '--use-fake-device-for-media-stream',
          '--autoplay-policy=no-user-gesture-required',
          '--allow-loopback-in-peer-connection',
        ],
      });
      a = await newPage(browser, { permissions: ['microphone'] });
      b = await newPage(browser, { permissions: ['microphone'] });
      for (const p of [a, b]) await p.context().addInitScript(iceHook);
      await register(a, web.url, server.url, OWNER, server.setupCode);
      await a.locator('.channel.current', { hasText: 'allgemein' }).waitFor();
      const [invite] = await wsRequests(a, [{ op: 'invite.create', d: { max_uses: null, expires_hours: null } }]);
      await register(b, web.url, server.url, GUEST, invite.code);
      await b.locator('.channel.current', { hasText: 'allgemein' }).waitFor();
    });

    after(async () => {
      await browser?.close();
      await web?.stop();
      await server?.stop();
    });

    for (const [mode, title] of [
      ['stun', 'through the server’s STUN'],
      ['udp', 'relayed by its TURN over UDP'],
      ['tcp', 'relayed by its TURN over TCP'],
    ]) {
      it(`both join and connect ${title}`, async () => {
        for (const p of [a, b]) await p.evaluate((m) => (window.__iceMode = m), mode);
        await enter(a);
        await open(b);
        await seat(b, 'anna').waitFor();
        await enter(b);
        await seat(a, 'bob', '[data-peer=connected]').waitFor({ timeout: 20_000 });
        await seat(b, 'anna', '[data-peer=connected]').waitFor({ timeout: 20_000 });
        for (const p of [a, b]) {
          // Audio keeps arriving over the chosen path.
          await p.waitForFunction(
            async () => {
              const pc = window.__pcs.filter((x) => x.connectionState === 'connected').pop();
              const s = pc && [...(await pc.getStats()).values()].find((x) => x.type === 'inbound-rtp' && x.kind === 'audio');
              return (s?.bytesReceived ?? 0) > 2000;
            },
            null,
            { timeout: 15_000, polling: 250 },
          );
          const f = await connectionFacts(p);
          assert.ok(f, 'keine verbundene Peer-Verbindung');
          if (mode === 'stun') {
            // On one host the reflexive address is the host address, so the pair is a direct one.
            assert.deepEqual(f.urls, [`stun:127.0.0.1:${server.udpPort}`]);
            assert.equal(f.policy, 'all');
            assert.ok(['host', 'srflx', 'prflx'].includes(f.localType), f.localType);
          } else {
            assert.deepEqual(f.urls, [`turn:127.0.0.1:${server.udpPort}?transport=${mode}`]);
            assert.equal(f.policy, 'relay');
            assert.equal(f.localType, 'relay');
            assert.equal(f.relayProtocol, mode);
            assert.equal(f.address, SERVER_IP);
          }
        }
        if (mode === 'stun') {
          await b.getByRole('button', { name: '🎙 Stummschalten' }).click();
          await seat(a, 'bob', '[data-muted=true]').waitFor();
          await b.getByRole('button', { name: '🔇 Stummschaltung aufheben' }).click();
          await seat(a, 'bob', '[data-muted=false]').waitFor();
          // Sounds of one person are at least 300 ms apart: of two at once the second is refused.
          // The other side plays the sound's file.
          const played = b.waitForResponse((r) => r.url().endsWith('/sounds/gong.mp3'));
          await a.evaluate(() => {
            const btn = document.querySelector('.sound-grid button[data-sound=gong]');
            btn.click();
            btn.click();
          });
          await a.locator('.soundboard [role=alert]').getByText('Zu viele Anfragen').waitFor();
          await b.getByTestId('last-sound').getByText('anna: Gong').waitFor();
          assert.equal((await played).status(), 200);
          // The next one goes through once the pause is over.
          for (let i = 0; ; i++) {
            await a.locator('.sound-grid button[data-sound=tada]').click();
            try {
              await b.getByTestId('last-sound').getByText('anna: Tada').waitFor({ timeout: 400 });
              break;
            } catch (e) {
              if (i >= 10) throw e;
            }
          }
          await b.getByRole('button', { name: '✋ Melden' }).click();
          await seat(a, 'bob', '[data-hand=true]').waitFor();
          await b.getByRole('button', { name: '✋ Hand senken' }).click();
          await seat(a, 'bob', '[data-hand=false]').waitFor();
          await b.getByRole('button', { name: '🎧 Nicht zuhören' }).click();
          await seat(a, 'bob', '[data-deafened=true]').waitFor();
          await b.getByRole('button', { name: '🔈 Wieder hören' }).click();
          await seat(a, 'bob', '[data-deafened=false]').waitFor();
          await b.getByRole('button', { name: 'Reaktion 👏' }).click();
          await seat(a, 'bob').getByTestId('seat-reaction').getByText('👏').waitFor();
          // The fake microphone beeps: it passes the gate and shows as speaking on the other side.
          await seat(b, 'anna', '[data-speaking=true]').waitFor({ timeout: 10_000 });
          await shot(a, 'voice-channel');
          await a.setViewportSize({ width: 390, height: 844 });
          try {
            await a.locator('.main.phone').waitFor();
            assert.deepEqual(await horizontalOverflow(a), { scrolls: false, out: [] });
            await shot(a, 'phone-voice-channel');
          } finally {
            await a.setViewportSize({ width: 1280, height: 800 });
            await a.locator('.main:not(.narrow)').waitFor();
          }
        }
        await leave(b);
        await seat(a, 'bob').waitFor({ state: 'detached' });
        await leave(a);
      });
    }

    it('a moderator mutes a member, who cannot unmute, and moves them to another channel', async () => {
      for (const p of [a, b]) await p.evaluate(() => (window.__iceMode = 'stun'));
      await wsRequests(a, [{ op: 'channel.create', d: { kind: 'voice', name: 'Nebenraum', topic: '', category_id: null } }]);
      await b.locator('.channel.voice[data-channel=Nebenraum]').waitFor();
      await enter(a);
      await enter(b);
      await seat(a, 'bob', '[data-peer=connected]').waitFor({ timeout: 20_000 });
      await a.getByRole('button', { name: 'bob stummschalten' }).click();
      await seat(b, 'bob', '[data-muted=true]').waitFor();
      assert.ok(await b.getByRole('button', { name: '🔇 Stummschaltung aufheben' }).isDisabled());
      await a.getByRole('button', { name: 'bob wieder sprechen lassen' }).click();
      await b.getByRole('button', { name: '🔇 Stummschaltung aufheben' }).and(b.locator(':enabled')).waitFor();
      await a.getByRole('combobox', { name: 'bob verschieben nach' }).selectOption({ label: 'Nebenraum' });
      await a.getByRole('button', { name: 'Verschieben' }).click();
      // bob's client follows the move by itself and sits in the other channel.
      await seat(a, 'bob').waitFor({ state: 'detached' });
      await b.getByTestId('voice-status').getByText('Nebenraum').waitFor();
      await b.getByTestId('toast').getByText('anna hat dich in einen anderen Sprachkanal verschoben.').waitFor();
      await leave(a);
      await b.getByRole('button', { name: 'Sprachverbindung beenden' }).click();
      await b.getByTestId('voice-status').waitFor({ state: 'detached' });
    });

    it('a full channel turns a member away with the limit', async () => {
      const id = Number(await a.locator('.channel.voice[data-channel=Nebenraum]').getAttribute('data-channel-id'));
      await wsRequests(a, [{ op: 'channel.update', d: { channel_id: id, user_limit: 1 } }]);
      await a.locator('.channel.voice[data-channel=Nebenraum]').click();
      await a.getByRole('button', { name: 'Beitreten' }).click();
      await a.getByTestId('voice-status').waitFor();
      await b.locator('.channel.voice[data-channel=Nebenraum]').click();
      await b.getByTestId('seat-count').getByText('1 / 1 Person').waitFor();
      await b.getByRole('button', { name: 'Beitreten' }).click();
      await b.getByRole('alert').getByText('Sprachkanal ist voll (Limit 1)').waitFor();
      assert.equal(await b.getByTestId('voice-status').count(), 0);
      await leave(a);
    });

    it('a call in a direct conversation is rung, answered and hung up', async () => {
      await a.locator('.member[data-member=bob] button.person').click();
      await a.locator('dialog[open]').getByRole('button', { name: 'Nachricht senden' }).click();
      await a.locator('.channel-view[aria-label="Unterhaltung mit bob"]').waitFor();
      await a.getByRole('button', { name: 'Anrufen' }).click();
      await a.getByTestId('dm-call').locator('.seat[data-seat=anna]').waitFor();
      await b.locator('.channel.dm[data-dm=anna]').getByTestId('dm-calling').waitFor();
      await b.locator('.channel.dm[data-dm=anna]').click();
      await b.getByTestId('dm-call').getByText('anna ruft an.').waitFor();
      await shot(b, 'dm-call-ringing');
      await b.getByTestId('dm-call').getByRole('button', { name: 'Annehmen' }).click();
      await a.getByTestId('dm-call').locator('.seat[data-seat=bob][data-peer=connected]').waitFor({ timeout: 20_000 });
      await b.getByTestId('dm-call').locator('.seat[data-seat=anna][data-peer=connected]').waitFor({ timeout: 20_000 });
      await b.getByRole('button', { name: 'Auflegen' }).click();
      await a.getByTestId('dm-call').locator('.seat[data-seat=bob]').waitFor({ state: 'detached' });
      await a.getByRole('button', { name: 'Auflegen' }).click();
      await a.getByTestId('dm-call').waitFor({ state: 'detached' });
    });

    it('without WebRTC the voice screens say that voice needs a browser', async () => {
      const c = await newPage(browser);
      await c.context().addInitScript(() => {
        delete window.RTCPeerConnection;
      });
      await c.goto(web.url);
      await c.locator('input[name=server]').fill(server.url);
      await c.getByRole('tab', { name: 'Anmelden' }).click();
      await c.locator('input[name=username]').fill(GUEST.username);
      await c.locator('input[name=password]').fill(GUEST.password);
      await c.locator('button[type=submit]').click();
      await open(c);
      await c.getByTestId('no-voice').getByText('Sprache braucht einen Browser mit WebRTC').waitFor();
      assert.equal(await c.getByRole('button', { name: 'Beitreten' }).count(), 0);
      await c.context().close();
    });
  });
}
