// The bridge by frames (run by host_frames.sh, which sets up the store and the allow-list).
// Every group starts a bridge of its own, as the browser starts one per page object.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { readObjectNames } from '../../tools/object_names.mjs';
import { alg, check, consentLog, eq, finish, opensslVerifies, parseSigned, startBridge, windows } from './frame_checks.mjs';

const work = process.env.QUILL_WORK;
const serial = process.env.QUILL_SERIAL;
const certB64 = process.env.QUILL_CERT_B64;

const start = startBridge;
const confirms = () => (fs.existsSync(consentLog) ? fs.readFileSync(consentLog, 'utf8').split('\n').filter(Boolean) : []);

async function open(c, origin = 'https://bank.example') {
  const hello = await c.next();
  const r = await c.request({ op: 'open', origin });
  return [hello, r];
}

// ---- the first frame, and every operation with consent given -----------------------------------
{
  fs.rmSync(consentLog, { force: true });
  const c = start('yes');
  const [hello, opened] = await open(c);
  eq('first frame names the bridge and its version', [hello.quillmark, hello.version], ['bridge', '1.0.0.56']);
  eq('open from an allowed origin', opened, { id: 1, ok: true });
  eq('getVersion', (await c.request({ op: 'invoke', name: 'getVersion', args: [] })).value, '1.0.0.56');
  eq('LastError before any failure is empty', (await c.request({ op: 'invoke', name: 'LastError', args: [] })).value, '');
  eq('invokeDefault', (await c.request({ op: 'invokeDefault', args: [1, 'x'] })).value, 'default method return val');
  eq('has CN', (await c.request({ op: 'has', name: 'CN' })).value, true);
  eq('has getCertList', (await c.request({ op: 'has', name: 'getCertList' })).method, true);
  eq('has nothing else', (await c.request({ op: 'has', name: 'Nope' })).value, false);
  const charset = await c.request({ op: 'get', name: 'Charset' });
  check('reading Charset fails with a message', charset.ok === false && charset.error.length > 0, JSON.stringify(charset));
  eq('writing Signature fails', (await c.request({ op: 'set', name: 'Signature', value: 'x' })).ok, false);
  eq('VerifyPKCS7 without its argument fails', (await c.request({ op: 'invoke', name: 'VerifyPKCS7', args: [] })).ok, false);

  eq('set CN', (await c.request({ op: 'set', name: 'CN', value: serial })).ok, true);
  eq('CN reads back', (await c.request({ op: 'get', name: 'CN' })).value, serial);
  await c.request({ op: 'set', name: 'HashAlgorithm', value: alg });
  const text = 'Pay 100.00 to Zhang Wei 张伟';
  await c.request({ op: 'set', name: 'SignData', value: text });
  const ud = (await c.request({ op: 'get', name: 'SignData' })).value;
  const parsed = parseSigned(ud);
  check('SignData gives a UD text over the data', parsed && parsed[0].toString() === text, ud);
  check('openssl verifies the SignData signature', parsed && opensslVerifies(Buffer.from(text), parsed[1]));
  const us = parseSigned((await c.request({ op: 'get', name: 'Signature' })).value);
  check('openssl verifies the Signature signature', us && opensslVerifies(Buffer.from(text), us[1]));
  const ud2 = (await c.request({ op: 'invoke', name: 'getSignData', args: [] })).value;
  check('getSignData gives a UD text', ud2.startsWith('UD65001:'), ud2);

  const list = (await c.request({ op: 'invoke', name: 'getCertList', args: [] })).value;
  check('getCertList names the signer', typeof list === 'string' && list.includes(serial), list);

  const p7 = (await c.request({ op: 'invoke', name: 'PKCS7Data', args: [] })).value;
  fs.writeFileSync(path.join(work, 'p7.der'), Buffer.from(p7, 'base64'));
  let content = '';
  try {
    content = execFileSync('openssl', ['cms', '-verify', '-noverify', '-inform', 'DER', '-binary',
      '-in', path.join(work, 'p7.der')], { stdio: ['pipe', 'pipe', 'pipe'] }).toString();
  } catch (e) { content = String(e.stderr); }
  eq('openssl accepts the PKCS#7 message and its content', content, text);
  await c.request({ op: 'set', name: 'IssuerCN', value: process.env.QUILL_ISSUER });
  const verified = (await c.request({ op: 'invoke', name: 'VerifyPKCS7', args: [p7] })).value;
  check('VerifyPKCS7 gives the content back', verified === `A:${String(Buffer.byteLength(text)).padStart(8, '0')}${text}`, verified);
  const vs = (await c.request({ op: 'invoke', name: 'VerifySignature', args: [text, parsed[1].toString('hex').toUpperCase(), certB64] })).value;
  check('VerifySignature accepts the signature', vs.startsWith('A:'), vs);

  // A file: chunks, then the end; the host signs its private copy and removes it.
  const file = Buffer.alloc(300000);
  for (let i = 0; i < file.length; i++) file[i] = (i * 7 + 3) & 0xff;
  const copies = () => fs.readdirSync(process.env.XDG_RUNTIME_DIR).filter((n) => n.startsWith('quillmark-file-'));
  for (let at = 0; at < file.length; at += 131072) {
    const r = await c.request({ op: 'fileChunk', data: file.subarray(at, at + 131072).toString('base64') });
    if (!r.ok) check('fileChunk', false, JSON.stringify(r));
    if (at === 0 && !windows) {
      const names = copies();
      const mode = names.length === 1 ? fs.statSync(path.join(process.env.XDG_RUNTIME_DIR, names[0])).mode & 0o777 : -1;
      eq('the copy is private (0600) while it is written', mode, 0o600);
    }
  }
  eq('fileEnd', (await c.request({ op: 'fileEnd' })).ok, true);
  if (!windows) eq('the finished copy has no name left that could be replaced', copies(), []);
  const uf = parseSigned((await c.request({ op: 'get', name: 'SignFile' })).value);
  check('openssl verifies the file signature', uf && opensslVerifies(file, uf[1]));
  if (!windows) eq('the copy is gone after signing', copies(), []);
  const path_ = await c.request({ op: 'set', name: 'SignFile', value: '/etc/passwd' });
  check('a path written by the page is refused', path_.ok === false && /SignFile/.test(path_.error), JSON.stringify(path_));

  // Non-UTF-8 both ways: bytes in, bytes out.
  await c.request({ op: 'set', name: 'SignData', value: { bytes: Buffer.from([0xff, 0xfe, 0x41]).toString('base64') } });
  const raw = (await c.request({ op: 'get', name: 'SignData' })).value;
  const rawBytes = raw && raw.bytes ? Buffer.from(raw.bytes, 'base64') : null;
  check('a result that is not UTF-8 comes as base64 bytes', rawBytes && rawBytes.subarray(0, 19).equals(Buffer.concat([Buffer.from('UD65001:00000003'), Buffer.from([0xff, 0xfe, 0x41])])), JSON.stringify(raw));

  // A reply over 1 MiB comes in chunks: 599,999 quotes are escaped to twice their size.
  const big = '"'.repeat(599999);
  await c.request({ op: 'set', name: 'SignData', value: big });
  const framesBefore = c.frames.length;
  const bigReply = await c.request({ op: 'get', name: 'SignData' });
  const sizes = c.frames.slice(framesBefore);
  check('a long reply comes in chunks under 1 MiB each', bigReply.chunked > 1 && sizes.every((n) => n <= 1048576), `${bigReply.chunked} ${sizes}`);
  const bigParsed = parseSigned(bigReply.value);
  check('the joined reply is whole and verifies', bigParsed && bigParsed[0].toString() === big && opensslVerifies(Buffer.from(big), bigParsed[1]));

  // SignData, Signature, getSignData, PKCS7Data, SignFile, and SignData twice more.
  const asked = confirms();
  eq('consent was asked for each use of the key', asked.length, 7);
  check('each prompt names the origin', asked.length > 0 && asked.every((a) => a.includes('https://bank.example')), asked[0]);
  const end = await c.close();
  eq('closing the port ends the host cleanly', end, { code: 0, signal: null });
}

// ---- every other method and property, as the page object in quillhost answers them -----------
{
  // [name, args] for methods, [name] for property reads; each after CN is set to the signer.
  const calls = [
    ['SignCert', []], ['getProviderName', []], ['getCertInfo', []],
    ['getProviderCertList', ['<Providers><Provider Name="Microsoft Enhanced Cryptographic Provider v1.0"/></Providers>']],
    ['getProviderCertList', ['not xml']],
    ['saGetTokenCount', []], ['saGetTokenSN', [1]], ['saGetTokenCFCAId', ['1']],
    ['SetUKeyVendor', ['<Vendors/>']], ['GetUKeyCount', []], ['GetUKeySN', [1]],
    ['GetUKeyCertCount', [2.7]], ['GetUKeySNByCertSN', [serial]],
    ['VerifySignature', ['x', 'y']], ['LastError', []],
    ['HashAlgorithm'], ['IssuerCN'], ['SM2Store'], ['CN'],
  ];
  const page = path.join(work, 'every_method.js');
  fs.writeFileSync(page, `
var p = embed('application/x-vnd-velt-quillmark-orven');
p.CN = ${JSON.stringify(serial)};
var calls = ${JSON.stringify(calls)};
var out = [];
for (var i = 0; i < calls.length; i++) {
  var c = calls[i], v;
  try { v = c.length > 1 ? p[c[0]].apply(p, c[1]) : p[c[0]]; } catch (e) { v = '<fails>'; }
  out.push(v === undefined ? '<void>' : v);
}
print(JSON.stringify(out));
var req = p.CreateX509ReqData('Microsoft Enhanced Cryptographic Provider v1.0', 'bridge-frames-host', 1, 0, 'CN=Bridge Frames');
print(JSON.stringify(req === 'E:1000' ? p.LastError() : ''));
`);
  const quillhost = process.env.QUILL_QUILLHOST.split(' ');
  const pagePath = windows ? 'Z:' + page.replace(/\//g, '\\') : page;
  const lines = execFileSync(quillhost[0], [...quillhost.slice(1), pagePath], { stdio: ['ignore', 'pipe', 'pipe'] })
    .toString().trim().split('\n');
  const want = JSON.parse(lines[lines.length - 2]);
  const hostReqError = JSON.parse(lines[lines.length - 1]);
  const c = start('yes');
  await open(c);
  await c.request({ op: 'set', name: 'CN', value: serial });
  const got = [];
  for (const call of calls) {
    const r = await c.request(call.length > 1 ? { op: 'invoke', name: call[0], args: call[1] } : { op: 'get', name: call[0] });
    got.push(!r.ok ? '<fails>' : 'value' in r ? r.value : '<void>');
  }
  // A request made with consent given reaches the module: a request openssl accepts, or, where
  // the platform cannot make one (Wine's CRYPT32 has no encoder for the request), the same
  // failure as in quillhost.
  const req = await c.request({ op: 'invoke', name: 'CreateX509ReqData',
    args: ['Microsoft Enhanced Cryptographic Provider v1.0', 'bridge-frames', 1, 0, 'CN=Bridge Frames'] });
  if (req.value === 'E:1000') {
    const why = (await c.request({ op: 'invoke', name: 'LastError', args: [] })).value;
    eq('CreateX509ReqData fails only as it does in quillhost', why, hostReqError);
  } else {
    fs.writeFileSync(path.join(work, 'req.der'), Buffer.from(String(req.value), 'base64'));
    let ok = true;
    try {
      execFileSync('openssl', ['req', '-verify', '-noout', '-inform', 'DER', '-in', path.join(work, 'req.der')], { stdio: 'pipe' });
    } catch (e) { ok = false; }
    check('openssl verifies the request made through the bridge', ok && hostReqError === '', req.value);
  }
  calls.forEach((call, i) => eq(`${call[0]}(${(call[1] ?? []).map((a) => JSON.stringify(a).slice(0, 20)).join(', ')}) as in quillhost`, got[i], want[i]));
  await c.close();
}

// ---- consent refused ----------------------------------------------------------------------------
{
  fs.rmSync(consentLog, { force: true });
  const c = start('no');
  await open(c);
  await c.request({ op: 'set', name: 'CN', value: serial });
  await c.request({ op: 'set', name: 'SignData', value: 'hello' });
  eq('refused: SignData gives the failure text', (await c.request({ op: 'get', name: 'SignData' })).value, 'E:1000');
  eq('refused: LastError tells the cancel', (await c.request({ op: 'invoke', name: 'LastError', args: [] })).value, 'CSPSignData, User Cancel');
  eq('refused: PKCS7Data gives the failure text', (await c.request({ op: 'invoke', name: 'PKCS7Data', args: [] })).value, 'E:1000');
  eq('refused: CreateX509ReqData gives the failure text',
    (await c.request({ op: 'invoke', name: 'CreateX509ReqData', args: ['Microsoft Enhanced Cryptographic Provider v1.0', 'c1', 1, 0, 'CN=x'] })).value, 'E:1000');
  eq('refused: LastError names the request', (await c.request({ op: 'invoke', name: 'LastError', args: [] })).value, 'CreateX509ReqData, User Cancel');
  eq('refused: ImportCertData gives the failure text', (await c.request({ op: 'invoke', name: 'ImportCertData', args: [certB64] })).value, 'E:1000');
  const pin = await c.request({ op: 'invoke', name: 'ChangeUKeyPin', args: [1] });
  check('refused: ChangeUKeyPin gives the failure text', pin.ok === true && pin.value === 'E:1000', JSON.stringify(pin));
  eq('refused: other methods still work', (await c.request({ op: 'invoke', name: 'getVersion', args: [] })).value, '1.0.0.56');
  eq('refused: the refusal is remembered (one prompt)', confirms().length, 1);
  await c.close();
}

// ---- only the object's names, exactly: nothing else reaches the module -------------------------
// The rows of the table of names that use a key, read as the extension's packer reads them.
const keyRows = readObjectNames().filter((r) => r.usesKey);
check('the table names the eight uses of a key', keyRows.map((r) => r.name).sort().join() ===
  'ChangeUKeyPin,CreateX509ReqData,ImportCertData,PKCS7Data,SignData,SignFile,Signature,getSignData',
  keyRows.map((r) => r.name).join());
{
  fs.rmSync(consentLog, { force: true });
  const c = start('no');
  await open(c);
  await c.request({ op: 'set', name: 'CN', value: serial });
  await c.request({ op: 'set', name: 'SignData', value: 'hello' });
  await c.request({ op: 'fileChunk', data: Buffer.from('a file').toString('base64') });
  await c.request({ op: 'fileEnd' });
  const argsFor = (row) => row.args.map((t) => (t === 'number' ? 1 : t === 'index' ? 1 :
    row.name === 'ImportCertData' ? certB64 : row.name === 'CreateX509ReqData' ? 'CN=x' : 'x'));
  const variants = (name) => [name + '\u0000', name + '\u0000x', name + '\u0000\u0000',
    name.toUpperCase(), name.toLowerCase(), name.slice(0, -1), name + 'x', name.repeat(300),
    Buffer.from([...Buffer.from(name), 0xC0, 0xAF]).toString('latin1')];
  for (const row of keyRows) {
    for (const odd of variants(row.name)) {
      if (odd === row.name) continue;
      const r = row.kind === 'property'
        ? await c.request({ op: 'get', name: odd })
        : await c.request({ op: 'invoke', name: odd, args: argsFor(row) });
      check(`odd name ${JSON.stringify(odd.slice(0, 24))} is refused without running`, r.ok === false &&
        !('value' in r), JSON.stringify(r).slice(0, 200));
      const has = await c.request({ op: 'has', name: odd });
      check(`odd name ${JSON.stringify(odd.slice(0, 24))} is no name of the object`, has.ok && has.value === false,
        JSON.stringify(has));
    }
  }
  eq('odd names: no prompt was shown for them', confirms().length, 0);
  eq('odd names: the real name is still refused as the user said',
    (await c.request({ op: 'get', name: 'SignData' })).value, 'E:1000');
  await c.close();
}

// ---- a prompt that cannot be shown refuses without remembering --------------------------------
{
  const c = start('yes', { QUILLMARK_PINENTRY: path.join(work, 'no-such-pinentry') });
  await open(c);
  await c.request({ op: 'set', name: 'CN', value: serial });
  await c.request({ op: 'set', name: 'SignData', value: 'hello' });
  eq('no prompt program: the signing read fails', (await c.request({ op: 'get', name: 'SignData' })).value, 'E:1000');
  await c.close();
}

// ---- a prompt program that fails without the user answering refuses, and asks again -----------
{
  fs.rmSync(consentLog, { force: true });
  const c = start('broken');
  await open(c);
  await c.request({ op: 'set', name: 'CN', value: serial });
  await c.request({ op: 'set', name: 'SignData', value: 'hello' });
  const first = (await c.request({ op: 'get', name: 'SignData' })).value;
  const second = (await c.request({ op: 'get', name: 'Signature' })).value;
  eq('a failing prompt refuses each call', [first, second], ['E:1000', 'E:1000']);
  eq('and is not taken as the user\'s no (asked again)', confirms().length, 2);
  await c.close();
}

// ---- origins -----------------------------------------------------------------------------------
{
  const cases = [
    ['https://evil.example', false],
    ['https://bank.example.evil.example', false],
    ['http://plain.example', false],          // listed, but plain http off the loopback
    ['https://upper.example', true],          // listed with capitals and the default port
    ['http://127.0.0.1:8443', true],
    ['https://bank.example/path', false],
    ['', false],
  ];
  for (const [origin, allowed] of cases) {
    const c = start('yes');
    const [, r] = await open(c, origin);
    check(`origin ${JSON.stringify(origin)} ${allowed ? 'allowed' : 'refused'}`, r.ok === allowed &&
      (allowed || /origin/.test(r.error)), JSON.stringify(r));
    if (!allowed) eq(`  and nothing runs for it`, (await c.request({ op: 'invoke', name: 'getVersion', args: [] })).ok, false);
    await c.close();
  }
}

// ---- allow-lists the user's database would refuse are not read -------------------------------
// The same checks as the stores' files: a list another user could have written, or a link, could
// let any page in. Linux only: on Windows the folders' access lists protect them.
if (!windows) {
  const cases = [
    ['a list of the user, 0600', (file) => fs.chmodSync(file, 0o600), true],
    ['a list others may write', (file) => fs.chmodSync(file, 0o620), false],
    ['a link to a list', (file) => {
      fs.renameSync(file, `${file}.real`);
      fs.symlinkSync(`${file}.real`, file);
    }, false],
  ];
  for (const [what, spoil, allowed] of cases) {
    const home = fs.mkdtempSync(path.join(work, 'listhome-'));
    const file = path.join(home, 'allowed-origins');
    fs.writeFileSync(file, 'https://bank.example\n');
    spoil(file);
    const c = start('yes', { QUILLMARK_HOME: home });
    const [, r] = await open(c);
    const end = await c.close();
    check(`${what}: ${allowed ? 'read' : 'not read'}`, r.ok === allowed, JSON.stringify(r));
    if (!allowed)
      check(`  and the refusal names the file`, c.stderr.includes(file), c.stderr.slice(-400) + JSON.stringify(end));
  }
}

// ---- bad frames ---------------------------------------------------------------------------------
{
  const c = start('yes');
  await c.next();
  const bad = async (what, text, pattern) => {
    c.sendText(text);
    const r = await c.next();
    check(`bad frame (${what}) gets an error reply`, r.ok === false && pattern.test(r.error), JSON.stringify(r).slice(0, 300));
  };
  await bad('not JSON', '{"op": ', /bad request/);
  await bad('empty', '', /bad request/);
  await bad('an array', '[1, 2]', /not a JSON object/);
  await bad('no op', '{"id": 5}', /op/);
  await bad('before open', '{"id": 6, "op": "get", "name": "CN"}', /open/);
  await bad('deep nesting', '['.repeat(100000) + ']'.repeat(100000), /nested/);
  await bad('invalid UTF-8', Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d]).toString('latin1'), /bad request/);
  // Over the cap: the host reads past it and answers.
  const head = Buffer.alloc(4);
  head.writeUInt32LE(9 * 1024 * 1024, 0);
  c.sendRaw(Buffer.concat([head, Buffer.alloc(9 * 1024 * 1024, 0x20)]));
  const over = await c.next();
  check('a frame over the limit gets an error reply', over.ok === false && /limit/.test(over.error), JSON.stringify(over));
  await c.request({ op: 'open', origin: 'https://bank.example' });
  await bad('unknown op', '{"id": 7, "op": "frobnicate"}', /unknown op/);
  await bad('an object argument', '{"id": 8, "op": "invoke", "name": "getVersion", "args": [{"a": 1}]}', /object/);
  await bad('args not an array', '{"id": 9, "op": "invoke", "name": "getVersion", "args": 3}', /array/);
  eq('the host still serves after bad frames', (await c.request({ op: 'invoke', name: 'getVersion', args: [] })).value, '1.0.0.56');
  // A frame cut short by the end of the input: a clean exit, no crash.
  const cut = Buffer.alloc(4);
  cut.writeUInt32LE(100, 0);
  c.sendRaw(Buffer.concat([cut, Buffer.from('{"id":')]));
  const end = await c.close();
  check('a frame cut short ends the host cleanly', end.signal === null && (end.code === 0 || end.code === 1) && !/Sanitizer/.test(c.stderr), JSON.stringify(end) + c.stderr.slice(-300));
}

finish();
