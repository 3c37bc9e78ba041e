// ./quill demo --browser: the example bank page (examples/bank) signing a transfer in headless
// Chromium through the extension and quillmark-bridge, with a screenshot.
//   node tests/browser/demo.mjs BUILD_DIR HOME_DIR SCREENSHOT.png
// HOME_DIR is the demo's store (examples/setup.sh made it, with demo-certs.json). The consent
// prompt is answered yes by the tests' prompt program, as there is no one to ask headless.
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium, packageExtension, servePages, top } from './browsers.mjs';

const [build, home, shot] = process.argv.slice(2);
const certs = JSON.parse(fs.readFileSync(path.join(home, 'demo-certs.json'), 'utf8'));
const work = fs.mkdtempSync(path.join(home, 'browser-'));
const { server, port } = await servePages({
  '/': path.join(top, 'examples/bank/index.html'),
  '/index.html': path.join(top, 'examples/bank/index.html'),
});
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
let code = 0;
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 1000 });
  await page.goto(`${origin}/index.html?cn=${certs.rsa.serial}`);
  await page.waitForSelector('#sign:not([disabled])', { timeout: 20000 });
  await page.click('#sign');
  await page.waitForSelector('#done', { timeout: 20000 });
  const result = await page.$eval('#result', (e) => e.textContent);
  console.log(result.split('\n').map((l) => (l.length > 100 ? l.slice(0, 96) + ' ...' : l)).join('\n'));
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);
} catch (e) {
  console.error(`demo: ${e.message}`);
  code = 1;
} finally {
  await browser.close();
  server.close();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(code);
