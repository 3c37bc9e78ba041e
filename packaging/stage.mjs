// Writes everything the packages carry for the browsers, from the one extension/ source:
//   node packaging/stage.mjs OUT VERSION BRIDGE [--key PEM] [--chromium EXE]
// OUT/extension/chromium   the unpacked extension (Manifest V3), its "key" fixing the id
// OUT/extension/firefox    the unpacked add-on; OUT/<gecko id>.xpi packs it
// OUT/quillmark.crx        with --key only: the extension packed with that private key
// OUT/manifests/*.json     the native messaging manifests naming BRIDGE (the installed host)
// OUT/extension-id         the Chromium id that all of the above name
// Without --key the id is the one of the public key in extension/common.json; with it, the id
// is the packager's key's, and every file here names that one, so the unpacked folder, the .crx
// and the manifests always agree. The key itself is read, never copied.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.dirname(here);
const argv = process.argv.slice(2);
const usage = () => {
  console.error('usage: node packaging/stage.mjs OUT VERSION BRIDGE [--key PEM] [--chromium EXE]');
  process.exit(2);
};
const [out, version, bridge] = argv;
if (!out || !version || !bridge) usage();
let keyFile = '', chromium = '';
for (let i = 3; i < argv.length; i += 2) {
  if (argv[i] === '--key' && argv[i + 1] !== undefined) keyFile = argv[i + 1];
  else if (argv[i] === '--chromium' && argv[i + 1] !== undefined) chromium = argv[i + 1];
  else usage();
}
const fail = (message) => {
  console.error(`stage: ${message}`);
  process.exit(1);
};

const common = JSON.parse(fs.readFileSync(path.join(top, 'extension/common.json'), 'utf8'));
if (common.version !== version)
  fail(`extension/common.json has version ${common.version}, the build ${version}: one version for all`);

// Chromium's id: the first 16 bytes of SHA-256 over the DER public key, each digit 0-f as a-p.
function idOf(der) {
  const hex = crypto.createHash('sha256').update(der).digest('hex').slice(0, 32);
  return [...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join('');
}
let publicKey = common.chromiumKey;
if (keyFile) {
  let key;
  try {
    key = crypto.createPrivateKey(fs.readFileSync(keyFile));
  } catch (e) {
    fail(`the extension key ${keyFile} cannot be read as a private key: ${e.message}`);
  }
  publicKey = crypto.createPublicKey(key).export({ type: 'spki', format: 'der' }).toString('base64');
}
const id = idOf(Buffer.from(publicKey, 'base64'));
if (!keyFile && id !== common.chromiumId)
  fail(`extension/common.json: chromiumId ${common.chromiumId} is not the id of chromiumKey (${id})`);

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, 'manifests'), { recursive: true });
const ext = path.join(out, 'extension');
execFileSync(process.execPath, [path.join(top, 'extension/package.mjs'), ext], { stdio: 'ignore' });
const chromiumManifest = path.join(ext, 'chromium/manifest.json');
const manifest = JSON.parse(fs.readFileSync(chromiumManifest, 'utf8'));
manifest.key = publicKey;
fs.writeFileSync(chromiumManifest, JSON.stringify(manifest, null, 2) + '\n');

// The add-on: a zip of the folder's files at its top (CMake's tar writes zip archives).
const xpi = path.join(out, `${common.geckoId}.xpi`);
const firefoxDir = path.join(ext, 'firefox');
execFileSync('cmake', ['-E', 'tar', 'cf', xpi, '--format=zip', '--', ...fs.readdirSync(firefoxDir).sort()],
  { cwd: firefoxDir, stdio: 'inherit' });

if (keyFile) {
  if (!chromium) fail('--key needs --chromium: the .crx is packed by Chromium');
  // Chromium writes DIR.crx beside DIR; a copy keeps the staged folder as it is.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmark-crx-'));
  try {
    const dir = path.join(tmp, 'quillmark');
    fs.cpSync(path.join(ext, 'chromium'), dir, { recursive: true });
    // A HOME of its own: Chromium writes nothing into the packager's, and packings at once share
    // nothing.
    let said = '';
    try {
      said = execFileSync(chromium, ['--no-sandbox', '--headless', `--user-data-dir=${path.join(tmp, 'profile')}`,
        `--pack-extension=${dir}`, `--pack-extension-key=${path.resolve(keyFile)}`],
      { env: { ...process.env, HOME: tmp }, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
    } catch (e) {
      fail(`${chromium} could not pack the extension: ${e.stderr || e.message}`);
    }
    if (!fs.existsSync(`${dir}.crx`)) fail(`${chromium} wrote no .crx: ${said}`);
    fs.copyFileSync(`${dir}.crx`, path.join(out, 'quillmark.crx'));
    fs.chmodSync(path.join(out, 'quillmark.crx'), 0o644);  // Chromium writes it 0600
  } finally {
    // Chromium's helper processes may still be writing into the profile for a moment after the
    // packer has exited: the removal is tried again while the folder fills under it.
    fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
}

const hostManifest = (allowed) => JSON.stringify({
  name: common.host,
  description: 'Quillmark signing module for current browsers',
  path: bridge,
  type: 'stdio',
  ...allowed,
}, null, 2) + '\n';
fs.writeFileSync(path.join(out, 'manifests/chromium.json'),
  hostManifest({ allowed_origins: [`chrome-extension://${id}/`] }));
fs.writeFileSync(path.join(out, 'manifests/firefox.json'),
  hostManifest({ allowed_extensions: [common.geckoId] }));
fs.writeFileSync(path.join(out, 'extension-id'), id + '\n');
