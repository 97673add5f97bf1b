'use strict';
// The curl examples of README.md, run exactly as written against the simulator build of the
// server, each compared with the output shown under it. Only `localhost:8080` (pointed at the
// test server's port) and `YOUR_KEY` (the test server's key) are replaced.
//
// An example is a ```sh block that calls curl (its `# server environment: NAME=value` lines
// set variables of the server it runs against); the ```text block right after it (nothing but
// blank lines between) is its output. The lines shown must appear in the output in that order;
// other lines may stand between them (headers the README leaves out); `…` in a shown line
// matches any text; blank lines and surrounding blanks do not count.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const { spawnSync } = require('node:child_process');
const { build, startSimulator, startServer, tempDir, waitFor } = require('./support/processes');
const { request, sim } = require('./support/http');

const KEY = 'readme-test-key';
const readme = fs.readFileSync(path.join(build.sourceDir, 'README.md'), 'utf8');

// Fenced blocks in order: { info, text, startLine, endLine }.
function fencedBlocks(markdown) {
  const lines = markdown.split('\n');
  const blocks = [];
  let open = null;
  lines.forEach((line, i) => {
    if (open === null) {
      const m = /^```(\S*)\s*$/.exec(line);
      if (m) open = { info: m[1], body: [], startLine: i + 1 };
    } else if (/^```\s*$/.test(line)) {
      blocks.push({ info: open.info, text: open.body.join('\n'), startLine: open.startLine, endLine: i + 1 });
      open = null;
    } else {
      open.body.push(line);
    }
  });
  assert.equal(open, null, 'README.md has an unclosed code fence');
  return { blocks, lines };
}

function examples() {
  const { blocks, lines } = fencedBlocks(readme);
  const found = [];
  blocks.forEach((b, i) => {
    if (b.info !== 'sh' || !/\bcurl\b/.test(b.text)) return;
    const next = blocks[i + 1];
    const between = next ? lines.slice(b.endLine, next.startLine - 1) : ['x'];
    const output = next && next.info === 'text' && between.every((l) => l.trim() === '') ? next.text : undefined;
    found.push({ line: b.startLine, command: b.text, output });
  });
  return found;
}

function lineMatcher(shown) {
  const pattern = shown.split('…').map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('.*');
  return new RegExp(`^${pattern}$`);
}

// Checks that the shown lines occur in the output in order; returns a complaint or undefined.
function compare(shown, output) {
  const significant = (text) => text.replace(/\r\n/g, '\n').split('\n').map((l) => l.trim()).filter(Boolean);
  const actual = significant(output);
  let at = 0;
  for (const line of significant(shown)) {
    const re = lineMatcher(line);
    while (at < actual.length && !re.test(actual[at])) ++at;
    if (at === actual.length) return `the line ${JSON.stringify(line)} is not in the output (in order)`;
    ++at;
  }
  return undefined;
}

let simulator;
before(async () => {
  // As the quick start starts it: the default (espeak-ng) voice.
  simulator = await startSimulator({ speech: '' });
});
after(async () => { if (simulator) await simulator.stop(); });

test('the README shows its output under each curl example', () => {
  const all = examples();
  assert.ok(all.length >= 8, `only ${all.length} curl examples found: is the fence syntax still \`\`\`sh?`);
  for (const e of all) {
    assert.ok(e.output !== undefined, `README.md:${e.line}: no \`\`\`text block with the output right after it`);
    assert.ok(e.command.includes('localhost:8080'), `README.md:${e.line}: the example does not use localhost:8080`);
  }
});

test('the comparison finds a drifted line', () => {
  const output = 'HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nDate: x\r\n\r\n{"a":1}\n';
  assert.equal(compare('HTTP/1.1 401 Unauthorized\nContent-Type: application/json\n{"a":1}', output), undefined);
  assert.equal(compare('HTTP/1.1 401 …\nDate: …', output), undefined);
  assert.match(compare('HTTP/1.1 403 Forbidden', output), /is not in the output/);
  assert.match(compare('{"a":1}\nContent-Type: application/json', output), /in order/);
});

test('every curl example of the README gives the output it shows', async (t) => {
  for (const e of examples()) {
    await t.test(`README.md:${e.line}`, async () => {
      // A fresh server each time, so that one example's requests count in no other's window.
      // A line `# server environment: NAME=value` in the example adds that setting.
      const extra = Object.fromEntries([...e.command.matchAll(/^# server environment: (\w+)=(.*)$/gm)]
        .map((m) => [m[1], m[2]]));
      const server = await startServer({ OPENAI_TTS_API_KEY: KEY, ...extra });
      const dir = tempDir('readme');
      try {
        const script = e.command.replaceAll('localhost:8080', `localhost:${server.port}`).replaceAll('YOUR_KEY', KEY);
        const run = spawnSync('bash', ['-e', '-o', 'pipefail', '-c', script], {
          cwd: dir, encoding: 'utf8', timeout: 60000, env: { PATH: process.env.PATH, HOME: dir },
        });
        assert.equal(run.status, 0, `exit ${run.status} ${run.signal ?? ''}\n${run.stderr}`);
        const complaint = compare(e.output, run.stdout);
        assert.equal(complaint, undefined, `${complaint}\n--- output ---\n${run.stdout}`);
      } finally {
        await server.stop();
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});

// The two 503 replies are shown without a command (they need a busy or a misconfigured
// server): compare them with what such servers send.
test('the 503 replies shown in the README are the server\'s', async () => {
  const shownReply = (code) => {
    const block = fencedBlocks(readme).blocks.find((b) => b.info === 'text' && b.text.includes(`"code":"${code}"`));
    assert.ok(block, `no reply with the code ${code} in README.md`);
    return block.text;
  };
  const asText = (res) => `HTTP/1.1 ${res.status} ${http.STATUS_CODES[res.status]}\n` +
    Object.entries(res.headers).map(([n, v]) => `${n.replace(/(^|-)\w/g, (c) => c.toUpperCase())}: ${v}`).join('\n') +
    `\n\n${res.body}`;
  const speak = (server, input) => request(server.url('/v1/audio/speech'), {
    body: JSON.stringify({ input }), headers: { Authorization: `Bearer ${KEY}` }, timeoutMs: 60000,
  });

  const busy = await startServer({ OPENAI_TTS_API_KEY: KEY });
  try {
    const held = Array.from({ length: 10 }, (_, i) => speak(busy, `[sim:hold] held ${i}`));
    await waitFor('ten held syntheses', async () => (await sim.held()) === 10, 15000);
    const reply = await speak(busy, 'Hello');
    await sim.release();
    await Promise.all(held);
    assert.equal(compare(shownReply('max_concurrent_requests'), asText(reply)), undefined, asText(reply));
  } finally {
    await busy.stop();
  }

  const unconfigured = await startServer({ OPENAI_TTS_API_KEY: KEY, BYTEDANCE_TTS_SPEAKER: undefined });
  try {
    const reply = await speak(unconfigured, 'Hello');
    assert.equal(compare(shownReply('service_unavailable'), asText(reply)), undefined, asText(reply));
  } finally {
    await unconfigured.stop();
  }
});
