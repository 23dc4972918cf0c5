// The owner's choice of what a power cut does to customers' time, in the
// settings on a 360 px phone: two plain choices, "keeps running" until the
// owner picks the other, saved as the machine reads it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PHONE, prerequisiteOptions, screenshot } from './lib/server.mjs';
import { AdminFixture } from './lib/admin.mjs';

const opts = prerequisiteOptions();
const admin = new AdminFixture();

before(async () => {
  if (!opts.skip) await admin.start();
});

after(() => admin.stop());

test('power cuts: time keeps running by default; the owner can make it stop while the machine is off', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/settings', 'Settings');
  const choice = page.getByLabel("While the machine is off, customers' time");
  assert.equal(await choice.inputValue(), 'runs');
  assert.deepEqual(await choice.locator('option').allTextContents(), ['Time keeps running', 'Time stops while the machine is off']);

  await choice.selectOption({ label: 'Time stops while the machine is off' });
  await page.getByRole('button', { name: 'Save 1 change' }).click();
  await page.getByRole('button', { name: 'No changes' }).waitFor();
  assert.equal(admin.api('GET', '/settings').power_cut_time, 'stops');
  await screenshot(page, 'owner-settings-power-cut');
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= PHONE.width, `settings are ${width} px wide on a ${PHONE.width} px phone`);

  // After a reload the page shows what the machine holds; back to the default.
  await page.reload();
  await page.locator('main h1', { hasText: 'Settings' }).waitFor();
  assert.equal(await choice.inputValue(), 'stops');
  await choice.selectOption('runs');
  await page.getByRole('button', { name: 'Save 1 change' }).click();
  await page.getByRole('button', { name: 'No changes' }).waitFor();
  assert.equal(admin.api('GET', '/settings').power_cut_time, 'runs');
  await page.context().close();
});
