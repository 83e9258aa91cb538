// The report for the provider in chromium, against the real agent and a history written into its
// data directory: what the page shows, what it prints, and the contracted plan set from it.
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { artifactsDir, controlURL, eq, ok, screenshot } from './lib.mjs';

const kStep = 60;
// Yesterday's records (local day), offline for the minutes [600, 610) and [1200, 1205) of it.
const kOutages = [{ from: 600, minutes: 10 }, { from: 1200, minutes: 5 }];
// Speed tests at these local hours of yesterday: [hour, down, up] in Mbit/s, and the latency one
// of them measured under load.
const kUnderLoad = { idle_ms: 21.5, loaded_down_ms: 140, loaded_up_ms: 75.25, latency_increase_ms: 118.5, grade: 'C' };
const kSpeedTests = [[10, 95, 18], [20, 40, 9, kUnderLoad], [21, 60, 19]];

const pad2 = (n) => String(n).padStart(2, '0');
const localDate = (d) => `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
// As the page shows a time: local, to the second.
const localTime = (ts) => {
  const d = new Date(ts * 1000);
  return `${localDate(d)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
};

// One stored line: [ts, online, latency, loss, probes x3, dns_ok, dns_ms, http_ok, http_ms,
// signal, bw_up, bw_down, uploaded].
function line(ts, online) {
  const ms = (v) => (online ? v.toFixed(2) : 'null');
  const on = online ? 1 : 0;
  return `[${ts},${on},${ms(20)},${online ? 0 : 100},${ms(19)},${ms(20)},${ms(21)},${on},${ms(6)},` +
    `${on},${ms(45)},null,1000,50000,0]\n`;
}

// Writes yesterday's history in the old layout, which the agent imports when it first reads it.
// Returns the day: {date, from, to, outages: [{start, end}]}, times in Unix seconds.
async function writeHistory(dataDir) {
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  const yesterday = new Date(today);
  yesterday.setDate(yesterday.getDate() - 1);
  const from = yesterday.getTime() / 1000;
  const to = today.getTime() / 1000;
  const dir = path.join(dataDir, 'history');
  await fs.mkdir(dir, { recursive: true, mode: 0o700 });
  const outages = kOutages.map((o) => ({ start: from + o.from * kStep, end: from + (o.from + o.minutes) * kStep }));
  const days = new Map();
  for (let ts = from; ts < to; ts += kStep) {
    const online = !outages.some((o) => ts >= o.start && ts < o.end);
    const day = new Date(ts * 1000).toISOString().slice(0, 10);
    days.set(day, (days.get(day) ?? '') + line(ts, online));
  }
  for (const [day, text] of days) {
    await fs.writeFile(path.join(dir, `${day}.jsonl`), text, { mode: 0o600 });
  }
  const speed = kSpeedTests.map(([hour, down, up, latency]) => {
    const at = new Date(yesterday);
    at.setHours(hour);
    return JSON.stringify({ ts: at.getTime() / 1000, down_mbps: down, up_mbps: up, mode: 'manual', ...latency });
  });
  await fs.writeFile(path.join(dir, 'speed.jsonl'), speed.join('\n') + '\n', { mode: 0o600 });
  return { date: localDate(yesterday), from, to, outages };
}

async function openPage(ctx, url) {
  const browser = await ctx.launchBrowser();
  const consoleErrors = [];
  browser.page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // The Control Center page has no icon; the refusals the tests ask for show on the page.
    const source = message.location().url || '';
    if (source === `${controlURL}/favicon.ico`) return;
    if (source.startsWith(`${controlURL}/api/`) && /status of 400/.test(message.text())) return;
    consoleErrors.push(`${message.text()} (${source})`);
  });
  ctx.defer(() => eq(browser.pageErrors, [], 'uncaught page errors'));
  ctx.defer(() => eq(consoleErrors, [], 'console errors'));
  await browser.page.goto(url);
  return browser.page;
}

// What the page shows of the report.
function shown(page) {
  return page.evaluate(() => {
    const rows = (selector) => [...document.querySelectorAll(`${selector} tbody tr`)]
      .map((tr) => [...tr.children].map((td) => td.textContent));
    return {
      meta: document.getElementById('meta').textContent,
      availability: document.getElementById('availability').textContent,
      outages: rows('#outages'),
      lost: rows('#lost'),
      speed: rows('#speed-table'),
      speedTests: rows('#speed-tests'),
      noPlan: document.getElementById('no-plan')?.textContent ?? null,
      error: document.getElementById('error').textContent,
    };
  });
}

export const tests = [
  {
    name: 'report: availability, outages and speed against the plan set on the page, printed to A4',
    async run(ctx) {
      const agent = await ctx.startAgent({ config: { keep_history_unpaired: false, device_name: 'Study PC' } });
      const day = await writeHistory(agent.dataDir);
      const page = await openPage(ctx, `${controlURL}/`);
      await page.click('text=REPORT FOR THE PROVIDER');
      await page.waitForURL(`${controlURL}/report?range=7d`);
      await page.waitForSelector('#outages table');

      await page.fill('#from', day.date);
      await page.fill('#to', day.date);
      await page.click('#dates');
      await page.waitForURL(`${controlURL}/report?from=${day.date}&to=${day.date}`);
      await page.waitForSelector('#no-plan');
      let view = await shown(page);
      eq(view.error, '', 'error');
      // Up all day but for the outages; the day's length, whatever its clock change.
      const downSeconds = kOutages.reduce((sum, o) => sum + o.minutes * kStep, 0);
      const percent = (Math.floor((100 * (day.to - day.from - downSeconds)) / (day.to - day.from) * 100) / 100).toFixed(2);
      eq(view.availability, `${percent} %`, 'availability');
      const outageRows = day.outages.map((o, i) => [localTime(o.start), localTime(o.end),
        `${kOutages[i].minutes} min`, 'not known (before the line watch)']);
      eq(view.outages, outageRows, 'outage rows');
      eq(view.lost[0], ['Outages', '2', '15 min'], 'time lost to outages');
      ok(view.meta.includes('Device: Study PC'), `device in ${view.meta}`);
      ok(view.meta.includes(`Span: ${localTime(day.from)} to ${localTime(day.to)}`), `span in ${view.meta}`);
      ok(/Made: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(view.meta), `time made in ${view.meta}`);
      eq(view.speed, [
        ['Download', '3', '60 Mbit/s', '40 Mbit/s', 'not set', '–', '–'],
        ['Upload', '3', '18 Mbit/s', '9 Mbit/s', 'not set', '–', '–'],
      ], 'speed without a plan');

      // A rate out of bounds is refused and nothing is saved; then the plan.
      await page.fill('#plan-down', '100001');
      await page.click('#plan-save');
      await page.waitForSelector('#plan-message.error');
      eq(await page.textContent('#plan-message'),
        'A contracted rate must be a number of Mbit/s above 0 and up to 100000 (empty or 0: not set).',
        'refused rate');
      eq(JSON.parse(await fs.readFile(agent.configPath, 'utf8')).contracted_down_mbps, undefined, 'nothing saved');
      await page.fill('#plan-down', '100');
      await page.fill('#plan-up', '20');
      await page.click('#plan-save');
      await page.waitForFunction(() => document.getElementById('plan-message').textContent === 'Plan saved.' &&
        !document.getElementById('no-plan'));
      view = await shown(page);
      eq(view.speed, [
        ['Download', '3', '60 Mbit/s', '40 Mbit/s', '100 Mbit/s', '33.33 %', '66.67 %'],
        ['Upload', '3', '18 Mbit/s', '9 Mbit/s', '20 Mbit/s', '33.33 %', '33.33 %'],
      ], 'speed against the plan');
      eq(view.speedTests.map((row) => row.slice(1)), [
        ['95 Mbit/s', '18 Mbit/s', '–', '–', '–'],
        ['40 Mbit/s', '9 Mbit/s', '21.5 ms', '140 / 75.25 ms', 'C'],
        ['60 Mbit/s', '19 Mbit/s', '–', '–', '–'],
      ], 'each test with its latency under load when it measured one');
      const saved = JSON.parse(await fs.readFile(agent.configPath, 'utf8'));
      eq([saved.contracted_down_mbps, saved.contracted_up_mbps], [100, 20], 'plan in the configuration');

      await screenshot(page, 'report-desktop');

      // In print, at the width of A4 within its margins: no controls, black on white, the grid
      // within the page.
      await page.setViewportSize({ width: 703, height: 1000 });
      await page.emulateMedia({ media: 'print' });
      const print = await page.evaluate(() => {
        const style = (id) => getComputedStyle(document.getElementById(id));
        const grid = document.querySelector('#grid-latency table');
        return {
          controls: [...document.querySelectorAll('button, input')].filter((e) => e.offsetParent !== null).length,
          background: getComputedStyle(document.body).backgroundColor,
          colour: style('availability').color,
          gridFits: grid.scrollWidth <= document.documentElement.clientWidth,
        };
      });
      eq(print, { controls: 0, background: 'rgb(255, 255, 255)', colour: 'rgb(0, 0, 0)', gridFits: true },
        'print view');

      const pdf = path.join(artifactsDir, 'report.pdf');
      await page.pdf({ path: pdf, format: 'A4' });
      const { stdout } = await promisify(execFile)('pdftotext', ['-layout', pdf, '-']);
      const text = stdout.replace(/[ \t]+/g, ' ');
      ok(text.includes(`${percent} %`), `availability in the PDF:\n${text}`);
      for (const [start, end, duration] of outageRows) {
        ok(text.includes(`${start} ${end} ${duration} not known`), `outage row ${start} in the PDF:\n${text}`);
      }
      ok(text.includes('Study PC'), 'device in the PDF');
      ok(!text.includes('SAVE PLAN') && !text.includes('7 DAYS'), `no controls in the PDF:\n${text}`);
    },
  },
  {
    name: 'report: a bad span shows its error',
    async run(ctx) {
      await ctx.startAgent({ config: { keep_history_unpaired: false } });
      const page = await openPage(ctx, `${controlURL}/report?from=2026-01-09&to=2026-01-02`);
      await page.waitForFunction(() => document.getElementById('error').textContent !== '');
      eq(await page.textContent('#error'), 'from must be before to', 'error');
    },
  },
];
