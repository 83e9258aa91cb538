// Runs every tests/browser/*.test.mjs, one test after another. Each file exports `tests`, an array
// of {name, run: async (ctx) => {...}}. The context starts browsers, agents and development clouds
// that end when the test ends, pass or fail:
//   ctx.launchBrowser(options)  lib.launchBrowser, closed after the test
//   ctx.startAgent(options)     lib.startAgent, disposed after the test
//   ctx.startDevcloud(options)  lib.startDevcloud, stopped after the test
//   ctx.defer(fn)               runs fn after the test (last registered first)
// Prints "ok <name>" or "FAIL <name>: <error>" per test and "browser: N passed, N failed" at the
// end; exits non-zero when a test failed.
//
//   node tests/browser/run.mjs [NAME-PART...]   runs only tests whose name contains a NAME-PART
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launchBrowser, readLog, startAgent, startDevcloud, withTimeout } from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kTestTimeoutMs = 120000;
const kCleanupTimeoutMs = 20000;
const kTailLines = 30;

function tail(text, lines = kTailLines) {
  return text.trimEnd().split('\n').slice(-lines).join('\n');
}

function indent(text) {
  return text.replace(/^/gm, '    ');
}

// The failure's message as plain text (Playwright colours its call logs).
function plainMessage(failure) {
  const message = failure instanceof Error ? failure.message : String(failure);
  return message.replace(/\x1b\[[0-9;]*m/g, '');
}

function stackFrames(failure) {
  if (!(failure instanceof Error) || !failure.stack) return '';
  return failure.stack
    .split('\n')
    .filter((line) => /^\s+at /.test(line))
    .join('\n');
}

// Imports `file` and returns its tests. A file that cannot be loaded becomes one failing test,
// so the other files still run.
async function loadFile(file) {
  try {
    const module = await import(pathToFileURL(path.join(here, file)).href);
    if (!Array.isArray(module.tests)) throw new Error('it does not export an array `tests`');
    for (const test of module.tests) {
      if (typeof test?.name !== 'string' || typeof test?.run !== 'function') {
        throw new Error('every test needs a name and a run function');
      }
    }
    return module.tests;
  } catch (error) {
    // A syntax error names its place above the message, in the stack text.
    const where = String(error?.stack ?? error)
      .split('\n')
      .filter((line) => !/^\s+at /.test(line))
      .join('\n')
      .trim();
    const failure = new Error(`cannot load ${file}: ${where}`);
    failure.stack = '';
    return [{ name: file, run: () => Promise.reject(failure) }];
  }
}

async function loadTests() {
  const files = (await fs.readdir(here)).filter((name) => name.endsWith('.test.mjs')).sort();
  const all = [];
  for (const file of files) all.push(...(await loadFile(file)));
  return all;
}

// What a failed test leaves to look at: each agent's and cloud's output and the agent's log.
async function diagnostics(agents, clouds) {
  const parts = [];
  for (const agent of agents) {
    const output = agent.output();
    if (output.trim()) parts.push(`agent output:\n${indent(tail(output))}`);
    const log = await readLog(agent);
    if (log.trim()) parts.push(`agent.log:\n${indent(tail(log))}`);
  }
  for (const cloud of clouds) {
    const output = cloud.output();
    if (output.trim()) parts.push(`devcloud output:\n${indent(tail(output))}`);
  }
  return parts.join('\n');
}

async function runOne(test) {
  const cleanups = [];
  const agents = [];
  const clouds = [];
  const ctx = {
    name: test.name,
    defer(fn) {
      cleanups.push(fn);
    },
    async launchBrowser(options) {
      const browser = await launchBrowser(options);
      cleanups.push(() => browser.close());
      return browser;
    },
    async startAgent(options) {
      const agent = await startAgent(options);
      agents.push(agent);
      cleanups.push(() => agent.dispose());
      return agent;
    },
    async startDevcloud(options) {
      const cloud = await startDevcloud(options);
      clouds.push(cloud);
      cleanups.push(() => cloud.stop());
      return cloud;
    },
  };
  let failure;
  try {
    const running = Promise.resolve().then(() => test.run(ctx));
    await withTimeout(running, kTestTimeoutMs, 'test timed out');
  } catch (error) {
    failure = error;
  }
  // Diagnostics are read before the cleanups remove the agents' files.
  const details = failure ? await diagnostics(agents, clouds) : '';
  while (cleanups.length > 0) {
    const cleanup = cleanups.pop();
    try {
      await withTimeout(Promise.resolve().then(cleanup), kCleanupTimeoutMs, 'cleanup timed out');
    } catch (error) {
      failure ??= error;
    }
  }
  return { failure, details };
}

async function main() {
  if (!process.env.QUILLON_BINARY_DIR) {
    console.error('QUILLON_BINARY_DIR must name the build directory holding quillon-agent');
    process.exit(2);
  }
  const filters = process.argv.slice(2);
  const tests = (await loadTests()).filter(
    (test) => filters.length === 0 || filters.some((part) => test.name.includes(part)),
  );
  if (tests.length === 0 && filters.length > 0) {
    console.error(`no test name contains any of: ${filters.join(', ')}`);
    process.exit(2);
  }
  let passed = 0;
  let failed = 0;
  for (const test of tests) {
    const { failure, details } = await runOne(test);
    if (failure) {
      failed += 1;
      console.log(`FAIL ${test.name}: ${plainMessage(failure)}`);
      const frames = stackFrames(failure);
      if (frames) console.log(frames);
      if (details) console.log(indent(details));
    } else {
      passed += 1;
      console.log(`ok ${test.name}`);
    }
  }
  console.log(`browser: ${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 ? 1 : 0;
}

await main();
