// quillmark.js: the Quillmark signing object for pages of current browsers. It talks to the
// Quillmark extension (window.postMessage on one channel), which runs the signing module on this
// computer through its native host.
//
//   const q = await Quillmark.embed();          // one page object (one host process)
//   await q.set('CN', serial);                  // or: await q.set('SignData', text)
//   const signed = await q.SignData;            // property reads: await q.get('SignData') too
//   const list = await q.getCertList();         // methods: same names, same arguments
//   await q.set('SignFile', input.files[0]);    // a File or Blob the user chose, never a path
//
// Every call returns a Promise; calls on one object run in order. A failure rejects with a
// QuillmarkError whose message is the plug-in's own text; its code is 'extension-missing',
// 'host-missing', 'refused' (origin not allowed), 'ended' (the host went away), 'timeout',
// 'unknown-name' (not exactly one of the object's names: nothing was sent) or 'failed' (the call
// failed on the object).
(function (global) {
  'use strict';

  const CHANNEL = 'quillmark-bridge';
  // The object's names (tools/object_names.mjs writes them from src/plugin/object_names.h).
  const PROPERTIES = ['CN', 'SignData', 'IssuerCN', 'Signature', 'SignFile', 'HashAlgorithm',
    'Charset', 'SM2Store'];
  const METHODS = ['PKCS7Data', 'VerifyPKCS7', 'VerifySignature', 'LastError', 'SignCert',
    'getCertList', 'getProviderName', 'getCertInfo', 'getVersion', 'saGetTokenCount',
    'saGetTokenSN', 'saGetTokenCFCAId', 'SetUKeyVendor', 'GetUKeyCount', 'GetUKeySN',
    'GetUKeyCertCount', 'ChangeUKeyPin', 'CreateX509ReqData', 'ImportCertData',
    'getProviderCertList', 'GetUKeySNByCertSN', 'getSignData'];
  // End of the object's names.
  // A property or method name is exactly one of these, as a string, or it is refused here.
  function named(list, name, kind) {
    if (typeof name !== 'string' || !list.includes(name))
      throw new QuillmarkError('unknown-name', 'the Quillmark object has no ' + kind + ' of that name');
    return name;
  }
  // Raw bytes per chunk of a file on its way to the host.
  const FILE_CHUNK = 512 * 1024;

  class QuillmarkError extends Error {
    constructor(code, message) {
      super(message);
      this.name = 'QuillmarkError';
      this.code = code;
    }
  }

  const waiters = new Map();  // key -> { resolve, timer }
  let nextObject = 1;
  let nextCall = 1;

  function post(message) {
    global.postMessage({ channel: CHANNEL, dir: 'to-extension', ...message }, global.location.origin);
  }

  function wait(key, ms, onTimeout) {
    return new Promise((resolve) => {
      const timer = ms > 0 ? setTimeout(() => {
        waiters.delete(key);
        resolve(onTimeout());
      }, ms) : null;
      waiters.set(key, { resolve, timer });
    });
  }

  function settle(key, value) {
    const w = waiters.get(key);
    if (!w) return;
    waiters.delete(key);
    if (w.timer) clearTimeout(w.timer);
    w.resolve(value);
  }

  global.addEventListener('message', (event) => {
    if (event.source !== global || event.origin !== global.location.origin) return;
    const m = event.data;
    if (!m || typeof m !== 'object' || m.channel !== CHANNEL || m.dir !== 'to-page') return;
    if (m.kind === 'pong') settle('ping', m);
    else if (m.kind === 'opened') settle('open:' + m.obj, m);
    else if (m.kind === 'reply') settle('call:' + m.obj + ':' + m.id, m.reply);
    else if (m.kind === 'ended' || m.kind === 'gone') {
      // Every call still waiting on that object (or on any, when the extension went) fails.
      for (const key of [...waiters.keys()]) {
        if (m.kind === 'gone' ? key.startsWith('call:') : key.startsWith('call:' + m.obj + ':'))
          settle(key, { ok: false, code: 'ended', error: m.error || 'the Quillmark host ended' });
      }
    }
  });

  function fromHost(value) {
    if (value && typeof value === 'object' && typeof value.bytes === 'string') {
      const text = atob(value.bytes);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      return bytes;
    }
    return value;
  }

  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function toHost(value) {
    if (value === undefined) return { void: true };
    if (value instanceof Uint8Array) return { bytes: toBase64(value) };
    if (value !== null && typeof value === 'object')
      throw new QuillmarkError('failed', 'an object cannot pass to the plug-in');
    if (typeof value === 'function' || typeof value === 'symbol' || typeof value === 'bigint')
      throw new QuillmarkError('failed', 'a ' + typeof value + ' cannot pass to the plug-in');
    return value;
  }

  class PageObject {
    constructor(id, version, callTimeout) {
      this.id = id;
      this.version = version;
      this.callTimeout = callTimeout;
      this.queue = Promise.resolve();
      this.closed = false;
    }

    // One request to the host, after every earlier call on this object.
    request(req) {
      return this.enqueue(() => this.send(req));
    }

    enqueue(job) {
      const run = this.queue.then(job);
      this.queue = run.catch(() => {});
      return run;
    }

    async send(req) {
      if (this.closed) throw new QuillmarkError('ended', 'the Quillmark object is closed');
      const id = nextCall++;
      const key = 'call:' + this.id + ':' + id;
      const reply = wait(key, this.callTimeout, () => ({ ok: false, code: 'timeout',
        error: 'the Quillmark host did not answer in time' }));
      post({ kind: 'call', obj: this.id, id, req });
      const r = await reply;
      if (!r.ok) throw new QuillmarkError(r.code || 'failed', r.error || 'the call failed');
      return fromHost(r.value);
    }

    get(name) {
      return this.checked(() => ({ op: 'get', name: named(PROPERTIES, name, 'property') }));
    }
    has(name) { return this.request({ op: 'has', name: String(name) }); }
    invoke(name, ...args) {
      return this.checked(() => ({ op: 'invoke', name: named(METHODS, name, 'method'),
        args: args.map(toHost) }));
    }

    // A request made now, so that a bad name or value rejects without anything sent.
    checked(make) {
      let req;
      try {
        req = make();
      } catch (e) {
        return Promise.reject(e);
      }
      return this.request(req);
    }
    invokeDefault(...args) {
      return this.enqueue(() => this.send({ op: 'invokeDefault', args: args.map(toHost) }));
    }

    set(name, value) {
      try {
        name = named(PROPERTIES, name, 'property');
      } catch (e) {
        return Promise.reject(e);
      }
      if (name === 'SignFile' && typeof Blob !== 'undefined' && value instanceof Blob) {
        // The file's bytes go to the host, which signs a private copy of them.
        return this.enqueue(async () => {
          for (let at = 0; at < value.size; at += FILE_CHUNK) {
            const bytes = new Uint8Array(await value.slice(at, at + FILE_CHUNK).arrayBuffer());
            await this.send({ op: 'fileChunk', data: toBase64(bytes) });
          }
          // The name the user's file has, for the prompt (a Blob has none).
          await this.send({ op: 'fileEnd', name: typeof value.name === 'string' ? value.name : '' });
        });
      }
      return this.checked(() => ({ op: 'set', name, value: toHost(value) }));
    }

    // Ends the host process of this object.
    close() {
      if (!this.closed) {
        this.closed = true;
        post({ kind: 'close', obj: this.id });
      }
    }
  }

  // Reads of properties and calls of methods by their names: await q.CN, await q.getCertList().
  function face(object) {
    return new Proxy(object, {
      get(target, key) {
        if (typeof key !== 'string') return undefined;
        if (key in target) {
          const v = target[key];
          return typeof v === 'function' ? v.bind(target) : v;
        }
        if (PROPERTIES.includes(key)) return target.get(key);
        if (METHODS.includes(key)) return (...args) => target.invoke(key, ...args);
        return undefined;
      },
      set() {
        throw new QuillmarkError('failed', 'use await object.set(name, value)');
      },
    });
  }

  // Makes one page object. Options: timeout (ms to find the extension, default 2000),
  // openTimeout (ms for the host to start, default 20000), callTimeout (ms a call may take,
  // 0 for none: a user's answer to a prompt may take long; default 0).
  async function embed(options = {}) {
    const timeout = options.timeout ?? 2000;
    const openTimeout = options.openTimeout ?? 20000;
    const callTimeout = options.callTimeout ?? 0;
    const pong = wait('ping', timeout, () => null);
    post({ kind: 'ping' });
    if (!(await pong)) {
      throw new QuillmarkError('extension-missing',
        'The Quillmark extension is not installed or not enabled in this browser.');
    }
    const obj = nextObject++;
    const opened = wait('open:' + obj, openTimeout, () => ({ ok: false, code: 'timeout',
      error: 'the Quillmark host did not start in time' }));
    post({ kind: 'open', obj });
    const r = await opened;
    if (!r.ok) {
      const code = r.code === 'host-ended' ? 'host-missing' : r.code;
      const message = code === 'host-missing'
        ? 'The Quillmark host (quillmark-bridge) is not installed or cannot start: ' + r.error
        : r.error;
      throw new QuillmarkError(code, message);
    }
    return face(new PageObject(obj, r.version, callTimeout));
  }

  global.Quillmark = { embed, QuillmarkError, PROPERTIES, METHODS };
})(window);
