'use strict';
// deploy/observability against the service: the Grafana dashboard's model and queries, and
// every metric family that its panels and the alert rules read, looked up on the /metrics page
// of the simulator build of the server after a whole and a streamed synthesis, with two caller
// keys counted apart and a real redis-server behind the shared limits.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
// From tests/clients/node_modules (NODE_PATH, set by ctest), as the client tests' packages.
const YAML = require('yaml');
const { build, Child, baseEnv, freePort, startSimulator, startServer, tempDir, waitFor } =
  require('../clients/support/processes');
const { request } = require('../clients/support/http');

const folder = path.join(build.sourceDir, 'deploy/observability');

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through ctest`);
  return value;
}

// --- Reading PromQL ---------------------------------------------------------------------------

// Words that stand where a metric name could but are operators or modifiers; an aggregation
// or function is told by the parenthesis after it instead (its `by (...)` is removed first).
const keywords = new Set(['by', 'without', 'on', 'ignoring', 'group_left', 'group_right', 'bool',
  'offset', 'and', 'or', 'unless', 'atan2', 'inf', 'nan']);

// The expression without what can hold no metric name: string literals, label matchers,
// ranges, Grafana variables, comments, label lists of grouping clauses, numbers and durations.
function bareWords(expr) {
  return expr
    .replace(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`[^`]*`/g, '""')
    .replace(/#.*$/gm, ' ')
    .replace(/\{[^}]*\}/g, ' ')
    .replace(/\[[^\]]*\]/g, ' ')
    .replace(/\$\{[^}]*\}|\$\w+/g, ' ')
    .replace(/\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)/g, ' ')
    .replace(/(?<![\w:.])\.?\d[\w.]*/g, ' ');
}

// The metric names that a PromQL expression selects, sorted.
function metricNames(expr) {
  const words = bareWords(expr);
  const names = new Set();
  for (const m of words.matchAll(/[A-Za-z_:][\w:]*/g)) {
    if (/^\s*\(/.test(words.slice(m.index + m[0].length))) continue;
    if (keywords.has(m[0].toLowerCase())) continue;
    names.add(m[0]);
  }
  return [...names].sort();
}

// The label names that an expression groups by or matches on. Prometheus's own target labels
// (job, instance) are on every series and left out.
function labelNames(expr) {
  const noStrings = expr.replace(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`[^`]*`/g, '""');
  const names = new Set();
  for (const m of noStrings.matchAll(/\bby\s*\(([^)]*)\)/g)) {
    for (const n of m[1].split(',').map((s) => s.trim()).filter(Boolean)) names.add(n);
  }
  for (const m of noStrings.matchAll(/\{([^}]*)\}/g)) {
    for (const l of m[1].matchAll(/([A-Za-z_]\w*)\s*(?:=~|!~|!=|=)/g)) names.add(l[1]);
  }
  for (const n of ['job', 'instance', '__name__']) names.delete(n);
  return [...names].sort();
}

// The metric names of a Grafana query variable: label_values(selector, label), where the
// label is not a metric, or query_result(expr).
function variableMetricNames(query) {
  const values = /^\s*label_values\((.*),\s*[A-Za-z_]\w*\s*\)\s*$/s.exec(query);
  if (values) return metricNames(values[1]);
  const result = /^\s*query_result\((.*)\)\s*$/s.exec(query);
  if (result) return metricNames(result[1]);
  if (/^\s*label_values\(\s*[A-Za-z_]\w*\s*\)\s*$/.test(query)) return [];
  throw new Error(`a variable query this test cannot read: ${query}`);
}

// The family that a series name belongs to on a page whose `# TYPE` lines gave `types`:
// itself, or for _bucket, _sum and _count the histogram (or, but _bucket, summary) it ends. A
// histogram's own name is no series: a query of it finds nothing.
function familyOf(name, types) {
  if (types.has(name)) return types.get(name) === 'histogram' ? null : name;
  for (const suffix of ['_bucket', '_sum', '_count']) {
    if (!name.endsWith(suffix)) continue;
    const type = types.get(name.slice(0, -suffix.length));
    if (type === 'histogram' || (type === 'summary' && suffix !== '_bucket')) {
      return name.slice(0, -suffix.length);
    }
  }
  return null;
}

// A page of the text format: the families' types, and each family's label names on its samples.
function readPage(text) {
  const types = new Map();
  for (const m of text.matchAll(/^# TYPE (\S+) (\S+)$/gm)) types.set(m[1], m[2]);
  const labels = new Map([...types.keys()].map((f) => [f, new Set()]));
  const samples = [];
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = /^([A-Za-z_:][\w:]*)(?:\{(.*)\})?\s+(\S+)$/.exec(line);
    assert.ok(m, `not a sample line: ${line}`);
    const sample = { name: m[1], labels: {}, value: Number(m[3]) };
    for (const l of (m[2] || '').matchAll(/([A-Za-z_]\w*)="((?:[^"\\]|\\.)*)"/g)) sample.labels[l[1]] = l[2];
    samples.push(sample);
    const family = familyOf(m[1], types);
    assert.ok(family, `a sample outside every family: ${line}`);
    for (const l of Object.keys(sample.labels)) labels.get(family).add(l);
  }
  return { types, labels, samples };
}

describe('reading PromQL', () => {
  test('metric names, not functions, aggregations, keywords, labels or literals', () => {
    const cases = [
      ['sum by (route, status) (rate(kestrova_http_requests_total{job=~"$job", route="/v1"}[$__rate_interval]))',
        ['kestrova_http_requests_total']],
      ['histogram_quantile(0.99, sum by (le) (rate(a_seconds_bucket{x="y"}[5m])))', ['a_seconds_bucket']],
      ['sum(rate(a_sum[1m])) / sum(rate(a_count[1m]))', ['a_count', 'a_sum']],
      ['time() - max(process_start_time_seconds)', ['process_start_time_seconds']],
      ['a * on (instance) group_left (version) b', ['a', 'b']],
      ['a * ignoring(le) group_right b', ['a', 'b']],
      ['sum(a) without (cause) > bool 0 or vector(1)', ['a']],
      ['label_replace(a, "dst_label", "$1", "src", "(.*)") unless b offset 1h30m', ['a', 'b']],
      ['topk(20, sum by (key) (increase(w_total{key!=""}[$__range]))) and c @ 1700000000', ['c', 'w_total']],
      ['count(up == 0) + 1e-3 * 0x1F', ['up']],
      ['rate(x[5m:30s]) # a comment naming not_a_metric', ['x']],
      ['sum by(job)(a)>0.10', ['a']],
      ['vector(0)', []],
    ];
    for (const [expr, names] of cases) assert.deepEqual(metricNames(expr), names, expr);
  });

  test('labels grouped by or matched on, but job and instance', () => {
    const cases = [
      ['sum by (route, status) (rate(r{job=~"$job", instance=~"$instance"}[5m]))', ['route', 'status']],
      ['histogram_quantile(0.5, sum by (le) (rate(h_bucket{cause=~"a|b", key!=""}[5m])))', ['cause', 'key', 'le']],
      ['count(x{name="a{b}", other!~"c"})', ['name', 'other']],
    ];
    for (const [expr, names] of cases) assert.deepEqual(labelNames(expr), names, expr);
  });

  test('the metrics of variable queries', () => {
    const cases = [
      ['label_values(kestrova_build_info, job)', ['kestrova_build_info']],
      ['label_values(kestrova_build_info{job=~"$job"}, instance)', ['kestrova_build_info']],
      ['query_result(max by (job) (up))', ['up']],
      ['label_values(job)', []],
    ];
    for (const [query, names] of cases) assert.deepEqual(variableMetricNames(query), names, query);
    assert.throws(() => variableMetricNames('metrics(kestrova_.*)'));
  });

  test('series names to families by the page\'s types', () => {
    const types = new Map([['h', 'histogram'], ['s', 'summary'], ['c_total', 'counter'], ['g', 'gauge']]);
    const cases = [
      ['h_bucket', 'h'], ['h_sum', 'h'], ['h_count', 'h'], ['h', null],
      ['s', 's'],
      ['s_sum', 's'], ['s_count', 's'], ['s_bucket', null],
      ['c_total', 'c_total'], ['c_total_count', null], ['c', null],
      ['g_sum', null], ['g_bucket', null], ['missing', null],
    ];
    for (const [name, family] of cases) assert.equal(familyOf(name, types), family, name);
  });
});

// --- The files ----------------------------------------------------------------------------------

function dashboard() {
  return JSON.parse(fs.readFileSync(path.join(folder, 'kestrova-dashboard.json'), 'utf8'));
}

// Every panel, those inside collapsed rows too.
function panels(model) {
  return model.panels.flatMap((p) => [p, ...(p.type === 'row' ? p.panels || [] : [])]);
}

// Every query of the dashboard: each panel target's, each variable's.
function dashboardQueries(model) {
  const queries = [];
  for (const p of panels(model)) {
    for (const t of p.targets || []) queries.push({ where: `panel ${p.id} "${p.title}" ${t.refId}`, expr: t.expr });
  }
  return queries;
}

function variableQueries(model) {
  return model.templating.list.filter((v) => v.type === 'query').map((v) => ({
    where: `variable ${v.name}`,
    query: typeof v.query === 'string' ? v.query : v.query.query,
  }));
}

function alertRules() {
  const text = fs.readFileSync(path.join(folder, 'kestrova-alerts.yml'), 'utf8');
  return YAML.parse(text).groups.flatMap((g) => g.rules);
}

function escapeRegExp(s) { return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'); }

describe('the dashboard', () => {
  test('takes its Prometheus from a variable and has job and instance variables', () => {
    const model = dashboard();
    const variables = new Map(model.templating.list.map((v) => [v.name, v]));
    const source = [...variables.values()].find((v) => v.type === 'datasource');
    assert.ok(source, 'a data source variable');
    assert.equal(source.query, 'prometheus');
    const uid = `\${${source.name}}`;
    for (const name of ['job', 'instance']) {
      const v = variables.get(name);
      assert.ok(v && v.type === 'query', `a query variable ${name}`);
      assert.equal(v.datasource.uid, uid, `${name} asks the chosen data source`);
      assert.ok(v.multi && v.includeAll, `${name}: several or all`);
      // Grafana shows the definition and runs the query: they must not tell different stories.
      assert.equal(v.definition, v.query.query ?? v.query, `${name}: definition and query`);
    }
    // Choosing a job narrows the instances offered.
    assert.match(variableQueries(model).find((q) => q.where === 'variable instance').query, /\$job\b/);

    const ids = new Set();
    for (const p of panels(model)) {
      assert.ok(!ids.has(p.id), `panel id ${p.id} twice`);
      ids.add(p.id);
      if (p.type === 'row') continue;
      assert.deepEqual(p.datasource, { type: 'prometheus', uid }, `panel ${p.id} "${p.title}"`);
      assert.ok(p.targets && p.targets.length > 0, `panel ${p.id} "${p.title}" has no query`);
      for (const t of p.targets) {
        assert.ok(!t.datasource || t.datasource.uid === uid, `panel ${p.id} ${t.refId}: its own data source`);
      }
    }
  });

  test('lays its panels on the 24 columns without overlap', () => {
    const boxes = panels(dashboard()).map((p) => ({ id: p.id, ...p.gridPos }));
    for (const b of boxes) {
      assert.ok(b.x >= 0 && b.w > 0 && b.h > 0 && b.x + b.w <= 24, `panel ${b.id}: ${JSON.stringify(b)}`);
    }
    for (const [i, a] of boxes.entries()) {
      for (const b of boxes.slice(i + 1)) {
        const apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
        assert.ok(apart, `panels ${a.id} and ${b.id} overlap`);
      }
    }
  });

  test('every selector of every panel keeps to the chosen job and instance', () => {
    for (const { where, expr } of dashboardQueries(dashboard())) {
      const names = metricNames(expr);
      assert.ok(names.length > 0, `${where}: selects no metric: ${expr}`);
      for (const name of names) {
        const uses = [...expr.matchAll(new RegExp(`(?<![\\w:])${escapeRegExp(name)}\\s*(\\{[^}]*\\})?`, 'g'))];
        for (const use of uses) {
          const matchers = use[1] || '';
          assert.match(matchers, /\bjob=~"\$job"/, `${where}: ${name} without the job: ${expr}`);
          assert.match(matchers, /\binstance=~"\$instance"/, `${where}: ${name} without the instance: ${expr}`);
        }
      }
    }
  });

  test('histogram quantiles aggregate their buckets keeping le', () => {
    const quantiles = dashboardQueries(dashboard()).filter((q) => q.expr.includes('histogram_quantile'));
    assert.ok(quantiles.length > 0);
    for (const { where, expr } of quantiles) {
      assert.ok(metricNames(expr).every((n) => n.endsWith('_bucket')), `${where}: ${expr}`);
      const groupings = [...expr.matchAll(/\bby\s*\(([^)]*)\)/g)].map((m) => m[1].split(',').map((s) => s.trim()));
      assert.ok(groupings.length > 0 && groupings.every((g) => g.includes('le')), `${where}: le dropped: ${expr}`);
    }
  });

  test('every query is PromQL that promtool accepts', () => {
    // Grafana's variables as a query would receive them.
    const values = { __rate_interval: '5m', __interval: '1m', __range: '1h', job: '.+', instance: '.+' };
    const substitute = (where, expr) => expr.replace(/\$\{(\w+)\}|\$(\w+)/g, (whole, a, b) => {
      const name = a || b;
      assert.ok(name in values, `${where}: unknown variable ${whole}`);
      return values[name];
    });
    const model = dashboard();
    const rules = dashboardQueries(model).map((q, i) => ({ record: `dashboard:query_${i}`, expr: substitute(q.where, q.expr) }));
    for (const [i, v] of variableQueries(model).entries()) {
      const selector = /^\s*label_values\((.*),\s*\w+\s*\)\s*$/s.exec(v.query);
      if (selector) rules.push({ record: `dashboard:variable_${i}`, expr: substitute(v.where, selector[1]) });
    }
    const dir = tempDir('dashboard-rules');
    try {
      const file = path.join(dir, 'queries.yml');
      fs.writeFileSync(file, YAML.stringify({ groups: [{ name: 'dashboard', rules }] }));
      const promtool = requiredEnv('KESTROVA_PROMTOOL_BIN');
      let out;
      try {
        out = execFileSync(promtool, ['check', 'rules', file], { encoding: 'utf8', stdio: 'pipe' });
      } catch (e) {
        assert.fail(`promtool refused a query:\n${e.stdout}${e.stderr}`);
      }
      assert.match(out, new RegExp(`SUCCESS: ${rules.length} rules found`));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

// --- Against the service --------------------------------------------------------------------

describe('the metrics page of the service', () => {
  const callerKeys = ['dashboard-test-key-one', 'dashboard-test-key-two'];
  const keyLabel = (key) => crypto.createHash('sha256').update(key).digest('hex').slice(0, 8);
  let redis;
  let simulator;
  let server;
  let page;

  before(async () => {
    const redisPort = await freePort();
    redis = new Child('redis-server', [requiredEnv('KESTROVA_REDIS_SERVER_BIN'), '--port', String(redisPort),
      '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--protected-mode', 'no'], baseEnv());
    await redis.waitOutput('ready', (c) => c.stdout.includes('Ready to accept connections'));
    simulator = await startSimulator();
    server = await startServer({
      KESTROVA_METRICS: '1',
      KESTROVA_METRICS_PER_KEY: '1',
      KESTROVA_STREAM_AUDIO: '1',
      OPENAI_TTS_API_KEY: callerKeys.join(','),
      KESTROVA_REDIS_URL: `redis://127.0.0.1:${redisPort}/0`,
    });

    const speak = (key, extra) => request(server.url('/v1/audio/speech'), {
      headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'tts-1', input: 'Hello there', voice: 'alloy', ...extra }),
    });
    const whole = await speak(callerKeys[0], {});
    assert.equal(whole.status, 200, `${whole.body}\n${server.stderr}`);
    assert.equal(whole.body.subarray(0, 4).toString('latin1'), 'RIFF');
    const streamed = await speak(callerKeys[1], { stream_format: 'sse' });
    assert.equal(streamed.status, 200, `${streamed.body}\n${server.stderr}`);
    assert.match(streamed.headers['content-type'], /^text\/event-stream/);
    assert.match(streamed.body.toString(), /speech\.audio\.done/);

    // The store reports itself up once its first exchange with Redis has gone well.
    const text = await waitFor('the shared limits to be up', async () => {
      const res = await request(server.url('/metrics'), { timeoutMs: 5000 });
      assert.equal(res.status, 200, res.body.toString());
      const body = res.body.toString();
      return /^kestrova_shared_limits_up 1$/m.test(body) ? body : false;
    }, 5000);
    page = readPage(text);
  });

  after(async () => {
    for (const child of [server, simulator, redis]) if (child) await child.stop();
  });

  // The queries' metric names that the page has no family for, and the labels they use that no
  // sample of their families carries.
  function missing(queries) {
    const names = new Set();
    const labels = [];
    for (const { where, expr } of queries) {
      const families = [];
      for (const name of metricNames(expr)) {
        const family = familyOf(name, page.types);
        if (family) families.push(family);
        else names.add(name);
      }
      const carried = new Set(families.flatMap((f) => [...page.labels.get(f)]));
      for (const l of labelNames(expr)) if (families.length > 0 && !carried.has(l)) labels.push(`${where}: ${l}`);
    }
    return { names: [...names].sort(), labels };
  }

  test('has a family for every metric of the dashboard, with the labels it splits by', () => {
    const model = dashboard();
    const queries = dashboardQueries(model);
    for (const v of variableQueries(model)) {
      for (const name of variableMetricNames(v.query)) queries.push({ where: v.where, expr: name });
    }
    assert.deepEqual(missing(queries), { names: [], labels: [] });
  });

  test('has a family for every metric of the alert rules but up', () => {
    const rules = alertRules();
    assert.ok(rules.length > 0);
    const queries = rules.map((r) => ({ where: r.alert, expr: r.expr.replace(/(?<![\w:])up\{[^}]*\}/g, ' ') }));
    assert.deepEqual(missing(queries), { names: [], labels: [] });
  });

  test('counts the billed words per caller key and times the streamed reply', () => {
    const words = page.samples.filter((s) => s.name === 'kestrova_vendor_text_words_total');
    const byKey = Object.fromEntries(words.map((s) => [s.labels.key, s.value]));
    for (const key of callerKeys) {
      assert.ok(byKey[keyLabel(key)] > 0, `no billed words for ${keyLabel(key)}: ${JSON.stringify(words)}`);
    }
    const count = (name) => page.samples.find((s) => s.name === name && Object.keys(s.labels).length === 0)?.value;
    assert.ok(count('kestrova_stream_first_audio_seconds_count') >= 1, 'the streamed reply is timed');
    assert.equal(count('kestrova_synthesis_duration_seconds_count'), 2);
  });
});
