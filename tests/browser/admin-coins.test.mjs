// The owner's coin log at a phone's size: a coin nobody claimed shows as
// unclaimed and is credited to a phone; the coin box is collected with a
// counted amount and the shortfall shown; the log downloads as CSV; coins
// kept for a phone are refunded or credited; Sales shows the data sold.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { AdminFixture } from './lib/admin.mjs';
import { prerequisiteOptions, screenshot } from './lib/server.mjs';

const opts = prerequisiteOptions();
const admin = new AdminFixture({ machine: { devMode: true } });

before(async () => {
  if (!opts.skip) await admin.start();
});
after(async () => admin.stop());

test('unclaimed coins, crediting them, collecting the box and the CSV', opts, async () => {
  admin.sell('AA:BB:CC:30:00:01', 30, 20);  // a voucher sale: not coin-box money
  admin.api('POST', '/dev/coin', { pesos: 5 });  // nobody holds the slot
  const page = await admin.newPage();
  await admin.open(page, '/coins', 'Coin log');
  const log = page.locator('table').last();
  await log.locator('tr', { hasText: 'Unclaimed coin' }).waitFor();
  await log.locator('tr', { hasText: 'Voucher' }).waitFor();
  assert.match(await page.locator('.stat', { hasText: 'Unclaimed coins' }).textContent(), /₱5\.00/);

  await page.getByRole('button', { name: 'Credit unclaimed coins' }).click();
  await page.getByLabel('Phone (MAC)').last().fill('aa-bb-cc-30-00-02');
  await page.getByRole('button', { name: 'Credit', exact: true }).click();
  await page.locator('.notice', { hasText: 'Unclaimed coins credited to AA:BB:CC:30:00:02: 1 h' }).waitFor();
  await log.locator('tr', { hasText: 'Credited by you' }).waitFor();
  assert.equal(await log.locator('tr', { hasText: 'Unclaimed coin' }).count(), 0);
  assert.ok(admin.session('AA:BB:CC:30:00:02'), 'the credited phone is online');

  await page.getByRole('button', { name: 'Coin box collected' }).click();
  await page.getByLabel('Counted pesos (optional)').fill('4');
  await page.getByRole('button', { name: 'Record collection' }).click();
  await page.locator('.notice', { hasText: '₱5.00 expected, ₱4.00 counted (short by ₱1.00)' }).waitFor();
  await page.locator('.stat', { hasText: 'In the box since last collection' }).filter({ hasText: '₱0.00' }).waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360), 'nothing overflows a phone screen');
  await screenshot(page, 'admin-coin-log');

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download log (CSV)' }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^coin-log.*\.csv$/);
  const csv = readFileSync(await download.path(), 'utf8');
  const lines = csv.trim().split('\r\n');
  assert.equal(lines[0], 'time,mac,type,pesos,minutes,session_id,data_mb,unit');
  assert.equal(lines.length, 3, csv);
  assert.match(lines[1], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},AA:BB:CC:30:00:02,manual,5,60,\d+,0,$/);
  await page.context().close();
});

// A phone's coins too few for any rate: listed as kept for it, then handed
// back or credited by the owner; the Sales screen counts the data sold.
test('kept coins are listed and the owner refunds or credits them; sales show data sold', opts, async () => {
  const keeper = 'AA:BB:CC:30:00:11', refunded = 'AA:BB:CC:30:00:12';
  admin.api('POST', '/timer-rates', { amountPesos: 3, durationMins: 20, dataLimitMb: 50, rateType: 'data', isActive: true });
  const drop = (mac, pesos) => {
    const claim = admin.server.request('POST', '/api/portal/claim-coinslot', { body: { buys: 'data' }, headers: { 'X-Test-MAC': mac } });
    assert.equal(claim.status, 200, claim.body);
    admin.api('POST', '/dev/coin', { pesos });
    const done = admin.server.request('POST', '/api/portal/release-coinslot', { headers: { 'X-Test-MAC': mac } });
    assert.equal(done.status, 200, done.body);
  };
  drop(keeper, 1);
  drop(refunded, 2);
  const page = await admin.newPage();
  await admin.open(page, '/coins', 'Coin log');
  const log = page.locator('table').last();
  const keptRow = (mac) => log.locator('tr', { hasText: 'Kept for the phone' }).filter({ hasText: mac });
  await keptRow(keeper).waitFor();
  await keptRow(refunded).waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360), 'nothing overflows a phone screen');
  await screenshot(page, 'admin-coin-log-kept');

  await keptRow(refunded).getByRole('button', { name: 'Refund' }).click();
  const ask = page.getByRole('dialog', { name: 'Refund kept coins' });
  await ask.getByRole('button', { name: 'Refund', exact: true }).click();
  await page.locator('.notice', { hasText: `₱2.00 refunded to ${refunded}.` }).waitFor();
  await log.locator('tr', { hasText: 'Refunded' }).filter({ hasText: refunded }).filter({ hasText: '₱-2.00' }).waitFor();

  await keptRow(keeper).getByRole('button', { name: 'Credit' }).click();
  await page.getByRole('dialog', { name: 'Credit kept coins' }).getByRole('button', { name: 'Credit', exact: true }).click();
  await page.locator('.notice', { hasText: `Kept coins credited to ${keeper}: 50 MB · 20 min.` }).waitFor();
  await log.locator('tr', { hasText: 'Credited by you' }).filter({ hasText: keeper }).waitFor();
  assert.equal(await log.locator('tr', { hasText: 'Kept for the phone' }).count(), 0);
  assert.ok(admin.session(keeper), 'the credited phone is online');

  await admin.open(page, '/sales?period=today', 'Sales');
  await page.locator('.stat', { hasText: 'Data sold' }).filter({ hasText: '50 MB' }).waitFor();
  await screenshot(page, 'admin-sales-data');
  await page.context().close();
});
