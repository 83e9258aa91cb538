// Shared helpers for the browser tests: a headless chromium, the real agent and the development
// cloud as child processes, and small assertions. Tests run inside tests/sandbox, so the agent's
// fixed ports 8765 and 8766 belong to the suite alone.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual, inspect } from 'node:util';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const controlURL = 'http://127.0.0.1:8766';
export const bridgeURL = 'http://127.0.0.1:8765';

// Screenshots and other files a reviewer may want to look at; not committed.
export const artifactsDir = path.join(here, 'artifacts');
mkdirSync(artifactsDir, { recursive: true });

const kChromium = '/usr/bin/chromium';
const kChromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];
const kActionTimeoutMs = 10000;
const kStartTimeoutMs = 15000;
const kStopGraceMs = 5000;
const kOutputLimit = 64 * 1024;

function binaryDir() {
  const dir = process.env.QUILLON_BINARY_DIR;
  if (!dir) {
    throw new Error('QUILLON_BINARY_DIR is not set (the build directory holding quillon-agent)');
  }
  return dir;
}

async function makeTempDir(prefix) {
  return fs.mkdtemp(path.join(os.tmpdir(), prefix));
}

// Fails with `message` when `promise` has not settled within `ms`.
export async function withTimeout(promise, ms, message) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${message} (after ${ms} ms)`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// ---------------------------------------------------------------------------------------------
// Assertions

// Throws unless `actual` deep-equals `expected`; the message names `what`.
export function eq(actual, expected, what = 'value') {
  if (!isDeepStrictEqual(actual, expected)) {
    throw new Error(`${what}: expected ${inspect(expected)}, got ${inspect(actual)}`);
  }
}

// Throws `what` unless `condition` is truthy.
export function ok(condition, what = 'condition failed') {
  if (!condition) throw new Error(what);
}

// Runs `check` (sync or async) until it stops throwing; after `timeout` ms rethrows its last
// error. For state that a page or process reaches on its own schedule.
export async function eventually(check, { timeout = 5000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() >= deadline) throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Fetches `url` and returns {status, headers, text, json} (json is undefined when the body is not
// JSON). Network errors are thrown.
export async function httpRequest(url, options = {}) {
  const response = await fetch(url, { cache: 'no-store', redirect: 'manual', ...options });
  const text = await response.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: response.status, headers: response.headers, text, json };
}

// The Control Center's status object; throws unless it answers 200.
export async function controlStatus() {
  const reply = await httpRequest(`${controlURL}/api/status`);
  eq(reply.status, 200, 'GET /api/status status');
  return reply.json;
}

// ---------------------------------------------------------------------------------------------
// Browser

// Starts headless chromium with a fresh profile. Returns {context, page, pageErrors, close()}:
// `page` is the first tab, `pageErrors` collects uncaught script errors of every page, close()
// ends the browser and removes the profile.
export async function launchBrowser({ viewport = { width: 1280, height: 900 } } = {}) {
  const profile = await makeTempDir('quillon-profile-');
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: kChromium,
      headless: true,
      args: kChromiumArgs,
      viewport,
    });
  } catch (error) {
    await fs.rm(profile, { recursive: true, force: true });
    throw error;
  }
  context.setDefaultTimeout(kActionTimeoutMs);
  const pageErrors = [];
  const watch = (page) => page.on('pageerror', (error) => pageErrors.push(error.message));
  context.pages().forEach(watch);
  context.on('page', watch);
  const page = context.pages()[0] ?? (await context.newPage());
  let closed = false;
  return {
    context,
    page,
    pageErrors,
    async close() {
      if (closed) return;
      closed = true;
      await context.close().catch(() => {});
      await fs.rm(profile, { recursive: true, force: true });
    },
  };
}

// Runs `action` and returns the first dialog (alert, confirm, prompt) it opens as
// {type, message}. The dialog is accepted, or dismissed when `accept` is false.
export async function expectDialog(page, action, { accept = true, timeout = 5000 } = {}) {
  let handler;
  const seen = new Promise((resolve) => {
    handler = async (dialog) => {
      const info = { type: dialog.type(), message: dialog.message() };
      await (accept ? dialog.accept() : dialog.dismiss()).catch(() => {});
      resolve(info);
    };
    page.once('dialog', handler);
  });
  try {
    await action();
    return await withTimeout(seen, timeout, 'no dialog appeared');
  } finally {
    page.off('dialog', handler);
  }
}

// Saves a full-page screenshot as artifacts/<name>.png and returns its path.
export async function screenshot(page, name) {
  const file = path.join(artifactsDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// ---------------------------------------------------------------------------------------------
// Child processes

// Starts `program` with `args` and `env`, keeping the last bytes of its output. Returns
// {child, exited, output()}; `exited` resolves with the exit code, or the signal name when a
// signal ended it.
function startChild(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-kOutputLimit);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  const exited = new Promise((resolve) => {
    child.on('error', (error) => {
      keep(`spawn ${program}: ${error.message}\n`);
      resolve('spawn-error');
    });
    child.on('exit', (code, signal) => resolve(code ?? signal));
  });
  return { child, exited, output: () => output };
}

// Ends a child: SIGTERM, then SIGKILL when it lingers. Resolves once it has exited.
async function endChild(started) {
  const { child, exited } = started;
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    try {
      await withTimeout(exited, kStopGraceMs, 'child ignored SIGTERM');
    } catch {
      child.kill('SIGKILL');
    }
  }
  return exited;
}

// Resolves true when something accepts connections on 127.0.0.1:`port`.
function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// A TCP port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `url` until it answers with any HTTP status. Fails when `started` exits first or after
// kStartTimeoutMs.
async function waitUntilAnswering(url, started, what) {
  const deadline = Date.now() + kStartTimeoutMs;
  let gone = false;
  started.exited.then(() => {
    gone = true;
  });
  for (;;) {
    if (gone) {
      const code = await started.exited;
      throw new Error(`${what} exited with ${code} before answering:\n${started.output()}`);
    }
    try {
      await fetch(url, { cache: 'no-store' });
      return;
    } catch {
      // Not listening yet.
    }
    if (Date.now() >= deadline) {
      const waited = `${what} did not answer ${url} within ${kStartTimeoutMs} ms`;
      throw new Error(`${waited}:\n${started.output()}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// The environment of this runner without any QUILLON_ variable, so a developer's settings never
// leak into a test.
function cleanEnv() {
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (key.startsWith('QUILLON_')) delete env[key];
  }
  return env;
}

// Writes fake tools into `dir`: `tools` maps a program name to its script text.
async function writeTools(dir, tools) {
  await fs.mkdir(dir, { recursive: true });
  for (const [name, script] of Object.entries(tools)) {
    await fs.writeFile(path.join(dir, name), script, { mode: 0o755 });
  }
}

// The agent's data directory for `env`: $QUILLON_APP_DATA/Quillon, else the user's configuration
// directory joined with "tarsel-quillon".
function agentDataDir(env) {
  if (env.QUILLON_APP_DATA) return path.join(env.QUILLON_APP_DATA, 'Quillon');
  const xdg = env.XDG_CONFIG_HOME;
  const configHome = xdg && path.isAbsolute(xdg) ? xdg : path.join(env.HOME ?? '', '.config');
  return path.join(configHome, 'tarsel-quillon');
}

// The agent's recordings directory for `env`: on android the external data directory or the
// data directory, on linux the home directory.
function agentRecordingsDir(env, dataDir) {
  if (env.QUILLON_ANDROID_APP !== '1') return path.join(env.HOME ?? '', 'Quillon', 'recordings');
  if (env.QUILLON_EXTERNAL_DATA) {
    return path.join(env.QUILLON_EXTERNAL_DATA, 'Quillon', 'recordings');
  }
  return path.join(dataDir, 'recordings');
}

// Starts the real quillon-agent in a fresh temporary home:
//   env     extra environment variables, applied last: they replace the fresh HOME,
//           XDG_CONFIG_HOME, QUILLON_APP_DATA, QUILLON_NO_AUTO_UI=1 and QUILLON_NO_LINE_WATCH=1
//           (the pages show only what a test wrote), and undefined removes one;
//   config  an object written as agent_config.json into the data directory before the start;
//   tools   a directory, or an object {name: script text} of fake tools, put first on PATH.
//   program the program in the build directory to start in place of quillon-agent.
// Waits until the Control Center answers /api/status. Returns
//   {root, home, dataDir, configPath, logPath, recordingsDir, toolsDir, env, exited, output(),
//    stop(), dispose()}:
// `exited` resolves with the exit code (or the signal name); stop() ends the process (SIGTERM,
// then SIGKILL) and resolves with the same; dispose() stops it and removes the temporary tree.
export async function startAgent({ env = {}, config, tools, program: name = 'quillon-agent' } = {}) {
  const program = path.join(binaryDir(), name);
  if (await portAnswers(8766)) {
    throw new Error('port 8766 is already taken: an agent from an earlier test is still running');
  }
  const root = await makeTempDir('quillon-agent-');
  let toolsDir;
  if (typeof tools === 'string') {
    toolsDir = tools;
  } else if (tools) {
    toolsDir = path.join(root, 'tools');
    await writeTools(toolsDir, tools);
  }
  const childEnv = {
    ...cleanEnv(),
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'xdg'),
    QUILLON_APP_DATA: path.join(root, 'appdata'),
    QUILLON_NO_AUTO_UI: '1',
    QUILLON_NO_LINE_WATCH: '1',
    ...env,
  };
  if (toolsDir) childEnv.PATH = `${toolsDir}:${childEnv.PATH ?? ''}`;

  const home = childEnv.HOME ?? '';
  const dataDir = agentDataDir(childEnv);
  const configPath = path.join(dataDir, 'agent_config.json');
  if (home) await fs.mkdir(home, { recursive: true });
  if (config !== undefined) {
    await fs.mkdir(dataDir, { recursive: true });
    await fs.writeFile(configPath, JSON.stringify(config, null, 2));
  }
  const recordingsDir = agentRecordingsDir(childEnv, dataDir);

  const started = startChild(program, [], childEnv);
  const stop = () => endChild(started);
  const agent = {
    root,
    home,
    dataDir,
    configPath,
    logPath: path.join(dataDir, 'agent.log'),
    recordingsDir,
    toolsDir,
    env: childEnv,
    exited: started.exited,
    output: started.output,
    stop,
    async dispose() {
      await stop();
      await fs.rm(root, { recursive: true, force: true });
    },
  };
  try {
    await waitUntilAnswering(`${controlURL}/api/status`, started, 'quillon-agent');
  } catch (error) {
    await agent.dispose();
    throw error;
  }
  return agent;
}

// Starts quillon-devcloud on a free port and waits until it answers. Returns
// {url, cloudURL, port, exited, output(), stop()}; `cloudURL` is the API base to put into the
// agent's `cloud_url`.
export async function startDevcloud({ env = {} } = {}) {
  const program = path.join(binaryDir(), 'quillon-devcloud');
  const port = await freePort();
  const started = startChild(program, ['--port', String(port)], { ...cleanEnv(), ...env });
  const url = `http://127.0.0.1:${port}`;
  const cloud = {
    url,
    cloudURL: `${url}/quillon/api`,
    port,
    exited: started.exited,
    output: started.output,
    stop: () => endChild(started),
  };
  try {
    await waitUntilAnswering(`${url}/`, started, 'quillon-devcloud');
  } catch (error) {
    await cloud.stop();
    throw error;
  }
  return cloud;
}

// Reads the agent's log, or '' when there is none.
export async function readLog(agent) {
  return fs.readFile(agent.logPath, 'utf8').catch(() => '');
}
