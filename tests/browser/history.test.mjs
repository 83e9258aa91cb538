// The Control Center's network history page in chromium, against the real agent and a history
// written into its data directory.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { controlURL, eq, ok, screenshot } from './lib.mjs';

const kInterval = 10;
const kSpan = 2 * 3600;
// Offline for 15 minutes, from 50 to 35 minutes ago: 90 records; online again at 35 minutes.
const kOutage = { from: 3000, to: 2100 };
// Online but the cloud unreachable from 20 to 15 minutes ago.
const kUnreachable = { from: 1200, to: 900 };
// The agent under test is not paired: it keeps no history of its own, so the page shows exactly
// the history the test wrote.
const kNoLiveHistory = { config: { keep_history_unpaired: false } };

// One stored line: [ts, online, latency, loss, probes x3, dns_ok, dns_ms, http_ok, http_ms,
// signal, bw_up, bw_down, uploaded].
function line(ts, i, online, uploaded, [up, down]) {
  const ms = (v) => (online ? v.toFixed(2) : 'null');
  return `[${ts.toFixed(3)},${online ? 1 : 0},${ms(14 + (i % 9))},${online ? 0 : 100},` +
    `${ms(12 + (i % 5))},${ms(15 + (i % 7))},${ms(16)},${online ? 1 : 0},${ms(5 + (i % 4))},` +
    `${online ? 1 : 0},${ms(40 + (i % 11))},${60 + (i % 15)},${up},${down},${uploaded ? 1 : 0}]\n`;
}

const kOutageOnly = (ago) => !(ago <= kOutage.from && ago > kOutage.to);
const kBusyTraffic = (i) => [1500 + i * 3, 80000 + (i % 30) * 1000];

// Writes two hours of records ending now into the agent's history, one file per UTC day: online
// but for the outage unless `online(secondsAgo)` says otherwise, the traffic [up, down] in B/s of
// record i from `traffic(i)`.
async function writeHistory(dataDir, { online: isOnline = kOutageOnly, traffic = kBusyTraffic } = {}) {
  const dir = path.join(dataDir, 'history');
  await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  const now = Date.now() / 1000;
  const days = new Map();
  for (let i = 0, ago = kSpan; ago >= kInterval; i++, ago -= kInterval) {
    const online = isOnline(ago);
    const uploaded = online && !(ago <= kUnreachable.from && ago > kUnreachable.to);
    const ts = now - ago;
    const day = new Date(ts * 1000).toISOString().slice(0, 10);
    days.set(day, (days.get(day) ?? '') + line(ts, i, online, uploaded, traffic(i)));
  }
  for (const [day, text] of days) {
    await fs.writeFile(path.join(dir, `${day}.jsonl`), text, { mode: 0o600 });
  }
}

// Stores `items` ({record} or {event} objects) with the history's own writer, seed_history: the
// day files have no room for the echo window's figures.
async function seedHistory(dataDir, items) {
  const program = path.join(process.env.QUILLON_BINARY_DIR, 'seed_history');
  const child = spawn(program, [path.join(dataDir, 'history')], { stdio: ['pipe', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const exited = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', resolve);
  });
  child.stdin.end(items.map((item) => JSON.stringify(item)).join('\n') + '\n');
  const code = await exited;
  if (code !== 0) throw new Error(`seed_history exited with ${code}: ${errors}`);
}

// The last hour as the line watch records it, in seconds before now: records every 10 s with the
// echo window's spread and jitter; asleep (no records) from 55 to 50 minutes ago; an outage with the
// gateway silent too, 2 min from 40 minutes ago, a 2 s blip at 30 minutes, and an outage with the
// gateway answering, 90 s from 20 minutes ago (records offline during both outages).
const kAsleep = { from: 3300, to: 3000 };
const kLineOutages = [
  { from: 2400, to: 2280, cause: 'gateway unreachable' },
  { from: 1200, to: 1110, cause: 'internet unreachable' },
];
const kBlip = { from: 1800, to: 1798 };
// The medians reach 22 ms, the 95th percentiles 31 ms.
const kMedian = (i) => 14 + (i % 9);
function lineWatchHistory(now) {
  const at = (ago) => Math.floor(now - ago);
  const items = [];
  for (let i = 0, ago = 3600; ago >= kInterval; i++, ago -= kInterval) {
    if (ago <= kAsleep.from && ago > kAsleep.to) continue;
    const online = !kLineOutages.some((o) => ago <= o.from && ago > o.to);
    const record = { ts: now - ago, online, loss: online ? 0 : 100, bwUp: 1500, bwDown: 80000, uploaded: online };
    if (online) {
      Object.assign(record, {
        latency: kMedian(i),
        probes: [kMedian(i) - 1, kMedian(i), kMedian(i) + 1],
        latencyMin: kMedian(i) - 6,
        latencyP95: kMedian(i) + 9,
        jitter: 1.5 + (i % 6) * 0.5,
        dnsOk: true,
        dnsMs: 5,
        httpOk: true,
        httpMs: 40,
      });
    }
    items.push({ record });
  }
  items.push({ event: { kind: 'asleep', start: at(kAsleep.from), end: at(kAsleep.to) } });
  for (const o of kLineOutages) {
    items.push({ event: { kind: 'outage', start: at(o.from), end: at(o.to), cause: o.cause } });
  }
  items.push({ event: { kind: 'blip', start: at(kBlip.from), end: at(kBlip.to) } });
  return items;
}

// Opens chromium on `url`, failing the test on page errors and console errors. The Control Center
// page has no icon and its 404 is the server's rule; the history page asks for none.
async function openPage(ctx, url, viewport) {
  const browser = await ctx.launchBrowser(viewport ? { viewport } : undefined);
  const consoleErrors = [];
  browser.page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const source = message.location().url || '';
    if (source === `${controlURL}/favicon.ico`) return;
    consoleErrors.push(`${message.text()} (${source})`);
  });
  ctx.defer(() => eq(browser.pageErrors, [], 'uncaught page errors'));
  ctx.defer(() => eq(consoleErrors, [], 'console errors'));
  await browser.page.goto(url);
  return browser.page;
}

// What the page shows of its charts and lists.
async function shown(page) {
  return page.evaluate(() => {
    const chart = (id) => {
      const svg = document.getElementById(`chart-${id}`);
      return {
        outages: [...svg.querySelectorAll('rect.outage')].map((r) => ({
          x: Number(r.getAttribute('x')),
          width: Number(r.getAttribute('width')),
        })),
        unreachable: svg.querySelectorAll('rect.unreachable').length,
        lines: [...svg.querySelectorAll('path.line')].map((p) => (p.getAttribute('d').match(/[ML]/g) || []).length),
        series: [...svg.querySelectorAll('path.line')].map((p) => p.getAttribute('data-series')),
        // How many heights each line reaches: one for a flat line.
        heights: [...svg.querySelectorAll('path.line')].map((p) =>
          new Set([...p.getAttribute('d').matchAll(/[ML][\d.]+ ([\d.]+)/g)].map((m) => m[1])).size),
        legend: [...svg.parentElement.querySelectorAll('.legend span')].map((span) => span.textContent),
        // The value axis, bottom to top.
        axis: [...svg.querySelectorAll('text[text-anchor="end"]')].map((t) => t.textContent),
        empty: svg.querySelector('text.empty')?.textContent ?? null,
        // The plot's extent, from its grid lines.
        left: Number(svg.querySelector('line.grid').getAttribute('x1')),
        right: Number(svg.querySelector('line.grid').getAttribute('x2')),
      };
    };
    const rows = (id) =>
      [...document.querySelectorAll(`#${id} tr`)].slice(1).map((tr) =>
        [...tr.children].map((td) => td.textContent));
    return {
      charts: Object.fromEntries(['latency', 'resolvers', 'loss', 'checks', 'traffic', 'signal'].map((id) => [id, chart(id)])),
      outages: rows('outages'),
      unreachable: rows('unreachable'),
      speed: document.getElementById('speed').textContent,
      scrollWidth: document.documentElement.scrollWidth,
    };
  });
}

// One line per resolver, each from its own stored column: Quad9's latency is the same in every
// record, the others vary.
function expectResolversShown(view) {
  const chart = view.charts.resolvers;
  eq(chart.legend, ['Cloudflare (1.1.1.1)', 'Google DNS (8.8.8.8)', 'Quad9 (9.9.9.9)'], 'resolver legend');
  eq(chart.series, ['probe_cloudflare', 'probe_google', 'probe_quad9'], 'resolver lines');
  ok(chart.heights[0] > 1 && chart.heights[1] > 1, `Cloudflare and Google vary: ${chart.heights}`);
  eq(chart.heights[2], 1, 'Quad9 flat');
}

function expectOutageShown(view, rangeSeconds) {
  eq(view.outages.length, 1, 'outage rows');
  const [start, end, duration, records] = view.outages[0];
  eq([duration, records], ['15 min', '90'], 'outage duration and records');
  ok(/^\d{4}-\d\d-\d\d \d\d:\d\d$/.test(start) && /^\d{4}-\d\d-\d\d \d\d:\d\d$/.test(end),
     `outage start and end as local times: ${start}, ${end}`);
  eq(view.unreachable.length, 1, 'cloud unreachable rows');
  eq(view.unreachable[0].slice(2), ['5 min', '30'], 'cloud unreachable duration and records');
  for (const [id, chart] of Object.entries(view.charts)) {
    eq(chart.outages.length, 1, `${id}: one shaded outage`);
    eq(chart.unreachable, 1, `${id}: one shaded unreachable period`);
    ok(chart.lines.every((points) => points > 20), `${id}: lines drawn (${chart.lines})`);
    // The shading covers 15 minutes of the range, ending 35 minutes before its end.
    const plot = chart.right - chart.left;
    const expectedWidth = (900 / rangeSeconds) * plot;
    ok(Math.abs(chart.outages[0].width - expectedWidth) < 2,
       `${id}: outage width ${chart.outages[0].width}, expected about ${expectedWidth}`);
    const expectedEnd = chart.left + (1 - 2100 / rangeSeconds) * plot;
    ok(Math.abs(chart.outages[0].x + chart.outages[0].width - expectedEnd) < 3,
       `${id}: outage ends at ${chart.outages[0].x + chart.outages[0].width}, expected about ${expectedEnd}`);
  }
}

export const tests = [
  {
    name: 'history: jitter, the spread band and the outages\' causes from the line watch',
    async run(ctx) {
      const agent = await ctx.startAgent(kNoLiveHistory);
      await seedHistory(agent.dataDir, lineWatchHistory(Date.now() / 1000));
      const page = await openPage(ctx, `${controlURL}/history?range=1h`);
      await page.waitForSelector('#outages table');
      const view = await page.evaluate(() => {
        const rows = (selector) =>
          [...document.querySelectorAll(`${selector} tr`)].slice(1).map((tr) => [...tr.children].map((td) => td.textContent));
        const chart = (id) => {
          const svg = document.getElementById(`chart-${id}`);
          if (!svg) return null;
          const line = svg.querySelector('path.line');
          return {
            legend: [...svg.parentElement.querySelectorAll('.legend span')].map((span) => span.textContent),
            bands: [...svg.querySelectorAll('path.band')].map((p) => ({ name: p.dataset.band, runs: (p.getAttribute('d').match(/M/g) || []).length })),
            series: line?.dataset.series,
            points: (line?.getAttribute('d').match(/[ML]/g) || []).length,
            heights: new Set([...(line?.getAttribute('d') ?? '').matchAll(/[ML][\d.]+ ([\d.]+)/g)].map((m) => m[1])).size,
            axis: [...svg.querySelectorAll('text[text-anchor="end"]')].map((t) => t.textContent),
            empty: svg.querySelector('text.empty')?.textContent ?? null,
            asleep: [...svg.querySelectorAll('text.asleep-label')].map((t) => t.textContent),
          };
        };
        return {
          jitter: chart('jitter'),
          latency: chart('latency'),
          outages: rows('#outages'),
          blips: rows('#periods-blips'),
          asleep: rows('#periods-asleep'),
        };
      });

      ok(view.jitter !== null, 'a jitter chart');
      eq(view.jitter.legend, ['mean absolute difference of consecutive round trips'], 'jitter legend');
      eq(view.jitter.series, 'jitter', 'jitter line');
      eq(view.jitter.empty, null, 'jitter drawn');
      ok(view.jitter.points > 20 && view.jitter.heights > 1, `jitter varies over the hour: ${view.jitter.points} points, ${view.jitter.heights} heights`);
      eq(view.jitter.axis.at(-1), '4', 'jitter axis up to its largest value, 4 ms');

      eq(view.latency.legend, ['median of the resolvers', 'spread: minimum to 95th percentile'], 'latency legend');
      // One run of the band per stretch with records: before the sleep, up to each outage, after.
      eq(view.latency.bands.map((b) => b.name), ['spread'], 'the spread band');
      ok(view.latency.bands[0].runs >= 3, `the band drawn around the gaps: ${view.latency.bands[0].runs} runs`);
      ok(Number(view.latency.axis.at(-1)) >= 31, `the axis reaches the 95th percentile: ${view.latency.axis}`);
      eq(view.latency.asleep, ['asleep'], 'the sleep labelled on the chart');

      // Newest first, each with its cause.
      eq(view.outages.map((row) => row.slice(2)), [['1 min 30 s', 'internet unreachable'], ['2 min', 'gateway unreachable']],
         'outages with their causes');
      eq(view.blips.map((row) => row[2]), ['2 s'], 'the blip');
      eq(view.asleep.map((row) => row[2]), ['5 min'], 'the sleep');
      await screenshot(page, 'history-line-watch');
    },
  },
  {
    name: 'history: charts drawn from the stored history, the outage shaded and listed',
    async run(ctx) {
      const agent = await ctx.startAgent(kNoLiveHistory);
      await writeHistory(agent.dataDir);
      const page = await openPage(ctx, `${controlURL}/`);
      await page.click('text=NETWORK HISTORY');
      await page.waitForURL(`${controlURL}/history?range=24h`);
      await page.waitForSelector('#outages table');
      const day = await shown(page);
      expectOutageShown(day, 86400);
      expectResolversShown(day);
      // Round steps from 0 to the first at or above the largest value.
      eq(day.charts.latency.axis, ['0', '5', '10', '15', '20', '25'], 'latency axis');
      eq(day.charts.loss.axis, ['0', '25', '50', '75', '100'], 'loss axis');
      eq(day.charts.traffic.axis, ['0 B/s', '50 kB/s', '100 kB/s', '150 kB/s'], 'traffic axis');
      for (const [id, chart] of Object.entries(day.charts)) eq(chart.empty, null, `${id}: drawn`);

      await page.click('[data-range="1h"]');
      await page.waitForURL(`${controlURL}/history?range=1h`);
      await page.waitForFunction(() => document.getElementById('chart-latency') &&
        document.getElementById('unreachable').querySelectorAll('tr').length === 2 &&
        /one point per 20 s/.test(document.getElementById('summary').textContent));
      const hour = await shown(page);
      // The outage began 50 minutes ago: inside the last hour, so it is shaded and listed whole.
      expectOutageShown(hour, 3600);
      expectResolversShown(hour);
      eq(hour.speed, 'No speed test yet.', 'speed tests');
      await screenshot(page, 'history-desktop');
    },
  },
  {
    name: 'history: readable at 360 px wide',
    async run(ctx) {
      const agent = await ctx.startAgent(kNoLiveHistory);
      await writeHistory(agent.dataDir);
      const page = await openPage(ctx, `${controlURL}/history?range=1h`, { width: 360, height: 780 });
      await page.waitForSelector('#outages table');
      const view = await shown(page);
      expectOutageShown(view, 3600);
      ok(view.scrollWidth <= 360, `nothing wider than the screen: ${view.scrollWidth}`);
      await screenshot(page, 'history-phone');
    },
  },
  {
    name: 'history: an empty history says so',
    async run(ctx) {
      await ctx.startAgent(kNoLiveHistory);
      const page = await openPage(ctx, `${controlURL}/history`);
      await page.waitForSelector('#outages .none');
      eq(await page.textContent('#outages'), 'No outage in this range.', 'outages');
      eq(await page.locator('text=No records in this range').count(), 7, 'empty charts');
    },
  },
  {
    name: 'history: offline all along says so; the charts with values are drawn',
    async run(ctx) {
      const agent = await ctx.startAgent();
      await writeHistory(agent.dataDir, { online: () => false });
      const page = await openPage(ctx, `${controlURL}/history?range=1h`);
      await page.waitForSelector('#outages table');
      const view = await shown(page);
      const offline = 'Offline all along: no answers in this range';
      for (const id of ['latency', 'resolvers', 'checks']) {
        eq(view.charts[id].empty, offline, `${id}: empty text`);
      }
      for (const id of ['loss', 'traffic', 'signal']) {
        eq(view.charts[id].empty, null, `${id}: drawn`);
        ok(view.charts[id].lines.every((points) => points > 20), `${id}: lines (${view.charts[id].lines})`);
      }
      eq(await page.locator('text=No records in this range').count(), 0, 'no "No records"');
    },
  },
  {
    name: 'history: a near-empty traffic range has round, distinct axis labels',
    async run(ctx) {
      const agent = await ctx.startAgent();
      // A quiet line: 0 to 2 B/s down, 0 or 1 B/s up.
      await writeHistory(agent.dataDir, { traffic: (i) => [i % 2, i % 3] });
      const page = await openPage(ctx, `${controlURL}/history?range=1h`);
      await page.waitForSelector('#outages table');
      const view = await shown(page);
      eq(view.charts.traffic.axis, ['0 B/s', '1 B/s', '2 B/s'], 'traffic axis');
      for (const [id, chart] of Object.entries(view.charts)) {
        eq(new Set(chart.axis).size, chart.axis.length, `${id}: distinct labels ${chart.axis}`);
      }
    },
  },
];
