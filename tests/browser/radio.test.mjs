// The development cloud's Radio panel driving the agent's radio bridge from chromium: station
// search without internet, playing a stream from a fake radio server through a ticket and the
// relay, recording it with MediaRecorder and uploading it into the recordings store.
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { bridgeURL, eq, eventually, httpRequest, ok, screenshot } from './lib.mjs';

// Inside tests/sandbox this documentation address sits on lo and stands in for a public host.
const kPublicHost = '203.0.113.10';
const kToneSeconds = 30;

// A mono 16-bit PCM WAV file holding a 440 Hz tone.
function toneWav(seconds, rate = 16000) {
  const samples = seconds * rate;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) {
    wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + 2 * i);
  }
  return wav;
}

// A fake internet radio server on the stand-in public address. Returns {url, requests}.
async function startStation(ctx) {
  const requests = [];
  const tone = toneWav(kToneSeconds);
  const server = http.createServer((request, response) => {
    requests.push({ url: request.url, userAgent: request.headers['user-agent'] });
    if (request.url !== '/station.wav') {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': 'audio/wav', 'Set-Cookie': 'station=1' });
    response.end(tone);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, kPublicHost, resolve);
  });
  ctx.defer(() => new Promise((resolve) => server.close(resolve)));
  server.closeAllConnections && ctx.defer(() => server.closeAllConnections());
  return { url: `http://${kPublicHost}:${server.address().port}/station.wav`, requests };
}

// The agent (bridge running, using the development cloud) and a browser signed in to the cloud's
// dashboard of a device paired straight with the cloud.
async function setUp(ctx) {
  ok(process.env.QUILLON_SANDBOX, 'the radio browser tests need the private test network: run them under tests/sandbox');
  const cloud = await ctx.startDevcloud();
  const agent = await ctx.startAgent({ config: { cloud_url: cloud.cloudURL } });
  await eventually(async () => eq((await httpRequest(`${bridgeURL}/health`)).status, 200, '/health'));

  const pair = await httpRequest(`${cloud.cloudURL}/agent/pair`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: 'radio@example.test', password: 'pw', device_name: 'Radio' }),
  });
  eq(pair.status, 200, 'pairing with the development cloud');
  const ticket = await httpRequest(`${cloud.cloudURL}/agent/dashboard-ticket`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${pair.json.device_token}` },
  });
  eq(ticket.status, 200, 'dashboard ticket');

  const browser = await ctx.launchBrowser();
  ctx.defer(() => eq(browser.pageErrors, [], 'uncaught page errors'));
  const { page } = browser;
  await page.goto(`${cloud.cloudURL}/agent/dashboard-login?ticket=${ticket.json.ticket}`);
  eq(page.url(), `${cloud.url}/dashboard`, 'signed in to the dashboard');
  await page.waitForSelector('#radio-panel');
  return { agent, page };
}

async function statusLine(page) {
  return page.textContent('#radio-status');
}

export const tests = [
  {
    name: 'radio panel: a search without internet shows the bridge error',
    async run(ctx) {
      const { page } = await setUp(ctx);
      const direct = await httpRequest(`${bridgeURL}/radio/search?limit=20&q=jazz`);
      eq(direct.status, 502, 'search status without internet');
      eq(direct.json.error, 'search_failed', 'search error code');
      ok(direct.json.message, 'the search failure carries a message');

      await page.fill('#radio-q', 'jazz');
      await page.click('#radio-search');
      await eventually(async () => eq(await statusLine(page), `Search failed: ${direct.json.message}`, 'status line'));
      eq(await page.getAttribute('#radio-status', 'class'), 'bad', 'status line style');
      eq(await page.$$eval('#radio-results li', (items) => items.length), 0, 'stations listed');
    },
  },
  {
    name: 'radio panel: a private address is refused with its reason',
    async run(ctx) {
      const { page } = await setUp(ctx);
      await page.fill('#radio-url', 'http://127.0.0.1:8766/');
      await page.click('#radio-play');
      await eventually(async () =>
        eq(await statusLine(page), 'Cannot play http://127.0.0.1:8766/: unsafe_stream_url', 'status line'));
    },
  },
  {
    name: 'radio panel: plays a station through the relay and uploads a recording',
    async run(ctx) {
      const station = await startStation(ctx);
      const { agent, page } = await setUp(ctx);

      await page.fill('#radio-url', station.url);
      await page.click('#radio-play');
      await eventually(async () => eq(await statusLine(page), `Playing ${station.url}`, 'status line'), { timeout: 10000 });
      await eventually(async () => ok(await page.$eval('#radio-audio', (a) => a.currentTime > 0.3), 'audio is playing'), { timeout: 10000 });
      eq(station.requests.map((r) => r.userAgent), ['Quillon/30.0.0'], 'the station was asked by the bridge');
      ok((await page.$eval('#radio-audio', (a) => a.src)).startsWith(`${bridgeURL}/radio/stream?ticket=`), 'audio source');

      await page.click('#radio-record');
      eq(await statusLine(page), 'Recording...', 'status while recording');
      const started = await page.$eval('#radio-audio', (a) => a.currentTime);
      await eventually(async () => ok(await page.$eval('#radio-audio', (a, t) => a.currentTime > t + 1, started), 'a second recorded'), { timeout: 10000 });
      await page.click('#radio-stop');
      let saved;
      await eventually(async () => {
        saved = /^Saved (radio\/radio-[0-9TZ-]+\.webm) \((\d+) bytes\)$/.exec(await statusLine(page));
        ok(saved, `status line: ${await statusLine(page)}`);
      }, { timeout: 10000 });
      const [, relativePath, size] = saved;
      ok(Number(size) > 1000, `recording of ${size} bytes`);
      const stored = await fs.stat(path.join(agent.recordingsDir, relativePath));
      eq(stored.size, Number(size), 'stored file size');
      eq((await fs.readdir(path.join(agent.recordingsDir, 'radio'))).filter((n) => n.endsWith('.part')), [], 'temporary files left');

      await eventually(async () => {
        const cells = await page.$$eval('#radio-records td', (tds) => tds.map((td) => td.textContent));
        ok(cells.includes(relativePath) && cells.includes(`${size} bytes`), `records table: ${cells.join(', ')}`);
      });
      eq(await page.textContent('#radio-records-summary'), `1 recording in ${agent.recordingsDir}`, 'records summary');
      await screenshot(page, 'radio-panel');
    },
  },
];
