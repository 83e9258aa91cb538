// What hostile pages try against the agent in chromium: a radio station whose reply claims to be a
// page, and a page on another loopback port that frames the agent's own pages or calls the bridge.
import fs from 'node:fs/promises';
import http from 'node:http';
import { bridgeURL, controlStatus, controlURL, eq, eventually, freePort, httpRequest, ok } from './lib.mjs';

// Inside tests/sandbox this documentation address sits on lo and stands in for a public host.
const kPublicHost = '203.0.113.10';
const kToken = 'a'.repeat(20) + '0123456789abcdef0123';
const kForgedToken = 'f'.repeat(40);
// Cloud calls that a usable token sets off go to a closed loopback port and fail at once.
const kOfflineCloud = { cloud_url: 'http://127.0.0.1:9/quillon/api' };
// How long a script, had it run, gets to do its work.
const kScriptGraceMs = 1500;

// Reads /setup's CSRF token on the page's origin and replaces the device token with it.
const kStationScript = `
document.title = 'station script ran';
fetch('/setup').then((r) => r.text()).then((page) => {
  const csrf = page.match(/name="csrf" value="([0-9a-f]+)"/)[1];
  return fetch('/setup', { method: 'POST', body: new URLSearchParams({ csrf, token: '${kForgedToken}' }) });
}).then(() => { document.title = 'token replaced'; });
`;

// Serves `handler` on host:<free port>; closed after the test.
async function serve(ctx, host, handler) {
  const server = http.createServer(handler);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, resolve);
  });
  ctx.defer(() => new Promise((resolve) => server.close(resolve)));
  ctx.defer(() => server.closeAllConnections());
  return `http://${host}:${server.address().port}`;
}

async function storedToken(agent) {
  return JSON.parse(await fs.readFile(agent.configPath, 'utf8')).device_token;
}

export const tests = [
  {
    name: 'hostile: a station answering "audio/mpeg, text/html" with a script runs nothing on the bridge',
    async run(ctx) {
      ok(process.env.QUILLON_SANDBOX, 'this test needs the private test network: run it under tests/sandbox');
      const agent = await ctx.startAgent({ config: { ...kOfflineCloud, device_token: kToken } });
      await eventually(async () => eq((await httpRequest(`${bridgeURL}/health`)).status, 200, '/health'));
      let requests = 0;
      const station = await serve(ctx, kPublicHost, (request, response) => {
        requests += 1;
        response.writeHead(200, { 'Content-Type': 'audio/mpeg, text/html' });
        response.end(`<!doctype html><title>station</title><script>${kStationScript}</script>`);
      });
      const ticket = await httpRequest(`${bridgeURL}/radio/ticket`, {
        method: 'POST',
        body: JSON.stringify({ url: `${station}/live` }),
      });
      eq(ticket.status, 200, 'ticket status');
      const relay = `${bridgeURL}/radio/stream?ticket=${ticket.json.ticket}`;

      const browser = await ctx.launchBrowser();
      const { page } = browser;
      const seen = requests;
      // Opened as a top-level page, the reply is either downloaded or shown inert; both are fine.
      await page.goto(relay).catch(() => {});
      await eventually(() => ok(requests > seen, 'the relay opened the station'));
      await new Promise((resolve) => setTimeout(resolve, kScriptGraceMs));
      for (const title of await Promise.all(browser.context.pages().map((p) => p.title()))) {
        ok(!title.includes('station script ran') && !title.includes('token replaced'), `a station script ran: "${title}"`);
      }
      eq(await storedToken(agent), kToken, 'stored device token');
      eq((await controlStatus()).token_configured, true, 'token still configured');

      const sent = await httpRequest(relay);
      eq(sent.headers.get('content-type'), 'application/octet-stream', 'relay Content-Type');
      eq(sent.headers.get('x-content-type-options'), 'nosniff', 'relay X-Content-Type-Options');
      eq(sent.headers.get('content-security-policy'), "sandbox; default-src 'none'", 'relay policy');
    },
  },
  {
    name: 'hostile: a page on another loopback port cannot frame the Control Center or the bridge pages',
    async run(ctx) {
      await ctx.startAgent({ config: kOfflineCloud });
      await eventually(async () => eq((await httpRequest(`${bridgeURL}/health`)).status, 200, '/health'));
      const framed = [
        `${controlURL}/`,
        `${controlURL}/history`,
        `${bridgeURL}/connect`,
        `${bridgeURL}/setup`,
        `${bridgeURL}/status`,
      ];
      const host = await serve(ctx, '127.0.0.1', (request, response) => {
        response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        response.end(
          '<!doctype html><title>hostile</title>' +
            framed.map((url) => `<iframe src="${url}" width="600" height="400"></iframe>`).join(''),
        );
      });
      ok(!host.endsWith(':8765') && !host.endsWith(':8766'), 'the framing page has a port of its own');
      const before = await controlStatus();
      eq(before.running, true, 'core running before');

      const browser = await ctx.launchBrowser();
      const { page } = browser;
      await page.goto(`${host}/`);
      await page.waitForLoadState('load');
      const frames = page.frames().filter((frame) => frame !== page.mainFrame());
      eq(frames.length, framed.length, 'frames on the hostile page');
      for (const frame of frames) {
        ok(!frame.url().startsWith(controlURL) && !frame.url().startsWith(bridgeURL), `frame shows ${frame.url()}`);
        const text = await frame.evaluate(() => document.body?.innerText ?? '').catch(() => '');
        ok(!/STOP|Quillon/.test(text), `frame content: ${text.slice(0, 200)}`);
      }
      // Where the STOP button would have been, a click reaches nothing of the agent.
      await page.mouse.click(300, 200);
      eq((await controlStatus()).running, true, 'core still running');
    },
  },
  {
    name: 'hostile: a page on another loopback port can neither read /health nor write a recording',
    async run(ctx) {
      const agent = await ctx.startAgent({ config: kOfflineCloud });
      await eventually(async () => eq((await httpRequest(`${bridgeURL}/health`)).status, 200, '/health'));
      const host = await serve(ctx, '127.0.0.1', (request, response) => {
        response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        response.end('<!doctype html><title>another loopback port</title>');
      });
      ok(!host.endsWith(':8765') && !host.endsWith(':8766'), 'the page has a port of its own');

      const browser = await ctx.launchBrowser();
      const { page } = browser;
      await page.goto(`${host}/`);
      const outcome = await page.evaluate(async (bridge) => {
        const attempt = async (url, options) => {
          try {
            const reply = await fetch(url, options);
            return `read ${reply.status}: ${(await reply.text()).slice(0, 200)}`;
          } catch {
            return 'blocked';
          }
        };
        return {
          health: await attempt(`${bridge}/health`),
          records: await attempt(`${bridge}/api/records`),
          record: await attempt(`${bridge}/api/record?name=hostile.webm`, { method: 'POST', body: 'overwritten' }),
          // Sent without reading the reply: only the bridge can stop the write.
          blind: await attempt(`${bridge}/api/record?name=blind.webm`, {
            method: 'POST',
            body: 'overwritten',
            mode: 'no-cors',
          }),
        };
      }, bridgeURL);
      eq(outcome.health, 'blocked', '/health from another loopback port');
      eq(outcome.records, 'blocked', '/api/records from another loopback port');
      eq(outcome.record, 'blocked', '/api/record from another loopback port');
      eq(outcome.blind, 'read 0: ', 'no-cors /api/record (an opaque reply)');
      const stored = await fs.readdir(agent.recordingsDir, { recursive: true }).catch(() => []);
      eq(stored.filter((name) => name.endsWith('.webm')), [], 'recordings written');
      // The same requests without a foreign page's Origin are served.
      eq((await httpRequest(`${bridgeURL}/health`, { headers: { Origin: 'http://127.0.0.1:8766' } })).status, 200, '/health from the Control Center origin');
    },
  },
];
