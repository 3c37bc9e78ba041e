// A smart card through the bridge in headless Chromium (run by cards_e2e.sh, which brings up the
// card and its PC/SC stack): the page signs with the card's certificate; the user consents (the
// prompt names the page and the USB key's certificate), the card's PIN is asked once, and
// openssl verifies the signature with the card's certificate.
import fs from 'node:fs';
import path from 'node:path';
import { inPage, launchChromium, opensslVerifies as verifies, packageExtension, servePages, signatureOf }
  from './browsers.mjs';

const work = process.env.QUILL_WORK;
const build = process.env.QUILL_BUILD;
const serial = process.env.QUILL_SERIAL;
const home = process.env.QUILLMARK_HOME;
const log = path.join(work, 'prompts.log');

let failed = 0;
let passed = 0;
function check(what, ok, detail = '') {
  if (ok) passed++;
  console.log(`${ok ? 'PASS' : 'FAIL'}: ${what}${ok || !detail ? '' : '\n    ' + String(detail).slice(0, 500)}`);
  if (!ok) failed++;
}
function opensslVerifies(data, sig) {
  return verifies(work, path.join(work, 'card.pub'), data, sig);
}
const pages = await servePages();
const base = `http://127.0.0.1:${pages.port}`;
fs.writeFileSync(path.join(home, 'allowed-origins'), `# the test page\n${base}\n`);
const ext = packageExtension(path.join(work, 'extension'));
const env = {
  QUILLMARK_HOME: home,
  QUILLMARK_PINENTRY: path.join(build, 'bin/fake_pinentry'),
  QUILL_FAKE_CONSENT: 'yes',
  QUILL_FAKE_CONSENT_LOG: log,
  QUILL_FAKE_PIN: process.env.CARD_PIN,
  PCSCLITE_CSOCK_NAME: process.env.PCSCLITE_CSOCK_NAME,
  XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR,
};
const { browser } = await launchChromium({
  profile: path.join(work, 'chromium-profile'), extension: ext.chromium,
  bridge: path.join(build, 'bin/quillmark-bridge'), env,
});
try {
  const page = await browser.newPage();
  await page.goto(`${base}/index.html`);
  const vendors = '<vendors><vendor csp="Card Vendor"/></vendors>';
  const keys = await inPage(page, async (xml) => {
    window.q = await Quillmark.embed();
    await q.SetUKeyVendor(xml);
    return [await q.GetUKeyCount(), await q.GetUKeySN(1)];
  }, vendors);
  check('the page sees the card', JSON.stringify(keys) === JSON.stringify([1, process.env.CARD_SERIAL]), JSON.stringify(keys));

  const texts = ['Pay 42.00 to account 0042 from the card', 'and a second order'];
  const signed = [];
  for (const text of texts) {
    signed.push(await inPage(page, async (cn, data) => {
      await q.set('CN', cn);
      await q.set('HashAlgorithm', 'sha256');
      await q.set('SignData', data);
      return q.SignData;
    }, serial, text));
  }
  texts.forEach((text, i) => check(`SignData ${i + 1}: the card's signature, verified by openssl with its certificate`,
    typeof signed[i] === 'string' && signed[i].startsWith('UD65001:') && opensslVerifies(Buffer.from(text), signatureOf(signed[i])),
    JSON.stringify(signed[i]).slice(0, 300)));

  const prompts = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
  const consents = prompts.filter((p) => p.startsWith('CONFIRM '));
  const pins = prompts.filter((p) => p.startsWith('GETPIN '));
  check('each signature asked the user, naming the page', consents.length === 2 && consents.every((c) => c.includes(base)),
    consents.join(' | '));
  check('the card\'s PIN was asked once, naming the USB key', pins.length === 1 && pins[0].includes(process.env.CARD_SERIAL),
    pins.join(' | '));
  check('the consent came before the PIN', prompts.indexOf(consents[0]) < prompts.indexOf(pins[0]), prompts.join(' | '));
} finally {
  await browser.close();
  pages.server.close();
}
// The line ./quill test reads: this suite's cases passed, failed and skipped.
console.log(`RESULT cards_browser ${passed} ${failed} 0`);
process.exit(failed ? 1 : 0);
