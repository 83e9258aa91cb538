// Pairing from the browser: the bridge's sign-in page against the development cloud, in chromium,
// with the real agent.
import fs from 'node:fs/promises';
import { bridgeURL, eq, eventually, httpRequest, ok, screenshot } from './lib.mjs';

const kConnected = 'Connected. Opening dashboard...';
// What the development cloud answers for its refused password, as the agent passes it on.
const kRefusedPassword = 'wrong';
const kRefusedText =
  'HTTP 401: {"error":"invalid_credentials","message":"wrong e-mail or password","ok":false}';

// The agent (unpaired, using a fresh development cloud) and a browser whose page script errors
// and console errors (a refused Content-Security-Policy shows there) fail the test.
async function setUp(ctx) {
  const cloud = await ctx.startDevcloud();
  const agent = await ctx.startAgent({ config: { cloud_url: cloud.cloudURL } });
  const browser = await ctx.launchBrowser();
  const consoleErrors = [];
  browser.page.on('console', (message) => {
    // A refused sign-in is a failed fetch, which chromium reports here too.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      consoleErrors.push(message.text());
    }
  });
  ctx.defer(() => eq(browser.pageErrors, [], 'uncaught page errors'));
  ctx.defer(() => eq(consoleErrors, [], 'console errors'));
  return { cloud, agent, page: browser.page };
}

async function health() {
  const reply = await httpRequest(`${bridgeURL}/health`);
  eq(reply.status, 200, '/health status');
  return reply.json;
}

// Opens /dashboard unpaired, which must land on the sign-in page.
async function openConnect(page) {
  await page.goto(`${bridgeURL}/dashboard`);
  eq(page.url(), `${bridgeURL}/connect`, 'unpaired /dashboard lands on');
  eq(await page.title(), 'Quillon Connect', 'sign-in page title');
}

async function signIn(page, { email, password, name = '' }) {
  await page.fill('#email', email);
  await page.fill('#pass', password);
  await page.fill('#name', name);
  await page.click('#pair');
}

// Signs in and follows the page to the cloud dashboard. The success line shows only for a moment
// before the page moves on, so every text of the message line is recorded as it changes.
async function paired(page, cloud, { email, name, pressEnter = false }) {
  const shown = [];
  await page.exposeFunction('quillonTestMessage', (text) => shown.push(text));
  await page.evaluate(() => {
    const msg = document.getElementById('msg');
    new MutationObserver(() => {
      window.quillonTestMessage([msg.textContent, getComputedStyle(msg).color]);
    }).observe(msg, { childList: true, characterData: true, subtree: true, attributes: true });
  });
  await page.fill('#email', email);
  await page.fill('#pass', 'secret pw');
  await page.fill('#name', name);
  if (pressEnter) {
    await page.press('#pass', 'Enter');
  } else {
    await page.click('#pair');
  }
  await page.waitForURL(`${cloud.url}/dashboard`);
  ok(
    shown.some(([text, colour]) => text === kConnected && colour === 'rgb(112, 255, 155)'),
    `success line in the good colour; the message line showed ${JSON.stringify(shown)}`,
  );
}

export const tests = [
  {
    name: 'pairing: unpaired dashboard, sign-in, cloud dashboard of the new device',
    async run(ctx) {
      const { cloud, agent, page } = await setUp(ctx);
      eq((await health()).paired, false, 'paired before');
      await openConnect(page);
      ok(
        (await page.textContent('main')).includes('Sign in once to connect this device.'),
        'sign-in note shown',
      );

      await paired(page, cloud, { email: '  Alice@Example.COM ', name: 'Test Laptop' });
      await screenshot(page, 'pairing-cloud-dashboard');
      eq(await page.textContent('header h1'), 'Test Laptop', 'cloud dashboard heading');
      ok(
        (await page.textContent('header p')).startsWith('alice@example.com · linux · Test Laptop'),
        'cloud dashboard names the account, platform and host name',
      );

      const devices = (await httpRequest(`${cloud.url}/devcloud/devices`)).json.devices;
      eq(devices.length, 1, 'devices in the cloud');
      const state = await health();
      eq(
        [state.paired, state.device_name, state.account_email],
        [true, 'Test Laptop', 'alice@example.com'],
        '/health after pairing',
      );
      const saved = JSON.parse(await fs.readFile(agent.configPath, 'utf8'));
      ok(saved.device_token.length >= 32, 'device token saved');
      ok(!JSON.stringify(saved).includes('secret pw'), 'password not saved');
      const log = await fs.readFile(agent.logPath, 'utf8');
      ok(!log.includes('secret pw'), 'password not logged');
    },
  },
  {
    name: 'pairing: a wrong password shows the cloud error and leaves the device unpaired',
    async run(ctx) {
      const { page } = await setUp(ctx);
      await openConnect(page);
      await signIn(page, { email: 'alice@example.com', password: kRefusedPassword });
      await eventually(async () => eq(await page.textContent('#msg'), kRefusedText, 'message'));
      const colour = await page.$eval('#msg', (el) => getComputedStyle(el).color);
      eq(colour, 'rgb(255, 125, 157)', 'error colour');
      eq(await page.inputValue('#pass'), '', 'password input after the reply');
      eq(page.url(), `${bridgeURL}/connect`, 'still on the sign-in page');
      eq((await health()).paired, false, 'paired after a refused sign-in');
      await screenshot(page, 'pairing-wrong-password');

      // Nothing typed: the agent's own refusal, before any cloud call.
      await signIn(page, { email: '   ', password: 'x' });
      await eventually(async () =>
        eq(await page.textContent('#msg'), 'email_and_password_required', 'message'),
      );
    },
  },
  {
    name: 'pairing: a device name with markup is shown literally on /connect',
    async run(ctx) {
      const { cloud, page } = await setUp(ctx);
      const name = `<img src=x onerror="document.title='owned'"> & "Bob's" <b>PC</b>`;
      await openConnect(page);
      await paired(page, cloud, { email: 'bob@example.com', name, pressEnter: true });
      eq(await page.textContent('header h1'), name, 'cloud dashboard heading');

      await page.goto(`${bridgeURL}/connect`);
      eq(
        await page.textContent('main p.good'),
        `This device is already connected as ${name} for bob@example.com.`,
        'connected line',
      );
      eq(await page.locator('main img').count(), 0, 'no element made from the name');
      eq(await page.title(), 'Quillon Connect', 'title untouched');
      await screenshot(page, 'pairing-connected');
    },
  },
];
