// The speed test button on /history in chromium, against the Control Center whose speed-test
// service is the paced stand-in (50 Mbit/s, a queue of 100 ms: a test of some seconds graded "C").
import http from 'node:http';
import { controlURL, eq, eventually, httpRequest, ok, screenshot } from './lib.mjs';

const kBusy = 'A speed test is already running. Wait for it to finish, then try again.';
// A test at 50 Mbit/s: ping, idle latency, about two seconds of each direction, and their set-up.
const kTestTimeoutMs = 40000;
// How long a cross-site page's script, had it got through, gets to start a test.
const kScriptGraceMs = 1500;

// Serves `handler` on 127.0.0.1:<free port>, another site than the Control Center's.
async function serve(ctx, handler) {
  const server = http.createServer(handler);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  ctx.defer(() => new Promise((resolve) => server.close(resolve)));
  ctx.defer(() => server.closeAllConnections());
  return `http://127.0.0.1:${server.address().port}`;
}

// Opens chromium on `url`, failing the test on page errors and on console errors other than the
// refused second start (chromium logs every failed fetch).
async function openPage(ctx, url) {
  const browser = await ctx.launchBrowser();
  const consoleErrors = [];
  browser.page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const source = message.location().url || '';
    if (source === `${controlURL}/api/speedtest` && message.text().includes('409')) return;
    consoleErrors.push(`${message.text()} (${source})`);
  });
  ctx.defer(() => eq(browser.pageErrors, [], 'uncaught page errors'));
  ctx.defer(() => eq(consoleErrors, [], 'console errors'));
  await browser.page.goto(url);
  return browser;
}

const text = (page, selector) => page.locator(selector).textContent();

export const tests = [
  {
    name: 'speedtest: a cross-site page cannot start a speed test',
    async run(ctx) {
      await ctx.startAgent({ program: 'speed_control_center' });
      let served = false;
      const site = await serve(ctx, (request, response) => {
        served = true;
        response.writeHead(200, { 'Content-Type': 'text/html' });
        response.end(`<!doctype html><title>other site</title><script>
fetch('${controlURL}/api/speedtest', { method: 'POST', mode: 'no-cors' })
  .then(() => { document.title = 'sent'; }, () => { document.title = 'failed'; });
</script>`);
      });
      const { page } = await ctx.launchBrowser();
      await page.goto(site);
      ok(served, 'the other site was opened');
      await eventually(async () => ok(['sent', 'failed'].includes(await page.title()), 'the script ran'));
      await new Promise((resolve) => setTimeout(resolve, kScriptGraceMs));
      const state = await httpRequest(`${controlURL}/api/speedtest`);
      eq(state.status, 200, 'GET /api/speedtest');
      eq([state.json.running, state.json.last], [false, null], 'no test started or ended');
    },
  },
  {
    name: 'speedtest: the button shows the budget, the progress, the refused second start and the grade',
    async run(ctx) {
      await ctx.startAgent({ program: 'speed_control_center' });
      const { page } = await openPage(ctx, `${controlURL}/history`);
      await eventually(async () =>
        eq(await text(page, '#speed-status'), 'A test may use up to 210.0 MB of data.', 'budget'));

      await page.getByRole('button', { name: 'RUN SPEED TEST' }).click();
      await eventually(async () => {
        const status = await text(page, '#speed-status');
        ok(/^Running: (download|upload) at [\d.]+ Mbit\/s · [\d.]+ (kB|MB) of 210\.0 MB used$/.test(status),
           `progress: "${status}"`);
      }, { timeout: 15000 });
      await screenshot(page, 'speedtest-running');

      await page.getByRole('button', { name: 'RUN SPEED TEST' }).click();
      await eventually(async () => eq(await text(page, '#speed-message'), kBusy, 'second start refused'));

      await eventually(async () => {
        const status = await text(page, '#speed-status');
        ok(/^Done: [\d.]+ Mbit\/s down, [\d.]+ Mbit\/s up, latency under load \+\d+ ms, grade C\. /.test(status),
           `result: "${status}"`);
      }, { timeout: kTestTimeoutMs });
      await eventually(async () => {
        const row = await page.locator('#speed tr').nth(1).locator('td').allTextContents();
        eq(row[5], 'C', `grade in the last speed tests: ${row}`);
        ok(/^\d+ ms \/ \d+ ms \/ \d+ ms$/.test(row[4]), `latency: ${row[4]}`);
      });
      await screenshot(page, 'speedtest-done');
      const state = await httpRequest(`${controlURL}/api/speedtest`);
      eq(state.json.running, false, 'running after the test');
      eq(state.json.last.grade, 'C', 'grade of the last test');
      eq(state.json.last.mode, 'manual', 'mode of the last test');
    },
  },
];
