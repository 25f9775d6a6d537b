import { browserArgs, findChromium, newPage, register, startServer, startStatic, wsRequests } from './harness.mjs';
const mode = process.argv[2] ?? 'udp';
const server = await startServer({ media: ['stun_enabled = true', 'turn_enabled = true', 'relay_ip = "127.0.0.1"'] });
const web = await startStatic();
const { chromium } = await import('playwright-core');
const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: [...browserArgs(), '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required', '--allow-loopback-in-peer-connection'] });
const a = await newPage(browser, { permissions: ['microphone'] });
await a.context().addInitScript((mode) => {
  const Orig = window.RTCPeerConnection; window.__cands = []; window.__cfg = [];
  window.RTCPeerConnection = function (cfg = {}) {
    const c = { ...cfg, iceTransportPolicy: 'relay', iceServers: (cfg.iceServers ?? []).map((s) => ({ ...s, urls: [].concat(s.urls).filter((u) => u.endsWith('transport=' + mode)) })).filter((s) => s.urls.length) };
    window.__cfg.push(c);
    const pc = new Orig(c);
    pc.addEventListener('icecandidate', (e) => window.__cands.push(e.candidate?.candidate ?? 'end'));
    pc.addEventListener('icecandidateerror', (e) => window.__cands.push('ERR ' + e.url + ' ' + e.errorCode + ' ' + e.errorText));
    return pc;
  };
  window.RTCPeerConnection.prototype = Orig.prototype;
}, mode);
await register(a, web.url, server.url, { username: 'anna', password: 'anna-geheim-123' }, server.setupCode);
await a.locator('.channel.current').waitFor();
const pc = await a.evaluate(async () => {
  const s = JSON.parse(localStorage.getItem('quendra.session'));
  return s;
});
await a.locator('.channel.voice[data-channel=Allgemein]').click();
await a.getByRole('button', { name: 'Beitreten' }).click();
await a.getByTestId('voice-status').waitFor();
const [j] = await wsRequests(a, [{ op: 'voice.join', d: { channel_id: Number(await a.locator('.channel.voice').getAttribute('data-channel-id')) } }]);
console.log(JSON.stringify(j.ice));
const host = new URL(server.url).hostname;
await a.evaluate(async ([ice, host]) => { const p = new RTCPeerConnection({ iceServers: [{ urls: [`turn:${host}:${ice.turn.port}?transport=udp`, `turn:${host}:${ice.turn.port}?transport=tcp`], username: ice.turn.username, credential: ice.turn.credential }] }); p.addTransceiver('audio'); await p.setLocalDescription(); }, [j.ice, host]);
await new Promise((r) => setTimeout(r, 5000));
console.log(JSON.stringify(await a.evaluate(() => ({ cfg: window.__cfg, cands: window.__cands })), null, 1));
console.log(server.log().split('\n').filter((l) => /turn|stun|media/i.test(l)).join('\n'));
await browser.close(); await web.stop(); await server.stop();
