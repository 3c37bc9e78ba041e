// The content script: the one door between a page and the extension. It speaks with the page
// only through window.postMessage on one channel, takes messages only from its own window, and
// answers only to the page's own origin. Whatever the page sends is checked for shape here and
// again in the background; the page's origin is never taken from the page's data.
(() => {
  const CHANNEL = 'quillmark-bridge';
  const api = globalThis.browser ?? globalThis.chrome;
  const KINDS = new Set(['ping', 'open', 'call', 'close']);
  let port = null;

  function toPage(message) {
    window.postMessage({ channel: CHANNEL, dir: 'to-page', ...message }, window.location.origin);
  }

  function connect() {
    if (port) return port;
    port = api.runtime.connect({ name: CHANNEL });
    port.onMessage.addListener((message) => {
      if (message && typeof message === 'object') toPage(message);
    });
    port.onDisconnect.addListener(() => {
      port = null;
      toPage({ kind: 'gone' });
    });
    return port;
  }

  window.addEventListener('message', (event) => {
    if (event.source !== window || event.origin !== window.location.origin) return;
    const m = event.data;
    if (!m || typeof m !== 'object' || m.channel !== CHANNEL || m.dir !== 'to-extension') return;
    if (!KINDS.has(m.kind)) return;
    if (m.kind === 'ping') {
      toPage({ kind: 'pong', version: api.runtime.getManifest().version });
      return;
    }
    if (!Number.isSafeInteger(m.obj)) return;
    const message = { kind: m.kind, obj: m.obj };
    if (m.kind === 'call') {
      if (!Number.isSafeInteger(m.id) || !m.req || typeof m.req !== 'object') return;
      message.id = m.id;
      message.req = m.req;
    }
    connect().postMessage(message);
  });
})();
