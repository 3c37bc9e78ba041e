// Setting up the browsers for the bridge: the extension's build, the native messaging manifests
// where each browser looks for them, a page server on 127.0.0.1, and puppeteer-core launching
// the installed Chromium and Firefox ESR headless. Used by the end-to-end tests, the demo and
// the benchmark.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const top = path.resolve(here, '../..');
const common = JSON.parse(fs.readFileSync(path.join(top, 'extension/common.json'), 'utf8'));
export const HOST_NAME = common.host;

// The extension, packaged into dir/chromium and dir/firefox.
export function packageExtension(dir, test = true) {
  execFileSync(process.execPath, [path.join(top, 'extension/package.mjs'), dir, ...(test ? ['--test'] : [])],
    { stdio: 'ignore' });
  return { chromium: path.join(dir, 'chromium'), firefox: path.join(dir, 'firefox') };
}

export function writeManifest(file, bridge, family) {
  const manifest = {
    name: HOST_NAME,
    description: 'Quillmark signing module for current browsers',
    path: bridge,
    type: 'stdio',
    ...(family === 'firefox'
      ? { allowed_extensions: [common.geckoId] }
      : { allowed_origins: [`chrome-extension://${common.chromiumId}/`] }),
  };
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(manifest, null, 2) + '\n');
  return file;
}

// Serves pages/ and the page library on 127.0.0.1 only; resolves to { server, port }.
export function servePages(extra = {}) {
  const files = {
    '/quillmark.js': path.join(top, 'web/quillmark.js'),
    ...extra,
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let file = files[url.pathname];
    if (!file) {
      const name = path.basename(url.pathname) || 'index.html';
      file = path.join(here, 'pages', name);
    }
    if (!fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const type = file.endsWith('.js') ? 'text/javascript' : file.endsWith('.png') ? 'image/png' : 'text/html';
    res.writeHead(200, { 'content-type': `${type}; charset=utf-8` });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port })));
}

const asRoot = process.getuid && process.getuid() === 0;

// Headless Chromium with the extension; its own profile holds NativeMessagingHosts/.
export async function launchChromium({ profile, extension, bridge, env }) {
  fs.mkdirSync(profile, { recursive: true });
  const manifest = writeManifest(path.join(profile, 'NativeMessagingHosts', `${HOST_NAME}.json`), bridge, 'chromium');
  const browser = await puppeteer.launch({
    executablePath: process.env.QUILL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    ignoreDefaultArgs: ['--disable-extensions'],
    args: [
      ...(asRoot ? ['--no-sandbox'] : []),
      `--disable-extensions-except=${extension}`,
      `--load-extension=${extension}`,
      '--disable-gpu',
      '--no-first-run',
    ],
    env: { ...process.env, ...env },
  });
  // The service worker of the extension starts with the browser.
  await browser.waitForTarget((t) => t.type() === 'service_worker' && t.url().includes(common.chromiumId), { timeout: 15000 });
  return { browser, manifest };
}

// Headless Firefox ESR (WebDriver BiDi) with the extension as a temporary add-on; HOME is a folder
// of its own, whose ~/.mozilla/native-messaging-hosts holds the manifest.
export async function launchFirefox({ home, extension, bridge, env }) {
  fs.mkdirSync(home, { recursive: true });
  const manifest = writeManifest(path.join(home, '.mozilla/native-messaging-hosts', `${HOST_NAME}.json`), bridge, 'firefox');
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.QUILL_FIREFOX ?? '/usr/bin/firefox-esr',
    headless: true,
    env: { ...process.env, ...env, HOME: home },
    extraPrefsFirefox: { 'extensions.manifestV3.enabled': true },
  });
  await browser.installExtension(extension);
  return { browser, manifest };
}

// The processes running the bridge program (by their executable).
export function bridgeProcesses(bridge) {
  const real = fs.realpathSync(bridge);
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) === real) pids.push(Number(name));
    } catch (e) {
      // gone, or not ours to see
    }
  }
  return pids;
}

// Runs fn in the page; a thrown QuillmarkError comes back as { error, code }.
export function inPage(page, fn, ...args) {
  return page.evaluate(`(async () => { try { return await (${fn})(...${JSON.stringify(args)}); }
    catch (e) { return { error: String(e && e.message), code: e && e.code }; } })()`);
}

// The signature bytes of a "UD", "US" or "UF" text (its length field checked), or null.
export function signatureOf(text) {
  const b = Buffer.from(text, 'utf8');
  let at = 8;
  if (b.subarray(0, 8).toString() === 'UD65001:') at = 16 + parseInt(b.subarray(8, 16).toString(), 10);
  const n = parseInt(b.subarray(at, at + 8).toString(), 10);
  const sig = b.subarray(at + 8).toString();
  return sig.length === n ? Buffer.from(sig, 'hex') : null;
}

// openssl's verdict on an RSA SHA-256 signature over data with the public key in the PEM file
// publicKey; the files it needs are written into work.
export function opensslVerifies(work, publicKey, data, sig) {
  if (!sig) return false;
  fs.writeFileSync(path.join(work, 'v.data'), data);
  fs.writeFileSync(path.join(work, 'v.sig'), sig);
  try {
    execFileSync('openssl', ['dgst', '-sha256', '-verify', publicKey, '-signature',
      path.join(work, 'v.sig'), path.join(work, 'v.data')], { stdio: 'pipe' });
    return true;
  } catch (e) {
    return false;
  }
}
