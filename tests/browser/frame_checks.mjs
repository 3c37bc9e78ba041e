// What the bridge's frame tests share (host_frames.mjs, consent_frames.mjs; run by host_frames.sh,
// whose environment they read): the PASS/FAIL lines and their count, a bridge started with the
// stand-in pinentry, and the signed texts taken apart and checked with openssl.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BridgeClient } from './bridge_client.mjs';

const work = process.env.QUILL_WORK;
export const windows = process.env.QUILL_PLATFORM === 'windows';
export const alg = windows ? 'sha1' : 'sha256';  // Wine's Enhanced provider has no SHA-256
export const consentLog = path.join(work, 'consent.log');

let failed = 0;
export function check(what, ok, detail = '') {
  console.log(`${ok ? 'PASS' : 'FAIL'}: ${what}${ok || !detail ? '' : '\n    ' + String(detail).slice(0, 600)}`);
  if (!ok) failed++;
}
export function eq(what, got, want) {
  check(what, JSON.stringify(got) === JSON.stringify(want), `got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}
// The last line, and the exit code.
export function finish() {
  console.log(failed ? `${failed} failed` : 'all passed');
  process.exit(failed ? 1 : 0);
}

// A bridge whose consent prompt answers consent ("yes", "no", "broken"), logging each prompt.
export function startBridge(consent = 'yes', extra = {}) {
  return new BridgeClient(process.env.QUILL_BRIDGE, {
    QUILLMARK_PINENTRY: process.env.QUILL_PINENTRY_PATH,
    QUILL_FAKE_CONSENT: consent,
    QUILL_FAKE_CONSENT_LOG: consentLog,
    ...extra,
  });
}

// "UD65001:LLLLLLLL<data>SSSSSSSS<sig>" and the "US"/"UF" forms: [data bytes, signature bytes].
export function parseSigned(text) {
  if (typeof text !== 'string' && !Buffer.isBuffer(text)) return null;
  const b = Buffer.isBuffer(text) ? text : Buffer.from(text, 'utf8');
  const head = b.subarray(0, 8).toString();
  let at = 8, data = null;
  if (head === 'UD65001:') {
    const n = parseInt(b.subarray(8, 16).toString(), 10);
    data = b.subarray(16, 16 + n);
    at = 16 + n;
  } else if (head !== 'US65001:' && head !== 'UF65001:') {
    return null;
  }
  const n = parseInt(b.subarray(at, at + 8).toString(), 10);
  const sig = b.subarray(at + 8).toString();
  if (sig.length !== n) return null;
  return [data, Buffer.from(sig, 'hex')];
}

// Whether openssl verifies sig over data with the signer's public key (alice.pub).
export function opensslVerifies(data, sig) {
  if (!sig) return false;
  const d = path.join(work, 'v.data'), s = path.join(work, 'v.sig');
  fs.writeFileSync(d, data);
  fs.writeFileSync(s, sig);
  try {
    execFileSync('openssl', ['dgst', `-${alg}`, '-verify', path.join(work, 'alice.pub'), '-signature', s, d], { stdio: 'pipe' });
    return true;
  } catch (e) {
    return false;
  }
}
