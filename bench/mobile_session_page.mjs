// The browser side of bench/mobile_session_e2e.py: Debian's Chromium through playwright-core, one
// page that answers the program's offer and speaks on its channels. Driven over stdin/stdout, one
// JSON object per line: {"id", "cmd", "args"} in, {"id", "result"} or {"id", "error"} out.
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../frontend/package.json'));
const { chromium } = require('playwright-core');

// Runs in the page.
const PAGE = `
const b64d = (t) => Uint8Array.from(atob(t.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - t.length % 4) % 4)), (c) => c.charCodeAt(0));
const b64e = (u) => btoa(String.fromCharCode(...new Uint8Array(u))).replace(/\\+/g, '-').replace(/\\//g, '_').replace(/=+$/, '');
const hex = (u) => [...new Uint8Array(u)].map((b) => b.toString(16).padStart(2, '0')).join('');
window.S = null;
window.answerOffer = async (sdp, config) => {
  if (window.S) window.S.pc.close();
  const pc = new RTCPeerConnection(config);
  const s = { pc, queue: [], waiters: [], files: {}, states: [] };
  window.S = s;
  pc.onconnectionstatechange = () => s.states.push([Date.now(), pc.connectionState]);
  s.opened = new Promise((res) => {
    pc.ondatachannel = (e) => {
      const ch = e.channel;
      ch.binaryType = 'arraybuffer';
      if (ch.label === 'vornix-search-v2') {
        s.ch = ch;
        ch.onmessage = (m) => { const w = s.waiters.shift(); if (w) w(m.data); else s.queue.push(m.data); };
        ch.onclose = () => { s.closed = true; for (const w of s.waiters.splice(0)) w(null); };
        if (ch.readyState === 'open') res(); else ch.onopen = () => res();
      } else {
        const f = { parts: [], bytes: 0, first: 0, last: 0, closed: false };
        s.files[ch.label] = f;
        ch.onmessage = (m) => {
          const now = performance.now();
          if (!f.first) f.first = now;
          f.last = now;
          f.parts.push(new Uint8Array(m.data));
          f.bytes += m.data.byteLength;
        };
        ch.onclose = () => { f.closed = true; };
      }
    };
  });
  await pc.setRemoteDescription({ type: 'offer', sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  if (pc.iceGatheringState !== 'complete')
    await new Promise((r) => pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()));
  return pc.localDescription.sdp;
};
window.waitOpen = async (ms) => Promise.race([window.S.opened.then(() => true), new Promise((r) => setTimeout(() => r(false), ms))]);
window.send = (text) => { window.S.ch.send(text); return true; };
window.sendBinary = (n) => { window.S.ch.send(new Uint8Array(n)); return true; };
window.next = (ms) => {
  const s = window.S;
  if (s.queue.length) return s.queue.shift();
  if (s.closed) return null;
  return new Promise((res) => {
    const t = setTimeout(() => { s.waiters.splice(s.waiters.indexOf(w), 1); res('TIMEOUT'); }, ms);
    const w = (v) => { clearTimeout(t); res(v); };
    s.waiters.push(w);
  });
};
window.channelState = () => (window.S && window.S.ch ? window.S.ch.readyState : 'none');
window.fileDone = async (label, bytes, ms) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const f = window.S.files[label];
    if (f && f.bytes >= bytes) {
      const all = new Uint8Array(f.bytes);
      let o = 0;
      for (const p of f.parts) { all.set(p, o); o += p.length; }
      return { bytes: f.bytes, sha256: hex(await crypto.subtle.digest('SHA-256', all)), ms: f.last - f.first };
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  const f = window.S.files[label];
  return { bytes: f ? f.bytes : -1, sha256: null, ms: 0 };
};
window.fileLabels = () => Object.keys(window.S.files);
// The computer's token checked here with the paired computer key: its signature, its role and
// policy, and the SDP hash of the given text.
window.verifyToken = async (token, desktopKey, sdp) => {
  const [h, p, sig] = token.split('.');
  const key = await crypto.subtle.importKey('raw', b64d(desktopKey), { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
  const ok = await crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, b64d(sig), new TextEncoder().encode(h + '.' + p));
  const claims = JSON.parse(new TextDecoder().decode(b64d(p)));
  const sdpHash = sdp === null ? null : b64e(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(sdp)));
  return { ok, claims, sdp_hash_matches: sdp === null ? null : claims.sdp_hash === sdpHash };
};
window.selectedPair = async () => {
  const stats = await window.S.pc.getStats();
  let pair = null;
  stats.forEach((r) => { if (r.type === 'transport' && r.selectedCandidatePairId) pair = stats.get(r.selectedCandidatePairId); });
  if (!pair) stats.forEach((r) => { if (r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') pair = r; });
  if (!pair) return null;
  return { local: stats.get(pair.localCandidateId).candidateType, remote: stats.get(pair.remoteCandidateId).candidateType };
};
window.states = () => window.S.states.map(([t, s]) => s);
window.close = () => { if (window.S) window.S.pc.close(); window.S = null; return true; };
`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-features=WebRtcHideLocalIpsWithMdns'],
});
// Served from 127.0.0.1, a secure context, so that the page has WebCrypto.
const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end('<html><body>viewer<script>' + PAGE + '</script></body></html>');
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const page = await browser.newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/`);

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  const { id, cmd, args } = JSON.parse(line);
  if (cmd === 'quit') break;
  try {
    const result = await page.evaluate(([c, a]) => window[c](...a), [cmd, args || []]);
    process.stdout.write(JSON.stringify({ id, result }) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ id, error: String(e && e.message ? e.message : e) }) + '\n');
  }
}
await browser.close();
server.close();
