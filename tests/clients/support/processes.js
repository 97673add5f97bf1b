'use strict';
// Child processes of a node test: the vendor simulator on the fixed port of the build, the
// simulator build of the server on a free loopback port, nginx. Each captures its output,
// is stopped by the test that started it, and is killed when the test process exits.

const { spawn } = require('node:child_process');
const net = require('node:net');
const fs = require('node:fs');
const path = require('node:path');

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through ctest`);
  return value;
}

const build = {
  get vendorSim() { return requiredEnv('KESTROVA_VENDOR_SIM_BIN'); },
  get serverSim() { return requiredEnv('KESTROVA_TTS_SERVER_SIM_BIN'); },
  // The simulator build with a 2.5 s write limit instead of 15 s.
  get serverShortLimits() { return requiredEnv('KESTROVA_TTS_SERVER_SHORT_LIMITS_BIN'); },
  get certDir() { return requiredEnv('KESTROVA_TEST_CERT_DIR'); },
  get simPort() { return Number(requiredEnv('KESTROVA_SIM_FIXED_PORT')); },
  get sourceDir() { return requiredEnv('KESTROVA_SOURCE_DIR'); },
  get binaryDir() { return requiredEnv('KESTROVA_BINARY_DIR'); },
};

const live = new Set();
process.on('exit', () => {
  for (const child of live) {
    try { child.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

// Waits until predicate() holds, polling every 10 ms; fails after timeoutMs.
async function waitFor(what, predicate, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

class Child {
  constructor(name, argv, env) {
    this.name = name;
    this.stdout = '';
    this.stderr = '';
    this.exitCode = undefined;
    this.proc = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    live.add(this.proc);
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => {
      this.proc.on('close', (code, signal) => {
        live.delete(this.proc);
        this.exitCode = code ?? `signal ${signal}`;
        resolve(this.exitCode);
      });
      this.proc.on('error', (err) => {
        live.delete(this.proc);
        this.stderr += `spawn failed: ${err.message}\n`;
        this.exitCode = 'spawn error';
        resolve(this.exitCode);
      });
    });
  }

  running() { return this.exitCode === undefined; }

  async waitOutput(what, test, timeoutMs = 10000) {
    return waitFor(`${this.name}: ${what}`, () => {
      if (!this.running()) {
        throw new Error(`${this.name} ended (${this.exitCode}) before ${what}:\n${this.stderr}`);
      }
      return test(this);
    }, timeoutMs);
  }

  // SIGTERM, then SIGKILL after graceMs; resolves with the exit code.
  async stop(graceMs = 8000) {
    if (!this.running()) return this.exitCode;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), graceMs);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}

function canListen(port, host, ipv6Only) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen({ port, host, ipv6Only, exclusive: true }, () => server.close(() => resolve(true)));
  });
}

// A port below the kernel's ephemeral range (as the C++ tests choose theirs), so no client
// socket of a busy run can take it between this check and the listener that uses it, and in
// 10000-19999, which holds none of the project's fixed ports (8080, 6379, the simulator's
// 29443). Checked on every address, as the server listens on all of them. Only for servers
// that cannot report their port; a server of the test's own listens on port 0.
async function freePort() {
  for (let attempt = 0; attempt < 200; ++attempt) {
    const port = 10000 + Math.floor(Math.random() * 10000);
    if (port === build.simPort) continue;
    if ((await canListen(port, '::', false)) && (await canListen(port, '127.0.0.1', false))) {
      return port;
    }
  }
  throw new Error('no free port found');
}

function baseEnv() {
  const env = {};
  // KESTROVA_SIM_PORT: where this test's simulator listens, for the servers it starts.
  for (const name of ['PATH', 'HOME', 'TZ', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS',
    'LSAN_OPTIONS', 'KESTROVA_SIM_PORT']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  env.PATH ??= '/usr/bin:/bin';
  return env;
}

const simulatorCredentials = {
  BYTEDANCE_TTS_API_KEY: 'test-api-key',
  BYTEDANCE_TTS_RESOURCE_ID: 'test-resource',
  BYTEDANCE_TTS_SPEAKER: 'test-speaker',
};

// The simulator on the port that the simulator build of the server talks to. The tone voice
// (the default here) gives 60 ms of 24000 Hz audio per character of the text.
async function startSimulator({ speech = 'tone', speakers = [] } = {}) {
  const argv = [build.vendorSim, '--listen', `127.0.0.1:${build.simPort}`,
    '--cert', path.join(build.certDir, 'server.pem'), '--key', path.join(build.certDir, 'server.key'),
    '--api-key', simulatorCredentials.BYTEDANCE_TTS_API_KEY,
    '--resource-id', simulatorCredentials.BYTEDANCE_TTS_RESOURCE_ID,
    '--speaker', simulatorCredentials.BYTEDANCE_TTS_SPEAKER,
    '--parent-pid', String(process.pid)];
  for (const speaker of speakers) argv.push('--speaker', speaker);
  if (speech) argv.push('--speech', speech);
  const sim = new Child('vendor_sim', argv, baseEnv());
  await sim.waitOutput('its listening line', (c) => /vendor_sim listening on .*\n/.test(c.stdout));
  return sim;
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

class Server extends Child {
  // The access-log lines of speech requests: method, target, peer host and port, status.
  speechLog() {
    const lines = [];
    const re = /middleware\.cpp:\d+: (\S+) (\/v1\/audio\/speech\S*) (\S+):(\d+) (\d{3}) /g;
    for (const m of this.stderr.matchAll(re)) {
      lines.push({ method: m[1], target: m[2], host: m[3], port: Number(m[4]), status: Number(m[5]) });
    }
    return lines;
  }

  url(p = '') { return `http://127.0.0.1:${this.port}${p}`; }
}

// The simulator build of the server (or `binary`) with `env` on top of the simulator's
// credentials (a variable given as undefined is left out), on a free port; resolves once it
// accepts connections.
async function startServer(env = {}, binary = build.serverSim) {
  const port = await freePort();
  const full = { ...baseEnv(), ...simulatorCredentials, ...env, PORT: String(port) };
  for (const [name, value] of Object.entries(full)) if (value === undefined) delete full[name];
  const server = new Server(path.basename(binary), [binary], full);
  server.port = port;
  await server.waitOutput('its banner', (c) => c.stderr.includes('Speaker: '));
  await server.waitOutput('a listening socket', () => connects(port));
  return server;
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(require('node:os').tmpdir(), `kestrova-${prefix}-`));
}

module.exports = {
  build, waitFor, Child, Server, freePort, baseEnv, simulatorCredentials, startSimulator,
  startServer, tempDir,
};
