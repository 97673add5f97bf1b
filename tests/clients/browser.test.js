'use strict';
// Headless Chromium (Debian's, driven by playwright-core) on a page from another loopback
// origin: the CORS preflight and the speech request pass, the page decodes the WAV, reads the
// refusals, and the browser's own network events show what was sent.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { chromium } = require('playwright-core');
const { startSimulator, startServer, waitFor } = require('./support/processes');
const { request, sim, header } = require('./support/http');

const KEY = 'browser-test-key';
const TEXT = 'Hello, browser';  // tone voice: 60 ms per character

const PAGE = `<!doctype html>
<meta charset="utf-8">
<title>Kestrova from a page</title>
<script>
// A JSON POST with the caller key, as a web app sends one.
function postJson(url, key, body, extraHeaders = {}) {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + key, ...extraHeaders },
    body: JSON.stringify(body),
  });
}
// One speech request as a web app would make it; returns what the page could read.
async function speak(url, key, body, extraHeaders) {
  try {
    const res = await postJson(url, key, body, extraHeaders);
    const out = { status: res.status, contentType: res.headers.get('content-type'),
                  requestId: res.headers.get('x-request-id') };
    if (res.ok) {
      const audio = await new OfflineAudioContext(1, 1, 48000).decodeAudioData(await res.arrayBuffer());
      out.duration = audio.duration;
      out.channels = audio.numberOfChannels;
    } else {
      out.body = await res.text();
    }
    return out;
  } catch (e) {
    return { failed: e.name + ': ' + e.message };
  }
}
// Server-sent events of a speech request, read as a page must (EventSource cannot POST):
// fetch and a stream reader. Returns the event types in order and what the page makes of the
// deltas' audio joined: a WAV whose sizes are the stream marker.
async function speakEvents(url, key, body) {
  try {
    const res = await postJson(url, key, body);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const types = [];
    const pieces = [];
    let text = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
      let end;
      while ((end = text.indexOf('\\n\\n')) >= 0) {
        const event = JSON.parse(text.slice(0, end).replace(/^data: /, ''));
        text = text.slice(end + 2);
        types.push(event.type);
        if (event.type === 'speech.audio.delta') {
          pieces.push(Uint8Array.from(atob(event.audio), (c) => c.charCodeAt(0)));
        }
      }
    }
    const wav = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of pieces) { wav.set(p, at); at += p.length; }
    const audio = await new OfflineAudioContext(1, 1, 48000).decodeAudioData(wav.buffer);
    return { status: res.status, contentType: res.headers.get('content-type'), types,
             duration: audio.duration, channels: audio.numberOfChannels };
  } catch (e) {
    return { failed: e.name + ': ' + e.message };
  }
}
// A captioned reply as a player takes it: its WebVTT as the <track> of an <audio> of its audio,
// parsed by the browser itself. Returns the cues the browser made of it and the sentences the
// reply listed.
async function captionCues(url, key, body) {
  try {
    const res = await postJson(url, key, body);
    if (!res.ok) return { status: res.status, body: await res.text() };
    const reply = await res.json();
    const bytes = Uint8Array.from(atob(reply.audio), (c) => c.charCodeAt(0));
    const audio = document.createElement('audio');
    audio.src = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
    const track = document.createElement('track');
    track.kind = 'captions';
    track.src = URL.createObjectURL(new Blob([reply.captions], { type: 'text/vtt' }));
    audio.appendChild(track);
    document.body.appendChild(audio);
    const loaded = new Promise((resolve, reject) => {
      track.addEventListener('load', resolve);
      track.addEventListener('error', () => reject(new Error('the track did not load')));
      setTimeout(() => reject(new Error('the track did not load in 10 s')), 10000);
    });
    track.track.mode = 'hidden';  // a track loads once it is not disabled
    await loaded;
    const cues = Array.from(track.track.cues).map((c) => ({
      vtt: c instanceof VTTCue, start: c.startTime, end: c.endTime, text: c.text }));
    audio.remove();
    return { status: res.status, cues, sentences: reply.sentences };
  } catch (e) {
    return { failed: e.name + ': ' + e.message };
  }
}
</script>
<p>Kestrova client page</p>`;

let simulator;
let server;
let pageServer;
let browser;
let page;
let exposesHeaders;  // whether replies name X-Request-Id in Access-Control-Expose-Headers
const network = { sent: [], failed: new Map() };

const speechUrl = (query = '') => server.url(`/v1/audio/speech${query}`);
const speak = (url, body = { input: TEXT }, extraHeaders = {}, key = KEY) =>
  page.evaluate(([u, k, b, h]) => speak(u, k, b, h), [url, key, body, extraHeaders]);
const sentTo = (url, method) => network.sent.filter((r) => r.url === url && r.method === method);

// The preflights of the network service come in order, so once the preflight of a new URL
// has been seen, any preflight of an earlier request has been seen too.
let barriers = 0;
async function networkBarrier() {
  const url = speechUrl(`?barrier=${++barriers}`);
  await speak(url, {});
  await waitFor(`the preflight of ${url}`, () => sentTo(url, 'OPTIONS').length === 1);
}

before(async () => {
  simulator = await startSimulator();
  server = await startServer({ OPENAI_TTS_API_KEY: KEY });
  const probe = await request(server.url('/health'));
  exposesHeaders = /x-request-id/i.test(probe.headers['access-control-expose-headers'] || '');

  pageServer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  });
  await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));
  const pagePort = pageServer.address().port;

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
  const context = await browser.newContext();
  page = await context.newPage();
  // Playwright's own request events leave out CORS preflights; the DevTools protocol has them.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  cdp.on('Network.requestWillBeSent', (e) => network.sent.push({ id: e.requestId, url: e.request.url, method: e.request.method }));
  cdp.on('Network.loadingFailed', (e) => network.failed.set(e.requestId, e));
  await page.goto(`http://127.0.0.1:${pagePort}/`);
});

after(async () => {
  if (browser) await browser.close();
  if (pageServer) pageServer.close();
  for (const child of [server, simulator]) if (child) await child.stop();
});

test('a page of another origin gets the speech: preflight, POST, decodeAudioData', async (t) => {
  const url = speechUrl();
  const got = await speak(url);
  assert.equal(got.failed, undefined);
  assert.equal(got.status, 200);
  assert.equal(got.contentType, 'audio/wav');
  assert.equal(got.channels, 1);
  const seconds = [...TEXT].length * 0.06;
  assert.ok(Math.abs(got.duration - seconds) < 0.005, `decoded ${got.duration} s, sent ${seconds} s`);
  await waitFor('the preflight', () => sentTo(url, 'OPTIONS').length === 1);
  assert.equal(sentTo(url, 'POST').length, 1);
  t.diagnostic(`decoded ${got.duration.toFixed(4)} s of audio after one preflight`);
});

test('a page reads server-sent events with fetch, in order, and decodes their streamed WAV', async (t) => {
  const got = await page.evaluate(([u, k, b]) => speakEvents(u, k, b),
    [speechUrl(), KEY, { input: `[sim:ok chunk=2000] ${TEXT}`, stream_format: 'sse' }]);
  assert.equal(got.failed, undefined);
  assert.equal(got.status, 200);
  assert.equal(got.contentType, 'text/event-stream');
  assert.ok(got.types.length >= 3, got.types.join(', '));
  assert.deepEqual(got.types.slice(0, -1), Array(got.types.length - 1).fill('speech.audio.delta'));
  assert.equal(got.types.at(-1), 'speech.audio.done');
  const seconds = [...TEXT].length * 0.06;
  assert.equal(got.channels, 1);
  assert.ok(Math.abs(got.duration - seconds) < 0.005, `decoded ${got.duration} s, sent ${seconds} s`);
  t.diagnostic(`${got.types.length} events, ${got.duration.toFixed(4)} s decoded`);
});

test('decodeAudioData reads the whole reply whichever way the vendor lays out its WAV', async (t) => {
  // The simulator's default is a header in every record; small records make many of them.
  const seconds = [...TEXT].length * 0.06;
  for (const prefix of ['[sim:ok chunk=1000]', '[sim:ok chunk=1001]', '[sim:ok chunk=1000 headers=once]']) {
    const got = await speak(speechUrl(), { input: prefix + TEXT });
    assert.equal(got.status, 200, prefix);
    assert.ok(Math.abs(got.duration - seconds) < 0.005, `${prefix}: decoded ${got.duration} s, sent ${seconds} s`);
  }
});

// What a web app would play: with the formats setting, each format the page asks for decodes
// to the speech. The slack is one frame of the codec: MP3 at 24 kHz has 576 samples, Opus 20 ms.
test('decodeAudioData plays mp3, opus, flac and wav when the formats setting is on', async (t) => {
  const formats = await startServer({ OPENAI_TTS_API_KEY: KEY, KESTROVA_RESPONSE_FORMATS: '1' });
  try {
    const seconds = [...TEXT].length * 0.06;
    const rows = [
      { format: 'mp3', contentType: 'audio/mpeg', slack: 576 / 24000 },
      { format: 'opus', contentType: 'audio/ogg', slack: 0.02 },
      { format: 'flac', contentType: 'audio/flac', slack: 0.001 },
      { format: 'wav', contentType: 'audio/wav', slack: 0.001 },
    ];
    for (const row of rows) {
      const got = await speak(formats.url('/v1/audio/speech'), { input: TEXT, response_format: row.format });
      assert.equal(got.failed, undefined, row.format);
      assert.equal(got.status, 200, `${row.format}: ${got.body}`);
      assert.equal(got.contentType, row.contentType);
      assert.equal(got.channels, 1, row.format);
      assert.ok(Math.abs(got.duration - seconds) <= row.slack,
        `${row.format}: decoded ${got.duration} s, sent ${seconds} s`);
      t.diagnostic(`${row.format}: decoded ${got.duration.toFixed(4)} s`);
    }
  } finally {
    await formats.stop();
  }
});

test('the browser parses a captioned reply\'s WebVTT into one VTTCue per sentence at its times', async (t) => {
  const captioned = await startServer({ OPENAI_TTS_API_KEY: KEY, KESTROVA_CAPTIONS: 'timestamp' });
  try {
    const body = { input: 'Hello there. How are you? Fine, thanks.', caption_format: 'vtt' };
    const got = await page.evaluate(([u, k, b]) => captionCues(u, k, b),
      [captioned.url('/v1/audio/captioned_speech'), KEY, body]);
    assert.equal(got.failed, undefined);
    assert.equal(got.status, 200, got.body);
    assert.equal(got.sentences.length, 3);
    assert.equal(got.cues.length, got.sentences.length);
    got.cues.forEach((cue, i) => {
      const sentence = got.sentences[i];
      assert.ok(cue.vtt, 'a VTTCue');
      assert.equal(cue.text, sentence.text);
      // The cue times are the sentence's, to the millisecond of the WebVTT timing line.
      assert.ok(Math.abs(cue.start - sentence.start_time) <= 0.0005, `${cue.start} ${sentence.start_time}`);
      assert.ok(Math.abs(cue.end - sentence.end_time) <= 0.0005, `${cue.end} ${sentence.end_time}`);
    });
    t.diagnostic(`cues: ${JSON.stringify(got.cues)}`);
  } finally {
    await captioned.stop();
  }
});

test('the page reads X-Request-Id', async (t) => {
  assert.ok(exposesHeaders, 'the server names X-Request-Id in Access-Control-Expose-Headers');
  const got = await speak(speechUrl());
  assert.equal(got.status, 200);
  const sent = (await sim.requests()).at(-1);
  assert.equal(got.requestId, header(sent, 'X-Api-Request-Id'));
});

test('a second request within the preflight cache time sends no new preflight', async (t) => {
  assert.ok(exposesHeaders, 'the server names X-Request-Id in Access-Control-Expose-Headers');
  const url = speechUrl('?cache');
  assert.equal((await speak(url)).status, 200);
  await waitFor('the first preflight', () => sentTo(url, 'OPTIONS').length === 1);
  // Past Chromium's own 5 s default, so only Access-Control-Max-Age keeps the entry.
  await new Promise((resolve) => setTimeout(resolve, 6000));
  assert.equal((await speak(url)).status, 200);
  await networkBarrier();
  assert.equal(sentTo(url, 'POST').length, 2);
  assert.equal(sentTo(url, 'OPTIONS').length, 1, 'preflights of the two requests');
});

test('a refusal is readable by the page; the SDK\'s extra headers fail the preflight', async (t) => {
  const refused = await speak(speechUrl(), { input: TEXT }, {}, 'wrong-key');
  assert.equal(refused.status, 401);
  assert.equal(JSON.parse(refused.body).error.code, 'invalid_api_key');

  // What the OpenAI SDK would send from a browser: X-Stainless-* headers, not on the list.
  const url = speechUrl('?sdk-headers');
  const blocked = await speak(url, { input: TEXT }, { 'X-Stainless-Lang': 'js' });
  assert.equal(blocked.failed, 'TypeError: Failed to fetch');
  await waitFor('the failed request', () => sentTo(url, 'POST').some((r) => network.failed.has(r.id)));
  const failure = network.failed.get(sentTo(url, 'POST').find((r) => network.failed.has(r.id)).id);
  assert.equal(failure.corsErrorStatus?.corsError, 'HeaderDisallowedByPreflightResponse');
  assert.equal(sentTo(url, 'OPTIONS').length, 1, 'the preflight went out');
  assert.equal(server.speechLog().filter((l) => l.target === '/v1/audio/speech?sdk-headers').length, 0,
    'the POST never reached the server');
  t.diagnostic(`with X-Stainless-Lang: ${blocked.failed}; DevTools: ${failure.corsErrorStatus.corsError}`);
});

// The 301 to the canonical path is built from the decoded path: a backslash there would turn
// "/\host" into "//host", another site, for the browser. The other site here is the page's
// own server, so that nothing leaves loopback even when the redirect goes wrong.
test('following the redirect to the canonical path stays on the server\'s origin', async () => {
  const tab = await page.context().newPage();
  try {
    const other = new URL(page.url()).host;
    await tab.goto(server.url(`//%5C${other}/landed`));
    const landed = new URL(tab.url());
    assert.equal(landed.origin, new URL(server.url('/')).origin, `landed on ${tab.url()}`);
    assert.ok(landed.pathname.endsWith('/landed'), landed.pathname);
  } finally {
    await tab.close();
  }
});

// Last: it spends the page's rate window.
test('a 429 is readable by the page', async () => {
  for (let i = 0; i < 101; ++i) {
    const res = await request(speechUrl(), { body: '{}', headers: { Authorization: `Bearer ${KEY}` }, localAddress: '127.0.0.1' });
    if (res.status === 429) break;
    assert.equal(res.status, 400);
  }
  const got = await speak(speechUrl());
  assert.equal(got.status, 429);
  assert.deepEqual(JSON.parse(got.body).error, {
    code: 'rate_limit_exceeded', message: 'Rate limit exceeded. Please try again later.', type: 'rate_limit_error',
  });
});
