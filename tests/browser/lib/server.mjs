// Starts the real quenlark binary for browser tests and drives Chromium
// against it.
//
// The binary runs in a network namespace of its own (root: `unshare --net`),
// so its fixed port 3000, its firewall commands and its port-80 listener
// stay private and parallel test files never collide. Chromium is started
// inside the same namespace (through a small wrapper around
// /usr/bin/chromium), so pages reach it at http://127.0.0.1:3000.
//
// Configuration: a temporary file with development mode on (X-Test-MAC
// names the phone), merged with what the test passes; database and
// configuration live in a temporary directory removed by stop(). The
// working directory is the source tree, so web/static, web/templates and
// admin/dist are the ones being tested.
//
//   const server = await startServer({ portal: { showRates: true } });
//   server.sql("INSERT INTO ...");            // sqlite3 on the live database
//   const res = await server.request('GET', '/api/health');
//   const browser = await server.launchBrowser();
//   ...
//   await server.stop();
//
// Environment: QUENLARK_BINARY (required: the built executable),
// QUENLARK_SOURCE_DIR (default: two folders up from here).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, mkdirSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.QUENLARK_SOURCE_DIR || resolve(here, '../../..');
export const artifactsDir = resolve(here, '../artifacts');
export const baseURL = 'http://127.0.0.1:3000';
export const PHONE = { width: 360, height: 740 };

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Why these tests cannot run here, or null. In CI a missing prerequisite is
// a failure; elsewhere the caller may skip.
export function missingPrerequisite(extraTools = []) {
  if (!process.env.QUENLARK_BINARY) return 'QUENLARK_BINARY is not set';
  if (process.getuid && process.getuid() !== 0) return 'needs root for a private network namespace';
  for (const tool of ['unshare', 'nsenter', 'ip', 'curl', 'sqlite3', CHROMIUM, ...extraTools]) {
    try { execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }); } catch { return `${tool} not found`; }
  }
  return null;
}

// Test options for node:test: skip when prerequisites (those of every
// browser test, and `extraTools`) are missing, except in CI.
export function prerequisiteOptions(extraTools = []) {
  const why = missingPrerequisite(extraTools);
  if (why && process.env.CI === 'true') throw new Error(`browser test prerequisites missing: ${why}`);
  return why ? { skip: why } : {};
}

function merge(into, from) {
  for (const [k, v] of Object.entries(from || {})) {
    if (v && typeof v === 'object' && !Array.isArray(v)) into[k] = merge(into[k] || {}, v);
    else into[k] = v;
  }
  return into;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `netns` (a namespace path such as /run/netns/NAME) runs the binary in a
// namespace the caller built instead of a private one.
export async function startServer(configOverrides = {}, { netns: givenNetns } = {}) {
  const binary = process.env.QUENLARK_BINARY;
  if (!binary) throw new Error('QUENLARK_BINARY is not set');
  const dir = mkdtempSync(join(tmpdir(), 'quenlark-browser-'));
  const dataDir = join(dir, 'data');
  mkdirSync(dataDir);
  const config = merge({
    machine: { name: 'Browser Test', timezone: 'Asia/Manila', devMode: true },
    network: { lan: { interface: 'ql-nolan', ip: '10.0.0.1' }, wan: { interface: 'ql-nowan' } },
    portal: { title: 'Test Wi-Fi', showRates: true, showVoucher: true },
    admin: { username: 'admin', password: 'admin-test-password', secret: 'browser-test-secret' },
  }, configOverrides);
  const configPath = join(dir, 'quenlark.json');
  writeFileSync(configPath, JSON.stringify(config, null, 2));

  let log = '';
  const [program, args] = givenNetns
    ? ['nsenter', [`--net=${givenNetns}`, '--', resolve(binary)]]
    : ['unshare', ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0"', resolve(binary)]];
  const child = spawn(program, args, {
    cwd: sourceDir,
    env: { ...process.env, QUENLARK_CONFIG: configPath, QUENLARK_DB_DIR: dataDir, QUENLARK_BASE_DIR: sourceDir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });

  // unshare and sh exec in place: the child's pid is the server's.
  const netns = givenNetns || `/proc/${child.pid}/ns/net`;
  const inNamespace = (args, input) => execFileSync('nsenter', [`--net=${netns}`, '--', ...args], {
    encoding: 'utf8', input, timeout: 20000,
  });

  const server = {
    dir, configPath, dbPath: join(dataDir, 'quenlark.db'), baseURL,
    logs: () => log,
    // Runs SQL with sqlite3 on the live database; returns its output.
    sql: (statement) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', server.dbPath, statement], { encoding: 'utf8' }),
    // One HTTP request from inside the namespace: { status, body }.
    request(method, path, { body, headers = {} } = {}) {
      const args = ['curl', '-s', '--max-time', '10', '-X', method, '-w', '\n%{http_code}'];
      for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
      if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-raw', JSON.stringify(body));
      const out = inNamespace([...args, baseURL + path]);
      const cut = out.lastIndexOf('\n');
      return { status: Number(out.slice(cut + 1)), body: out.slice(0, cut) };
    },
    // Chromium inside the server's namespace. Playwright gives every launch
    // a fresh temporary profile (--user-data-dir) of its own.
    launchBrowser: () => launchBrowserIn(netns, dir),
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        for (let i = 0; i < 150 && !exited; i++) await sleep(100);
        if (!exited) child.kill('SIGKILL');
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };

  // Wait for /api/health (at most 30 s).
  for (let i = 0; ; i++) {
    if (exited) {
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`quenlark exited (${JSON.stringify(exited)}) before it was healthy:\n${log}`);
    }
    try {
      if (server.request('GET', '/api/health').status === 200) break;
    } catch { /* not listening yet, or the namespace is not there yet */ }
    if (i >= 300) {
      await server.stop();
      throw new Error(`quenlark did not answer /api/health within 30 s:\n${log}`);
    }
    await sleep(100);
  }
  return server;
}

// Chromium whose network is the namespace `netns`, through a small wrapper
// script written into `dir`; Playwright talks to it over a pipe.
export async function launchBrowserIn(netns, dir) {
  const wrapper = join(dir, `chromium-in-${netns.replace(/[^A-Za-z0-9]+/g, '-')}.sh`);
  writeFileSync(wrapper, `#!/bin/sh\nexec nsenter --net=${netns} -- ${CHROMIUM} "$@"\n`);
  chmodSync(wrapper, 0o755);
  return chromium.launch({ executablePath: wrapper, args: CHROMIUM_ARGS });
}

// Marks the first-boot setup as done, so "/" serves the portal.
export function completeSetup(server) {
  server.sql("INSERT INTO settings (key, value, category) VALUES ('first_boot_complete', 'true', 'system') " +
    "ON CONFLICT(key) DO UPDATE SET value = 'true'");
}

// A page at a phone's size whose requests carry the phone's MAC.
export async function phonePage(browser, mac) {
  const context = await browser.newContext({ viewport: PHONE, extraHTTPHeaders: { 'X-Test-MAC': mac } });
  return context.newPage();
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: true });
}

// The viewport as it is, straight from Chromium: for a page whose document is
// still loading (a script held back), where Playwright's own screenshot waits
// for the document's fonts, which settle only once it has loaded.
export async function screenshotWhileLoading(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const cdp = await page.context().newCDPSession(page);
  const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' });
  await cdp.detach();
  writeFileSync(join(artifactsDir, `${name}.png`), Buffer.from(data, 'base64'));
}
