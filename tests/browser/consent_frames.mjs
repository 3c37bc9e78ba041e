// The consent prompt and the journal of key use, by frames (run by host_frames.sh, which sets up
// the store with one RSA signer and the allow-list): what the prompt says for each use of a key,
// as pinentry receives it; that the file signed is the file shown; a prompt that cannot be shown
// told apart from the user's no; every use and refusal in the journal, as quillcert lists it; and
// every row of the object's table of names tried with the user declining.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { readObjectNames } from '../../tools/object_names.mjs';
import { alg, check, consentLog, eq, finish, opensslVerifies, parseSigned, startBridge, windows } from './frame_checks.mjs';

const work = process.env.QUILL_WORK;
const serial = process.env.QUILL_SERIAL;
const certB64 = process.env.QUILL_CERT_B64;
const home = process.env.QUILLMARK_HOME;
const origin = 'https://bank.example';

const start = startBridge;
async function open(c, at = origin) {
  await c.next();
  return c.request({ op: 'open', origin: at });
}
const call = (c, name, ...args) => c.request({ op: 'invoke', name, args });
const lastError = async (c) => (await call(c, 'LastError')).value;

// The prompts shown since the last call: each description as sent (escaped) and as the user
// reads it.
function prompts() {
  const raw = fs.existsSync(consentLog) ? fs.readFileSync(consentLog, 'latin1').split('\n').filter(Boolean) : [];
  fs.rmSync(consentLog, { force: true });
  return raw.map((line) => {
    const sent = line.replace(/^CONFIRM /, '');
    const shown = Buffer.from(sent.replace(/%([0-9A-F]{2})/g, (m, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8');
    return { sent, shown };
  });
}
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

function journal(...args) {
  const quillcert = process.env.QUILLCERT.split(' ');
  return execFileSync(quillcert[0], [...quillcert.slice(1), 'journal', ...args], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}
const records = (...args) => JSON.parse(journal('--json', ...args));

const verifies = (data, text) => opensslVerifies(data, parseSigned(text)?.[1]);

// What the prompt must say of the signer's certificate, from openssl.
function opensslField(pem, what) {
  return execFileSync('openssl', ['x509', '-in', pem, '-noout', what, '-nameopt', 'RFC2253']).toString().trim();
}
const subjectCn = /CN=([^,]+)/.exec(opensslField(process.env.QUILL_CERT_PEM, '-subject'))[1];
const issuerCn = /CN=([^,]+)/.exec(opensslField(process.env.QUILL_CERT_PEM, '-issuer'))[1];
const notAfter = new Date(opensslField(process.env.QUILL_CERT_PEM, '-enddate').replace('notAfter=', ''))
  .toISOString().replace('T', ' ').slice(0, 16) + ' UTC';
const certLines = `Certificate: ${subjectCn}, issued by ${issuerCn}\n  serial number ${serial}, valid until ${notAfter}\n`;

async function sendFile(c, bytes, name) {
  for (let at = 0; at < bytes.length; at += 65536) {
    await c.request({ op: 'fileChunk', data: bytes.subarray(at, at + 65536).toString('base64') });
  }
  return c.request({ op: 'fileEnd', name });
}

fs.rmSync(consentLog, { force: true });

// ---- what the prompt shows, for each kind of use -----------------------------------------------
const marker = 'MARKER-7f3a';
const text = `Pay 100% to\r\nZhang Wei 张伟 ${marker}\n\u202Eexe.txt\nline 4\nline 5\nline 6`;
const fileBytes = Buffer.from(Array.from({ length: 123456 }, (_, i) => (i * 13 + 5) & 0xff));
const fileName = 'report \u202Efdp.exe';
{
  const c = start('yes');
  await open(c);
  await c.request({ op: 'set', name: 'CN', value: serial });
  await c.request({ op: 'set', name: 'HashAlgorithm', value: alg });
  await c.request({ op: 'set', name: 'SignData', value: text });
  const signed = (await c.request({ op: 'get', name: 'SignData' })).value;
  check('allowed: SignData signs', typeof signed === 'string' && signed.startsWith('UD65001:'), signed);
  let [p] = prompts();
  const bytes = Buffer.byteLength(text);
  eq('the text prompt, as the user reads it', p?.shown,
    `The web site ${origin} asks to sign a text with your private key.\n\n${certLines}\n` +
    `The text: ${bytes} bytes, SHA-256 ${sha256(Buffer.from(text))}\n` +
    '  | Pay 100% to\n  | Zhang Wei 张伟 ' + marker + '\n  | \uFFFDexe.txt\n  | line 4\n  | ...\n\nAllow this signature?');
  check('the description is sent as one Assuan line, escaped', p && !/[\r\n]/.test(p.sent) && p.sent.includes('100%25 to%0A'), p?.sent);

  // Every use asks again: the prompt shows what this one signs.
  await c.request({ op: 'set', name: 'SignData', value: 'second text' });
  const second = (await c.request({ op: 'get', name: 'Signature' })).value;
  check('a second use is signed', verifies(Buffer.from('second text'), second), second);
  [p] = prompts();
  check('a second use asks again, showing its own text', p?.shown.includes('The text: 11 bytes, SHA-256 ' + sha256(Buffer.from('second text'))) &&
    p.shown.includes('  | second text\n\n'), p?.shown);
  await call(c, 'PKCS7Data');
  [p] = prompts();
  check('PKCS7Data says a signed message', p?.shown.startsWith(`The web site ${origin} asks to sign a text (as a signed PKCS#7 message) with your private key.`), p?.shown);

  // A file: its name as the page gives it, its size and its hash; the bytes signed are those,
  // even when another file is put in the copy's place once it is finished.
  const copies = () => fs.readdirSync(process.env.XDG_RUNTIME_DIR).filter((n) => n.startsWith('quillmark-file-'));
  await c.request({ op: 'fileChunk', data: fileBytes.subarray(0, 65536).toString('base64') });
  const copyName = windows ? null : copies()[0];
  eq('fileEnd', (await sendFile(c, fileBytes.subarray(65536), fileName)).ok, true);
  if (copyName) {
    const planted = path.join(process.env.XDG_RUNTIME_DIR, 'planted');
    fs.writeFileSync(planted, 'another file', { mode: 0o600 });
    fs.renameSync(planted, path.join(process.env.XDG_RUNTIME_DIR, copyName));
  }
  const uf = (await c.request({ op: 'get', name: 'SignFile' })).value;
  check('the file shown is the file signed, whatever took its name (openssl verifies)', verifies(fileBytes, uf), String(uf).slice(0, 80));
  if (copyName) fs.rmSync(path.join(process.env.XDG_RUNTIME_DIR, copyName), { force: true });
  [p] = prompts();
  eq('the file prompt, as the user reads it', p?.shown,
    `The web site ${origin} asks to sign the file "report \uFFFDfdp.exe" with your private key.\n\n${certLines}\n` +
    `The file: 123,456 bytes, SHA-256 ${sha256(fileBytes)}\n  (the name is the one the page gives)\n\nAllow this signature?`);
  const again = await c.request({ op: 'get', name: 'SignFile' });
  eq('a file is signed once: reading SignFile again signs nothing', again.value, 'E:1000');
  eq('  and asks nothing', prompts().length, 0);
  eq('  and says why', await lastError(c), 'SignFile, No file was given to sign');

  // The key request, the certificate import and the PIN change.
  await call(c, 'CreateX509ReqData', 'Microsoft Enhanced Cryptographic Provider v1.0', 'consent-frames', 2, 1, 'CN=Alice,O=Bank');
  [p] = prompts();
  eq('the key request prompt, as the user reads it', p?.shown,
    `The web site ${origin} asks to create a key and a certificate request.\n\n` +
    'The key: an RSA 2048 key for signing,\n  in the container "consent-frames" of "Microsoft Enhanced Cryptographic Provider v1.0"\n' +
    "The request's subject: CN=Alice,O=Bank\n\nAllow it?");
  await call(c, 'ImportCertData', certB64);
  [p] = prompts();
  eq('the certificate import prompt names the certificate', p?.shown,
    `The web site ${origin} asks to store a certificate with the key it had created.\n\n${certLines}\nAllow it?`);
  await call(c, 'ImportCertData', 'not a certificate');
  [p] = prompts();
  check('a certificate import of text that is no certificate says so', p?.shown.includes('Certificate: not one this computer can read'), p?.shown);
  await call(c, 'ChangeUKeyPin', '3');
  [p] = prompts();
  eq('the PIN change prompt names the USB key', p?.shown,
    `The web site ${origin} asks to change the USB key's PIN.\n\nThe USB key: number 3 (its serial number is unknown)\n\nAllow it?`);

  // The longest text there is, of three-byte letters, and a certificate chosen by a long serial
  // that matches none: the prompt still fits pinentry's line.
  // Bytes that are not UTF-8: shown as replacement characters, hashed as they are.
  const raw = Buffer.from([0xff, 0xfe, 0x41, 0x0a, 0x42]);
  await c.request({ op: 'set', name: 'SignData', value: { bytes: raw.toString('base64') } });
  await c.request({ op: 'get', name: 'Signature' });
  [p] = prompts();
  check('a text that is not UTF-8: shown replaced, hashed as it is', p?.shown.includes(`The text: 5 bytes, SHA-256 ${sha256(raw)}\n  | \uFFFD\uFFFDA\n  | B\n\n`), p?.shown);

  const long = '张'.repeat(199999);
  await c.request({ op: 'set', name: 'SignData', value: long });
  const longSigned = (await c.request({ op: 'get', name: 'SignData' })).value;
  [p] = prompts();
  check('a 600 KB text: the prompt fits one Assuan line and is shown', p && p.sent.length + 8 <= 1000 &&
    p.shown.includes(`The text: 599,997 bytes, SHA-256 ${sha256(Buffer.from(long))}`) && longSigned.startsWith('UD65001:'),
  `${p?.sent.length} ${p?.shown.slice(0, 300)}`);
  await c.request({ op: 'set', name: 'CN', value: 'ab'.repeat(40) });
  await c.request({ op: 'get', name: 'Signature' });
  [p] = prompts();
  check('no certificate found: the prompt says so', p?.shown.includes(`Certificate: none found for the serial number "${'ab'.repeat(40)}"`), p?.shown);
  await c.close();
}

// ---- the user's no, and a prompt that cannot be shown ----------------------------------------
{
  const c = start('no');
  await open(c);
  await c.request({ op: 'set', name: 'CN', value: serial });
  await c.request({ op: 'set', name: 'SignData', value: text });
  eq('declined: the failure text', (await c.request({ op: 'get', name: 'SignData' })).value, 'E:1000');
  eq('declined: LastError tells the cancel', await lastError(c), 'CSPSignData, User Cancel');
  eq('declined: later uses are refused without asking', [(await call(c, 'PKCS7Data')).value, prompts().length], ['E:1000', 1]);
  await c.close();
}
for (const [what, extra] of [
  ['no prompt program', { QUILLMARK_PINENTRY: path.join(work, 'no-such-pinentry') }],
  ['a prompt program without a display', { QUILL_FAKE_CONSENT: 'broken' }],
]) {
  const c = start('yes', extra);
  await open(c);
  await c.request({ op: 'set', name: 'CN', value: serial });
  await c.request({ op: 'set', name: 'SignData', value: 'hello' });
  const r = [(await c.request({ op: 'get', name: 'SignData' })).value, await lastError(c)];
  eq(`${what}: not the user's no, but its own error`, r, ['E:1000', 'CSPSignData, No consent prompt could be shown']);
  const req = [(await call(c, 'CreateX509ReqData', 'Microsoft Enhanced Cryptographic Provider v1.0', 'c', 1, 0, 'CN=x')).value, await lastError(c)];
  eq(`${what}: the same for a key request`, req, ['E:1000', 'CreateX509ReqData, No consent prompt could be shown']);
  await c.close();
}
prompts();

// ---- a page of another origin, and a name that is no name of the object -----------------------
{
  const c = start('yes');
  await open(c, 'https://upper.example');
  await c.request({ op: 'set', name: 'CN', value: serial });
  await c.request({ op: 'set', name: 'SignData', value: 'upper' });
  await c.request({ op: 'get', name: 'SignData' });
  const odd = await call(c, 'SignData\u0000');
  check('a name with a zero byte is refused', odd.ok === false, JSON.stringify(odd));
  await c.close();
}
prompts();

// ---- the journal, as quillcert lists it --------------------------------------------------------
{
  const all = records();
  const summary = all.map((r) => `${r.method} ${r.outcome}`).reverse();
  eq('the journal holds every use and refusal, newest first', summary, [
    'SignData done', 'Signature done', 'PKCS7Data done', 'SignFile done',
    `CreateX509ReqData ${windows ? 'failed' : 'done'}`, 'ImportCertData failed', 'ImportCertData failed', 'ChangeUKeyPin allowed',
    'Signature done', 'SignData done', 'Signature failed',
    'SignData declined', 'PKCS7Data refused',
    'SignData not-asked', 'CreateX509ReqData not-asked', 'SignData not-asked', 'CreateX509ReqData not-asked',
    'SignData done', 'SignData\uFFFD refused',
  ]);
  const first = all[all.length - 1];
  eq('a record names the origin, the certificate and the hash of what was signed',
    [first.origin, first.serial, first.subject, first.sha256], [origin, serial, subjectCn, sha256(Buffer.from(text))]);
  const file = all.find((r) => r.method === 'SignFile');
  check('the file record has the file\'s hash, name and size', file && file.sha256 === sha256(fileBytes) &&
    file.detail.includes('123456 bytes') && file.detail.includes('report'), JSON.stringify(file));
  const request = all.find((r) => r.method === 'CreateX509ReqData' && r.subject === 'CN=Alice,O=Bank');
  check('the key request record names the subject and the container', request && request.subject === 'CN=Alice,O=Bank' &&
    request.detail.includes('consent-frames'), JSON.stringify(request));
  const notAsked = all.find((r) => r.outcome === 'not-asked');
  check('a record of a prompt not shown says why', notAsked && notAsked.detail.length > 0, JSON.stringify(notAsked));
  const raw = fs.readFileSync(path.join(home, 'journal'), 'utf8');
  check('the journal never holds the signed text', !raw.includes(marker) && !raw.includes('second text') && !raw.includes('张'.repeat(10)));
  eq('--origin: only that page\'s records', records('--origin', 'HTTPS://Upper.Example/').map((r) => r.method), ['SignData\uFFFD', 'SignData']);
  eq('--since a time to come: none', records('--since', '2099-01-01'), []);
  eq('--since a day back: all', records('--since', '1d').length, all.length);
  const listed = journal().split('\n');
  check('the text list starts with the newest record', listed[0].includes('refused') && listed[0].includes('https://upper.example'), listed.slice(0, 3).join('\n'));
  check('the text list shows the certificate and the hash', journal().includes(`certificate ${serial} (${subjectCn})`) &&
    journal().includes(`sha256 ${sha256(fileBytes)}`));
  let bad = '';
  try { journal('--since', 'yesterday'); } catch (e) { bad = `${e.status} ${e.stderr}`; }
  check('a --since it cannot read is a usage error', bad.startsWith('2 ') && bad.includes('--since'), bad);
  journal('--clear');
  eq('--clear empties it', records(), []);
}

// ---- one prompt program for a page object's uses -----------------------------------------------
// It is started at the first use and kept for the later ones, each use its own CONFIRM with its
// own text and its own answer; one that ended after its answer is started anew, and the next use
// is still asked. The third answer is no: nothing is signed.
for (const [what, extra, wantStarts] of [
  ['kept', {}, 1],
  ['ended after each answer', { QUILL_FAKE_CONSENT_EXIT: '1' }, 3],
]) {
  const answers = path.join(work, 'answers'), starts = path.join(work, 'starts');
  fs.rmSync(starts, { force: true });
  const c = start('no', { QUILL_FAKE_CONSENT_FILE: answers, QUILL_FAKE_CONSENT_STARTS: starts, ...extra });
  await open(c);
  await c.request({ op: 'set', name: 'CN', value: serial });
  await c.request({ op: 'set', name: 'HashAlgorithm', value: alg });
  const got = [];
  for (const [i, answer] of ['yes', 'yes', 'no'].entries()) {
    fs.writeFileSync(answers, `${answer}\n`);
    const t = `use number ${i + 1}`;
    await c.request({ op: 'set', name: 'SignData', value: t });
    const v = (await c.request({ op: 'get', name: 'SignData' })).value;
    const [p, extraPrompt] = prompts();
    got.push([p?.shown.includes(`  | ${t}\n`) && p?.shown.includes(sha256(Buffer.from(t))), !extraPrompt,
      answer === 'yes' ? verifies(Buffer.from(t), v) : v]);
  }
  const started = fs.existsSync(starts) ? fs.readFileSync(starts, 'utf8').split('\n').filter(Boolean).length : 0;
  eq(`the prompt program ${what}: every use asked once with its own text, signed only when allowed`,
    [got, started], [[[true, true, true], [true, true, true], [true, true, 'E:1000']], wantStarts]);
  await c.close();
}

// ---- the longest names there are still fit the prompt -----------------------------------------
// A long origin, a certificate whose names are 64 four-byte letters, and a file name of 300 of
// them: the prompt shortens the names until it fits pinentry's line, and is shown.
if (!windows) {
  const cn = '\u{1F600}'.repeat(64);
  const at = (name) => path.join(work, name);
  execFileSync('openssl', ['req', '-x509', '-utf8', '-newkey', 'rsa:2048', '-nodes', '-keyout', at('long.key'),
    '-out', at('long.pem'), '-days', '30', '-subj', `/CN=${cn}`], { stdio: 'pipe' });
  execFileSync('openssl', ['pkcs12', '-export', '-inkey', at('long.key'), '-in', at('long.pem'), '-out', at('long.p12'),
    '-passout', 'pass:long'], { stdio: 'pipe' });
  fs.writeFileSync(at('long.pw'), 'long\n');
  const quillcert = process.env.QUILLCERT.split(' ');
  execFileSync(quillcert[0], [...quillcert.slice(1), 'import-pfx', at('long.p12'), '--password-file', at('long.pw')], { stdio: 'pipe' });
  let longSerial = opensslField(at('long.pem'), '-serial').replace('serial=', '').toLowerCase();
  if (longSerial.length % 2) longSerial = '0' + longSerial;
  if (/^[89a-f]/.test(longSerial)) longSerial = '00' + longSerial;
  const longOrigin = `https://${'a'.repeat(60)}.${'b'.repeat(20)}.example`;
  fs.appendFileSync(path.join(home, 'allowed-origins'), `${longOrigin}\n`);
  const c = start('yes');
  eq('a long origin on the allow-list opens', (await open(c, longOrigin)).ok, true);
  await c.request({ op: 'set', name: 'CN', value: longSerial });
  await c.request({ op: 'set', name: 'HashAlgorithm', value: alg });
  await sendFile(c, Buffer.from('a file'), '\u{1F600}'.repeat(300));
  const signed = (await c.request({ op: 'get', name: 'SignFile' })).value;
  const [p] = prompts();
  check('names of four-byte letters: the prompt fits one Assuan line, is shown and names them',
    p && p.sent.length + 8 <= 1000 && p.shown.includes('Certificate: \u{1F600}\u{1F600}') &&
    p.shown.includes(`serial number ${longSerial}`) && String(signed).startsWith('UF65001:'),
  `${p?.sent.length} ${String(signed).slice(0, 40)} ${p?.shown}`);
  await c.close();
}

// ---- a page cannot flood the journal with refusals ----------------------------------------------
{
  journal('--clear');
  const c = start('no');
  await open(c, 'https://upper.example');
  await c.request({ op: 'set', name: 'SignData', value: 'x' });
  await c.request({ op: 'get', name: 'SignData' });
  for (let i = 0; i < 40; i++) {
    await c.request({ op: 'get', name: i % 2 ? 'Signature' : 'SignData\u0000' });
  }
  await c.close();
  const got = records();
  check('refusals without the user\'s say: the first 16 of a page object recorded, the user\'s no always',
    got.length === 17 && got.filter((r) => r.outcome === 'declined').length === 1 &&
    got[0].detail.includes('later refusals are not recorded'), `${got.length} ${JSON.stringify(got[0])}`);
  journal('--clear');
}
prompts();

// ---- every row of the table of names, the user declining --------------------------------------
// Each row is tried on a bridge of its own, so that each use of a key gets a prompt of its own:
// the rows that use a key are asked and refused, sign nothing and change nothing; the others run
// without a prompt. The store's database is the same afterwards.
{
  const rows = readObjectNames();
  check('the table has its rows', rows.length >= 30, rows.length);
  const argsFor = (row) => row.args.map((t, i) => (t === 'number' ? 1 : t === 'index' ? 1 :
    row.name === 'ImportCertData' || row.name === 'VerifySignature' && i === 2 ? certB64 :
      row.name === 'CreateX509ReqData' && i === 4 ? 'CN=Refused' : row.name === 'CreateX509ReqData' && i === 1 ? 'refused-row' :
        row.name === 'CreateX509ReqData' ? 'Microsoft Enhanced Cryptographic Provider v1.0' : 'x'));
  const db = path.join(home, 'user.db');
  const dump = () => (windows || !fs.existsSync(db) ? '' : execFileSync('sqlite3', ['-readonly', db, '.dump']).toString());
  const before = dump();
  for (const row of rows) {
    const c = start('no');
    await open(c);
    await c.request({ op: 'set', name: 'CN', value: serial });
    await c.request({ op: 'set', name: 'SignData', value: 'declined text' });
    await sendFile(c, Buffer.from('declined file'), 'declined.txt');
    const r = row.kind === 'property'
      ? await c.request({ op: 'get', name: row.name })
      : await call(c, row.name, ...argsFor(row));
    const asked = prompts().length;
    const value = r.value;
    if (row.usesKey) {
      const last = records()[0];
      check(`${row.name}, declined: asked once, nothing signed, the refusal recorded`, r.ok && asked === 1 &&
        value === 'E:1000' && last?.method === row.name && last?.outcome === 'declined',
      `${JSON.stringify(r).slice(0, 120)} asked ${asked} ${JSON.stringify(last)}`);
    } else {
      check(`${row.name}: no prompt, and nothing signed`, asked === 0 && !/^U[DSF]65001:/.test(String(value)), `${asked} ${String(value).slice(0, 60)}`);
    }
    await c.close();
  }
  if (!windows) check('declining every use changed nothing in the store', dump() === before);
}

finish();
