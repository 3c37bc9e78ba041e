// The bridge end to end (run by e2e.sh, which sets up the store): the page library on a page on
// 127.0.0.1, the extension's test build, quillmark-bridge and the Linux module, in headless
// Chromium and Firefox ESR.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { readObjectNames } from '../../tools/object_names.mjs';
import { bridgeProcesses, inPage, launchChromium, launchFirefox, opensslVerifies as verifies, packageExtension,
  servePages, signatureOf } from './browsers.mjs';

const which = process.argv[2] ?? 'all';
const work = process.env.QUILL_WORK;
const build = process.env.QUILL_BUILD;
const serial = process.env.QUILL_SERIAL;
const issuer = process.env.QUILL_ISSUER;
const bridge = path.join(build, 'bin/quillmark-bridge');
const home = path.join(work, 'home');
const consentLog = path.join(work, 'consent.log');

let passed = 0;
let failed = 0;
function check(what, ok, detail = '') {
  console.log(`${ok ? 'PASS' : 'FAIL'}: ${what}${ok || !detail ? '' : '\n    ' + String(detail).slice(0, 500)}`);
  if (ok) passed++;
  else failed++;
}
function eq(what, got, want) {
  check(what, JSON.stringify(got) === JSON.stringify(want), `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

function opensslVerifies(data, sig) {
  return verifies(work, path.join(work, 'alice.pub'), data, sig);
}
async function until(test, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (test()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return test();
}
// The rows of the object's table of names that use a key, with the arguments a page passes them.
const keyRows = readObjectNames().filter((r) => r.usesKey);
function journal() {
  return JSON.parse(execFileSync(path.join(build, 'bin/quillcert'), ['journal', '--json'],
    { env: { ...process.env, QUILLMARK_HOME: home } }).toString());
}

const main = await servePages();
const other = await servePages();  // an origin the bridge's allow-list does not name
const base = `http://127.0.0.1:${main.port}`;
fs.mkdirSync(home, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(home, 'allowed-origins'), `# the test page\n${base}\n`, { mode: 0o600 });
const ext = packageExtension(path.join(work, 'extension'));
const answer = path.join(work, 'consent-answer');
fs.writeFileSync(answer, 'yes\n');
const env = {
  QUILLMARK_HOME: home,
  QUILLMARK_PINENTRY: path.join(build, 'bin/fake_pinentry'),
  QUILL_FAKE_CONSENT: 'yes',
  QUILL_FAKE_CONSENT_FILE: answer,
  QUILL_FAKE_CONSENT_LOG: consentLog,
  XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR,
};
const file = path.join(work, 'chosen.bin');
fs.writeFileSync(file, Buffer.from(Array.from({ length: 700000 }, (_, i) => (i * 31 + 7) & 0xff)));

async function run(name, launch) {
  console.log(`== ${name}`);
  const { browser, manifest } = await launch();
  const t = (what) => `${name}: ${what}`;
  try {
    const page = await browser.newPage();
    await page.goto(`${base}/index.html`);
    const opened = await inPage(page, async () => {
      window.q = await Quillmark.embed();
      return [await q.getVersion(), await q.has('CN')];
    });
    eq(t('embed gives the object'), opened, ['1.0.0.56', true]);
    const list = await inPage(page, async () => q.getCertList());
    check(t('getCertList names the signer'), typeof list === 'string' && list.includes(serial), list);

    const text = 'Pay 100.00 to Zhang Wei 张伟';
    const signed = await inPage(page, async (cn, data) => {
      await q.set('CN', cn);
      await q.set('HashAlgorithm', 'sha256');
      await q.set('SignData', data);
      return [await q.SignData, await q.get('CN')];
    }, serial, text);
    check(t('SignData signs the text (openssl verifies)'), Array.isArray(signed) &&
      signed[0].startsWith('UD65001:') && opensslVerifies(Buffer.from(text), signatureOf(signed[0])), JSON.stringify(signed));
    eq(t('property reads by name and by get agree'), signed[1], serial);

    const input = await page.$('#file');
    await input.uploadFile(file);
    const uf = await inPage(page, async () => {
      await q.set('SignFile', document.getElementById('file').files[0]);
      return q.SignFile;
    });
    check(t('SignFile signs the chosen file (openssl verifies)'), typeof uf === 'string' &&
      opensslVerifies(fs.readFileSync(file), signatureOf(uf)), JSON.stringify(uf).slice(0, 200));
    const byPath = await inPage(page, async () => q.set('SignFile', '/etc/passwd'));
    check(t('a path written by the page is refused'), byPath && /SignFile/.test(byPath.error), JSON.stringify(byPath));

    const sig = signatureOf(signed[0]).toString('hex').toUpperCase();
    const cert = execFileSync('openssl', ['x509', '-in', path.join(work, 'alice.pem'), '-outform', 'DER']).toString('base64');
    const verified = await inPage(page, async (data, s, c, ca) => {
      const v = await q.VerifySignature(data, s, c);
      const p7 = await q.PKCS7Data();
      await q.set('IssuerCN', ca);
      return [v, p7, await q.VerifyPKCS7(p7)];
    }, text, sig, cert, issuer);
    check(t('VerifySignature accepts the signature'), verified[0]?.startsWith?.('A:'), JSON.stringify(verified));
    eq(t('PKCS7Data verifies with VerifyPKCS7'), verified[2], `A:${String(Buffer.byteLength(text)).padStart(8, '0')}${text}`);
    fs.writeFileSync(path.join(work, 'p7.der'), Buffer.from(String(verified[1]), 'base64'));
    let content = '';
    try {
      content = execFileSync('openssl', ['cms', '-verify', '-noverify', '-inform', 'DER', '-binary', '-in',
        path.join(work, 'p7.der')], { stdio: 'pipe' }).toString();
    } catch (e) { content = String(e.stderr); }
    eq(t('openssl accepts the PKCS#7 message'), content, text);

    const errors = await inPage(page, async () => {
      const order = await Promise.all([q.set('CN', 'aa'), q.CN, q.set('CN', 'bb'), q.CN]);
      let failure = null;
      try { await q.get('Charset'); } catch (e) { failure = [e.name, e.code, e.message]; }
      return { order: [order[1], order[3]], failure };
    });
    eq(t('calls on one object stay in order'), errors.order, ['aa', 'bb']);
    check(t('a failed call rejects with the plug-in text'), errors.failure && errors.failure[0] === 'QuillmarkError' &&
      errors.failure[1] === 'failed' && errors.failure[2].length > 0, JSON.stringify(errors.failure));

    const asked = fs.existsSync(consentLog) ? fs.readFileSync(consentLog, 'utf8').split('\n').filter(Boolean) : [];
    // SignData, SignFile and PKCS7Data: each use of the key asked on its own.
    check(t('consent asked for each use, naming the page origin'), asked.length === 3 && asked.every((a) => a.includes(base)), asked.join(' | '));
    fs.rmSync(consentLog, { force: true });

    // The user declines: every use of a key, each on a page object of its own so that each is
    // asked, and the odd spellings of their names, which never get as far as a prompt.
    fs.writeFileSync(answer, 'no\n');
    const journalBefore = journal().length;
    const declined = await browser.newPage();
    await declined.goto(`${base}/index.html`);
    await (await declined.$('#file')).uploadFile(file);
    const tried = await inPage(declined, async (rows, cn, cert) => {
      const out = [];
      for (const row of rows) {
        const o = await Quillmark.embed();
        await o.set('CN', cn);
        await o.set('SignData', 'declined text');
        await o.set('SignFile', document.getElementById('file').files[0]);
        const args = row.args.map((t, i) => (t === 'number' || t === 'index' ? 1 : row.name === 'ImportCertData' ? cert :
          row.name === 'CreateX509ReqData' ? ['Microsoft Enhanced Cryptographic Provider v1.0', 'declined', 0, 0, 'CN=Declined'][i] : 'x'));
        let v;
        try { v = row.kind === 'property' ? await o.get(row.name) : await o.invoke(row.name, ...args); } catch (e) { v = 'threw ' + e.message; }
        out.push([row.name, v === undefined ? '<void>' : v]);
        // The odd names: refused by the page library, and by the extension when sent around it.
        for (const odd of [row.name + '\u0000', row.name + '\u0000x', row.name.toLowerCase(), row.name + ' ']) {
          let lib;
          try { lib = row.kind === 'property' ? await o.get(odd) : await o.invoke(odd, ...args); } catch (e) { lib = e.code; }
          const id = 900000 + out.length;
          const raw = await new Promise((resolve) => {
            const on = (e) => {
              const m = e.data;
              if (m && m.channel === 'quillmark-bridge' && m.dir === 'to-page' && m.kind === 'reply' && m.id === id) {
                removeEventListener('message', on);
                resolve(m.reply);
              }
            };
            addEventListener('message', on);
            postMessage({ channel: 'quillmark-bridge', dir: 'to-extension', kind: 'call', obj: o.id, id,
              req: row.kind === 'property' ? { op: 'get', name: odd } : { op: 'invoke', name: odd, args } }, location.origin);
          });
          out.push([JSON.stringify(odd), lib, raw.ok, raw.error]);
        }
        o.close();
      }
      return out;
    }, keyRows, serial, cert);
    const uses = tried.filter((r) => r.length === 2);
    check(t('declined: every use of a key signs nothing'), uses.length === keyRows.length &&
      uses.every(([, v]) => v === 'E:1000'), JSON.stringify(uses));
    const odds = tried.filter((r) => r.length === 4);
    check(t('odd names: refused by the page library and by the extension'), odds.length === 4 * keyRows.length &&
      odds.every(([, lib, ok, error]) => lib === 'unknown-name' && ok === false && error === 'bad request'), JSON.stringify(odds.find(([, lib, ok]) => lib !== 'unknown-name' || ok !== false)));
    const records = journal().slice(0, journal().length - journalBefore).reverse();
    eq(t('the journal shows each refusal, with the page origin'), records.map((r) => [r.method, r.outcome, r.origin]),
      keyRows.map((r) => [r.name, 'declined', base]));
    const prompted = fs.existsSync(consentLog) ? fs.readFileSync(consentLog, 'utf8').split('\n').filter(Boolean) : [];
    eq(t('declined: one prompt for each use, none for the odd names'), prompted.length, keyRows.length);
    fs.rmSync(consentLog, { force: true });
    fs.writeFileSync(answer, 'yes\n');
    await declined.close();

    // A page on an origin the bridge does not allow.
    const refused = await browser.newPage();
    await refused.goto(`http://127.0.0.1:${other.port}/index.html`);
    const r = await inPage(refused, async () => Quillmark.embed());
    check(t('an origin off the allow-list is refused'), r && r.code === 'refused' && /origin not allowed/.test(r.error), JSON.stringify(r));
    await refused.close();

    // A page where the extension does not run (the test build serves 127.0.0.1 only).
    const bare = await browser.newPage();
    await bare.goto(`http://localhost:${main.port}/index.html`);
    const m = await inPage(bare, async () => Quillmark.embed({ timeout: 500 }));
    check(t('no extension: a rejection saying so'), m && m.code === 'extension-missing', JSON.stringify(m));
    await bare.close();

    // No host installed: the manifest moved away for a moment.
    fs.renameSync(manifest, manifest + '.away');
    const nohost = await browser.newPage();
    await nohost.goto(`${base}/index.html`);
    const h = await inPage(nohost, async () => Quillmark.embed());
    fs.renameSync(manifest + '.away', manifest);
    check(t('no host: a rejection saying so'), h && h.code === 'host-missing', JSON.stringify(h));
    await nohost.close();

    // One host per page object; closing the tab ends its host.
    const before = bridgeProcesses(bridge).length;
    const tab = await browser.newPage();
    await tab.goto(`${base}/index.html`);
    await inPage(tab, async () => { window.a = await Quillmark.embed(); window.b = await Quillmark.embed(); return a.getVersion(); });
    check(t('each page object has its own host'), await until(() => bridgeProcesses(bridge).length === before + 2),
      `${bridgeProcesses(bridge).length} hosts, ${before} before`);
    await tab.close();
    check(t('closing the tab ends its hosts'), await until(() => bridgeProcesses(bridge).length === before),
      `${bridgeProcesses(bridge).length} hosts, ${before} before`);
    await page.close();
    check(t('closing the last tab ends every host'), await until(() => bridgeProcesses(bridge).length === 0));
  } catch (e) {
    check(t('no exception'), false, e.stack);
  } finally {
    await browser.close();
  }
}

if (which === 'all' || which === 'chromium') {
  await run('chromium', () => launchChromium({ profile: path.join(work, 'chromium-profile'), extension: ext.chromium, bridge, env }));
}
if (which === 'all' || which === 'firefox') {
  await run('firefox', () => launchFirefox({ home: path.join(work, 'firefox-home'), extension: ext.firefox, bridge, env }));
}
main.server.close();
other.server.close();
console.log(failed ? `${failed} failed` : 'all passed');
// The line ./quill test reads: this suite's cases passed, failed and skipped.
console.log(`RESULT browsers ${passed} ${failed} 0`);
process.exit(failed ? 1 : 0);
