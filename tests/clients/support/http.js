'use strict';
// Plain HTTP(S) exchanges for the node tests, the simulator's control endpoints, and soxi's
// reading of a WAV body.

const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { build, tempDir } = require('./processes');

// One exchange. options: method, headers, body (string or Buffer), localAddress, agent, ca,
// timeoutMs. Resolves with { status, headers, body } (body a Buffer).
function request(url, options = {}) {
  const target = new URL(url);
  const lib = target.protocol === 'https:' ? https : http;
  const body = options.body === undefined ? undefined : Buffer.from(options.body);
  const headers = { ...(options.headers || {}) };
  if (body !== undefined && !Object.keys(headers).some((h) => h.toLowerCase() === 'content-length')) {
    headers['Content-Length'] = body.length;
  }
  return new Promise((resolve, reject) => {
    const req = lib.request(target, {
      method: options.method || (body === undefined ? 'GET' : 'POST'),
      headers,
      agent: options.agent,
      localAddress: options.agent ? undefined : options.localAddress,
      ca: options.ca,
      timeout: options.timeoutMs ?? 30000,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${url}: no answer in time`)));
    req.on('error', reject);
    req.end(body);
  });
}

function testCa() {
  return fs.readFileSync(path.join(build.certDir, 'ca.pem'));
}

// The simulator's control endpoints (same TLS port as its speech endpoint).
const sim = {
  async control(method, p) {
    const res = await request(`https://127.0.0.1:${build.simPort}${p}`, {
      method, ca: testCa(), body: method === 'POST' ? '' : undefined,
    });
    if (res.status !== 200) throw new Error(`${method} ${p}: ${res.status} ${res.body}`);
    return res.body.toString();
  },
  // Every recorded synthesis request: { connection, method, target, headers: [[n, v]], body },
  // and `additions`, the text of the object that req_params.additions held, when it held one.
  async requests() {
    const text = await this.control('GET', '/_sim/requests');
    // Every byte outside ! .. ~ (and % itself) comes as %XX.
    const decode = (s) => Buffer.from(s.replace(/%([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8');
    const out = [];
    let current = null;
    for (const line of text.split('\n')) {
      if (!line) continue;
      const [word, ...rest] = line.split(' ');
      if (word === 'request') current = { connection: Number(rest[0]), headers: [] };
      else if (word === 'method') current.method = decode(rest[0] || '');
      else if (word === 'target') current.target = decode(rest[0] || '');
      else if (word === 'header') current.headers.push([decode(rest[0]), decode(rest[1] || '')]);
      else if (word === 'body') current.body = decode(rest[0] || '');
      else if (word === 'additions') current.additions = decode(rest[0] || '');
      else if (word === 'end') out.push(current);
    }
    return out;
  },
  async held() { return Number(await this.control('GET', '/_sim/held')); },
  async release() { return Number(await this.control('POST', '/_sim/release')); },
};

function header(recorded, name) {
  const found = recorded.headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
  return found ? found[1] : undefined;
}

// What soxi reads from a WAV body: channels, rate, bits, samples.
function soxi(bytes) {
  const dir = tempDir('wav');
  const file = path.join(dir, 'speech.wav');
  fs.writeFileSync(file, bytes);
  try {
    const read = (flag) => Number(execFileSync('soxi', [flag, file], { encoding: 'utf8' }).trim());
    return { channels: read('-c'), rate: read('-r'), bits: read('-b'), samples: read('-s') };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The tone voice of the simulator: 60 ms of 24000 Hz audio per character of the spoken text.
const tone = {
  rate: 24000,
  samplesFor(text) { return Math.max(1, [...text].length) * 1440; },
};

module.exports = { request, sim, header, soxi, tone, testCa };
