// What a customer meets on the portal at a phone's size, on the real binary:
// the page in Filipino or English (remembered), friendly error sentences,
// the clock with its units and end time, the low-time colours, the owner's
// pause and end told apart from the time running out, rates on the status
// page, live data use, no failed request, and the reach of old phones on
// slow links. Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { parse } from 'acorn';
import { baseURL, PHONE, screenshot, prerequisiteOptions, sourceDir } from './lib/server.mjs';
import { AdminFixture } from './lib/admin.mjs';
import { clockSecs } from './lib/portal.mjs';

const opts = prerequisiteOptions();
const admin = new AdminFixture({ machine: { timezone: 'Asia/Manila' } });
let nextPhone = 0x30;

before(async () => { if (!opts.skip) await admin.start(); });
after(() => admin.stop());

// A fresh phone: its own MAC, cookies and storage.
async function phone({ locale = 'en-US', ...options } = {}) {
  const mac = 'AA:BB:CC:20:00:' + (nextPhone++).toString(16).toUpperCase();
  const context = await admin.browser.newContext({
    viewport: PHONE, locale, extraHTTPHeaders: { 'X-Test-MAC': mac }, ...options,
  });
  const page = await context.newPage();
  page.mac = mac;
  return page;
}

let nextCode = 0;
function voucher(mins, dataLimitMb = null) {
  const code = 'CUST' + String(1000 + nextCode++);
  admin.server.sql('INSERT INTO vouchers (code, duration_mins, price_pesos, is_used, created_at, data_limit_mb) ' +
    `VALUES ('${code}', ${mins}, 20, 0, '2026-01-01 00:00:00+08:00', ${dataLimitMb === null ? 'NULL' : dataLimitMb})`);
  return code;
}

async function redeemIn(page, code) {
  await page.goto(baseURL + '/');
  await page.locator('[data-form="voucher"] input[name="code"]').fill(code);
  await page.locator('[data-form="voucher"] button[type="submit"]:not([disabled])').click();
}

// A phone already online with `mins` of time, on its status page.
async function online(mins, options = {}, dataLimitMb = null) {
  const page = await phone(options);
  admin.redeem(voucher(mins, dataLimitMb), page.mac);
  await page.goto(baseURL + '/');
  await page.locator('#status').waitFor();
  return page;
}

// "3:45 PM" in `timeZone` for an instant `secs` from now: the minute may
// turn while the test reads, so both candidates.
function endTimes(secs, timeZone) {
  return [0, 1, -1].map((extra) => new Date(Date.now() + (secs + extra * 60) * 1000)
    .toLocaleTimeString('en-US', { timeZone, hour: 'numeric', minute: '2-digit' }));
}

test('a Filipino phone gets the page in Filipino, and the switch is remembered', opts, async () => {
  const page = await phone({ locale: 'fil-PH' });
  await page.goto(baseURL + '/');
  assert.equal(await page.locator('html').getAttribute('lang'), 'fil');
  assert.equal(await page.locator('#buy h2').textContent(), 'Bumili ng oras sa Internet');
  await page.locator('[data-action="claim-coinslot"]:not([disabled])').waitFor();
  assert.equal(await page.locator('#slot-state').textContent(), 'Bakante ang coin slot.');
  assert.match(await page.locator('.rate').nth(2).textContent(), /₱5\s*→\s*1 oras/);
  await screenshot(page, 'portal-lang-fil');

  await page.locator('[data-lang="en"]').click();
  await page.locator('#buy h2', { hasText: 'Buy Internet time' }).waitFor();
  // A new page of the same phone keeps English over the phone's language...
  const again = await page.context().newPage();
  await again.goto(baseURL + '/');
  assert.equal(await again.locator('#buy h2').textContent(), 'Buy Internet time');
  await screenshot(again, 'portal-lang-en');
  // ...and so does a phone that lost its cookies but kept its storage.
  await page.context().clearCookies();
  await again.reload();
  await again.locator('html[lang="en"]').waitFor();
  assert.equal(await again.locator('#buy h2').textContent(), 'Buy Internet time');
  await page.context().close();
});

test('server errors read as friendly sentences in both languages', opts, async () => {
  const used = voucher(30);
  admin.redeem(used, 'AA:BB:CC:20:FF:01');
  const cases = [
    { code: 'NOPE9999', en: 'This code is not valid — check the letters.', fil: 'Mali ang code — tingnan ulit ang mga letra.' },
    { code: used, en: 'This voucher was already used.', fil: 'Nagamit na ang voucher na ito.' },
    // Only a full disk makes the server say this: its answer is replayed.
    {
      code: 'FULL2345', refusal: 'This machine cannot take payments right now. Please tell the shop owner.',
      en: 'This machine cannot take payments right now. Please tell the shop owner.',
      fil: 'Hindi muna makatanggap ng bayad ang makina. Pakisabi sa may-ari.',
    },
  ];
  for (const lang of ['en', 'fil']) {
    const page = await phone({ locale: lang === 'fil' ? 'fil-PH' : 'en-US' });
    for (const c of cases) {
      await page.unroute('**/api/portal/voucher');
      if (c.refusal) {
        await page.route('**/api/portal/voucher', (route) => route.fulfill({
          status: 503, contentType: 'application/json', body: JSON.stringify({ error: c.refusal }),
        }));
      }
      await redeemIn(page, c.code);
      await page.locator('[data-msg="voucher"].error', { hasText: c[lang] }).waitFor();
    }
    await screenshot(page, `portal-error-${lang}`);
    await page.context().close();
  }
});

test('before its script the status page shows a readable time and the server\'s end time', opts, async () => {
  const page = await online(45, { javaScriptEnabled: false });
  assert.match(await page.locator('#clock').textContent(), /^4[45] min$/);
  const ends = await page.locator('#ends').textContent();
  assert.ok(endTimes(45 * 60, 'Asia/Manila').some((t) => ends === `ends ${t}`), `"${ends}"`);
  await screenshot(page, 'portal-status-no-script');
  await page.context().close();
});

test('the clock has units, ends on the phone\'s own clock, and turns amber under five minutes', opts, async () => {
  const page = await online(4, { timezoneId: 'America/Sao_Paulo' });
  await page.locator('#clock', { hasText: /^\d+m \d\ds$/ }).waitFor();
  const secs = await clockSecs(page);
  assert.ok(secs > 200 && secs <= 240, `clock shows ${secs} s`);
  const ends = await page.locator('#ends').textContent();
  assert.ok(endTimes(secs, 'America/Sao_Paulo').some((t) => ends === `ends ${t}`), `"${ends}"`);
  assert.match(await page.locator('#status').getAttribute('class'), /\blow\b/);
  assert.equal(await page.locator('#clock').evaluate((el) => getComputedStyle(el).color), 'rgb(138, 90, 0)');
  await screenshot(page, 'portal-low-time');
  await page.context().close();
});

test('under a minute the clock is red, then "Your time is up"', opts, async () => {
  const page = await online(1);
  await page.locator('#status.last').waitFor();
  assert.equal(await page.locator('#clock').evaluate((el) => getComputedStyle(el).color), 'rgb(179, 38, 30)');
  await screenshot(page, 'portal-last-minute');
  await page.locator('#ended').waitFor({ timeout: 75000 });
  assert.equal(await page.locator('#ended-title').textContent(), 'Your time is up');
  await screenshot(page, 'portal-time-up');
  await page.context().close();
});

test('the owner\'s pause and end read differently from the customer\'s own pause', opts, async () => {
  const page = await online(10);
  const socket = page.waitForEvent('websocket');
  await page.reload();
  await socket;
  await page.locator('[data-action="pause"]:not([disabled])').waitFor();
  await page.waitForTimeout(300);  // the socket's upgrade reaches the server
  const path = `/sessions/${page.mac}`;

  // The owner first: this page asked for nothing.
  admin.api('POST', `${path}/pause`);
  await page.locator('#state', { hasText: 'The owner paused your time.' }).waitFor();
  await screenshot(page, 'portal-owner-paused');
  admin.api('POST', `${path}/resume`);
  await page.locator('#state', { hasText: 'The owner resumed your time.' }).waitFor();
  // The customer's own pause is just paused.
  await page.locator('[data-action="pause"]').click();
  await page.locator('#state', { hasText: 'Paused: your time is saved.' }).waitFor();
  await page.locator('[data-action="resume"]:not([disabled])').click();
  await page.locator('#state', { hasText: 'Connected' }).waitFor();
  admin.api('POST', `${path}/kick`);
  await page.locator('#ended').waitFor();
  assert.equal(await page.locator('#ended-title').textContent(), 'The owner ended your session');
  assert.equal(await page.locator('#state').textContent(), 'You are offline now.');
  await screenshot(page, 'portal-owner-ended');
  await page.context().close();
});

test('rates on the status page, an icon, and no failed request on either page', opts, async () => {
  const page = await phone();
  const failed = [];
  const asked = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  page.on('request', (r) => asked.push(r.url()));
  await page.goto(baseURL + '/');
  await page.locator('[data-action="claim-coinslot"]:not([disabled])').waitFor();
  await redeemIn(page, voucher(30));
  await page.locator('#status').waitFor();
  await page.locator('[data-action="pause"]:not([disabled])').waitFor();
  assert.equal(await page.locator('#rates .rate').count(), 5);
  assert.match(await page.locator('#rates .rate').nth(2).textContent(), /₱5\s*→\s*1 hr/);
  // Inline, so no request for it: a PNG, which old browsers show too.
  assert.match(await page.locator('link[rel="icon"]').getAttribute('href'), /^data:image\/png;base64,/);
  const iconWidth = await page.evaluate(() => new Promise((done) => {
    const img = new Image();
    img.onload = () => done(img.naturalWidth);
    img.onerror = () => done(0);
    img.src = document.querySelector('link[rel="icon"]').href;
  }));
  assert.equal(iconWidth, 16);
  assert.deepEqual(failed, []);
  assert.ok(!asked.some((u) => u.includes('favicon')), asked.join('\n'));
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360));
  await screenshot(page, 'portal-status-rates');
  await page.context().close();
});

test('a session with a data limit shows megabytes used and left, live; one without shows none', opts, async () => {
  const plain = await online(30);
  assert.equal(await plain.locator('#data-use').isHidden(), true);
  await plain.context().close();

  const page = await phone();
  admin.redeem(voucher(30, 100), page.mac);
  // Without traffic the server's ticks count 0 bytes: they are held back,
  // and one tick carrying traffic is sent as the meter sends it.
  let toPage = null;
  await page.routeWebSocket('**/ws/portal', (ws) => {
    const server = ws.connectToServer();
    server.onMessage((m) => { if (!String(m).includes('"session:tick"')) ws.send(m); });
    toPage = ws;
  });
  await page.goto(baseURL + '/');
  await page.locator('#data-use', { hasText: 'Data: 0.0 MB used · 100 MB left' }).waitFor();
  await page.waitForFunction(() => document.readyState === 'complete');
  while (!toPage) await page.waitForTimeout(50);
  // 52.5 MB used of 100 MB: the page says 52 used, 47 left (never more than there is).
  const used = Math.round(52.5 * 1048576);
  toPage.send(JSON.stringify({
    event: 'session:tick', data: { mac: page.mac, remainingSecs: 1700, dataUsed: used, dataLimit: 100 * 1048576 },
  }));
  await page.locator('#data-use', { hasText: 'Data: 52 MB used · 47 MB left' }).waitFor();
  await screenshot(page, 'portal-data-use');
  // The limit reached ends the session in words of data, not of time.
  toPage.send(JSON.stringify({ event: 'session:expire', data: { mac: page.mac, reason: 'data', sessionId: 1 } }));
  await page.locator('#ended-title', { hasText: 'Your data is used up' }).waitFor();
  await page.context().close();
});

// Syntax and objects an Android 7 browser does not have.
const NEWER_THAN_ES5 = ['fetch', 'Promise', 'Symbol', 'Map', 'Set', 'WeakMap', 'Proxy', 'Reflect', 'includes',
  'startsWith', 'endsWith', 'padStart', 'assign', 'closest', 'append', 'prepend', 'replaceWith', 'Intl'];

test('the script is ES5 with no newer objects', async () => {
  const source = readFileSync(resolve(sourceDir, 'web/static/portal-2.js'), 'utf8');
  const ast = parse(source, { ecmaVersion: 5, sourceType: 'script' });
  const names = new Set();
  (function walk(node) {
    if (Array.isArray(node)) return node.forEach(walk);
    if (!node || typeof node.type !== 'string') return;
    if (node.type === 'Identifier') names.add(node.name);
    for (const [key, value] of Object.entries(node)) if (key !== 'loc' && value && typeof value === 'object') walk(value);
  })(ast);
  assert.deepEqual(NEWER_THAN_ES5.filter((n) => names.has(n)), []);
  // The check itself sees newer syntax.
  assert.throws(() => parse('const f = () => 1;', { ecmaVersion: 5 }));
});

test('the first load stays under 20 KB and works at 400 kbit/s with 400 ms latency', opts, async () => {
  const page = await phone();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  let bytes = 0;
  const loaded = [];
  cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; loaded.push(e.encodedDataLength); });
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 400, downloadThroughput: 400000 / 8, uploadThroughput: 400000 / 8,
  });
  await page.goto(baseURL + '/', { timeout: 60000 });
  // Readable at once, usable once the script ran.
  assert.equal(await page.locator('#buy h2').textContent(), 'Buy Internet time');
  await page.locator('[data-form="voucher"] button[type="submit"]:not([disabled])').waitFor({ timeout: 60000 });
  await page.locator('#slot-state', { hasText: 'The coin slot is free.' }).waitFor({ timeout: 60000 });
  assert.ok(loaded.length >= 3, `responses: ${loaded}`);  // page, style, script at least
  assert.ok(bytes > 0 && bytes < 20 * 1024, `first load transferred ${bytes} bytes`);
  await screenshot(page, 'portal-slow-link');

  await page.locator('[data-form="voucher"] input[name="code"]').fill(voucher(30));
  await page.locator('[data-form="voucher"] button[type="submit"]').click();
  await page.locator('#status').waitFor({ timeout: 60000 });
  await page.locator('[data-action="pause"]:not([disabled])').waitFor({ timeout: 60000 });
  await page.context().close();
});

test('with time and data rates on sale the customer picks data, and the coins buy megabytes', opts, async () => {
  // ₱10 = 500 MB for a day, beside the seeded time rates.
  const rate = admin.api('POST', '/timer-rates', { amountPesos: 10, durationMins: 1440, dataLimitMb: 500 });
  try {
    const page = await phone();
    const sent = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/portal/claim-coinslot')) sent.push(r.postData()); });
    await page.goto(baseURL + '/');
    await page.locator('#rates .rate', { hasText: /₱10\s*→\s*500 MB\s*·\s*24 hrs/ }).waitFor();
    await page.getByLabel('Data (MB)').check();
    await screenshot(page, 'portal-buy-data');
    await page.locator('[data-action="claim-coinslot"]:not([disabled])').click();
    await page.locator('#slot-state', { hasText: /The coin slot is yours/ }).waitFor();
    assert.deepEqual(sent.map((b) => JSON.parse(b)), [{ buys: 'data' }]);
    admin.api('POST', '/dev/coin', { pesos: 10 });
    await page.locator('#coin-count', { hasText: /₱10\s*→\s*500 MB · 24 hrs/ }).waitFor();
    await page.locator('#coin-credit', { hasText: 'Credited!' }).waitFor({ timeout: 10000 });
    const session = admin.session(page.mac);
    assert.equal(session.dataLimitBytes, 500 * 1048576);
    await page.goto(baseURL + '/');
    await page.locator('#data-use', { hasText: '500 MB left' }).waitFor();
    // More coins on this phone buy more data.
    await page.locator('#buy h2', { hasText: 'Add data' }).waitFor();
    await page.context().close();
  } finally {
    admin.api('DELETE', `/timer-rates/${rate.id}`);
  }
});
