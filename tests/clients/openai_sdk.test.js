'use strict';
// The official OpenAI Node SDK (4.x) against the simulator build of the server: a synthesis,
// how the SDK presents every refusal, and what its default retries do with the refusals that
// carry no hint of when to retry. Beside it the SDK at its current major version (7.x, as the
// package openai7), with the newer model's instructions and voice objects.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const OpenAI = require('openai');
const OpenAI7 = require('openai7');
const { build, startSimulator, startServer, tempDir, waitFor } = require('./support/processes');
const { request, sim, header, soxi, tone } = require('./support/http');

const KEY = 'sdk-test-key';
let simulator;
let server;       // complete configuration, one caller key
let unconfigured; // no backend variables: every synthesis is refused with 503

// Each test speaks from its own loopback address, so the rate windows of the tests stay apart.
function agentFrom(address) {
  return new http.Agent({ keepAlive: true, localAddress: address });
}

function client(options = {}) {
  return new OpenAI({
    apiKey: KEY, baseURL: (options.server || server).url('/v1'), maxRetries: 0,
    httpAgent: agentFrom(options.from || '127.0.0.1'), ...options.sdk,
  });
}

const speech = (overrides = {}) => ({ model: 'tts-1', voice: 'alloy', input: 'Hello', speed: 1, ...overrides });

async function caught(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail('the call succeeded');
}

// Fills the 100 admissions of a client address with quick 400 refusals (admitted, then
// refused for the empty input).
async function exhaustWindow(from) {
  const agent = agentFrom(from);
  for (let i = 0; i < 100; ++i) {
    const res = await request(server.url('/v1/audio/speech'), {
      agent, body: '{}', headers: { Authorization: `Bearer ${KEY}` },
    });
    assert.equal(res.status, 400, `filler request ${i + 1}`);
  }
  agent.destroy();
}

// Ten syntheses held by the simulator take every slot of the concurrency gate.
async function fillGate(from) {
  const agent = new http.Agent({ localAddress: from });
  const replies = [];
  for (let i = 0; i < 10; ++i) {
    replies.push(request(server.url('/v1/audio/speech'), {
      agent, body: JSON.stringify({ input: `[sim:hold] held ${i}` }),
      headers: { Authorization: `Bearer ${KEY}` }, timeoutMs: 60000,
    }));
  }
  await waitFor('ten held syntheses', async () => (await sim.held()) === 10, 15000);
  return {
    async release() {
      await sim.release();
      const done = await Promise.all(replies);
      assert.deepEqual(done.map((r) => r.status), Array(10).fill(200));
      agent.destroy();
    },
  };
}

const linesFrom = (host) => server.speechLog().filter((l) => l.host === host);
// The access-log lines of one client once `enough` holds for them (each line follows its reply).
const logged = (host, enough) => waitFor(`access-log lines of ${host}`, () => {
  const lines = linesFrom(host);
  return enough(lines) && lines;
});

before(async () => {
  simulator = await startSimulator({ speakers: ['spk-nova'] });
  server = await startServer({ OPENAI_TTS_API_KEY: KEY });
  unconfigured = await startServer({
    OPENAI_TTS_API_KEY: KEY, BYTEDANCE_TTS_API_KEY: undefined,
    BYTEDANCE_TTS_RESOURCE_ID: undefined, BYTEDANCE_TTS_SPEAKER: undefined,
  });
});

after(async () => {
  for (const child of [server, unconfigured, simulator]) if (child) await child.stop();
});

test('audio.speech.create gives a WAV at the vendor rate with the request id of the exchange', async (t) => {
  const cases = [
    { input: 'Hello', speed: 1, speechRate: 0 },
    { input: 'A slower sentence.', speed: 0.75, speechRate: -25 },
    // The format and the voice are the caller's wish only: the reply is always WAV.
    { input: 'Faster, please', speed: 1.5, speechRate: 50, response_format: 'mp3', voice: 'nova' },
  ];
  for (const c of cases) {
    const { speechRate, ...params } = c;
    const { data, response } = await client().audio.speech.create(speech(params)).withResponse();
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type'), 'audio/wav');
    const bytes = Buffer.from(await data.arrayBuffer());
    assert.equal(Number(response.headers.get('content-length')), bytes.length);
    assert.deepEqual(soxi(bytes), { channels: 1, rate: tone.rate, bits: 16, samples: tone.samplesFor(c.input) },
      `soxi of the reply to ${JSON.stringify(c.input)}`);

    const requestId = response.headers.get('x-request-id');
    assert.match(requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const sent = (await sim.requests()).at(-1);
    assert.equal(header(sent, 'X-Api-Request-Id'), requestId, 'the id the vendor got');
    const body = JSON.parse(sent.body);
    assert.equal(body.req_params.text, c.input);
    assert.equal(body.req_params.audio_params.speech_rate, speechRate, `speed ${c.speed}`);
    assert.equal(body.req_params.speaker, 'test-speaker', 'the configured voice, not the asked one');
  }
  t.diagnostic(`${cases.length} syntheses; x-request-id matched the vendor request each time`);
});

// With the formats setting, each response_format the SDK offers gives a file that ffmpeg
// decodes (as players decode: MP3's delay and Opus's pre-skip trimmed) to the speech itself.
test('audio.speech.create in each format writes a file that decodes to the speech', async (t) => {
  const formats = await startServer({ OPENAI_TTS_API_KEY: KEY, KESTROVA_RESPONSE_FORMATS: '1' });
  const dir = tempDir('sdk-formats');
  try {
    const rows = [
      { format: 'mp3', contentType: 'audio/mpeg', codec: 'mp3' },
      { format: 'opus', contentType: 'audio/ogg', codec: 'opus' },
      { format: 'flac', contentType: 'audio/flac', codec: 'flac' },
      { format: 'wav', contentType: 'audio/wav', codec: 'pcm_s16le' },
      { format: 'pcm', contentType: 'audio/pcm', codec: 'pcm_s16le', input: ['-f', 's16le', '-ar', '24000', '-ac', '1'] },
    ];
    const input = 'Hello in a format';
    for (const row of rows) {
      const { data, response } = await client({ server: formats }).audio.speech
        .create(speech({ input, response_format: row.format })).withResponse();
      assert.equal(response.status, 200, row.format);
      assert.equal(response.headers.get('content-type'), row.contentType);
      const file = path.join(dir, `speech.${row.format}`);
      fs.writeFileSync(file, Buffer.from(await data.arrayBuffer()));
      const given = row.input || [];
      const codec = execFileSync('ffprobe', ['-v', 'error', ...given, '-show_entries', 'stream=codec_name',
        '-of', 'default=nw=1:nk=1', file], { encoding: 'utf8' }).trim();
      assert.equal(codec, row.codec, row.format);
      const pcm = execFileSync('ffmpeg', ['-v', 'error', '-nostdin', ...given, '-i', file,
        '-f', 's16le', '-ac', '1', '-ar', '24000', '-'], { maxBuffer: 1 << 24 });
      assert.equal(pcm.length / 2, tone.samplesFor(input), `${row.format}: samples decoded`);
    }
    t.diagnostic(`${rows.length} formats decoded to ${tone.samplesFor(input)} samples each`);
  } finally {
    await formats.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The SDK's model list reads the discovery route as OpenAI's, with any key or none.
test('models.list reads /v1/models when voices are configured', async () => {
  const voices = await startServer({ OPENAI_TTS_API_KEY: KEY, KESTROVA_VOICES: 'alloy=test-speaker' });
  try {
    for (const apiKey of [KEY, 'not-a-key']) {
      const page = await client({ server: voices, sdk: { apiKey } }).models.list();
      assert.deepEqual(page.data.map((m) => [m.id, m.object, m.owned_by]), [
        ['tts-1', 'model', 'kestrova'], ['tts-1-hd', 'model', 'kestrova'], ['gpt-4o-mini-tts', 'model', 'kestrova'],
      ], apiKey);
    }
  } finally {
    await voices.stop();
  }
});

test('each refusal as the SDK presents it with maxRetries 0', async (t) => {
  const plain = (status, text) => ({ status, message: `${status} ${text}\n`, error: undefined, code: undefined, type: undefined });
  const json = (status, code, type, text) => ({ status, message: `${status} ${text}`, error: { code, message: text, type }, code, type });
  const cases = [
      { name: 'wrong key', call: () => client({ sdk: { apiKey: 'not-a-key' } }).audio.speech.create(speech()),
        kind: OpenAI.AuthenticationError, want: json(401, 'invalid_api_key', 'invalid_request_error', 'Invalid API key provided.') },
      { name: 'empty input', call: () => client().audio.speech.create(speech({ input: '' })),
        kind: OpenAI.BadRequestError, want: plain(400, 'Input text is required') },
      { name: 'input over 5000 characters', call: () => client().audio.speech.create(speech({ input: 'a'.repeat(5001) })),
        kind: OpenAI.BadRequestError, want: plain(400, 'Input text too long (max 5000 characters)') },
      { name: 'speed as a string', call: () => client().audio.speech.create(speech({ speed: 'fast' })),
        kind: OpenAI.BadRequestError, want: plain(400, 'Invalid JSON') },
      { name: 'body over 1 MiB', call: () => client().audio.speech.create(speech({ input: 'a'.repeat(1100000) })),
        kind: OpenAI.APIError, exact: true, want: plain(413, 'Request body too large') },
      { name: 'vendor answers 500', call: () => client().audio.speech.create(speech({ input: '[sim:status code=500] Hello' })),
        kind: OpenAI.InternalServerError, want: plain(500, 'TTS synthesis failed') },
      { name: 'all 10 synthesis slots taken', gateFull: true, call: () => client({ from: '127.0.0.6' }).audio.speech.create(speech()),
        kind: OpenAI.InternalServerError,
        want: json(503, 'max_concurrent_requests', 'concurrency_limit_error', 'Server is busy, maximum concurrent requests reached. Please try again later.') },
      { name: 'backend configuration missing', call: () => client({ server: unconfigured }).audio.speech.create(speech()),
        kind: OpenAI.InternalServerError,
        want: json(503, 'service_unavailable', 'configuration_error',
          'TTS service configuration error: 缺少必需的环境变量: [BYTEDANCE_TTS_API_KEY BYTEDANCE_TTS_RESOURCE_ID BYTEDANCE_TTS_SPEAKER]. Please check environment variables and restart the service.') },
  ];
  for (const c of cases) {
    const gate = c.gateFull ? await fillGate('127.0.0.5') : undefined;
    let err;
    try {
      err = await caught(c.call());
    } finally {
      if (gate) await gate.release();
    }
    assert.ok(err instanceof c.kind, `${c.name}: ${err.constructor.name}`);
    if (c.exact) assert.equal(err.constructor, c.kind, `${c.name}: no subclass for this status`);
    assert.deepEqual({ status: err.status, message: err.message, error: err.error, code: err.code, type: err.type }, c.want, c.name);
    assert.equal(err.headers['access-control-allow-origin'], '*', `${c.name}: CORS headers on the refusal`);
    t.diagnostic(`${c.name}: ${err.constructor.name} status=${err.status} code=${err.code} message=${JSON.stringify(err.message)}`);
  }

  // The 429 needs a full window of the client's address.
  await exhaustWindow('127.0.0.7');
  const err = await caught(client({ from: '127.0.0.7' }).audio.speech.create(speech()));
  assert.ok(err instanceof OpenAI.RateLimitError, err.constructor.name);
  assert.deepEqual({ status: err.status, message: err.message, error: err.error, code: err.code, type: err.type },
    json(429, 'rate_limit_exceeded', 'rate_limit_error', 'Rate limit exceeded. Please try again later.'));
  assert.equal(err.headers['retry-after'], undefined, 'no hint of when to retry');
  t.diagnostic(`rate limited: ${err.constructor.name} status=${err.status} code=${err.code} message=${JSON.stringify(err.message)}`);
});

test('default retries: two more attempts with the SDK\'s own backoff, then the same error', async (t) => {
  const cases = [
    { name: 'busy 503', from: '127.0.0.8', status: 503, kind: OpenAI.InternalServerError,
      prepare: () => fillGate('127.0.0.9') },
    { name: 'rate limit 429', from: '127.0.0.10', status: 429, kind: OpenAI.RateLimitError,
      prepare: async () => { await exhaustWindow('127.0.0.10'); return { release: async () => {} }; } },
    // Retried like the refusals: each attempt is another vendor exchange.
    { name: 'vendor failure 500', from: '127.0.0.13', status: 500, kind: OpenAI.InternalServerError,
      input: '[sim:status code=500] Hello', vendorCalls: 3, prepare: async () => ({ release: async () => {} }) },
  ];
  for (const c of cases) {
    const state = await c.prepare();
    try {
      const vendorBefore = (await sim.requests()).length;
      const started = Date.now();
      const err = await caught(client({ from: c.from, sdk: { maxRetries: undefined } })
        .audio.speech.create(speech(c.input ? { input: c.input } : {})));
      const elapsed = Date.now() - started;
      assert.equal((await sim.requests()).length - vendorBefore, c.vendorCalls ?? 0, `${c.name}: vendor exchanges`);
      assert.ok(err instanceof c.kind, `${c.name}: ${err.constructor.name}`);
      assert.equal(err.status, c.status);
      // The access-log line follows the reply, so it may come a moment after the error.
      const seen = (await logged(c.from, (lines) => lines.filter((l) => l.status === c.status).length >= 3))
        .filter((l) => l.status !== 400);  // the fillers of the window
      assert.deepEqual(seen.map((l) => l.status), [c.status, c.status, c.status], `${c.name}: attempts at the server`);
      // Without Retry-After the SDK sleeps 0.5 s then 1 s, each less up to a quarter (1.125 s
      // at the least; a little less for the rounding of timers).
      assert.ok(elapsed >= 1100, `${c.name}: gave up after ${elapsed} ms`);
      t.diagnostic(`${c.name}: 3 attempts, ${err.constructor.name} after ${elapsed} ms`);
    } finally {
      await state.release();
    }
  }
});

test('default retries hide a busy moment that passes before the backoff ends', async (t) => {
  const from = '127.0.0.11';
  const gate = await fillGate('127.0.0.12');
  let released;
  const freed = waitFor('the first 503', () => linesFrom(from).some((l) => l.status === 503), 15000)
    .then(() => { released = gate.release(); return released; });
  const { data, response } = await client({ from, sdk: { maxRetries: undefined } })
    .audio.speech.create(speech()).withResponse();
  await freed;
  assert.equal(response.status, 200);
  assert.equal(soxi(Buffer.from(await data.arrayBuffer())).samples, tone.samplesFor('Hello'));
  const statuses = (await logged(from, (lines) => lines.some((l) => l.status === 200))).map((l) => l.status);
  // Normally [503, 200]; a slow machine may not have freed the slots before the first retry.
  assert.equal(statuses.at(-1), 200);
  assert.ok(statuses.length <= 3 && statuses.slice(0, -1).every((s) => s === 503), statuses.join(', '));
  t.diagnostic(`attempts at the server: ${statuses.join(', ')}`);
});

test('the headers the SDK adds, which a browser would have to preflight', async (t) => {
  let seen;
  const echo = http.createServer((req, res) => {
    seen = req.headers;
    req.resume();
    req.on('end', () => { res.writeHead(200, { 'Content-Type': 'audio/wav' }); res.end('RIFF'); });
  });
  await new Promise((resolve) => echo.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${echo.address().port}/v1`;
  try {
    // CORS-safelisted names, those the service allows, and those a browser sets itself.
    const allowed = new Set(['accept', 'accept-language', 'content-language', 'content-type', 'authorization',
      'content-length', 'host', 'connection', 'user-agent', 'accept-encoding']);
    await new OpenAI({ apiKey: KEY, baseURL: base }).audio.speech.create(speech());
    const extra = Object.keys(seen).filter((h) => !allowed.has(h)).sort();
    assert.ok(extra.length > 0 && extra.every((h) => h.startsWith('x-stainless-')), extra.join(', '));
    t.diagnostic(`headers beyond the allowed list: ${extra.join(', ')}`);

    // The documented way round it: a null default header removes it.
    const off = Object.fromEntries(extra.map((h) => [h, null]));
    await new OpenAI({ apiKey: KEY, baseURL: base, defaultHeaders: off }).audio.speech.create(speech());
    assert.deepEqual(Object.keys(seen).filter((h) => !allowed.has(h)), []);
  } finally {
    echo.close();
  }
});

// A synthesis slower than the server's write limit is still delivered: the limit bounds the
// writing of the reply, not the wait for the vendor. One call, one vendor exchange.
test('a synthesis slower than the write limit reaches the SDK on its first attempt', async (t) => {
  const short = await startServer({ OPENAI_TTS_API_KEY: KEY }, build.serverShortLimits);
  try {
    const before = (await sim.requests()).length;
    const started = Date.now();
    const response = await client({ server: short, sdk: { maxRetries: undefined } })
      .audio.speech.create(speech({ input: '[sim:header_delay ms=3000] Slow but in time' }));
    const audio = Buffer.from(await response.arrayBuffer());
    const elapsed = Date.now() - started;
    assert.equal(audio.subarray(0, 4).toString('latin1'), 'RIFF');
    const synthesized = (await sim.requests()).length - before;
    assert.equal(synthesized, 1, 'vendor exchanges for one call');
    t.diagnostic(`${audio.length} bytes after ${elapsed} ms and ${synthesized} vendor exchange`);
  } finally {
    await short.stop();
  }
});

// The samples sox decodes from a WAV, as raw 16-bit PCM; a streamed WAV's sizes are the
// stream marker, which sox reads as "to the end of the samples".
function soxSamples(bytes) {
  const dir = tempDir('stream');
  try {
    const wav = path.join(dir, 'speech.wav');
    const raw = path.join(dir, 'speech.raw');
    fs.writeFileSync(wav, bytes);
    execFileSync('sox', ['-V1', wav, '-t', 'raw', raw]);
    return fs.readFileSync(raw);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The samples of a WAV with a canonical header.
const samplesOf = (wav) => wav.subarray(wav.indexOf('data') + 8);

test('with KESTROVA_STREAM_AUDIO the SDK reads the reply piece by piece, the first before the vendor has finished', async (t) => {
  const streaming = await startServer({ OPENAI_TTS_API_KEY: KEY, KESTROVA_STREAM_AUDIO: '1' });
  try {
    // One record, then the simulator waits 3 s before the rest: the first piece can only
    // arrive before the last record has been sent if the service streams.
    const input = '[sim:stall ms=3000 chunk=4800] Streamed to the SDK';
    const response = await client({ server: streaming }).audio.speech.create(speech({ input }));
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('transfer-encoding'), 'chunked');
    assert.equal(response.headers.get('content-length'), null);
    const pieces = [];
    let firstPieceBytes = 0;
    let requestsAtFirstPiece;
    for await (const piece of response.body) {
      if (pieces.length === 0) {
        firstPieceBytes = piece.length;
        requestsAtFirstPiece = (await sim.requests()).length;
      }
      pieces.push(piece);
    }
    const audio = Buffer.concat(pieces);
    assert.ok(pieces.length > 1, `${pieces.length} pieces`);
    assert.ok(firstPieceBytes < audio.length, `the first piece (${firstPieceBytes} bytes) is not the whole reply (${audio.length})`);
    assert.ok(requestsAtFirstPiece > 0);
    assert.equal(audio.subarray(0, 4).toString('latin1'), 'RIFF');
    assert.equal(audio.readUInt32LE(4), 0xffffffff);

    // The file the SDK wrote decodes to every sample of the speech.
    const dir = tempDir('sdk');
    try {
      const file = path.join(dir, 'speech.wav');
      fs.writeFileSync(file, audio);
      const samples = soxSamples(fs.readFileSync(file));
      assert.equal(samples.length / 2, tone.samplesFor('Streamed to the SDK'));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
    t.diagnostic(`${pieces.length} pieces, the first of ${firstPieceBytes} bytes, ${audio.length} in all`);
  } finally {
    await streaming.stop();
  }
});

// Server-sent events read with fetch and a stream reader (the way a page or a script must
// read them: EventSource cannot POST).
async function readEvents(url, body) {
  const res = await fetch(url, {
    method: 'POST', body: JSON.stringify(body),
    headers: { Authorization: `Bearer ${KEY}`, 'Content-Type': 'application/json' },
  });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'text/event-stream');
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const events = [];
  let text = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    text += decoder.decode(value, { stream: true });
    let end;
    while ((end = text.indexOf('\n\n')) >= 0) {
      const line = text.slice(0, end);
      text = text.slice(end + 2);
      assert.ok(line.startsWith('data: '), line.slice(0, 80));
      events.push(JSON.parse(line.slice(6)));
    }
  }
  assert.equal(text, '', 'bytes after the last event');
  return events;
}

test('an SSE reader gets the deltas in order, then done, and their audio is the speech', async () => {
  const input = 'Events for a script';
  const whole = Buffer.from(await (await client().audio.speech.create(speech({ input }))).arrayBuffer());
  const events = await readEvents(server.url('/v1/audio/speech'),
    { model: 'tts-1', input: `[sim:ok chunk=2000] ${input}`, stream_format: 'sse' });
  assert.ok(events.length >= 3, `${events.length} events`);
  assert.deepEqual(events.slice(0, -1).map((e) => e.type), Array(events.length - 1).fill('speech.audio.delta'));
  const done = events.at(-1);
  assert.equal(done.type, 'speech.audio.done');
  assert.equal(done.usage.input_tokens, [...input].length);
  assert.equal(done.usage.total_tokens, done.usage.input_tokens + done.usage.output_tokens);
  const audio = Buffer.concat(events.slice(0, -1).map((e) => Buffer.from(e.audio, 'base64')));
  assert.deepEqual(samplesOf(audio), samplesOf(whole));
  assert.deepEqual(soxSamples(audio), samplesOf(whole));
});

// The current SDK sends instructions and voice objects as they are; with the settings, the
// instructions reach the vendor as its style context (which the simulator speaks slower) and
// the voice object's id its speaker.
test('the SDK at 7.x: instructions reach the vendor as its style, a voice object its speaker', async (t) => {
  const styled = await startServer({
    OPENAI_TTS_API_KEY: KEY, KESTROVA_INSTRUCTIONS: '1', KESTROVA_VOICES: 'nova=spk-nova',
  });
  try {
    const sdk = new OpenAI7({ apiKey: KEY, baseURL: styled.url('/v1'), maxRetries: 0 });
    const input = 'Hello in a style';
    const instructions = 'Speak in a cheerful and positive tone.';
    const cases = [
      { name: 'voice object with instructions', params: { voice: { id: 'nova' }, instructions },
        speaker: 'spk-nova', context: [instructions], tempo: 1.5 },
      { name: 'voice name without instructions', params: { voice: 'alloy' },
        speaker: 'test-speaker', context: undefined, tempo: 1 },
    ];
    for (const c of cases) {
      const before = (await sim.requests()).length;
      const response = await sdk.audio.speech.create({ model: 'gpt-4o-mini-tts', input, ...c.params });
      assert.equal(response.status, 200, c.name);
      const bytes = Buffer.from(await response.arrayBuffer());
      const sent = await sim.requests();
      assert.equal(sent.length, before + 1, `${c.name}: one vendor request`);
      const body = JSON.parse(sent.at(-1).body);
      assert.equal(body.req_params.speaker, c.speaker, c.name);
      const additions = sent.at(-1).additions;
      assert.deepEqual(additions && JSON.parse(additions).context_texts, c.context, c.name);
      assert.equal(soxi(bytes).samples, tone.samplesFor(input) * c.tempo, `${c.name}: samples`);
      t.diagnostic(`${c.name}: req_params=${JSON.stringify(body.req_params)}`);
    }
  } finally {
    await styled.stop();
  }
});
