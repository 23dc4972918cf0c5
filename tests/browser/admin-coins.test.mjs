// The owner's coin log at a phone's size: a coin nobody claimed shows as
// unclaimed and is credited to a phone; the coin box is collected with a
// counted amount and the shortfall shown; the log downloads as CSV.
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
  assert.equal(lines[0], 'time,mac,type,pesos,minutes,session_id,data_mb');
  assert.equal(lines.length, 3, csv);
  assert.match(lines[1], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},AA:BB:CC:30:00:02,manual,5,60,\d+,0$/);
  await page.context().close();
});
