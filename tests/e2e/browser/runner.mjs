// Browser test runner: the real server from a freshly installed application directory, driven by
// Debian's chromium through playwright-core. Every *.test.mjs file beside this one is a CTest test
// ("Browser.<file name>"), run by node's test runner; scripts/test.sh runs them with the rest.
//
//   import { test } from 'node:test';
//   import assert from 'node:assert/strict';
//   import { startApp } from './runner.mjs';
//
//   test('operator sees the device list', async (t) => {
//     const app = await startApp(t, { seed: ['register', 'small'] });  // stopped after the test
//     const page = await app.newPage();             // request guard on, 1366x768, pl-PL
//     await app.signIn(page, 'operator');           // 'admin' | 'operator' | 'podglad'
//     await page.goto(app.url('/urzadzenia'));
//     await app.screenshots(page, 'urzadzenia');    // desktop and phone width, see below
//   });
//
// startApp(t, options):
//   - installs the build (`cmake --install`) into a new temporary folder, so the test sees what a
//     user's installation holds (templates, static files with static/vendor, config.json);
//   - prepares it with kolvarine-e2e-seed (seed.cpp): `init` (database, accounts table and the
//     first administrator "admin" with the password ADMIN_PASSWORD, who must change it), one
//     account per role with a set password (ACCOUNTS; options.accounts = false leaves them out),
//     then the commands in options.seed, e.g. ['register', 'small'] for the shared register of
//     sites, devices, links, history, alerts and discovered devices (addresses in 127.0.0.0/8);
//   - writes options.config (an object) over the installed config.json;
//   - sets the map's tile server (settings key mapa_kafelki) to options.tiles, "" by default: the
//     seeded one is outside this machine and the request guard would fail the test;
//   - starts kolvarine-server on a free 127.0.0.1 port with KOLVARINE_LOOPBACK_ONLY=1 and waits
//     for GET /api/ping.
// The returned app has url(path), newPage(options), signIn(page, role, {next}), screenshot(page,
// name, {phone}), screenshots(page, name), seed(...args) (while the server runs), dir (the
// application directory) and log() (the server's output so far). submit(page, button) clicks a
// form's button and waits for the page that answers; ACCOUNTS, ADMIN_PASSWORD are exported.
//
// Request guard: every request of every page (WebSockets included) to a host other than 127.0.0.1
// is aborted and recorded; so is any uncaught script error of a page. The test then fails when
// the app is closed (after the test body; call app.checkPages() to fail earlier).
//
// Screenshots go to KOLVARINE_SCREENSHOT_DIR (CTest: <build>/screenshots), else ./screenshots, as
// <test file>-<name>.png (and -telefon.png at a phone width), for people to look at.
//
// Settings (CTest sets the first three): KOLVARINE_BUILD_DIR (the build to install),
// KOLVARINE_E2E_SEED (the seeding program), KOLVARINE_CMAKE (cmake), KOLVARINE_CHROMIUM (the
// browser; default: chromium on PATH), KOLVARINE_KEEP_APP=1 keeps the application directory.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const ADMIN_PASSWORD = 'Start-e2e-2026!';
export const ACCOUNTS = {
  admin: { login: 'kierownik', password: 'Kierownik-e2e-1' },
  operator: { login: 'technik', password: 'Technik-e2e-1' },
  podglad: { login: 'obserwator', password: 'Obserwator-e2e-1' },
};

// Chromium on a closed network: no background connections, no component or sync traffic.
const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const DESKTOP = { width: 1366, height: 768 };
const PHONE = { width: 390, height: 844 };

function setting(name, fallback) {
  const value = process.env[name];
  if (value) return value;
  if (fallback !== undefined) return fallback;
  throw new Error(`${name} is not set (CTest sets it; see tests/e2e/browser/CMakeLists.txt)`);
}

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  return null;
}

export function chromiumPath() {
  const found = process.env.KOLVARINE_CHROMIUM || findOnPath('chromium') || findOnPath('chromium-browser');
  if (!found) throw new Error('chromium not found on PATH (scripts/setup.sh installs it; or set KOLVARINE_CHROMIUM)');
  return found;
}

function run(command, args, env) {
  const result = spawnSync(command, args, { env: { ...process.env, ...env }, encoding: 'utf8' });
  if (result.status !== 0) {
    throw new Error(`${path.basename(command)} ${args.join(' ')} failed (${result.status ?? result.signal}):\n` +
      `${result.stdout}${result.stderr}${result.error ?? ''}`);
  }
  return result.stdout;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The sign-in form's button (the layout may hold other forms).
export const SIGN_IN_BUTTON = 'form:has(input[name="password"]) [type="submit"]';

// Clicks a form's submit button (the first on the page unless named) and waits until the page
// that answers it (after any redirect) has loaded.
export async function submit(page, button = 'form [type="submit"]') {
  await Promise.all([page.waitForEvent('load'), page.click(button)]);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function answersPing(base) {
  try {
    const reply = await fetch(`${base}/api/ping`, { signal: AbortSignal.timeout(2000) });
    return reply.status === 200;
  } catch {
    return false;
  }
}

function testFileName() {
  const file = process.argv.find((a) => a.endsWith('.test.mjs'));
  return file ? path.basename(file, '.test.mjs') : 'browser';
}

// One installed application with its server process and (lazily) one browser.
class RunningApp {
  constructor(dir) {
    this.dir = dir;
    this.problems = [];  // foreign requests and page script errors
    this.output = '';
    this.server = null;
    this.base = null;
    this.browser = null;
    this.stopping = false;
  }

  url(p = '/') {
    return this.base + p;
  }

  log() {
    return this.output;
  }

  seed(...args) {
    run(setting('KOLVARINE_E2E_SEED'), args, {
      KOLVARINE_BASE_DIR: this.dir,
      KOLVARINE_ADMIN_PASSWORD: ADMIN_PASSWORD,
      KOLVARINE_LOOPBACK_ONLY: '1',
    });
  }

  async startServer() {
    const program = path.join(this.dir, 'kolvarine-server');
    // The port is free when probed; should another process take it first, try another.
    for (let attempt = 0; attempt < 3; ++attempt) {
      const port = await freePort();
      const child = spawn(program, ['--host', '127.0.0.1', '--port', String(port)], {
        cwd: this.dir,
        env: {
          ...process.env,
          KOLVARINE_BASE_DIR: this.dir,
          KOLVARINE_LOOPBACK_ONLY: '1',
          KOLVARINE_ADMIN_PASSWORD: ADMIN_PASSWORD,
        },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let exited = false;
      child.on('exit', (code, signal) => {
        exited = true;
        this.output += `\n[kolvarine-server ended: ${code ?? signal}]\n`;
        if (!this.stopping && this.server === child) {
          this.problems.push(`kolvarine-server ended during the test (${code ?? signal})`);
        }
      });
      child.stdout.on('data', (d) => (this.output += d));
      child.stderr.on('data', (d) => (this.output += d));
      const base = `http://127.0.0.1:${port}`;
      const deadline = Date.now() + 30000;
      while (!exited && Date.now() < deadline) {
        if (await answersPing(base)) {
          this.server = child;
          this.base = base;
          return;
        }
        await sleep(100);
      }
      if (!exited) child.kill('SIGKILL');
    }
    throw new Error(`kolvarine-server did not start:\n${this.output}`);
  }

  async launchBrowser() {
    if (!this.browser) {
      const root = process.getuid?.() === 0;
      this.browser = await chromium.launch({
        executablePath: chromiumPath(),
        headless: true,
        args: CHROMIUM_ARGS,
        // The sandbox cannot run as root; every other user keeps it.
        chromiumSandbox: !root,
      });
    }
    return this.browser;
  }

  // A page in a context of its own (own cookies), with the request guard installed.
  async newPage({ viewport = DESKTOP } = {}) {
    const browser = await this.launchBrowser();
    const context = await browser.newContext({
      viewport,
      locale: 'pl-PL',
      timezoneId: 'Europe/Warsaw',
      serviceWorkers: 'block',
    });
    await context.route('**/*', (route) => {
      const target = new URL(route.request().url());
      if ((target.protocol === 'http:' || target.protocol === 'https:') && target.hostname !== '127.0.0.1') {
        this.problems.push(`request to another host aborted: ${route.request().method()} ${target.href}`);
        return route.abort('blockedbyclient');
      }
      return route.continue();
    });
    await context.routeWebSocket(/.*/, (ws) => {
      const target = new URL(ws.url());
      if (target.hostname !== '127.0.0.1') {
        this.problems.push(`WebSocket to another host refused: ${target.href}`);
        return ws.close();
      }
      return ws.connectToServer();
    });
    const page = await context.newPage();
    page.on('pageerror', (error) => this.problems.push(`script error on ${page.url()}: ${error.message}`));
    return page;
  }

  // Signs in through the sign-in form as the account of `role` (ACCOUNTS), or as { login,
  // password }. Fails when the form answers with the sign-in page again.
  async signIn(page, role, { next } = {}) {
    const account = typeof role === 'string' ? ACCOUNTS[role] : role;
    if (!account) throw new Error(`no account for the role ${role}`);
    await page.goto(this.url(next ? `/login?next=${encodeURIComponent(next)}` : '/login'));
    await page.fill('input[name="login"]', account.login);
    await page.fill('input[name="password"]', account.password);
    await submit(page, SIGN_IN_BUTTON);
    if (new URL(page.url()).pathname === '/login') {
      throw new Error(`sign-in as ${account.login} was refused: ${(await page.textContent('body'))?.trim()}`);
    }
  }

  async screenshot(page, name, { phone = false } = {}) {
    const dir = setting('KOLVARINE_SCREENSHOT_DIR', path.join(HERE, 'screenshots'));
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `${testFileName()}-${name}${phone ? '-telefon' : ''}.png`);
    const before = page.viewportSize();
    if (phone) await page.setViewportSize(PHONE);
    try {
      await page.screenshot({ path: file, fullPage: true });
    } finally {
      if (phone && before) await page.setViewportSize(before);
    }
    return file;
  }

  // The page at the desktop size and at a phone width.
  async screenshots(page, name) {
    return [await this.screenshot(page, name), await this.screenshot(page, name, { phone: true })];
  }

  // Throws when a page sent a request to another host or had an uncaught script error.
  checkPages() {
    if (this.problems.length > 0) {
      throw new Error(`the pages did what they must not:\n  ${this.problems.join('\n  ')}`);
    }
  }

  async close() {
    this.stopping = true;
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.server && this.server.exitCode === null && this.server.signalCode === null) {
      const ended = new Promise((resolve) => this.server.once('exit', resolve));
      this.server.kill('SIGTERM');
      const timer = setTimeout(() => this.server.kill('SIGKILL'), 10000);
      await ended;
      clearTimeout(timer);
    }
    if (process.env.KOLVARINE_KEEP_APP !== '1') fs.rmSync(this.dir, { recursive: true, force: true });
    this.checkPages();
  }
}

// Installs, seeds and starts the application; see the top of this file. With a test context `t`
// the app is closed (and the guard checked) after the test.
export async function startApp(t, { seed = [], accounts = true, config = null, tiles = '' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvarine-browser-'));
  const app = new RunningApp(dir);
  if (t) t.after(() => app.close());
  run(setting('KOLVARINE_CMAKE', 'cmake'), ['--install', setting('KOLVARINE_BUILD_DIR'), '--prefix', dir]);
  if (config) {
    const file = path.join(dir, 'config.json');
    const current = JSON.parse(fs.readFileSync(file, 'utf8'));
    fs.writeFileSync(file, JSON.stringify({ ...current, ...config }, null, 2));
  }
  const commands = ['init'];
  if (accounts) {
    for (const [rola, { login, password }] of Object.entries(ACCOUNTS)) commands.push('account', login, rola, password);
  }
  // The seeded tile server is outside this machine: the map draws without tiles unless a test
  // names a (loopback) tile server of its own.
  commands.push('setting', 'mapa_kafelki', tiles);
  app.seed(...commands, ...seed);
  await app.startServer();
  return app;
}
