'use strict';
// Debian's nginx with deploy/nginx/kestrova.conf in front of the simulator build of the server
// (TRUSTED_PROXIES=127.0.0.1), on loopback, as the current user with its own prefix.
//
// The example site is used as written except for ports and paths, each replaced once: the
// upstream's 127.0.0.1:8080, the listen lines (80 and 443 on every address become loopback
// ports), and the certificate files (the test CA's). The surrounding nginx.conf is the test's.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const net = require('node:net');
const { build, Child, baseEnv, startSimulator, startServer, freePort, tempDir, waitFor } = require('./support/processes');
const { request, soxi, tone, testCa } = require('./support/http');

const KEY = 'nginx-test-key';
const example = fs.readFileSync(path.join(build.sourceDir, 'deploy/nginx/kestrova.conf'), 'utf8');

function site(ports, { forwardedFor = '$remote_addr' } = {}) {
  const replacements = [
    [/server 127\.0\.0\.1:8080;/, `server 127.0.0.1:${ports.upstream};`],
    [/listen 80;/, `listen 127.0.0.1:${ports.http};`],
    [/listen \[::\]:80;/, `listen [::1]:${ports.http};`],
    [/listen 443 ssl http2;/, `listen 127.0.0.1:${ports.https} ssl http2;`],
    [/listen \[::\]:443 ssl http2;/, `listen [::1]:${ports.https} ssl http2;`],
    [/ssl_certificate \S+;/, `ssl_certificate ${path.join(build.certDir, 'server.pem')};`],
    [/ssl_certificate_key \S+;/, `ssl_certificate_key ${path.join(build.certDir, 'server.key')};`],
    [/proxy_set_header X-Forwarded-For \$remote_addr;/, `proxy_set_header X-Forwarded-For ${forwardedFor};`],
  ];
  let text = example;
  for (const [pattern, replacement] of replacements) {
    const global = new RegExp(pattern.source, 'g');
    assert.equal((text.match(global) || []).length, 1, `kestrova.conf should hold ${pattern} once`);
    text = text.replace(pattern, replacement);
  }
  return text;
}

async function startNginx(upstreamPort, options) {
  const dir = tempDir('nginx');
  const ports = { upstream: upstreamPort, http: await freePort(), https: await freePort() };
  fs.writeFileSync(path.join(dir, 'kestrova.conf'), site(ports, options));
  const user = process.getuid() === 0 ? `user ${os.userInfo().username};` : '';
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `${user}
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log info;
events { worker_connections 256; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include ${dir}/kestrova.conf;
}
`);
  const nginx = new Child('nginx', ['/usr/sbin/nginx', '-p', dir, '-c', path.join(dir, 'nginx.conf'),
    '-e', path.join(dir, 'error.log'), '-g', 'daemon off;'], baseEnv());
  nginx.dir = dir;
  nginx.ports = ports;
  nginx.errorLog = () => fs.readFileSync(path.join(dir, 'error.log'), 'utf8');
  await waitFor('nginx to listen', async () => {
    if (!nginx.running()) throw new Error(`nginx ended (${nginx.exitCode}):\n${nginx.stderr}\n${nginx.errorLog()}`);
    return fs.existsSync(path.join(dir, 'nginx.pid')) &&
      request(`http://127.0.0.1:${ports.http}/`).then(() => true, () => false);
  });
  return nginx;
}

async function stopNginx(nginx) {
  await nginx.stop();
  fs.rmSync(nginx.dir, { recursive: true, force: true });
}

const agentFrom = (address, keepAlive = true) => new https.Agent({ ca: testCa(), localAddress: address, keepAlive, maxSockets: 4 });
const through = (nginx, { agent, body, headers = {}, key = KEY }) =>
  request(`https://127.0.0.1:${nginx.ports.https}/v1/audio/speech`, {
    agent, body, headers: { Authorization: `Bearer ${key}`, ...headers },
  });

let simulator;

before(async () => { simulator = await startSimulator(); });
after(async () => { if (simulator) await simulator.stop(); });

test('syntheses through nginx, many on each pooled upstream connection', async (t) => {
  const server = await startServer({ OPENAI_TTS_API_KEY: KEY, TRUSTED_PROXIES: '127.0.0.1' });
  const nginx = await startNginx(server.port);
  try {
    const redirect = await request(`http://127.0.0.1:${nginx.ports.http}/health`);
    assert.equal(redirect.status, 301);
    assert.equal(redirect.headers.location, `https://127.0.0.1/health`);

    const agent = agentFrom('127.0.0.4');
    const total = 40;
    const inFlight = 4;
    const results = [];
    // Every fourth request is refused before its body is read (wrong key).
    for (let start = 0; start < total; start += inFlight) {
      const batch = [];
      for (let i = start; i < start + inFlight; ++i) {
        const text = `pooled ${i}`;
        batch.push(through(nginx, { agent, body: JSON.stringify({ input: text }), key: i % 4 === 3 ? 'wrong' : KEY })
          .then((res) => results.push({ i, text, res })));
      }
      await Promise.all(batch);
    }
    agent.destroy();
    for (const { i, text, res } of results) {
      if (i % 4 === 3) {
        assert.equal(res.status, 401, `request ${i}`);
        continue;
      }
      assert.equal(res.status, 200, `request ${i}: ${res.body}`);
      assert.match(res.headers['x-request-id'], /^[0-9a-f-]{36}$/);
      assert.equal(soxi(res.body).samples, tone.samplesFor(text), `request ${i}`);
    }

    const lines = await waitFor('all access-log lines', () => {
      const found = server.speechLog();
      return found.length === total && found;
    });
    assert.ok(lines.every((l) => l.host === '127.0.0.1'), 'every request came from nginx');
    const perConnection = new Map();
    for (const l of lines) perConnection.set(l.port, (perConnection.get(l.port) || 0) + 1);
    assert.ok(perConnection.size <= inFlight,
      `${perConnection.size} upstream connections for ${total} requests, ${inFlight} at a time`);
    assert.doesNotMatch(nginx.errorLog(), /\[(error|crit|alert|emerg)\]/);
    t.diagnostic(`${total} requests on ${perConnection.size} upstream connections: ${[...perConnection.values()].join(', ')}`);
  } finally {
    await stopNginx(nginx);
    await server.stop();
  }
});

// Whether the server says `Connection: close` when it refuses a request whose large body it
// will not read (it closes the connection after such a reply).
function announcesClose(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    const body = Buffer.alloc(600000, 'a');
    let reply = '';
    socket.on('connect', () => {
      socket.write(`POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\nContent-Length: ${body.length}\r\n\r\n`);
      socket.write(body, () => {});
    });
    socket.on('data', (d) => {
      reply += d;
      const end = reply.indexOf('\r\n\r\n');
      if (end >= 0) {
        socket.destroy();
        resolve(/^connection: *close\r?$/im.test(reply.slice(0, end)));
      }
    });
    socket.on('error', (err) => { if (!reply) reject(err); });
    socket.setTimeout(10000, () => socket.destroy(new Error('no reply')));
  });
}

test('refusals of large bodies, refused before they are read, leave the pool usable', async (t) => {
  const server = await startServer({ OPENAI_TTS_API_KEY: KEY, TRUSTED_PROXIES: '127.0.0.1' });
  const nginx = await startNginx(server.port);
  try {
    // Without the header nginx keeps the connection and may send the next request into it
    // while it is being closed: seen here as a 502 for that request under a loaded machine.
    assert.ok(await announcesClose(server.port), 'the refusal says Connection: close');
    // One client connection, so nginx sends each request on the connection the last one left.
    const agent = new https.Agent({ ca: testCa(), localAddress: '127.0.0.7', keepAlive: true, maxSockets: 1 });
    const large = JSON.stringify({ input: 'a'.repeat(600000) });
    const statuses = [];
    for (let i = 0; i < 10; ++i) {
      statuses.push((await through(nginx, { agent, body: large, key: 'wrong' })).status);
      statuses.push((await through(nginx, { agent, body: JSON.stringify({ input: `after ${i}` }) })).status);
    }
    agent.destroy();
    assert.deepEqual(statuses, Array(10).fill([401, 200]).flat());
    assert.doesNotMatch(nginx.errorLog(), /\[(error|crit|alert|emerg)\]/);
    const ports = new Set(server.speechLog().map((l) => l.port));
    t.diagnostic(`20 requests on ${ports.size} upstream connections`);
  } finally {
    await stopNginx(nginx);
    await server.stop();
  }
});

// Forged forwarding headers a client might send to pick its own rate-limit window.
const forgeries = [
  { 'X-Forwarded-For': '198.51.100.1' },
  { 'X-Real-IP': '198.51.100.2' },
  { 'X-Forwarded-For': '198.51.100.3, 127.0.0.2', 'X-Real-IP': '198.51.100.4' },
  { 'X-Forwarded-For': '' },
];
const forged = (i) => {
  const f = forgeries[i % forgeries.length];
  // A different forged address on every request.
  return Object.fromEntries(Object.entries(f).map(([n, v]) => [n, v.replace(/\.\d+(,|$)/, `.${i % 250}$1`)]));
};

test('the rate limit counts each client address, whatever it claims', async (t) => {
  const server = await startServer({ OPENAI_TTS_API_KEY: KEY, TRUSTED_PROXIES: '127.0.0.1' });
  const nginx = await startNginx(server.port);
  try {
    for (const from of ['127.0.0.2', '127.0.0.3']) {
      const agent = agentFrom(from);
      for (let i = 0; i < 100; ++i) {
        const res = await through(nginx, { agent, body: '{}', headers: forged(i) });
        assert.equal(res.status, 400, `${from}, request ${i + 1}: admitted, then refused for the empty input`);
      }
      const refused = await through(nginx, { agent, body: '{"input":"Hi"}', headers: forged(100) });
      assert.equal(refused.status, 429, `${from}, request 101`);
      assert.equal(JSON.parse(refused.body).error.code, 'rate_limit_exceeded');
      await waitFor(`the refusal line of ${from}`, () => server.stderr.includes(`客户端IP: ${from}\n`));
      agent.destroy();
    }
    t.diagnostic('each address: 100 admitted with forged headers, the 101st refused; the second address was not held back by the first');
  } finally {
    await stopNginx(nginx);
    await server.stop();
  }
});

test('with $proxy_add_x_forwarded_for instead, a forged header escapes the limit', async () => {
  const server = await startServer({ OPENAI_TTS_API_KEY: KEY, TRUSTED_PROXIES: '127.0.0.1' });
  const nginx = await startNginx(server.port, { forwardedFor: '$proxy_add_x_forwarded_for' });
  try {
    const agent = agentFrom('127.0.0.5');
    for (let i = 0; i < 100; ++i) assert.equal((await through(nginx, { agent, body: '{}' })).status, 400);
    assert.equal((await through(nginx, { agent, body: '{}' })).status, 429);
    const escaped = await through(nginx, { agent, body: '{}', headers: { 'X-Forwarded-For': '198.51.100.77' } });
    assert.equal(escaped.status, 400, 'the forged address got a window of its own');
    agent.destroy();
  } finally {
    await stopNginx(nginx);
    await server.stop();
  }
});

test('bodies up to 1 MiB reach the server; a larger one gets nginx\'s 413 without CORS headers', async () => {
  const server = await startServer({ OPENAI_TTS_API_KEY: KEY, TRUSTED_PROXIES: '127.0.0.1' });
  const nginx = await startNginx(server.port);
  try {
    const agent = agentFrom('127.0.0.6', false);
    const body = (size) => `{"input":"${'a'.repeat(size - 12)}"}`;
    const cases = [
      { size: 1048576, status: 400, cors: '*', text: 'Input text too long (max 5000 characters)\n' },
      { size: 1048577, status: 413, cors: undefined, text: /<title>413 Request Entity Too Large<\/title>/ },
    ];
    for (const c of cases) {
      assert.equal(body(c.size).length, c.size);
      const res = await through(nginx, { agent, body: body(c.size) });
      assert.equal(res.status, c.status, `${c.size} bytes`);
      assert.equal(res.headers['access-control-allow-origin'], c.cors, `${c.size} bytes`);
      if (typeof c.text === 'string') assert.equal(res.body.toString(), c.text);
      else assert.match(res.body.toString(), c.text);
    }
    agent.destroy();
  } finally {
    await stopNginx(nginx);
    await server.stop();
  }
});

test('a synthesis slower than the server\'s write limit reaches the client through nginx', async () => {
  const server = await startServer({ OPENAI_TTS_API_KEY: KEY, TRUSTED_PROXIES: '127.0.0.1' }, build.serverShortLimits);
  const nginx = await startNginx(server.port);
  try {
    const agent = agentFrom('127.0.0.8', false);
    const res = await through(nginx, { agent, body: JSON.stringify({ input: '[sim:header_delay ms=3000] Slow but in time' }) });
    assert.equal(res.status, 200);
    assert.equal(res.body.subarray(0, 4).toString('latin1'), 'RIFF');
    assert.equal(Number(res.headers['content-length']), res.body.length);
    agent.destroy();
  } finally {
    await stopNginx(nginx);
    await server.stop();
  }
});

// Through the example site a stream is passed on as it comes: the first event reaches the
// client while the simulator still holds back the rest of the speech.
test('server-sent events pass through nginx unbuffered', async (t) => {
  const server = await startServer({ OPENAI_TTS_API_KEY: KEY, TRUSTED_PROXIES: '127.0.0.1' });
  const nginx = await startNginx(server.port);
  try {
    const agent = agentFrom('127.0.0.9', false);
    const body = JSON.stringify({ input: '[sim:stall ms=3000 chunk=4800] Through nginx', stream_format: 'sse' });
    const { status, type, first, whole } = await new Promise((resolve, reject) => {
      const req = https.request(`https://127.0.0.1:${nginx.ports.https}/v1/audio/speech`, {
        method: 'POST', agent, timeout: 30000,
        headers: { Authorization: `Bearer ${KEY}`, 'Content-Length': Buffer.byteLength(body) },
      }, (res) => {
        let text = '';
        let firstPiece;
        res.setEncoding('utf8');
        res.on('data', (piece) => {
          if (firstPiece === undefined) firstPiece = piece;
          text += piece;
        });
        res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], first: firstPiece, whole: text }));
        res.on('error', reject);
      });
      req.on('timeout', () => req.destroy(new Error('no answer in time')));
      req.on('error', reject);
      req.end(body);
    });
    assert.equal(status, 200);
    assert.equal(type, 'text/event-stream');
    assert.match(first, /^data: \{"type":"speech\.audio\.delta"/);
    assert.ok(!first.includes('speech.audio.done'), 'the first piece held the whole stream');
    assert.match(whole, /data: \{"type":"speech\.audio\.done"/);
    t.diagnostic(`first piece ${first.length} of ${whole.length} characters`);
    agent.destroy();
  } finally {
    await stopNginx(nginx);
    await server.stop();
  }
});
