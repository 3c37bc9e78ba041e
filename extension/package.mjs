// Packages the extension's sources for both browser families:
//   node extension/package.mjs OUT [--test]
// writes OUT/chromium (Manifest V3, service worker) and OUT/firefox (Manifest V2 event page,
// with the gecko id), the same scripts in both. --test makes a test build, which also serves
// http pages on 127.0.0.1.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { readObjectNames } from '../tools/object_names.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [out, flag] = process.argv.slice(2);
if (!out || (flag && flag !== '--test')) {
  console.error('usage: node extension/package.mjs OUT [--test]');
  process.exit(2);
}
const test = flag === '--test';
const common = JSON.parse(fs.readFileSync(path.join(here, 'common.json'), 'utf8'));
const matches = ['https://*/*', ...(test ? ['http://127.0.0.1/*'] : [])];
const contentScripts = [{ matches, js: ['content.js'], run_at: 'document_start', all_frames: true }];
// The object's names and their kinds, read from the one table of them (src/plugin/object_names.h),
// so the background refuses every other name on its own.
const names = Object.fromEntries(readObjectNames().map((r) => [r.name, r.kind]));
const flags = `// Written by package.mjs.\nglobalThis.QUILLMARK_TEST_BUILD = ${test};\n` +
  `globalThis.QUILLMARK_NAMES = ${JSON.stringify(names)};\n`;

const manifests = {
  chromium: {
    manifest_version: 3,
    name: common.name + (test ? ' (test build)' : ''),
    description: common.description,
    version: common.version,
    key: common.chromiumKey,
    permissions: ['nativeMessaging'],
    background: { service_worker: 'worker.js' },
    content_scripts: contentScripts,
  },
  firefox: {
    manifest_version: 2,
    name: common.name + (test ? ' (test build)' : ''),
    description: common.description,
    version: common.version,
    permissions: ['nativeMessaging'],
    background: { scripts: ['flags.js', 'background.js'], persistent: false },
    content_scripts: contentScripts,
    browser_specific_settings: { gecko: { id: common.geckoId, strict_min_version: '115.0' } },
  },
};

for (const [family, manifest] of Object.entries(manifests)) {
  const dir = path.join(out, family);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  for (const file of ['background.js', 'content.js'])
    fs.copyFileSync(path.join(here, file), path.join(dir, file));
  fs.writeFileSync(path.join(dir, 'flags.js'), flags);
  if (family === 'chromium')
    fs.writeFileSync(path.join(dir, 'worker.js'), "importScripts('flags.js', 'background.js');\n");
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(manifest, null, 2) + '\n');
}
console.log(`extension packaged in ${out} (chromium, firefox${test ? '; test build' : ''})`);
