// Data-channel benchmark: our stack (bench_webrtc_peer) offering to Debian's Chromium, beside
// Chromium to Chromium, and our stack to itself. Run through webrtc_bench.sh, which makes the
// network namespace (the veth pair) that the candidates come from.
//   node bench/webrtc_bench.mjs BUILD_DIR [connections=50] [MiB=256]
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../frontend/package.json'));
const { chromium } = require('playwright-core');

const build = process.argv[2] || path.join(here, '../build');
const CONNECTIONS = Number(process.argv[3] || 50);
const MIB = Number(process.argv[4] || 256);
const BYTES = MIB * 1024 * 1024;
const CHUNK = 16384;
const DROPS = (process.env.VX_DROPS || '5,15').split(',').filter(Boolean).map(Number);

class Peer {
  constructor(bin) {
    this.p = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = readline.createInterface({ input: this.p.stdout });
    this.waiting = [];
    this.lines.on('line', (l) => this.waiting.shift()(JSON.parse(l)));
  }
  call(obj) {
    return new Promise((resolve, reject) => {
      this.waiting.push((r) => (r.error ? reject(new Error(`${obj.cmd}: ${r.error}`)) : resolve(r)));
      this.p.stdin.write(JSON.stringify(obj) + '\n');
    });
  }
  end() { this.p.stdin.end(); }
}

// Runs in the page.
const PAGE = `
window.gathered = (pc) => new Promise((res) => {
  if (pc.iceGatheringState === 'complete') return res();
  pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && res());
});
window.answerOffer = async (sdp, config) => {
  if (window.pc) window.pc.close();
  const pc = new RTCPeerConnection(config || { iceServers: [] });
  window.pc = pc;
  window.opened = new Promise((res) => {
    pc.ondatachannel = (e) => {
      window.ch = e.channel;
      e.channel.binaryType = 'arraybuffer';
      if (e.channel.readyState === 'open') res(Date.now());
      else e.channel.onopen = () => res(Date.now());
    };
  });
  await pc.setRemoteDescription({ type: 'offer', sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  await window.gathered(pc);
  return pc.localDescription.sdp;
};
window.receive = (ch, bytes) => new Promise((res) => {
  let got = 0, first = 0;
  ch.onmessage = (e) => {
    if (!first) first = performance.now();
    got += e.data.byteLength !== undefined ? e.data.byteLength : e.data.length;
    if (got >= bytes) res(performance.now() - first);
  };
});
window.sendAll = async (ch, bytes, chunk) => {
  const msg = new Uint8Array(chunk);
  ch.bufferedAmountLowThreshold = 256 * 1024;
  let sent = 0;
  while (sent < bytes) {
    if (ch.bufferedAmount > 1024 * 1024)
      await new Promise((r) => { ch.onbufferedamountlow = () => { ch.onbufferedamountlow = null; r(); }; });
    ch.send(msg);
    sent += chunk;
  }
};
// Chromium to Chromium inside one page: set-up time, or a transfer when bytes > 0.
window.chromePair = async (bytes, chunk) => {
  const t0 = Date.now();
  const a = new RTCPeerConnection({ iceServers: [] }), b = new RTCPeerConnection({ iceServers: [] });
  const ca = a.createDataChannel('bench');
  ca.binaryType = 'arraybuffer';
  const openA = new Promise((r) => (ca.onopen = () => r(Date.now())));
  const gotB = new Promise((r) => (b.ondatachannel = (e) => { e.channel.binaryType = 'arraybuffer';
    if (e.channel.readyState === 'open') r([e.channel, Date.now()]); else e.channel.onopen = () => r([e.channel, Date.now()]); }));
  await a.setLocalDescription(await a.createOffer());
  await window.gathered(a);
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await window.gathered(b);
  await a.setRemoteDescription(b.localDescription);
  const [ta, [cb, tb]] = await Promise.all([openA, gotB]);
  let ms = 0;
  if (bytes > 0) {
    const done = window.receive(cb, bytes);
    await window.sendAll(ca, bytes, chunk);
    ms = await done;
  }
  a.close(); b.close();
  return { setup: Math.max(ta, tb) - t0, ms };
};
`;

const p50 = (xs) => { const s = [...xs].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-features=WebRtcHideLocalIpsWithMdns'],
});
const page = await browser.newPage();
await page.goto('about:blank');
await page.evaluate(PAGE);
const peer = new Peer(path.join(build, 'bench/bench_webrtc_peer'));
const result = {};
try {
  // Set-up: connection built -> channel open at both ends.
  const ours = [], chrome = [];
  let pair = null;
  for (let i = 0; i < CONNECTIONS; i++) {
    const o = await peer.call({ cmd: 'offer' });
    const answer = await page.evaluate((sdp) => window.answerOffer(sdp), o.offer);
    const a = await peer.call({ cmd: 'answer', sdp: answer });
    const chromeOpen = await page.evaluate(() => window.opened);
    ours.push(Math.max(a.open, chromeOpen) - o.t0);
    if (process.env.VX_TRACE) console.error(JSON.stringify({ gathered: a.gathered - o.t0, connecting: a.connecting - o.t0,
      connected: a.connected - o.t0, open: a.open - o.t0, chrome_open: chromeOpen - o.t0 }));
    if (i === 0) pair = await peer.call({ cmd: 'pair' });
    chrome.push((await page.evaluate(() => window.chromePair(0, 0))).setup);
  }
  result.setup_ms_p50 = { ours_to_chromium: p50(ours), chromium_to_chromium: p50(chrome), connections: CONNECTIONS };
  result.selected_pair = pair;

  // Throughput, one reliable ordered channel, the same message size for every pair.
  const self = await peer.call({ cmd: 'self', bytes: BYTES, chunk: CHUNK });
  const o = await peer.call({ cmd: 'offer' });
  const answer = await page.evaluate((sdp) => window.answerOffer(sdp), o.offer);
  await peer.call({ cmd: 'answer', sdp: answer });
  await page.evaluate(() => window.opened);
  const recv = page.evaluate((bytes) => window.receive(window.ch, bytes), BYTES);
  await peer.call({ cmd: 'send', bytes: BYTES, chunk: CHUNK });
  const oursToChrome = await recv;
  const c2c = await page.evaluate(([bytes, chunk]) => window.chromePair(bytes, chunk), [BYTES, CHUNK]);
  const rate = (ms) => Number((BYTES / 1e6 / (ms / 1000)).toFixed(1));
  result.throughput_MBps = {
    ours_to_ours: rate(self.ms),
    ours_to_chromium: rate(oursToChrome),
    chromium_to_chromium: rate(c2c.ms),
    MiB: MIB, message: CHUNK,
  };
  result.throughput_MBps.ratio_ours_to_ours = Number((result.throughput_MBps.ours_to_ours / result.throughput_MBps.chromium_to_chromium).toFixed(2));
  result.throughput_MBps.ratio_ours_to_chromium = Number((result.throughput_MBps.ours_to_chromium / result.throughput_MBps.chromium_to_chromium).toFixed(2));
  result.our_cpu_ms = (await peer.call({ cmd: 'cpu' })).cpu_ms;
  await peer.call({ cmd: 'close' });

  // Liveness: all UDP of the namespace dropped for a while, then let through again.
  const nft = (args) => spawnSync('nft', args, { stdio: 'inherit' });
  result.udp_drop = [];
  for (const seconds of DROPS) {
    const o2 = await peer.call({ cmd: 'offer' });
    const ans2 = await page.evaluate((sdp) => window.answerOffer(sdp), o2.offer);
    await peer.call({ cmd: 'answer', sdp: ans2 });
    await page.evaluate(() => window.opened);
    await page.evaluate(() => { window.ch.onmessage = (e) => window.ch.send(e.data); });
    const before = (await peer.call({ cmd: 'ping', text: 'before' })).echoed;
    const t0 = Date.now();
    nft(['add', 'table', 'inet', 'vxdrop']);
    nft(['add', 'chain', 'inet', 'vxdrop', 'out', '{ type filter hook output priority 0 ; }']);
    nft(['add', 'rule', 'inet', 'vxdrop', 'out', 'meta', 'l4proto', 'udp', 'drop']);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    nft(['delete', 'table', 'inet', 'vxdrop']);
    const after = (await peer.call({ cmd: 'ping', text: 'after' })).echoed;
    const states = (await peer.call({ cmd: 'states' })).states.filter(([t]) => t >= t0).map(([t, st]) => [t - t0, st]);
    result.udp_drop.push({ seconds, echoed_before: before, echoed_after: after, states_ms_since_drop: states });
    await peer.call({ cmd: 'close' });
  }

  // A relay path: coturn on 198.18.0.1, Chromium allowed nothing but relay candidates.
  if (process.env.VX_TURN !== '0') {
    const turn = spawn('turnserver', ['-n', '--listening-ip=198.18.0.1', '--relay-ip=198.18.0.1', '-p', '3478',
      '--lt-cred-mech', '--user=vx:vxsecret', '--realm=vornix.test', '--no-tls', '--no-dtls', '--no-cli',
      '--no-stdout-log', '--log-file=/dev/null', '--min-port=49152', '--max-port=49200'], { stdio: 'ignore' });
    await new Promise((r) => setTimeout(r, 500));
    try {
      const ice = [{ urls: ['turn:198.18.0.1:3478?transport=udp'], username: 'vx', credential: 'vxsecret' }];
      const o3 = await peer.call({ cmd: 'offer', ice });
      const ans3 = await page.evaluate(([sdp, ice]) => window.answerOffer(sdp,
        { iceServers: ice, iceTransportPolicy: 'relay' }), [o3.offer, ice]);
      await peer.call({ cmd: 'answer', sdp: ans3 });
      await page.evaluate(() => window.opened);
      await page.evaluate(() => { window.ch.onmessage = (e) => window.ch.send(e.data); });
      const echoed = (await peer.call({ cmd: 'ping', text: 'relayed' })).echoed;
      const relayPair = await peer.call({ cmd: 'pair' });
      result.relay = { offer_has_relay_candidate: o3.offer.includes('typ relay'),
        answer_has_relay_candidate: ans3.includes('typ relay'), selected_pair: relayPair, echoed };
      await peer.call({ cmd: 'close' });
    } finally {
      turn.kill();
    }
  }
} finally {
  peer.end();
  await browser.close();
}
console.log(JSON.stringify(result, null, 2));
