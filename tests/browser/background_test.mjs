// The extension's background script on its own, in a context of its own with a stand-in for the
// browser's runtime API: which page origins it serves (the origin the browser gives the port's
// sender, never a URL in its place) and which requests it passes to the host. Run by CTest
// (extension.background).
import fs from 'node:fs';
import vm from 'node:vm';

let failed = 0;
function check(what, ok, detail = '') {
  console.log(`${ok ? 'PASS' : 'FAIL'}: ${what}${ok || !detail ? '' : '\n    ' + detail}`);
  if (!ok) failed++;
}

const source = fs.readFileSync(new URL('../../extension/background.js', import.meta.url), 'utf8');

// A fresh background with its runtime stand-in; connect(sender) gives the page's port.
function background({ test = true } = {}) {
  const listeners = [];
  const natives = [];
  const runtime = {
    onConnect: { addListener: (f) => listeners.push(f) },
    connectNative(host) {
      const sent = [];
      const native = { host, sent, postMessage: (m) => sent.push(m), disconnect() {},
        onMessage: { addListener: (f) => { native.deliver = f; } },
        onDisconnect: { addListener() {} } };
      natives.push(native);
      return native;
    },
  };
  const context = vm.createContext({
    chrome: { runtime }, QUILLMARK_TEST_BUILD: test,
    QUILLMARK_NAMES: { SignData: 'property', getVersion: 'method' },
    setTimeout: () => 0, clearTimeout() {}, URL, console,
  });
  vm.runInContext(source, context);
  return {
    natives,
    connect(sender) {
      const received = [];
      const port = { name: 'quillmark-bridge', sender, postMessage: (m) => received.push(m),
        onMessage: { addListener: (f) => { port.deliver = f; } },
        onDisconnect: { addListener() {} } };
      listeners.forEach((f) => f(port));
      return { port, received };
    },
  };
}

// Each sender opens one object: served (a host started, "open" sent with the browser's origin
// once it says hello) or refused without a host.
const cases = [
  ['an https page', { origin: 'https://bank.example', url: 'https://bank.example/pay' }, 'https://bank.example'],
  ['loopback http in the test build', { origin: 'http://127.0.0.1:8000', url: 'http://127.0.0.1:8000/' }, 'http://127.0.0.1:8000'],
  ['an opaque origin (a sandboxed frame) with an https URL', { origin: 'null', url: 'https://bank.example/frame' }, null],
  ['no origin, an https URL', { url: 'https://bank.example/' }, null],
  ['an origin that is not text', { origin: 42, url: 'https://bank.example/' }, null],
  ['plain http elsewhere', { origin: 'http://bank.example', url: 'http://bank.example/' }, null],
  ['a data: page', { origin: 'null', url: 'data:text/html,x' }, null],
  ['not a URL', { origin: 'bank', url: 'https://bank.example/' }, null],
];
for (const [what, sender, served] of cases) {
  const b = background();
  const { port, received } = b.connect(sender);
  port.deliver({ kind: 'open', obj: 1 });
  if (served) {
    const native = b.natives[0];
    native?.deliver({ quillmark: 'bridge', version: '1' });
    check(`${what}: served with the browser's origin`, b.natives.length === 1 &&
      native.sent[0]?.op === 'open' && native.sent[0]?.origin === served, JSON.stringify(native?.sent));
  } else {
    check(`${what}: refused, no host started`, b.natives.length === 0 && received[0]?.kind === 'opened' &&
      received[0]?.ok === false && received[0]?.code === 'refused', JSON.stringify(received));
  }
}
{
  const b = background({ test: false });
  const { port } = b.connect({ origin: 'http://127.0.0.1:8000', url: 'http://127.0.0.1:8000/' });
  port.deliver({ kind: 'open', obj: 1 });
  check('loopback http outside the test build: refused', b.natives.length === 0);
}

console.log(failed ? `${failed} failed` : 'all passed');
process.exit(failed ? 1 : 0);
