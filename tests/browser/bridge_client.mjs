// Talks to quillmark-bridge as a browser does: 4-byte native-order lengths and JSON, chunked
// replies joined. Used by the frame tests and the benchmark.
import { spawn } from 'node:child_process';

export class BridgeClient {
  // command: "PROGRAM" or "wine PROGRAM" (the Windows build)
  constructor(command, env = {}) {
    const words = command.split(' ');
    this.proc = spawn(words[0], words.slice(1), {
      env: { ...process.env, ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.buffer = Buffer.alloc(0);
    this.frames = [];       // whole frames as they came, for the tests that look at them
    this.waiting = [];
    this.stderr = '';
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.proc.stdout.on('data', (d) => this.onData(d));
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.proc.stdin.on('error', () => {});
    this.nextId = 1;
    this.parts = new Map();
  }

  onData(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    while (this.buffer.length >= 4) {
      const n = this.buffer.readUInt32LE(0);
      if (this.buffer.length < 4 + n) break;
      const text = this.buffer.subarray(4, 4 + n).toString('utf8');
      this.buffer = this.buffer.subarray(4 + n);
      this.frames.push(n);
      let msg = JSON.parse(text);
      if (msg.chunks !== undefined) {
        const list = this.parts.get(msg.id) ?? [];
        list.push(msg.part);
        this.parts.set(msg.id, list);
        if (list.length < msg.chunks) continue;
        this.parts.delete(msg.id);
        msg = JSON.parse(list.join(''));
        msg.chunked = list.length;
      }
      const w = this.waiting.shift();
      if (w) w(msg); else this.early = [...(this.early ?? []), msg];
    }
  }

  next() {
    if (this.early && this.early.length) return Promise.resolve(this.early.shift());
    return new Promise((resolve, reject) => {
      this.waiting.push(resolve);
      this.exited.then((e) => reject(new Error(`the bridge exited (${JSON.stringify(e)}, after ${this.frames.length} frames): ` + this.stderr.slice(-500))));
    });
  }

  sendRaw(bytes) { this.proc.stdin.write(bytes); }

  sendText(text) {
    const body = Buffer.from(text, 'utf8');
    const head = Buffer.alloc(4);
    head.writeUInt32LE(body.length, 0);
    this.sendRaw(Buffer.concat([head, body]));
  }

  request(fields) {
    const id = this.nextId++;
    this.sendText(JSON.stringify({ id, ...fields }));
    return this.next().then((r) => {
      if (r.id !== id) throw new Error(`reply for ${r.id}, wanted ${id}`);
      return r;
    });
  }

  close() { this.proc.stdin.end(); return this.exited; }
}
