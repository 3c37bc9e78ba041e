// The background: one native messaging port (one quillmark-bridge process) for each page object.
// The page's origin comes from the browser (the sender of the content script's port), never
// from the page's data; only https pages are served (and loopback http in a test build), and the
// bridge checks the origin against its own allow-list again.
const api = globalThis.browser ?? globalThis.chrome;
const HOST = 'quillmark.bridge';
const TEST_BUILD = globalThis.QUILLMARK_TEST_BUILD === true;
const OPS = new Set(['get', 'set', 'has', 'invoke', 'invokeDefault', 'fileChunk', 'fileEnd']);
// The object's names with their kinds (property or method), written by package.mjs from the
// module's table; a name is one of them exactly or it is no name.
const NAMES = new Map(Object.entries(globalThis.QUILLMARK_NAMES ?? {}));
const NAMED_OPS = { get: 'property', set: 'property', invoke: 'method' };
// Time for the bridge to say hello once started.
const HELLO_MS = 15000;

// The page's origin as the browser gives it for the port's sender. An opaque origin ("null": a
// sandboxed frame, a data: page) or none at all is refused: the frame's URL is not its origin,
// and a sandboxed frame must not pass for the site that embeds it.
function pageOrigin(sender) {
  const origin = sender.origin;
  if (typeof origin !== 'string' || origin === 'null') return null;
  let url;
  try {
    url = new URL(origin);
  } catch (e) {
    return null;
  }
  if (url.protocol === 'https:') return origin;
  const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
  if (TEST_BUILD && url.protocol === 'http:' && loopback) return origin;
  return null;
}

// Only the fields of the protocol pass, so a page cannot send "open" or an origin of its own.
function cleanRequest(id, req) {
  if (!OPS.has(req.op)) return null;
  const out = { id, op: req.op };
  if (req.op in NAMED_OPS && NAMES.get(req.name) !== NAMED_OPS[req.op]) return null;
  if (req.op === 'has' && typeof req.name !== 'string') return null;
  if (typeof req.name === 'string') out.name = req.name;
  if ('value' in req) out.value = req.value;
  if (Array.isArray(req.args)) out.args = req.args;
  if (typeof req.data === 'string') out.data = req.data;
  return out;
}

api.runtime.onConnect.addListener((page) => {
  if (page.name !== 'quillmark-bridge') return;
  const origin = pageOrigin(page.sender);
  const objects = new Map();  // obj -> { native, pending: Map(id -> true), parts: Map }

  const send = (message) => {
    try {
      page.postMessage(message);
    } catch (e) {
      // the page went away
    }
  };

  function open(obj) {
    if (objects.has(obj)) return;
    if (!origin) {
      send({ kind: 'opened', obj, ok: false, code: 'refused',
        error: 'Quillmark serves only https pages with an origin of their own' });
      return;
    }
    let native;
    try {
      native = api.runtime.connectNative(HOST);
    } catch (e) {
      send({ kind: 'opened', obj, ok: false, code: 'host-missing', error: String(e.message ?? e) });
      return;
    }
    const o = { native, hello: false, opened: false, parts: new Map() };
    objects.set(obj, o);
    const timer = setTimeout(() => {
      if (!o.hello) native.disconnect(), fail(obj, o, 'host-missing', 'the Quillmark host did not answer');
    }, HELLO_MS);
    native.onMessage.addListener((m) => {
      if (!o.hello) {
        o.hello = true;
        clearTimeout(timer);
        o.version = m.version;
        native.postMessage({ id: 0, op: 'open', origin });
        return;
      }
      if (m.chunks !== undefined) {
        // A long reply in parts: joined in order, then read as one.
        const list = o.parts.get(m.id) ?? [];
        list.push(m.part);
        if (list.length < m.chunks) {
          o.parts.set(m.id, list);
          return;
        }
        o.parts.delete(m.id);
        m = JSON.parse(list.join(''));
      }
      if (m.id === 0 && !o.opened) {
        o.opened = m.ok;
        send({ kind: 'opened', obj, ok: m.ok, code: m.ok ? undefined : 'refused',
          error: m.error, version: o.version });
        if (!m.ok) native.disconnect(), objects.delete(obj);
        return;
      }
      send({ kind: 'reply', obj, id: m.id, reply: m });
    });
    native.onDisconnect.addListener(() => {
      clearTimeout(timer);
      const why = api.runtime.lastError?.message ?? 'the Quillmark host ended';
      fail(obj, o, o.hello ? 'host-ended' : 'host-missing', why);
    });
  }

  function fail(obj, o, code, error) {
    if (objects.get(obj) !== o) return;
    objects.delete(obj);
    send(o.opened ? { kind: 'ended', obj, code, error } : { kind: 'opened', obj, ok: false, code, error });
  }

  page.onMessage.addListener((m) => {
    if (!m || typeof m !== 'object' || !Number.isSafeInteger(m.obj)) return;
    if (m.kind === 'open') {
      open(m.obj);
    } else if (m.kind === 'close') {
      const o = objects.get(m.obj);
      if (o) objects.delete(m.obj), o.native.disconnect();
    } else if (m.kind === 'call') {
      const o = objects.get(m.obj);
      const req = m.req && typeof m.req === 'object' ? cleanRequest(m.id, m.req) : null;
      if (!o || !o.opened) {
        send({ kind: 'reply', obj: m.obj, id: m.id, reply: { id: m.id, ok: false, error: 'the Quillmark object is closed' } });
      } else if (!req || !Number.isSafeInteger(m.id) || m.id <= 0) {
        send({ kind: 'reply', obj: m.obj, id: m.id, reply: { id: m.id, ok: false, error: 'bad request' } });
      } else {
        o.native.postMessage(req);
      }
    }
  });

  // The tab closed or went elsewhere: each of its hosts ends with its port.
  page.onDisconnect.addListener(() => {
    for (const o of objects.values()) o.native.disconnect();
    objects.clear();
  });
});
