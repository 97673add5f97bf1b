'use strict';
// deploy/kubernetes without a cluster: the files as kubectl and kustomize read them, the
// objects' references to each other and to the image, the grace period against the drain, the
// variables against the service's own table, and the simulator build of the server run with
// the Deployment's environment, answering the probes' paths before and during a drain.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
// From tests/clients/node_modules (NODE_PATH, set by ctest), as the client tests' packages.
const YAML = require('yaml');
const { build, simulatorCredentials, startSimulator, startServer, tempDir, waitFor } =
  require('../clients/support/processes');
const { request } = require('../clients/support/http');

const folder = path.join(build.sourceDir, 'deploy/kubernetes');

// README.md, Limits and Signals: a vendor exchange lasts at most 30 s whatever
// BYTEDANCE_TTS_TIMEOUT says, and a stop gives syntheses in progress 5 s to deliver.
const vendorCapSeconds = 30;
const shutdownGraceSeconds = 5;

// Every YAML file of the folder, each document as YAML 1.1 reads it: Kubernetes' reader takes
// `yes`, `on` and unquoted numbers as booleans and numbers, so this reading shows the values
// that would not be strings there.
function manifests() {
  const files = fs.readdirSync(folder).filter((f) => /\.ya?ml$/.test(f)).sort();
  return files.map((file) => {
    const text = fs.readFileSync(path.join(folder, file), 'utf8');
    const documents = YAML.parseAllDocuments(text, { version: '1.1', uniqueKeys: true });
    for (const d of documents) {
      assert.deepEqual([...d.errors, ...d.warnings].map(String), [], `${file} does not parse cleanly`);
    }
    return { file, text, documents: documents.map((d) => d.toJS()).filter((d) => d !== null) };
  });
}

function objects() {
  const byKind = {};
  for (const m of manifests()) {
    for (const o of m.documents) byKind[o.kind] = { ...o, file: m.file, text: m.text };
  }
  return byKind;
}

function podSpec(deployment) { return deployment.spec.template.spec; }

function containers(deployment) {
  const spec = podSpec(deployment);
  return [...(spec.initContainers || []), ...spec.containers];
}

function envEntry(container, name) {
  return (container.env || []).find((e) => e.name === name);
}

// Go's duration syntax, as the service reads it (common/duration.h): an optional sign, then
// terms such as 1.5h, 30s, 500ms; "0" alone is zero. Milliseconds.
function durationMs(text) {
  const units = { ns: 1e-6, us: 1e-3, 'µs': 1e-3, 'μs': 1e-3, ms: 1, s: 1e3, m: 6e4, h: 36e5 };
  const signed = /^([+-]?)(.+)$/.exec(text);
  assert.ok(signed, `not a duration: "${text}"`);
  if (signed[2] === '0') return 0;
  const term = /(\d+\.?\d*|\.\d+)(ns|us|µs|μs|ms|s|m|h)/y;
  let total = 0;
  while (term.lastIndex < signed[2].length) {
    const at = term.lastIndex;
    const t = term.exec(signed[2]);
    assert.ok(t, `not a duration: "${text}" (at "${signed[2].slice(at)}")`);
    total += Number(t[1]) * units[t[2]];
  }
  return signed[1] === '-' ? -total : total;
}

// The names of config/variables.cpp's table (each row starts {"NAME", Group::), and the
// secrets' variables of config/secret_files.h (SecretVariable kName{"NAME", "NAME_FILE"}).
function serviceVariables() {
  const table = fs.readFileSync(path.join(build.sourceDir, 'config/variables.cpp'), 'utf8');
  const secrets = fs.readFileSync(path.join(build.sourceDir, 'config/secret_files.h'), 'utf8');
  const names = [...table.matchAll(/\{"([A-Z][A-Z0-9_]*)",\s*Group::/g)].map((m) => m[1]);
  for (const m of secrets.matchAll(/SecretVariable \w+\{"([A-Z0-9_]+)",\s*"([A-Z0-9_]+)"\}/g)) {
    names.push(m[1], m[2]);
  }
  return new Set(names);
}

function subsetOf(some, whole) {
  return Object.entries(some || {}).every(([k, v]) => whole[k] === v);
}

describe('the files', () => {
  test('parse as YAML, one object each, listed exactly by the kustomization', () => {
    const all = manifests();
    const kustomization = all.find((m) => m.file === 'kustomization.yaml');
    assert.ok(kustomization, 'kustomization.yaml');
    assert.equal(kustomization.documents.length, 1);
    assert.equal(kustomization.documents[0].kind, 'Kustomization');
    const others = all.filter((m) => m !== kustomization);
    assert.deepEqual([...kustomization.documents[0].resources].sort(), others.map((m) => m.file));

    // The API versions that current clusters serve (the beta ones of PodDisruptionBudget
    // and HorizontalPodAutoscaler are gone since 1.25 and 1.26).
    const served = { Deployment: 'apps/v1', Service: 'v1', PodDisruptionBudget: 'policy/v1',
      HorizontalPodAutoscaler: 'autoscaling/v2' };
    const kinds = [];
    for (const m of others) {
      assert.equal(m.documents.length, 1, `${m.file}: one object a file`);
      const o = m.documents[0];
      assert.ok(o.metadata && o.metadata.name, `${m.file}: metadata.name`);
      assert.equal(o.apiVersion, served[o.kind], `${m.file}: ${o.kind} ${o.apiVersion}`);
      kinds.push(o.kind);
    }
    assert.deepEqual(kinds.sort(), Object.keys(served).sort());
  });

  test('the objects refer to each other and to the image', () => {
    const o = objects();
    const deployment = o.Deployment;
    const labels = deployment.spec.template.metadata.labels;
    assert.ok(subsetOf(deployment.spec.selector.matchLabels, labels), 'the Deployment selects its pods');
    assert.ok(Object.keys(o.Service.spec.selector).length > 0 && subsetOf(o.Service.spec.selector, labels),
      'the Service selects the pods');
    assert.ok(subsetOf(o.PodDisruptionBudget.spec.selector.matchLabels, labels), 'the budget selects the pods');
    const target = o.HorizontalPodAutoscaler.spec.scaleTargetRef;
    assert.deepEqual([target.apiVersion, target.kind, target.name],
      [deployment.apiVersion, deployment.kind, deployment.metadata.name]);
    // A count in the Deployment would undo the autoscaler's on every apply.
    assert.equal(deployment.spec.replicas, undefined);

    // A single replica can be evicted too.
    assert.equal(o.PodDisruptionBudget.spec.maxUnavailable, 1);
    assert.equal(o.PodDisruptionBudget.spec.minAvailable, undefined);

    const containerfile = fs.readFileSync(path.join(build.sourceDir, 'deploy/container/Containerfile'), 'utf8');
    const imagePort = Number(/^ENV PORT=(\d+)$/m.exec(containerfile)[1]);
    const imageUser = /^USER (\d+)(?::(\d+))?$/m.exec(containerfile);
    assert.ok(imageUser, 'the Containerfile names a numeric user');

    const [container] = podSpec(deployment).containers;
    const http = container.ports.find((p) => p.name === o.Service.spec.ports[0].targetPort ||
      p.containerPort === o.Service.spec.ports[0].targetPort);
    assert.ok(http, 'the Service\'s targetPort is a port of the container');
    assert.equal(http.containerPort, imagePort);
    assert.equal(envEntry(container, 'PORT')?.value ?? String(imagePort), String(http.containerPort),
      'the service listens on the container port');
    for (const probe of ['livenessProbe', 'readinessProbe']) {
      const get = container[probe].httpGet;
      assert.ok(get, `${probe} is an HTTP GET`);
      assert.ok(get.port === http.name || get.port === http.containerPort, `${probe} port`);
      assert.ok(get.scheme === undefined || get.scheme === 'HTTP', `${probe}: the service speaks plain HTTP`);
    }

    const pod = podSpec(deployment).securityContext || {};
    const own = container.securityContext || {};
    const effective = (key) => own[key] ?? pod[key];
    assert.equal(effective('runAsNonRoot'), true);
    assert.equal(effective('runAsUser'), Number(imageUser[1]), 'the image\'s user');
    if (imageUser[2]) assert.equal(effective('runAsGroup'), Number(imageUser[2]), 'the image\'s group');
    assert.equal(own.readOnlyRootFilesystem, true);
    assert.equal(own.allowPrivilegeEscalation, false);
    assert.deepEqual(own.capabilities?.drop, ['ALL']);
    assert.equal(effective('seccompProfile')?.type, 'RuntimeDefault');
  });

  test('the keys are files of a mounted Secret, never values', () => {
    const all = manifests();
    assert.ok(!all.some((m) => m.documents.some((d) => d.kind === 'Secret')), 'no Secret object');
    const spec = podSpec(objects().Deployment);
    const [container] = spec.containers;
    for (const name of ['BYTEDANCE_TTS_API_KEY', 'OPENAI_TTS_API_KEY']) {
      // A variable beside its _FILE is refused by the service; the variable would show the key.
      assert.equal(envEntry(container, name), undefined, `${name} is set`);
      const entry = envEntry(container, `${name}_FILE`);
      assert.ok(entry && typeof entry.value === 'string', `${name}_FILE`);
      const mount = (container.volumeMounts || []).find((v) => entry.value.startsWith(`${v.mountPath}/`));
      assert.ok(mount, `${entry.value} is in a mounted volume`);
      assert.equal(mount.readOnly, true, `${mount.name} is read-only`);
      const volume = (spec.volumes || []).find((v) => v.name === mount.name);
      assert.ok(volume?.secret?.secretName, `${mount.name} is a Secret volume`);
      // Optional would start a pod without its keys.
      assert.notEqual(volume.secret.optional, true, `${mount.name} optional`);
      assert.equal(volume.secret.defaultMode & 0o007, 0, 'the key files are not world-readable');
    }
  });
});

describe('the environment', () => {
  test('the grace period covers the drain delay, the vendor cap and the shutdown', () => {
    const deployment = objects().Deployment;
    const [container] = podSpec(deployment).containers;
    const drain = envEntry(container, 'KESTROVA_DRAIN_DELAY');
    assert.ok(drain && typeof drain.value === 'string', 'KESTROVA_DRAIN_DELAY is set');
    const drainSeconds = durationMs(drain.value) / 1000;
    assert.ok(drainSeconds > 0, `a drain delay of ${drain.value}`);
    // Kubernetes' default when the field is left out.
    const grace = podSpec(deployment).terminationGracePeriodSeconds ?? 30;
    assert.ok(grace >= drainSeconds + vendorCapSeconds + shutdownGraceSeconds,
      `terminationGracePeriodSeconds ${grace} < ${drainSeconds} + ${vendorCapSeconds} + ${shutdownGraceSeconds}`);
    // A balancer that follows the readiness probe rather than the endpoints sees the drain
    // before the listener closes.
    const ready = container.readinessProbe;
    const noticed = (ready.periodSeconds ?? 10) * (ready.failureThreshold ?? 3);
    assert.ok(noticed < drainSeconds, `readiness fails after ${noticed} s, the drain lasts ${drainSeconds} s`);
  });

  test('every variable set, or offered in a comment, is one the service reads', () => {
    const known = serviceVariables();
    // A table that no longer matches the pattern would let anything through.
    for (const name of ['PORT', 'BYTEDANCE_TTS_API_KEY_FILE', 'KESTROVA_PROBES', 'KESTROVA_DRAIN_DELAY']) {
      assert.ok(known.has(name), `the table's pattern finds ${name}`);
    }
    const deployment = objects().Deployment;
    const set = [];
    for (const container of containers(deployment)) {
      assert.equal(container.envFrom, undefined, `${container.name}: envFrom sets names that cannot be checked here`);
      for (const entry of container.env || []) {
        set.push(entry.name);
        if ('value' in entry) assert.equal(typeof entry.value, 'string', `${entry.name}: Kubernetes takes only strings`);
      }
    }
    // The commented entries that the comments tell an operator to uncomment.
    const offered = [...deployment.text.matchAll(/^\s*#\s*-\s*name:\s*([A-Z][A-Z0-9_]*)\s*$/gm)].map((m) => m[1]);
    assert.ok(offered.includes('KESTROVA_REDIS_URL') && offered.includes('KESTROVA_FLEET_MAX_CONCURRENT'),
      'the shared limits are shown');
    assert.deepEqual([...set, ...offered].filter((n) => !known.has(n)), []);
    assert.equal(new Set(set).size, set.length, 'a variable set twice');
    // Otherwise the kubelet adds KESTROVA_SERVICE_HOST, KESTROVA_PORT and the like.
    assert.equal(podSpec(deployment).enableServiceLinks, false);
  });
});

describe('the server with the Deployment\'s environment', () => {
  let simulator;
  const callerKey = 'kubernetes-test-caller-key';
  before(async () => { simulator = await startSimulator(); });
  after(async () => { if (simulator) await simulator.stop(); });

  // The Deployment's literal values; what comes from the Secret or the ConfigMap is the
  // simulator's account, and the callers' key one of the test's own. PORT is replaced by a free
  // port (startServer): 8080 may be taken on this machine.
  // The Secret volume is a scratch directory holding the simulator's vendor key and the
  // test's caller key under the names the manifest's paths give.
  const secretFiles = {
    BYTEDANCE_TTS_API_KEY_FILE: simulatorCredentials.BYTEDANCE_TTS_API_KEY,
    OPENAI_TTS_API_KEY_FILE: callerKey,
  };
  let secretDir;
  before(() => { secretDir = tempDir('k8s-secrets'); });
  after(() => { if (secretDir) fs.rmSync(secretDir, { recursive: true, force: true }); });

  function deploymentEnvironment(container) {
    // Empty is unset: the server's usual test credentials must not stand beside the file.
    const env = { BYTEDANCE_TTS_API_KEY: '', OPENAI_TTS_API_KEY: '' };
    for (const entry of container.env) {
      if (entry.name in secretFiles) {
        const file = path.join(secretDir, path.basename(entry.value));
        fs.writeFileSync(file, `${secretFiles[entry.name]}\n`, { mode: 0o600 });
        env[entry.name] = file;
      } else if ('value' in entry) env[entry.name] = entry.value;
      else if (entry.name in simulatorCredentials) env[entry.name] = simulatorCredentials[entry.name];
      else assert.fail(`${entry.name} comes from ${JSON.stringify(entry.valueFrom)}: no test value for it`);
    }
    return env;
  }

  function probePaths(container) {
    return { live: container.livenessProbe.httpGet.path, ready: container.readinessProbe.httpGet.path };
  }

  async function get(server, p) {
    // No Authorization: the probes carry no caller key.
    const res = await request(server.url(p), { timeoutMs: 2000 });
    let status;
    try { status = JSON.parse(res.body.toString()).status; } catch { /* not JSON */ }
    return { code: res.status, status, text: res.body.toString() };
  }

  async function killed(server) {
    if (server.running()) server.proc.kill('SIGKILL');
    await server.exited;
  }

  test('takes the environment as it is and answers both probes with 200', async () => {
    const [container] = podSpec(objects().Deployment).containers;
    const env = deploymentEnvironment(container);
    const paths = probePaths(container);
    const server = await startServer(env);
    try {
      // The service read the manifest's delay as this test reads it.
      const shown = await server.waitOutput('the drain delay line', (c) => /Drain delay: (\S+)/.exec(c.stderr), 5000);
      assert.equal(durationMs(shown[1]), durationMs(env.KESTROVA_DRAIN_DELAY));
      const live = await get(server, paths.live);
      assert.equal(live.code, 200, live.text);
      const ready = await get(server, paths.ready);
      assert.equal(ready.code, 200, `${ready.text}\n${server.stderr}`);
    } finally {
      await killed(server);
    }
  });

  test('SIGTERM fails readiness at once, serves for the delay, then exits 0', async () => {
    const [container] = podSpec(objects().Deployment).containers;
    const paths = probePaths(container);
    // A 2 s delay instead of the manifest's, so the test does not wait the whole drain; the
    // manifest's own value is read and checked above.
    const delayMs = durationMs('2s');
    const server = await startServer({ ...deploymentEnvironment(container), KESTROVA_DRAIN_DELAY: '2s' });
    try {
      assert.equal((await get(server, paths.ready)).code, 200, server.stderr);
      const signalled = Date.now();
      server.proc.kill('SIGTERM');
      const draining = await waitFor('readiness to fail', async () => {
        const r = await get(server, paths.ready);
        return r.code === 503 ? r : false;
      }, 500);
      assert.equal(draining.status, 'draining', draining.text);
      const live = await get(server, paths.live);
      assert.equal(live.code, 200, live.text);
      assert.ok(Date.now() - signalled <= 500, `the drain showed after ${Date.now() - signalled} ms`);

      // Still serving shortly before the delay ends.
      await new Promise((r) => setTimeout(r, Math.max(0, signalled + delayMs - 400 - Date.now())));
      assert.equal((await get(server, paths.live)).code, 200);
      assert.equal((await get(server, paths.ready)).status, 'draining');

      const bound = delayMs + shutdownGraceSeconds * 1000 + 3000;
      const code = await Promise.race([server.exited,
        new Promise((r) => setTimeout(() => r(`no exit in ${bound} ms`), bound).unref())]);
      const ended = Date.now() - signalled;
      assert.equal(code, 0, server.stderr);
      assert.ok(ended >= delayMs, `exited ${ended} ms after SIGTERM, before the ${delayMs} ms delay`);
    } finally {
      await killed(server);
    }
  });
});
