// The bridge's cost, side by side in one run:
// - the same calls in quillhost (the page runner, in process) and from a page in headless
//   Chromium through the extension and quillmark-bridge: 7 rounds, the two sides in turns, the
//   order swapped every round, each round the median of 100 calls a side; the figure is the
//   median of the rounds' differences with their minimum and maximum (goal: at most +1 ms);
// - the bridge's first call, from starting the process to the reply of its first SignData read,
//   at 100,000 certificates in "MY" beside the same at 2 (goal: at most 30 ms at 100,000);
// - a SignData round trip of the largest text the property takes (599,999 bytes);
// - the consent prompt alone (a description and a CONFIRM answered by the stand-in pinentry, which
//   every key use through the bridge includes), and starting the pinentry, which a page object's
//   first use includes.
// Every signature read is checked against the signer's certificate.
//   node tests/browser/bench.mjs BUILD_DIR HOME_DIR   (./quill bench runs it; HOME_DIR from
//   examples/setup.sh)
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { BridgeClient } from './bridge_client.mjs';
import { launchChromium, packageExtension, servePages } from './browsers.mjs';

const [build, home] = process.argv.slice(2);
const certs = JSON.parse(fs.readFileSync(path.join(home, 'demo-certs.json'), 'utf8'));
const serial = certs.rsa.serial;
const work = fs.mkdtempSync(path.join(home, 'bench-'));
const rounds = 7;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (xs) => `median ${median(xs).toFixed(3)} (min ${Math.min(...xs).toFixed(3)}, max ${Math.max(...xs).toFixed(3)}, ${xs.length} rounds)`;
const load = fs.readFileSync('/proc/loadavg', 'utf8').trim();
console.log(`bench.mjs: load average ${load}`);

// "UD65001:LLLLLLLL<data>SSSSSSSS<sig>": whether sig verifies over the data with the key of pem.
function verifies(text, pem) {
  if (typeof text !== 'string' || !text.startsWith('UD65001:')) return false;
  const b = Buffer.from(text, 'utf8');
  const n = parseInt(b.subarray(8, 16).toString(), 10);
  const data = b.subarray(16, 16 + n);
  const sig = Buffer.from(b.subarray(16 + n + 8).toString(), 'hex');
  return crypto.verify('sha256', data, new crypto.X509Certificate(pem).publicKey, sig);
}
const demoPem = Buffer.from(certs.rsa.cert, 'base64');  // DER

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
var last = '';
print(JSON.stringify({ getVersion: sample(function () { return p.getVersion(); }, 5000),
                       SignData: sample(function () { last = p.SignData; return last; }, 20),
                       last: last }));
`);
function quillhost() {
  const r = JSON.parse(execFileSync(path.join(build, 'bin/quillhost'),
    ['--module', path.join(build, 'bin/rizezuvired-orven_x64.so'), script],
    { env: { ...process.env, QUILLMARK_HOME: home } }).toString());
  if (!verifies(r.last, demoPem)) throw new Error('quillhost: the signature does not verify');
  return { getVersion: median(r.getVersion), SignData: median(r.SignData) };
}

const bridgeEnv = {
  QUILLMARK_PINENTRY: path.join(build, 'bin/fake_pinentry'),
  QUILL_FAKE_CONSENT: 'yes',
};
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
  env: { QUILLMARK_HOME: home, ...bridgeEnv, XDG_RUNTIME_DIR: runtime },
});

const diffs = { getVersion: [], SignData: [] };
let roundTrip;
let firstCalls;
try {
  const page = await browser.newPage();
  await page.goto(`${origin}/index.html`);
  await page.evaluate(async (cn) => {
    window.q = await Quillmark.embed();
    await q.set('CN', cn);
    await q.set('HashAlgorithm', 'sha256');
    await q.set('SignData', 'Pay 100.00');
    await q.SignData;  // the consent prompt, once
  }, serial);
  const remote = () => page.evaluate(async () => {
    const sample = async (f) => {
      const t = [];
      for (let i = 0; i < 100; i++) {
        const s = performance.now();
        await f();
        t.push(performance.now() - s);
      }
      return t;
    };
    let last = '';
    const getVersion = await sample(() => q.getVersion());
    const SignData = await sample(async () => { last = await q.SignData; });
    return { getVersion, SignData, last };
  }).then((r) => {
    if (!verifies(r.last, demoPem)) throw new Error('bridge: the signature does not verify');
    return { getVersion: median(r.getVersion), SignData: median(r.SignData) };
  });
  for (let round = 0; round < rounds; round++) {
    let l, r;
    if (round % 2 === 0) { l = quillhost(); r = await remote(); } else { r = await remote(); l = quillhost(); }
    for (const name of Object.keys(diffs)) diffs[name].push(r[name] - l[name]);
  }
  roundTrip = await page.evaluate(async () => {
    const big = 'a'.repeat(599999);
    const t = [];
    for (let i = 0; i < 5; i++) {
      const s = performance.now();
      await q.set('SignData', big);
      const r = await q.SignData;
      t.push(performance.now() - s);
      if (!r.startsWith('UD65001:00599999')) throw new Error('round trip: ' + r.slice(0, 40));
    }
    return t;
  });
} finally {
  await browser.close();
  server.close();
}

// The bridge's first call: a new bridge process each time, as a new page object gets one.
async function firstCall(dir, cn, pem, n) {
  const start = performance.now();
  const c = new BridgeClient(path.join(build, 'bin/quillmark-bridge'), { QUILLMARK_HOME: dir, ...bridgeEnv });
  await c.next();  // the first frame
  const opened = await c.request({ op: 'open', origin });
  if (!opened.ok) throw new Error('the bridge refused the origin');
  await c.request({ op: 'set', name: 'CN', value: cn });
  await c.request({ op: 'set', name: 'HashAlgorithm', value: 'sha256' });
  await c.request({ op: 'set', name: 'SignData', value: `first call ${n}` });
  const r = await c.request({ op: 'get', name: 'SignData' });
  const ms = performance.now() - start;
  await c.close();
  if (!verifies(r.value, pem)) throw new Error('first call: the signature does not verify');
  return ms;
}
try {
  const big = fs.mkdtempSync(path.join(work, 'big-'));
  const setup = execFileSync(path.join(build, 'bin/bench_first_call'), ['--setup', '100000'],
    { env: { ...process.env, QUILLMARK_HOME: big, QUILLMARK_UNWRAPPED_KEYS: '1' } }).toString();
  const bigSerial = /serial=(\S+)/.exec(setup)[1];
  const bigPem = fs.readFileSync(path.join(big, 'pki/rsa.pem'));
  fs.writeFileSync(path.join(big, 'allowed-origins'), `${origin}\n`);
  firstCalls = { large: [], small: [] };
  for (let round = 0; round < rounds; round++) {
    const large = () => firstCall(big, bigSerial, bigPem, round).then((t) => firstCalls.large.push(t));
    const small = () => firstCall(home, serial, demoPem, round).then((t) => firstCalls.small.push(t));
    if (round % 2 === 0) { await large(); await small(); } else { await small(); await large(); }
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}

// The bridge alone, by frames (no browser): what a SignData read costs beyond a getVersion() call,
// the part of the difference above that the bridge's key use adds (the module's SignCert, the
// prompt, the journal record) besides the signature itself.
async function bridgeAlone() {
  const c = new BridgeClient(path.join(build, 'bin/quillmark-bridge'), { QUILLMARK_HOME: home, ...bridgeEnv });
  await c.next();
  if (!(await c.request({ op: 'open', origin })).ok) throw new Error('the bridge refused the origin');
  await c.request({ op: 'set', name: 'CN', value: serial });
  await c.request({ op: 'set', name: 'HashAlgorithm', value: 'sha256' });
  await c.request({ op: 'set', name: 'SignData', value: 'Pay 100.00' });
  const sample = async (req) => {
    const t = [];
    let r;
    for (let i = 0; i < 100; i++) {
      const s = performance.now();
      r = await c.request(req);
      t.push(performance.now() - s);
    }
    return [median(t), r];
  };
  const [version] = await sample({ op: 'invoke', name: 'getVersion', args: [] });
  const [read, r] = await sample({ op: 'get', name: 'SignData' });
  await c.close();
  if (!verifies(r.value, demoPem)) throw new Error('bridge alone: the signature does not verify');
  return { version, read };
}
const alone = { version: [], read: [] };
for (let i = 0; i < rounds; i++) {
  const { version, read } = await bridgeAlone();
  alone.version.push(version);
  alone.read.push(read);
}

// What each key use through the bridge includes: the consent prompt. A page object's bridge starts
// the prompt program at its first use of a key and keeps it, so a use costs its description and a
// CONFIRM answered (here by the stand-in pinentry), and a page object's first use the start too.
async function promptCosts() {
  const child = spawn(bridgeEnv.QUILLMARK_PINENTRY, [], {
    env: { ...process.env, QUILL_FAKE_CONSENT: 'yes' }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  let pending = '';
  const waiting = [];
  child.stdout.on('data', (d) => {
    pending += d;
    for (let nl; (nl = pending.indexOf('\n')) >= 0; pending = pending.slice(nl + 1)) waiting.shift()?.(pending.slice(0, nl));
  });
  const reply = () => new Promise((resolve) => waiting.push(resolve));
  const command = async (line) => {
    child.stdin.write(`${line}\n`);
    const r = await reply();
    if (!r.startsWith('OK')) throw new Error(`the prompt program answered ${r} to ${line}`);
  };
  const s = performance.now();
  await reply();  // the greeting
  for (const setup of ['SETTITLE Quillmark', 'SETOK Allow', 'SETCANCEL Deny']) await command(setup);
  const start = performance.now() - s;
  const uses = [];
  for (let i = 0; i < 100; i++) {
    const t = performance.now();
    await command(`SETDESC bench use ${i}`);
    await command('CONFIRM');
    uses.push(performance.now() - t);
  }
  child.stdin.end();
  await new Promise((resolve) => child.on('exit', resolve));
  return { start, use: median(uses) };
}
const promptStarts = [], promptUses = [];
for (let i = 0; i < rounds; i++) {
  const { start, use } = await promptCosts();
  promptStarts.push(start);
  promptUses.push(use);
}

for (const name of Object.keys(diffs)) {
  const d = median(diffs[name]);
  console.log(`${name === 'SignData' ? 'SignData read (RSA-2048 signature)' : 'getVersion()'}: bridge - quillhost, ms: ${spread(diffs[name])}  goal <= +1 ms: ${d <= 1 ? 'ok' : 'MISSED'}`);
}
console.log(`  a SignData read through the bridge asks for consent each time: the prompt alone (a description and a CONFIRM answered by the kept pinentry), ms: ${spread(promptUses)}; starting the pinentry (a page object's first use), ms: ${spread(promptStarts)}`);
console.log(`  the bridge alone, by frames: getVersion() ms: ${spread(alone.version)}; a SignData read ms: ${spread(alone.read)}`);
const rt = median(roundTrip);
console.log(`SignData 599,999 bytes round trip through the bridge: ${rt.toFixed(1)} ms (median of 5)`);
const fl = median(firstCalls.large);
console.log(`bridge first call (start to the first SignData reply), ms: 100000 certificates ${spread(firstCalls.large)}; 2 certificates ${spread(firstCalls.small)}  goal <= 30 ms at 100000: ${fl <= 30 ? 'ok' : 'MISSED'}`);
