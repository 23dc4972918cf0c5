// The customer's pages of the real binary at a phone's size: rates on the
// landing page, a voucher moving the phone to its status page, a countdown
// that moves by itself, pause and resume. Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, completeSetup, phonePage, screenshot, prerequisiteOptions, baseURL } from './lib/server.mjs';
import { clockSecs, waitClockBelow } from './lib/portal.mjs';

const opts = prerequisiteOptions();
let server;
let browser;

function addVoucher(code, mins) {
  server.sql(`INSERT INTO vouchers (code, duration_mins, price_pesos, is_used, created_at) ` +
    `VALUES ('${code}', ${mins}, 20, 0, '2026-01-01 00:00:00+08:00')`);
}

async function redeem(page, code) {
  await page.goto(baseURL + '/');
  await page.locator('[data-form="voucher"] input[name="code"]').fill(code);
  await page.locator('[data-form="voucher"] button[type="submit"]:not([disabled])').click();
  await page.locator('#status').waitFor();
}

before(async () => {
  if (opts.skip) return;
  server = await startServer({ portal: { title: 'Barangay Wi-Fi' } });
  completeSetup(server);
  browser = await server.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('the landing page shows the rates', opts, async () => {
  const page = await phonePage(browser, 'AA:BB:CC:10:00:01');
  await page.goto(baseURL + '/');
  assert.equal(await page.locator('h1').textContent(), 'Barangay Wi-Fi');
  const rates = page.locator('.rate');
  assert.equal(await rates.count(), 5);
  assert.match(await rates.nth(2).textContent(), /₱5\s*→\s*1 hr/);
  // The coin button is live once the script runs.
  await page.locator('[data-action="claim-coinslot"]:not([disabled])').waitFor();
  // Nothing overflows a 360-pixel screen.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360));
  await screenshot(page, 'portal-landing');
  await page.context().close();
});

test('a wrong voucher reads as a friendly sentence, a good one opens the status page', opts, async () => {
  addVoucher('BRWS2345', 30);
  const page = await phonePage(browser, 'AA:BB:CC:10:00:02');
  await page.goto(baseURL + '/');
  const form = page.locator('[data-form="voucher"]');
  await form.locator('input[name="code"]').fill('NOPE9999');
  await form.locator('button[type="submit"]:not([disabled])').click();
  await page.locator('[data-msg="voucher"]', { hasText: 'This code is not valid — check the letters.' }).waitFor();

  await redeem(page, 'brws2345');
  const secs = await clockSecs(page);
  assert.ok(secs > 29 * 60 && secs <= 30 * 60, `clock shows ${secs} s`);
  await screenshot(page, 'portal-status');
  await page.context().close();
});

test('the countdown moves by itself', opts, async () => {
  addVoucher('TICK2345', 10);
  const page = await phonePage(browser, 'AA:BB:CC:10:00:03');
  await redeem(page, 'TICK2345');
  const first = await clockSecs(page);
  await waitClockBelow(page, first);
  await page.context().close();
});

test('pause and resume', opts, async () => {
  addVoucher('PAUS2345', 10);
  const page = await phonePage(browser, 'AA:BB:CC:10:00:04');
  await redeem(page, 'PAUS2345');
  await page.locator('[data-action="pause"]:not([disabled])').click();
  await page.locator('[data-action="resume"]:visible').waitFor();
  assert.match(await page.locator('#state').textContent(), /Paused/);
  let status = JSON.parse(server.request('GET', '/api/portal/session', { headers: { 'X-Test-MAC': 'AA:BB:CC:10:00:04' } }).body);
  assert.equal(status.session.isPaused, true);

  // A reload shows the paused state from the server.
  await page.reload();
  await page.locator('[data-action="resume"]:visible:not([disabled])').click();
  await page.locator('[data-action="pause"]:visible').waitFor();
  assert.match(await page.locator('#state').textContent(), /Connected/);
  status = JSON.parse(server.request('GET', '/api/portal/session', { headers: { 'X-Test-MAC': 'AA:BB:CC:10:00:04' } }).body);
  assert.equal(status.session.isPaused, false);
  await page.context().close();
});

test('two phones see the coin slot live, and coins count as they drop', opts, async () => {
  const login = server.request('POST', '/api/admin/login', { body: { password: 'admin-test-password' } });
  assert.equal(login.status, 200, login.body);
  const auth = { Authorization: 'Bearer ' + JSON.parse(login.body).token };
  const coin = (pesos) => {
    const r = server.request('POST', '/api/admin/dev/coin', { body: { pesos }, headers: auth });
    assert.equal(r.status, 200, r.body);
  };
  const payer = await phonePage(browser, 'AA:BB:CC:10:00:21');
  const other = await phonePage(browser, 'AA:BB:CC:10:00:22');
  for (const page of [payer, other]) {
    const socket = page.waitForEvent('websocket');
    await page.goto(baseURL + '/');
    await socket;
    await page.locator('#slot-state', { hasText: 'The coin slot is free.' }).waitFor();
  }
  await other.waitForTimeout(300);  // the socket's upgrade reaches the server

  await payer.locator('[data-action="claim-coinslot"]:not([disabled])').click();
  await payer.locator('#slot-state', { hasText: /The coin slot is yours for \d+ s/ }).waitFor();
  await other.locator('#slot-state', { hasText: /Another customer is using the coin slot\. Free in about \d+ s/ }).waitFor();

  coin(5);
  await payer.locator('#coin-count', { hasText: /₱5\s*→\s*1 hr$/ }).waitFor();
  coin(1);
  await payer.locator('#coin-count', { hasText: /₱6\s*→\s*1 hr 10 min/ }).waitFor();
  // The counter moved while the coins still wait for their window to close.
  const before = JSON.parse(server.request('GET', '/api/portal/session', { headers: { 'X-Test-MAC': 'AA:BB:CC:10:00:21' } }).body);
  assert.equal(before.active, false);
  await screenshot(payer, 'portal-coins-counting');
  await payer.locator('#coin-credit', { hasText: 'Credited! 1 hr 10 min of Internet time.' }).waitFor({ timeout: 10000 });
  // The panel closes once the coins are credited, and the purchase frees the slot.
  assert.equal(await payer.locator('#coin-panel').isHidden(), true);
  await screenshot(payer, 'portal-coins-credited');
  await other.locator('#slot-state', { hasText: 'The coin slot is free.' }).waitFor();
  await payer.context().close();
  await other.context().close();
});
