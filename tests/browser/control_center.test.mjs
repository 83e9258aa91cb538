// The Control Center page on 127.0.0.1:8766 in chromium, against the real agent.
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  controlStatus,
  controlURL,
  eq,
  eventually,
  expectDialog,
  ok,
  screenshot,
  withTimeout,
} from './lib.mjs';

const kRunningColour = 'rgb(112, 255, 155)';
const kStoppedColour = 'rgb(255, 182, 109)';
const kTooShort =
  'The device token looks too short. Paste the full token from your Quillon account.';
const kLinuxHint =
  'Closing this Control Center does not stop the Agent. Double-click the Quillon executable ' +
  'again to restore it.';
const kAndroidHint =
  'You can leave this Control Center; the Agent continues while Android allows it to run. ' +
  'Reopen Quillon from the app icon to restore control.';
const kToken = 'a'.repeat(20) + '0123456789abcdef0123';
// Cloud calls that a usable token sets off go to a closed loopback port and fail at once.
const kOfflineCloud = { cloud_url: 'http://127.0.0.1:9/quillon/api' };
const kExitTimeoutMs = 5000;

// The agent names the processor as package archives do; node names it its own way.
const buildArch = { x64: 'amd64', arm64: 'arm64', arm: 'arm', ia32: '386', riscv64: 'riscv64' }[process.arch];

function details({ running, device = 'This computer', account = 'Login required', platform }) {
  return [
    `Monitoring: ${running ? 'ACTIVE' : 'STOPPED'}`,
    `Radio bridge: ${running ? 'READY' : 'STOPPED'}`,
    `Device: ${device}`,
    `Account: ${account}`,
    `Platform: ${platform} / ${buildArch}`,
  ].join('\n');
}

// Starts chromium, opens the Control Center and waits for its first status. Page script errors
// fail the test. Returns {browser, page, requests}; `requests` lists "METHOD /path" of every
// request the page sent.
async function openControl(ctx, { viewport } = {}) {
  const browser = await ctx.launchBrowser(viewport ? { viewport } : undefined);
  ctx.defer(() => eq(browser.pageErrors, [], 'uncaught page errors'));
  const { page } = browser;
  const requests = [];
  page.on('request', (request) => {
    requests.push(`${request.method()} ${new URL(request.url()).pathname}`);
  });
  await page.goto(`${controlURL}/`);
  await page.waitForSelector('#status .state');
  return { browser, page, requests };
}

// What the status box and the two core buttons show.
async function shown(page) {
  return page.evaluate(() => {
    const state = document.querySelector('#status .state');
    return {
      line: state ? state.textContent : null,
      colour: state ? getComputedStyle(state).color : null,
      details: document.querySelector('#status .details')?.textContent ?? null,
      startDisabled: document.getElementById('start').disabled,
      stopDisabled: document.getElementById('stop').disabled,
    };
  });
}

function expectShown(actual, { running, ...rest }) {
  eq(actual, {
    line: 'CLOUD WAITING',
    colour: running ? kRunningColour : kStoppedColour,
    details: details({ running, platform: 'linux', ...rest }),
    startDisabled: running,
    stopDisabled: !running,
  }, 'status box');
}

const kStoppedPanel = { panels: 1, title: 'Quillon stopped', note: 'You can close this window.' };

// What the page body holds once END / EXIT has replaced it.
async function stoppedPanel(page) {
  return page.evaluate(() => ({
    panels: document.body.children.length,
    title: document.querySelector('body > .panel > .brand')?.textContent ?? null,
    note: document.querySelector('body > .panel > p')?.textContent ?? null,
  }));
}

async function openAdvanced(page) {
  await page.click('summary');
  await page.waitForSelector('#token', { state: 'visible' });
}

// Fake tool that records its arguments, one per line, in `file`.
function recordingTool(file) {
  return `#!/bin/sh\nprintf '%s\\n' "$@" > '${file}'\n`;
}

export const tests = [
  {
    name: 'control: running core shows START disabled; STOP stops it, START starts it again',
    async run(ctx) {
      await ctx.startAgent();
      const { page } = await openControl(ctx);
      expectShown(await shown(page), { running: true });
      eq(await page.textContent('.hint'), kLinuxHint, 'hint');
      await screenshot(page, 'control-center-desktop');

      await page.click('#stop');
      await eventually(async () => expectShown(await shown(page), { running: false }));
      eq((await controlStatus()).running, false, 'running after STOP');
      await screenshot(page, 'control-center-desktop-stopped');

      await page.click('#start');
      await eventually(async () => expectShown(await shown(page), { running: true }));
      eq((await controlStatus()).running, true, 'running after START');
    },
  },
  {
    name: 'control: phone width keeps everything on screen, buttons wrapping',
    async run(ctx) {
      await ctx.startAgent();
      const { page } = await openControl(ctx, { viewport: { width: 375, height: 812 } });
      await openAdvanced(page);
      const layout = await page.evaluate(() => {
        const width = document.documentElement.clientWidth;
        const outside = [...document.querySelectorAll('.btn, #token, #status')]
          .filter((element) => element.getBoundingClientRect().right > width)
          .map((element) => element.id || element.textContent);
        const rowTops = new Set(
          [...document.querySelector('.row').children].map((b) => b.getBoundingClientRect().top),
        );
        return {
          scrolls: document.documentElement.scrollWidth > width,
          outside,
          wrapped: rowTops.size > 1,
          tokenFont: getComputedStyle(document.getElementById('token')).fontSize,
        };
      });
      eq(layout, { scrolls: false, outside: [], wrapped: true, tokenFont: '16px' }, 'phone layout');
      await screenshot(page, 'control-center-phone');
    },
  },
  {
    name: 'control: markup in the device name and e-mail is shown literally',
    async run(ctx) {
      const device = '<img src=x onerror="window.injected=1">Desk & <b>Co</b>';
      const account = '<i>me</i>@example.com';
      await ctx.startAgent({ config: { device_name: device, account_email: account } });
      const { page } = await openControl(ctx);
      expectShown(await shown(page), { running: true, device, account });
      const injected = await page.evaluate(() => ({
        elements: document.querySelectorAll('#status img, #status b, #status i').length,
        script: window.injected ?? null,
      }));
      eq(injected, { elements: 0, script: null }, 'markup from the status reply');
    },
  },
  {
    name: 'control: SAVE RECOVERY TOKEN rejects a short token and stores a full one',
    async run(ctx) {
      const agent = await ctx.startAgent({ config: kOfflineCloud });
      const { page } = await openControl(ctx);
      await openAdvanced(page);

      await page.fill('#token', 'abc');
      eq(await expectDialog(page, () => page.click('#save')), { type: 'alert', message: kTooShort });
      eq(await page.inputValue('#token'), 'abc', 'field after a rejected token');
      eq((await controlStatus()).token_configured, false, 'token_configured after a short token');

      await page.fill('#token', `  ${kToken}  `);
      eq(await expectDialog(page, () => page.click('#save')), {
        type: 'alert',
        message: 'Device token saved locally.',
      });
      eq(await page.inputValue('#token'), '', 'field after saving');
      eq((await controlStatus()).token_configured, true, 'token_configured after saving');
      const saved = JSON.parse(await fs.readFile(agent.configPath, 'utf8'));
      eq(saved.device_token, kToken, 'device_token in agent_config.json');
    },
  },
  {
    name: 'control: START with a too-short token alerts and leaves the core stopped',
    async run(ctx) {
      await ctx.startAgent();
      const { page, requests } = await openControl(ctx);
      await page.click('#stop');
      await eventually(async () => expectShown(await shown(page), { running: false }));
      await openAdvanced(page);

      await page.fill('#token', 'short');
      eq(await expectDialog(page, () => page.click('#start')), { type: 'alert', message: kTooShort });
      eq((await controlStatus()).running, false, 'running after the rejected START');
      eq(requests.filter((r) => r.startsWith('POST')), ['POST /api/stop', 'POST /api/token']);
    },
  },
  {
    name: 'control: SHOW / HIDE switches the token field and sends nothing',
    async run(ctx) {
      await ctx.startAgent();
      const { page, requests } = await openControl(ctx);
      await openAdvanced(page);
      await page.fill('#token', 'secret');
      const state = () => page.evaluate(() => [
        document.getElementById('token').type,
        document.getElementById('show').textContent,
      ]);
      eq(await state(), ['password', 'SHOW'], 'at first');
      await page.click('#show');
      eq(await state(), ['text', 'HIDE'], 'after SHOW');
      await page.click('#show');
      eq(await state(), ['password', 'SHOW'], 'after HIDE');
      eq(await page.inputValue('#token'), 'secret', 'field content');
      eq(requests.filter((r) => r.startsWith('POST')), [], 'requests sent');
    },
  },
  {
    name: 'control: ABOUT shows the product, maker and privacy note',
    async run(ctx) {
      await ctx.startAgent();
      const { page } = await openControl(ctx);
      const about = await expectDialog(page, () => page.click('#about'));
      eq(about, {
        type: 'alert',
        message: [
          'Quillon V30E (30.0.0)',
          '',
          'Automatic pairing, network monitoring, and local radio/recorder bridge.',
          '',
          'Tarsel Studio · Tarsel',
          'https://tarsel.studio',
          '',
          'Recordings stay on this device.',
        ].join('\n'),
      });
    },
  },
  {
    name: 'control: END / EXIT cancelled does nothing',
    async run(ctx) {
      const agent = await ctx.startAgent();
      const { page, requests } = await openControl(ctx);
      const asked = await expectDialog(page, () => page.click('#exit'), { accept: false });
      eq(asked, { type: 'confirm', message: 'Stop Quillon and exit completely?' });
      // One more refresh after the cancel: the agent still answers and the page still updates.
      const next = await page.waitForResponse((r) => r.url().endsWith('/api/status'));
      eq(next.status(), 200, 'status after cancel');
      expectShown(await shown(page), { running: true });
      eq(requests.filter((r) => r.startsWith('POST')), [], 'requests sent');
      const settled = await Promise.race([agent.exited, Promise.resolve('running')]);
      eq(settled, 'running', 'agent process');
    },
  },
  {
    name: 'control: END / EXIT confirmed shows the stopped panel and ends the process with 0',
    async run(ctx) {
      const agent = await ctx.startAgent();
      const { page } = await openControl(ctx);
      await expectDialog(page, () => page.click('#exit'));
      await page.waitForSelector('text=Quillon stopped');
      eq(await stoppedPanel(page), kStoppedPanel, 'page after exit');
      eq(await withTimeout(agent.exited, kExitTimeoutMs, 'agent did not exit'), 0, 'exit status');
      await screenshot(page, 'control-center-stopped');
    },
  },
  {
    name: 'control: END / EXIT with the process already gone still shows the stopped panel',
    async run(ctx) {
      const agent = await ctx.startAgent();
      const { page } = await openControl(ctx);
      await agent.stop();
      await expectDialog(page, () => page.click('#exit'));
      await page.waitForSelector('text=You can close this window.');
      eq(await stoppedPanel(page), kStoppedPanel, 'page after exit');
    },
  },
  {
    name: 'control: on android the hint and OPEN RECORDINGS name the local folder',
    async run(ctx) {
      const agent = await ctx.startAgent({ env: { QUILLON_ANDROID_APP: '1' } });
      const { page } = await openControl(ctx);
      eq(await page.textContent('.hint'), kAndroidHint, 'hint');
      eq(await page.textContent('#status .details'),
        details({ running: true, platform: 'android' }), 'details');
      eq(await expectDialog(page, () => page.click('#recordings')), {
        type: 'alert',
        message: `Recordings are stored locally at: ${agent.recordingsDir}`,
      });
      ok((await fs.stat(agent.recordingsDir)).isDirectory(), 'recordings directory exists');
    },
  },
  {
    name: 'control: on linux OPEN RECORDINGS starts xdg-open, or names the folder without one',
    async run(ctx) {
      // With an opener: it gets the folder and the page shows no alert.
      const calls = path.join(await fs.mkdtemp('/tmp/quillon-opener-'), 'args');
      ctx.defer(() => fs.rm(path.dirname(calls), { recursive: true, force: true }));
      let agent = await ctx.startAgent({ tools: { 'xdg-open': recordingTool(calls) } });
      let { page, browser } = await openControl(ctx);
      const dialogs = [];
      page.on('dialog', (dialog) => {
        dialogs.push(dialog.message());
        dialog.accept().catch(() => {});
      });
      const opened = page.waitForResponse((r) => r.url().endsWith('/api/open-recordings'));
      await page.click('#recordings');
      eq(await (await opened).json(), { message: '', ok: true }, 'open-recordings reply');
      await eventually(async () => eq(await fs.readFile(calls, 'utf8'), `${agent.recordingsDir}\n`));
      // An alert from OPEN RECORDINGS would come before the one ABOUT opens now.
      await page.click('#about');
      await eventually(() => ok(dialogs.length > 0, 'no dialog yet'));
      ok(dialogs[0].startsWith('Quillon V30E (30.0.0)'), `first dialog: ${dialogs[0]}`);
      await browser.close();
      await agent.dispose();

      // Without xdg-open or gio on the search path.
      agent = await ctx.startAgent({ env: { PATH: '/nonexistent' } });
      ({ page } = await openControl(ctx));
      eq(await expectDialog(page, () => page.click('#recordings')), {
        type: 'alert',
        message: `Recordings folder: ${agent.recordingsDir}`,
      });
    },
  },
  {
    name: 'control: refresh reports the agent going away in the status box',
    async run(ctx) {
      const agent = await ctx.startAgent();
      const { page } = await openControl(ctx);
      await agent.stop();
      await eventually(
        async () => eq(await page.textContent('#status'), 'Control error: Failed to fetch'),
        { timeout: 4000 },
      );
    },
  },
  {
    name: 'control: the switches show the saved choice, save each change, undo a failed one',
    async run(ctx) {
      const agent = await ctx.startAgent();
      const { page } = await openControl(ctx);
      const switches = () =>
        page.evaluate(() => ({
          enabled: !document.getElementById('switches').disabled,
          history: document.getElementById('keep-history').checked,
          outages: document.getElementById('notify-outages').checked,
          degraded: document.getElementById('notify-degraded').checked,
          labels: [...document.querySelectorAll('#switches label')].map((l) => l.textContent.trim()),
        }));
      const saved = async () => {
        const file = JSON.parse(await fs.readFile(agent.configPath, 'utf8'));
        return { history: file.keep_history_unpaired, outages: file.notify_outages, degraded: file.notify_degraded };
      };
      const labels = ['Keep network history when not signed in', 'Notify me when the connection drops',
                      'Notify me when the line is degraded'];
      await eventually(async () =>
        eq(await switches(), { enabled: true, history: true, outages: true, degraded: false, labels }, 'first view'));

      await page.click('#notify-degraded');
      await eventually(async () => eq(await saved(), { history: true, outages: true, degraded: true }, 'saved'));
      await page.click('#notify-outages');
      await eventually(async () => eq(await saved(), { history: true, outages: false, degraded: true }, 'saved'));
      await page.click('#keep-history');
      await eventually(async () => eq(await saved(), { history: false, outages: false, degraded: true }, 'saved'));
      await page.reload();
      await eventually(async () =>
        eq(await switches(), { enabled: true, history: false, outages: false, degraded: true, labels }, 'reloaded'));

      // A save that fails alerts and leaves the switch as saved.
      await fs.mkdir(`${agent.configPath}.tmp`);
      const dialog = await expectDialog(page, () => page.click('#notify-degraded'));
      eq(dialog, {
        type: 'alert',
        message: `Could not save settings: open ${agent.configPath}.tmp: Is a directory`,
      }, 'alert');
      await eventually(async () =>
        eq(await switches(), { enabled: true, history: false, outages: false, degraded: true, labels }, 'after failure'));
      eq(await saved(), { history: false, outages: false, degraded: true }, 'saved after failure');
    },
  },
];
