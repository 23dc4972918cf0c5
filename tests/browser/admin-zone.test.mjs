// The admin app on a phone whose zone is not the machine's: times and
// "today" are the machine's, and a zone picked in the settings shows at once.
// The two zones are 25 hours apart, so their calendar days always differ.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { prerequisiteOptions, screenshot } from './lib/server.mjs';
import { AdminFixture } from './lib/admin.mjs';

const MACHINE_ZONE = 'Pacific/Pago_Pago'; // UTC-11
const PHONE_ZONE = 'Pacific/Kiritimati'; // UTC+14

const opts = prerequisiteOptions();
const admin = new AdminFixture({ machine: { timezone: MACHINE_ZONE } });

before(async () => {
  if (!opts.skip) await admin.start();
});

after(() => admin.stop());

const exactly = (text) => new RegExp(`^\\s*${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`);

test("times and today are the machine's, not the phone's; a new zone applies in place", opts, async () => {
  const schedule = admin.api('POST', '/schedules', { action: 'backup', cronExpr: '0 3 * * *' });
  // 15:30 UTC: 04:30 on the 5th at the machine, 05:30 on the 6th on the phone, 00:30 on the 6th in Tokyo.
  admin.server.sql(`UPDATE schedules SET last_run_at = '2024-03-05 15:30:00+00:00' WHERE id = ${schedule.id}`);
  admin.sell('AA:BB:CC:00:00:31', 30, 10);
  const today = admin.api('GET', '/sales?period=today').startDate;

  const page = await admin.newPage(undefined, { timezoneId: PHONE_ZONE });
  const lastRun = page.locator('td[data-label="Last run"]');
  await admin.open(page, '/schedules', 'Schedules');
  await lastRun.filter({ hasText: exactly('2024-03-05 04:30') }).waitFor();

  // The report of today: one bar, the machine's day (the phone's day is later).
  await admin.open(page, '/sales?period=today', 'Sales');
  const bars = page.locator('svg.chart rect.chart-bar title');
  await bars.first().waitFor({ state: 'attached' });
  const days = (await bars.allTextContents()).map((t) => t.slice(0, 10));
  assert.deepEqual(days, [today]);

  await admin.open(page, '/settings', 'Settings');
  const zone = page.getByLabel('Time zone');
  await zone.locator('option', { hasText: exactly('Asia/Tokyo') }).waitFor({ state: 'attached' });
  assert.equal(await zone.inputValue(), MACHINE_ZONE);
  await zone.selectOption('Asia/Tokyo');
  await page.getByRole('button', { name: 'Save 1 change' }).click();
  await page.locator('.notice-success', { hasText: 'Saved 1 setting.' }).waitFor();
  assert.equal(admin.api('GET', '/settings').timezone, 'Asia/Tokyo');
  await screenshot(page, 'admin-settings-zone-phone');

  // Without a reload: the app's own navigation.
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.locator('nav').getByRole('link', { name: 'Schedules', exact: true }).click();
  await lastRun.filter({ hasText: exactly('2024-03-06 00:30') }).waitFor();
  await page.context().close();
});

test("an unknown zone is refused in the server's words and changes nothing", opts, () => {
  const before = admin.api('GET', '/settings').timezone;
  const res = admin.request('PUT', '/settings', { timezone: 'Pacific/Atlantis' });
  assert.equal(res.status, 400);
  assert.equal(res.body.error, 'unknown time zone: Pacific/Atlantis');
  assert.equal(admin.api('GET', '/settings').timezone, before);
});
