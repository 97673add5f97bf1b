'use strict';
// `cmake --install` of this build into a scratch prefix, the installed systemd unit checked by
// systemd-analyze, and the unit's system-call filter and address families held against what
// the server really does (strace) during a start, a health report, a synthesis and a stop.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { build, Child, baseEnv, simulatorCredentials, startSimulator, freePort, tempDir, waitFor } =
  require('../clients/support/processes');
const { request, soxi, tone } = require('../clients/support/http');

const cmake = process.env.KESTROVA_CMAKE || 'cmake';
let prefix;
let unitFile;

before(() => {
  prefix = path.join(tempDir('install'), 'usr');
  execFileSync(cmake, ['--install', build.binaryDir, '--prefix', prefix], { stdio: 'pipe' });
  unitFile = path.join(prefix, 'lib/systemd/system/kestrova.service');
});
after(() => { if (prefix) fs.rmSync(path.dirname(prefix), { recursive: true, force: true }); });

test('the container copies everything the package build reads', () => {
  // The image is not built here (no registry), but its build context is: the paths the build
  // stage copies, configured as the package preset, as `scripts/setup package` does in it.
  const source = process.env.KESTROVA_SOURCE_DIR;
  const containerfile = fs.readFileSync(path.join(source, 'deploy/container/Containerfile'), 'utf8');
  const buildStage = containerfile.split(/^FROM /m)[1];
  const context = tempDir('container-context');
  try {
    for (const line of buildStage.split('\n')) {
      const copy = line.match(/^COPY\s+(?!--)(.+)$/);
      if (!copy) continue;
      const words = copy[1].trim().split(/\s+/);
      const destination = words.pop();
      for (const item of words) {
        const target = destination === './' ? path.join(context, item) : path.join(context, destination);
        fs.cpSync(path.join(source, item), target, { recursive: true });
      }
    }
    const configured = spawnSync(cmake, ['--preset', 'package'], { cwd: context, encoding: 'utf8' });
    assert.equal(configured.status, 0, configured.stderr);
  } finally {
    fs.rmSync(context, { recursive: true, force: true });
  }
});

test('the install puts the server, the unit and the documentation in the usual places', () => {
  const mode = (p) => fs.statSync(path.join(prefix, p)).mode & 0o777;
  assert.equal(mode('bin/tts_server'), 0o755);
  assert.deepEqual(fs.readdirSync(path.join(prefix, 'bin')), ['tts_server'], 'no test build is installed');
  assert.equal(mode('lib/systemd/system/kestrova.service'), 0o644);
  assert.equal(mode('lib/systemd/system/kestrova.socket'), 0o644);
  for (const doc of ['README.md', 'architecture.md', 'clients.md', 'deployment.md',
    'examples/nginx/kestrova.conf', 'examples/systemd/kestrova.env', 'examples/systemd/kestrova.service',
    'examples/systemd/kestrova.socket',
    'examples/container/Containerfile']) {
    assert.equal(mode(`share/doc/kestrova/${doc}`), 0o644, doc);
  }
  const unit = fs.readFileSync(unitFile, 'utf8');
  assert.match(unit, new RegExp(`^ExecStart=${prefix}/bin/tts_server$`, 'm'));
  assert.match(unit, new RegExp(`^Documentation=file:${prefix}/share/doc/kestrova/README.md$`, 'm'));
  assert.doesNotMatch(unit, /BYTEDANCE_TTS_API_KEY=|OPENAI_TTS_API_KEY=/, 'no secret in the unit');
});

test('systemd-analyze verifies the unit and rates its exposure', (t) => {
  // The service needs its socket: both are verified together, as systemd loads them.
  const socketFile = path.join(path.dirname(unitFile), 'kestrova.socket');
  const verify = spawnSync('systemd-analyze', ['verify', unitFile, socketFile], { encoding: 'utf8' });
  assert.equal(verify.status, 0, verify.stderr);
  assert.equal(verify.stderr.split('\n').filter((l) => /kestrova\.(service|socket)/.test(l)).join('\n'), '');
  const unit = fs.readFileSync(unitFile, 'utf8');
  assert.match(unit, /^Type=notify$/m);
  assert.match(unit, /^WatchdogSec=\d+s$/m);
  assert.match(unit, /^Requires=kestrova\.socket$/m);

  const security = spawnSync('systemd-analyze', ['security', '--offline=yes', '--threshold=20', unitFile], { encoding: 'utf8' });
  const overall = /Overall exposure level for kestrova\.service: ([\d.]+) (\S+)/.exec(security.stdout);
  assert.ok(overall, security.stdout + security.stderr);
  assert.equal(security.status, 0, `exposure ${overall[1]} ${overall[2]} is above 2.0`);
  t.diagnostic(`systemd-analyze security: ${overall[1]} ${overall[2]}`);
});

// The directive's values, all of its lines in order ("~" lines deny).
function directive(unit, name) {
  return [...unit.matchAll(new RegExp(`^${name}=(.*)$`, 'gm'))].map((m) => m[1].trim());
}

// Every group of `systemd-analyze syscall-filter`, expanded to system-call names.
function syscallGroups() {
  const text = execFileSync('systemd-analyze', ['syscall-filter'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const groups = new Map();
  let current;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    if (!raw.startsWith(' ') && line.startsWith('@')) {
      current = line;
      groups.set(current, []);
    } else if (current) {
      groups.get(current).push(line);
    }
  }
  const expand = (name, seen = new Set()) => {
    if (!name.startsWith('@')) return [name];
    if (seen.has(name)) return [];
    seen.add(name);
    assert.ok(groups.has(name), `unknown group ${name}`);
    return groups.get(name).flatMap((member) => expand(member, seen));
  };
  return expand;
}

function allowedSyscalls(unit) {
  const expand = syscallGroups();
  let allowed;
  for (const value of directive(unit, 'SystemCallFilter')) {
    const deny = value.startsWith('~');
    const names = value.replace(/^~/, '').split(/\s+/).flatMap((n) => expand(n));
    if (deny) {
      allowed = new Set([...(allowed || [])].filter((n) => !names.includes(n)));
    } else {
      allowed = new Set([...(allowed || []), ...names]);
    }
  }
  return allowed;
}

// Runs `binary` under strace -f through start-up, /health, one speech request and SIGTERM;
// returns the system calls and socket families it used and the speech reply.
async function traced(binary, env) {
  const dir = tempDir('strace');
  const port = await freePort();
  const out = path.join(dir, 'trace');
  const child = new Child('strace', ['strace', '-f', '-qq', '-o', out, binary],
    { ...baseEnv(), ...env, PORT: String(port) });
  // The server itself: the first pid of the trace. A tracer that dies would leave it running
  // detached, so it is signalled directly.
  let server;
  const signalServer = (signal) => {
    try { if (server) process.kill(server, signal); } catch { /* already gone */ }
  };
  try {
    await child.waitOutput('the banner', (c) => c.stderr.includes('Speaker: '), 20000);
    server = Number(/^(\d+) /.exec(fs.readFileSync(out, 'utf8'))[1]);
    const url = `http://127.0.0.1:${port}`;
    await waitFor('the listener', () => request(`${url}/health`).then((r) => r.status === 200, () => false), 20000);
    const speech = await request(`${url}/v1/audio/speech`, { body: JSON.stringify({ input: 'Traced' }), timeoutMs: 60000 });
    signalServer('SIGTERM');
    // strace ends with the exit status of the program it ran.
    assert.equal(await Promise.race([child.exited, new Promise((r) => setTimeout(() => r('no exit in 20 s'), 20000).unref())]), 0,
      child.stderr);
    const trace = fs.readFileSync(out, 'utf8');
    const calls = new Set([...trace.matchAll(/^\d+ +([a-z0-9_]+)\(/gm)].map((m) => m[1]));
    const families = new Set([...trace.matchAll(/^\d+ +socket\((AF_[A-Z0-9]+)/gm)].map((m) => m[1]));
    const writableCode = trace.split('\n').filter((l) => /^\d+ +(mmap|mprotect|pkey_mprotect)\(.*PROT_WRITE\|PROT_EXEC/.test(l));
    return { calls, families, writableCode, speech };
  } finally {
    if (child.running()) signalServer('SIGKILL');
    await child.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('the server stays within the unit\'s system calls and address families', async (t) => {
  const unit = fs.readFileSync(unitFile, 'utf8');
  const allowed = allowedSyscalls(unit);
  const families = new Set(directive(unit, 'RestrictAddressFamilies').flatMap((v) => v.split(/\s+/)));
  assert.ok(allowed.size > 100 && families.size > 0);

  const simulator = await startSimulator();
  try {
    const runs = [
      // The installed build: its vendor host cannot be resolved here, which still runs the
      // resolver and ends in a 500.
      { name: 'installed tts_server', binary: path.join(prefix, 'bin/tts_server'), status: 500 },
      // The same program built against the simulator: a whole TLS exchange and a WAV.
      { name: 'tts_server_sim', binary: build.serverSim, status: 200 },
    ];
    for (const run of runs) {
      const got = await traced(run.binary, simulatorCredentials);
      assert.equal(got.speech.status, run.status, `${run.name}: ${got.speech.body}`);
      if (run.status === 200) assert.equal(soxi(got.speech.body).samples, tone.samplesFor('Traced'));
      const outside = [...got.calls].filter((c) => !allowed.has(c)).sort();
      assert.deepEqual(outside, [], `${run.name}: system calls outside SystemCallFilter`);
      assert.deepEqual([...got.families].filter((f) => !families.has(f)), [], `${run.name}: socket families`);
      assert.deepEqual(got.writableCode, [], `${run.name}: MemoryDenyWriteExecute`);
      t.diagnostic(`${run.name}: ${got.calls.size} distinct system calls, families ${[...got.families].join(' ')}`);
    }
  } finally {
    await simulator.stop();
  }
});
