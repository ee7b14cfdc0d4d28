// quiche-peer speaks the quic-perf protocol (see ../README.md) over quiche,
// through @matrixai/quic, in both roles. Its JavaScript layer bounds it to a
// few Mbit/s: it checks interoperability, it is no speed reference.
//
// The library has no public datagram API; datagrams go through its native
// quiche connection (`conn.conn`), and incoming ones are drained after each
// packet the connection takes in.

import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import { QUICClient, QUICServer, events } from '@matrixai/quic';
import Logger, { LogLevel } from '@matrixai/logger';

const PATTERN_MODULUS = 251;
const DATAGRAM_SIZE = 1000;
const DATAGRAM_ROUNDS = 4; // first send plus three resends of the missing ones
const DATAGRAM_WAIT_MS = 500;
const DGRAM_QUEUE = 1024;
const CHUNK = 64 * 1024;

function usage() {
  process.stderr.write(
    'usage: quiche-peer server --listen ADDR:PORT --cert PEM --key PEM [--alpn perf]\n' +
      '       quiche-peer client --connect ADDR:PORT --server-name NAME (--insecure | --ca PEM) [--alpn perf]\n' +
      '                          [--download BYTES] [--upload BYTES] [--streams N] [--datagrams N] [--timeout 60s]\n',
  );
  process.exit(2);
}

function fatal(msg) {
  process.stderr.write(`quiche-peer: ${msg}\n`);
  process.exit(1);
}

function parseArgs(argv, spec) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) usage();
    const name = a.slice(2);
    if (!(name in spec)) {
      process.stderr.write(`quiche-peer: unknown option ${a}\n`);
      usage();
    }
    if (spec[name] === 'flag') {
      out[name] = true;
    } else {
      if (i + 1 >= argv.length) usage();
      out[name] = argv[++i];
    }
  }
  return out;
}

function parseCount(s, what) {
  if (s === undefined) return 0n;
  if (!/^[0-9]+$/.test(s)) fatal(`${what} must be a non-negative integer`);
  return BigInt(s);
}

// Accepts Go-style durations such as 500ms, 30s or 2m.
function parseDuration(s) {
  const m = /^([0-9]+(?:\.[0-9]+)?)(ms|s|m)$/.exec(s);
  if (!m) fatal(`bad duration ${s} (use e.g. 500ms, 30s, 2m)`);
  return Number(m[1]) * { ms: 1, s: 1000, m: 60000 }[m[2]];
}

function splitHostPort(s) {
  const i = s.lastIndexOf(':');
  if (i <= 0) fatal(`bad address ${s}`);
  let host = s.slice(0, i);
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  return [host, Number(s.slice(i + 1))];
}

// Pattern byte for payload offset k is k mod 251.
function fillPattern(buf, offset) {
  let v = Number(offset % BigInt(PATTERN_MODULUS));
  for (let i = 0; i < buf.length; i++) {
    buf[i] = v;
    if (++v === PATTERN_MODULUS) v = 0;
  }
}

// Reads a stream to its end. The first `skip` bytes are handed to onHeader
// once complete; the rest is checked against the pattern.
async function readPayload(readable, skip, onHeader) {
  const reader = readable.getReader();
  let header = Buffer.alloc(0);
  let n = 0n;
  let ok = true;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    let chunk = Buffer.from(value.buffer, value.byteOffset, value.byteLength);
    if (header.length < skip) {
      const take = Math.min(skip - header.length, chunk.length);
      header = Buffer.concat([header, chunk.subarray(0, take)]);
      chunk = chunk.subarray(take);
      if (header.length === skip) onHeader(header);
    }
    if (chunk.length > 0) {
      if (ok) {
        const want = Buffer.alloc(chunk.length);
        fillPattern(want, n);
        ok = want.equals(chunk);
      }
      n += BigInt(chunk.length);
    }
  }
  return { n, ok, headerComplete: header.length === skip };
}

function quietLogger() {
  return new Logger('quiche-peer', LogLevel.ERROR);
}

function baseConfig(alpn) {
  return {
    applicationProtos: [alpn],
    maxIdleTimeout: 30000,
    initialMaxData: 24 * 1024 * 1024,
    initialMaxStreamDataBidiLocal: 16 * 1024 * 1024,
    initialMaxStreamDataBidiRemote: 16 * 1024 * 1024,
    initialMaxStreamsBidi: 10000,
    readableChunkSize: CHUNK,
  };
}

// Calls onDatagram for every datagram the connection receives from now on.
function onDatagrams(conn, onDatagram) {
  const recv = conn.recv.bind(conn);
  conn.recv = async (...args) => {
    const r = await recv(...args);
    let got = false;
    for (;;) {
      const d = conn.conn.dgramRecvVec();
      if (d == null) break;
      got = true;
      onDatagram(Buffer.from(d));
    }
    if (got) await conn.send().catch(() => {});
    return r;
  };
}

function datagramPayload(seq) {
  const b = Buffer.alloc(DATAGRAM_SIZE);
  b.writeBigUInt64BE(BigInt(seq), 0);
  fillPattern(b.subarray(8), BigInt(seq));
  return b;
}

function sendDatagram(conn, buf) {
  try {
    conn.conn.dgramSend(buf);
  } catch {
    // A full send queue drops it, as a lost packet would.
  }
}

// Sends n datagrams and waits for their echoes; missing ones are resent
// after DATAGRAM_WAIT_MS, for DATAGRAM_ROUNDS rounds in all.
async function runDatagrams(conn, n) {
  if (n === 0) return;
  const echoed = new Array(n).fill(false);
  let remaining = n;
  let failure = null;
  let wake = () => {};
  onDatagrams(conn, (d) => {
    if (failure) return;
    if (d.length !== DATAGRAM_SIZE) {
      failure = `echoed datagram of ${d.length} bytes, sent ${DATAGRAM_SIZE}`;
    } else {
      const seq = d.readBigUInt64BE(0);
      if (seq >= BigInt(n) || !d.equals(datagramPayload(Number(seq)))) {
        failure = `echoed datagram ${seq} altered`;
      } else if (!echoed[Number(seq)]) {
        echoed[Number(seq)] = true;
        remaining--;
      }
    }
    if (failure || remaining === 0) wake();
  });
  for (let round = 0; round < DATAGRAM_ROUNDS; round++) {
    for (let seq = 0; seq < n; seq++) {
      if (!echoed[seq]) sendDatagram(conn, datagramPayload(seq));
    }
    await conn.send();
    await new Promise((resolve) => {
      wake = resolve;
      setTimeout(resolve, DATAGRAM_WAIT_MS);
    });
    if (failure) throw new Error(failure);
    if (remaining === 0) return;
  }
  throw new Error(`${remaining} of ${n} datagrams never came back`);
}

// ---- server ----

// Closing a WritableStream of @matrixai/quic queues an empty FIN after the
// data. When quiche has already sent all the data by then, that FIN is
// sometimes never sent and the peer waits for it until its idle timeout
// (about one multi-stream run in fifty). Writing straight to quiche with the
// FIN on the last bytes avoids the empty FIN. `prefix` goes before the
// pattern bytes.
async function writeWithFin(conn, stream, count, prefix = Buffer.alloc(0)) {
  const native = conn.conn;
  let off = 0n;
  for (;;) {
    const left = count - off;
    const k = left < BigInt(CHUNK) ? Number(left) : CHUNK;
    const last = off + BigInt(k) === count;
    let buf = Buffer.alloc(k);
    fillPattern(buf, off);
    if (off === 0n && prefix.length > 0) buf = Buffer.concat([prefix, buf]);
    for (;;) {
      const sent = native.streamSend(stream.streamId, buf, last) ?? 0;
      await conn.send();
      if (sent === buf.length) break;
      buf = buf.subarray(sent);
      // The library resolves this when quiche reports the stream writable
      // again; the timer covers a missed report.
      await new Promise((resolve) => {
        stream.resolveWritableP = resolve;
        setTimeout(resolve, 10);
      });
    }
    off += BigInt(k);
    if (last) return;
  }
}

async function serveStream(conn, stream) {
  let want = 0n;
  let gotHeader = false;
  try {
    const r = await readPayload(stream.readable, 8, (h) => {
      want = h.readBigUInt64BE(0);
      gotHeader = true;
    });
    if (!gotHeader || !r.ok) throw new Error('bad upload');
    await writeWithFin(conn, stream, want);
  } catch (e) {
    try {
      stream.cancel(e);
    } catch {
      // The stream is already gone.
    }
  }
}

async function runServer(argv) {
  const o = parseArgs(argv, { listen: 'value', cert: 'value', key: 'value', alpn: 'value' });
  if (!o.listen || !o.cert || !o.key) usage();
  const [host, port] = splitHostPort(o.listen);
  const tokenKey = crypto.randomBytes(32);
  const server = new QUICServer({
    crypto: {
      key: tokenKey.buffer.slice(tokenKey.byteOffset, tokenKey.byteOffset + tokenKey.byteLength),
      ops: {
        async sign(key, data) {
          const mac = crypto.createHmac('sha256', Buffer.from(key)).update(Buffer.from(data)).digest();
          return mac.buffer.slice(mac.byteOffset, mac.byteOffset + mac.byteLength);
        },
        async verify(key, data, sig) {
          const mac = crypto.createHmac('sha256', Buffer.from(key)).update(Buffer.from(data)).digest();
          const s = Buffer.from(sig);
          return s.length === mac.length && crypto.timingSafeEqual(s, mac);
        },
      },
    },
    config: {
      ...baseConfig(o.alpn ?? 'perf'),
      cert: fs.readFileSync(o.cert, 'utf8'),
      key: fs.readFileSync(o.key, 'utf8'),
      verifyPeer: false,
      enableDgram: [true, DGRAM_QUEUE, DGRAM_QUEUE],
    },
    logger: quietLogger(),
  });
  server.addEventListener(events.EventQUICServerConnection.name, (evt) => {
    const conn = evt.detail;
    onDatagrams(conn, (d) => sendDatagram(conn, d));
    conn.addEventListener(events.EventQUICConnectionStream.name, (sevt) => {
      void serveStream(conn, sevt.detail);
    });
    // A client that goes away is normal; its errors must not end the server.
    conn.addEventListener(events.EventQUICConnectionError.name, () => {});
  });
  server.addEventListener(events.EventQUICServerError.name, (evt) => {
    process.stderr.write(`quiche-peer: server error: ${evt.detail}\n`);
  });
  await server.start({ host, port });
  const shown = server.host.includes(':') ? `[${server.host}]` : server.host;
  process.stdout.write(`listening: ${shown}:${server.port}\n`);
  const stop = async () => {
    await server.stop({ force: true }).catch(() => {});
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

// ---- client ----

function share(total, n, i) {
  const N = BigInt(n);
  return total / N + (BigInt(i) < total % N ? 1n : 0n);
}

async function runStream(conn, index, down, up) {
  const stream = conn.newStream('bidi');
  const hdr = Buffer.alloc(8);
  hdr.writeBigUInt64BE(down, 0);
  const upload = writeWithFin(conn, stream, up, hdr);
  const [w, r] = await Promise.allSettled([upload, readPayload(stream.readable, 0, () => {})]);
  if (w.status === 'rejected') throw new Error(`stream ${index} upload: ${w.reason}`);
  if (r.status === 'rejected') throw new Error(`stream ${index} download: ${r.reason}`);
  if (r.value.n !== down) throw new Error(`stream ${index}: received ${r.value.n} bytes, wanted ${down}`);
  if (!r.value.ok) throw new Error(`stream ${index}: received bytes differ from the pattern`);
  return down + up;
}

async function runClient(argv) {
  const o = parseArgs(argv, {
    connect: 'value',
    'server-name': 'value',
    insecure: 'flag',
    ca: 'value',
    alpn: 'value',
    download: 'value',
    upload: 'value',
    streams: 'value',
    datagrams: 'value',
    timeout: 'value',
  });
  if (!o.connect || !o['server-name'] || (!o.insecure && !o.ca)) usage();
  const download = parseCount(o.download, '--download');
  const upload = parseCount(o.upload, '--upload');
  const streams = o.streams === undefined ? 1 : Number(parseCount(o.streams, '--streams'));
  const datagrams = Number(parseCount(o.datagrams, '--datagrams'));
  const timeoutMs = parseDuration(o.timeout ?? '60s');
  const [host, port] = splitHostPort(o.connect);

  const config = { ...baseConfig(o.alpn ?? 'perf'), verifyPeer: !o.insecure };
  if (datagrams > 0) config.enableDgram = [true, DGRAM_QUEUE, DGRAM_QUEUE];
  if (o.ca) config.ca = fs.readFileSync(o.ca, 'utf8');

  const start = process.hrtime.bigint();
  let client;
  try {
    client = await QUICClient.createQUICClient(
      {
        host,
        port,
        serverName: o['server-name'],
        localHost: host.includes(':') ? '::' : '0.0.0.0',
        crypto: {
          ops: {
            async randomBytes(data) {
              crypto.randomFillSync(new Uint8Array(data));
            },
          },
        },
        config,
        logger: quietLogger(),
      },
      { timer: 10000 },
    );
  } catch (e) {
    fatal(`handshake: ${e}${e.cause ? ` (${e.cause})` : ''}`);
  }
  const handshakeDone = process.hrtime.bigint();
  process.stdout.write(`handshake: ${(Number(handshakeDone - start) / 1e6).toFixed(3)}\n`);

  const conn = client.connection;
  if (datagrams > 0 && conn.conn.dgramMaxWritableLen() == null) fatal('server does not accept datagrams');
  let timer;
  const expired = new Promise((resolve) => {
    timer = setTimeout(() => resolve('timeout'), timeoutMs);
  });
  const settle = (p, what) =>
    Promise.race([
      p.then(
        (value) => ({ status: 'fulfilled', value }),
        (reason) => ({ status: 'rejected', reason }),
      ),
      expired.then(() => ({ status: 'rejected', reason: new Error(`${what} unfinished after ${o.timeout ?? '60s'}`) })),
    ]);
  const dg = settle(
    runDatagrams(conn, datagrams).then(() => 0n, (e) => Promise.reject(new Error(`datagrams: ${e.message}`))),
    'datagrams',
  );
  const results = await Promise.all([
    ...Array.from({ length: streams }, (_, i) =>
      settle(runStream(conn, i, share(download, streams, i), share(upload, streams, i)), `stream ${i}`),
    ),
    dg,
  ]);
  clearTimeout(timer);
  const seconds = Number(process.hrtime.bigint() - handshakeDone) / 1e9;
  let moved = 0n;
  let failed = false;
  for (const r of results) {
    if (r.status === 'fulfilled') {
      moved += r.value;
    } else {
      failed = true;
      process.stderr.write(`quiche-peer: ${r.reason.message ?? r.reason}\n`);
    }
  }
  await client.destroy({ isApp: true, errorCode: 0, force: true }).catch(() => {});
  const mbps = seconds > 0 ? (Number(moved) * 8) / seconds / 1e6 : 0;
  process.stdout.write(`result: bytes=${moved} seconds=${seconds.toFixed(6)} mbps=${mbps.toFixed(3)}\n`);
  process.exit(failed ? 1 : 0);
}

const [role, ...rest] = process.argv.slice(2);
if (role === 'server') {
  runServer(rest).catch((e) => fatal(`server: ${e}${e.cause ? ` (${e.cause})` : ''}`));
} else if (role === 'client') {
  runClient(rest).catch((e) => fatal(`client: ${e}`));
} else {
  usage();
}
