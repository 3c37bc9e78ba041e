// The bridge's cost: the same calls in quillhost (the page runner, in process) and from a page
// in headless Chromium through the extension and quillmark-bridge, median of 100 each, and a
// SignData round trip of the largest text the property takes (599,999 bytes: setting it and reading
// the signature back, median of 5).
//   node tests/browser/bench.mjs BUILD_DIR HOME_DIR   (./quill bench runs it; HOME_DIR from
//   examples/setup.sh)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium, packageExtension, servePages } from './browsers.mjs';

const [build, home] = process.argv.slice(2);
const certs = JSON.parse(fs.readFileSync(path.join(home, 'demo-certs.json'), 'utf8'));
const serial = certs.rsa.serial;
const work = fs.mkdtempSync(path.join(home, 'bench-'));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// quillhost: Date.now() counts whole milliseconds, so each sample times a batch of calls.
const script = path.join(work, 'bench_page.js');
fs.writeFileSync(script, `
var p = embed('application/x-vnd-velt-quillmark-orven');
p.CN = ${JSON.stringify(serial)}; p.HashAlgorithm = 'sha256'; p.SignData = 'Pay 100.00';
function sample(f, k) {
  var t = [];
  for (var i = 0; i < 100; i++) {
    var s = Date.now();
    for (var j = 0; j < k; j++) f();
    t.push((Date.now() - s) / k);
  }
  return t;
}
print(JSON.stringify({ getVersion: sample(function () { return p.getVersion(); }, 5000),
                       SignData: sample(function () { return p.SignData; }, 20) }));
`);
const local = JSON.parse(execFileSync(path.join(build, 'bin/quillhost'),
  ['--module', path.join(build, 'bin/rizezuvired-orven_x64.so'), script],
  { env: { ...process.env, QUILLMARK_HOME: home } }).toString());

const { server, port } = await servePages();
const origin = `http://127.0.0.1:${port}`;
fs.writeFileSync(path.join(home, 'allowed-origins'), `${origin}\n`, { mode: 0o600 });
const runtime = path.join(work, 'run');
fs.mkdirSync(runtime, { mode: 0o700 });
const ext = packageExtension(path.join(work, 'extension'));
const { browser } = await launchChromium({
  profile: path.join(work, 'profile'),
  extension: ext.chromium,
  bridge: path.join(build, 'bin/quillmark-bridge'),
  env: {
    QUILLMARK_HOME: home,
    QUILLMARK_PINENTRY: path.join(build, 'bin/fake_pinentry'),
    QUILL_FAKE_CONSENT: 'yes',
    XDG_RUNTIME_DIR: runtime,
  },
});
let remote;
try {
  const page = await browser.newPage();
  await page.goto(`${origin}/index.html`);
  remote = await page.evaluate(async (cn) => {
    const q = await Quillmark.embed();
    await q.set('CN', cn);
    await q.set('HashAlgorithm', 'sha256');
    await q.set('SignData', 'Pay 100.00');
    await q.SignData;  // the consent prompt, once
    const sample = async (f) => {
      const t = [];
      for (let i = 0; i < 100; i++) {
        const s = performance.now();
        await f();
        t.push(performance.now() - s);
      }
      return t;
    };
    const getVersion = await sample(() => q.getVersion());
    const SignData = await sample(() => q.SignData);
    const big = 'a'.repeat(599999);
    const roundTrip = [];
    for (let i = 0; i < 5; i++) {
      const s = performance.now();
      await q.set('SignData', big);
      const r = await q.SignData;
      roundTrip.push(performance.now() - s);
      if (!r.startsWith('UD65001:00599999')) throw new Error('round trip: ' + r.slice(0, 40));
    }
    return { getVersion, SignData, roundTrip };
  }, serial);
} finally {
  await browser.close();
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}

const row = (a, b, c, d, e) => console.log(`${a.padEnd(34)}${b.padStart(12)}${c.padStart(12)}${d.padStart(12)}${e.padStart(14)}`);
row('call (median of 100)', 'quillhost', 'bridge', 'added', 'target');
for (const name of ['getVersion', 'SignData']) {
  const l = median(local[name]), r = median(remote[name]);
  row(name === 'SignData' ? 'SignData read (RSA-2048 signature)' : 'getVersion()', `${l.toFixed(3)} ms`,
    `${r.toFixed(3)} ms`, `${(r - l).toFixed(3)} ms`, `<= 3 ms ${r - l <= 3 ? 'ok' : 'OVER'}`);
}
const rt = median(remote.roundTrip);
row('SignData 599,999 bytes round trip', '', `${rt.toFixed(1)} ms`, '', `<= 500 ms ${rt <= 500 ? 'ok' : 'OVER'}`);
