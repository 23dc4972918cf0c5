// The trusted-devices section of the admin app on a 360-pixel phone: add
// with a note, the server's refusal shown, the device kept out of the
// customers' list, removal after confirming.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { prerequisiteOptions, screenshot, PHONE } from './lib/server.mjs';
import { AdminFixture } from './lib/admin.mjs';

const opts = prerequisiteOptions();
const admin = new AdminFixture();

before(async () => {
  if (!opts.skip) await admin.start();
});

after(() => admin.stop());

test('the owner trusts a device, sees it apart from the customers, and removes it', opts, async () => {
  // A customer who later becomes the owner's own device, and one who stays a customer.
  admin.sell('AA:BB:CC:30:00:01', 30, 10);
  admin.sell('AA:BB:CC:30:00:02', 30, 10);

  const page = await admin.newPage(PHONE);
  await admin.open(page, '/trusted', 'Trusted devices');
  await page.getByText('No trusted devices.').waitFor();

  await page.getByLabel('MAC address').fill('not a mac');
  await page.getByRole('button', { name: 'Add' }).click();
  await page.locator('.notice-error', { hasText: 'That is not a MAC address.' }).waitFor();

  await page.getByLabel('MAC address').fill('aa-bb-cc-30-00-01');
  await page.getByLabel('Note').fill("Owner's phone");
  await page.getByRole('button', { name: 'Add' }).click();
  const row = page.locator('tr', { hasText: 'AA:BB:CC:30:00:01' });
  await row.locator('td[data-label="Note"]', { hasText: "Owner's phone" }).waitFor();
  assert.equal(await page.getByLabel('MAC address').inputValue(), '', 'the form is cleared after adding');
  assert.ok(await page.evaluate((w) => document.documentElement.scrollWidth <= w, PHONE.width), 'nothing overflows a phone screen');
  await screenshot(page, 'admin-trusted-phone');

  const stored = admin.api('GET', '/trusted-devices');
  assert.deepEqual(stored.map((d) => [d.mac, d.note]), [['AA:BB:CC:30:00:01', "Owner's phone"]]);
  const customers = admin.api('GET', '/clients').clients.map((c) => c.mac);
  assert.ok(customers.includes('AA:BB:CC:30:00:02'), JSON.stringify(customers));
  assert.ok(!customers.includes('AA:BB:CC:30:00:01'), JSON.stringify(customers));
  await admin.open(page, '/clients', 'Clients');
  await page.locator('td', { hasText: 'AA:BB:CC:30:00:02' }).first().waitFor();
  assert.equal(await page.locator('td', { hasText: 'AA:BB:CC:30:00:01' }).count(), 0);

  await admin.open(page, '/trusted', 'Trusted devices');
  await page.locator('tr', { hasText: 'AA:BB:CC:30:00:01' }).getByRole('button', { name: 'Remove' }).click();
  await page.getByRole('dialog', { name: 'Remove trusted device' }).getByRole('button', { name: 'Remove' }).click();
  await page.getByText('No trusted devices.').waitFor();
  assert.deepEqual(admin.api('GET', '/trusted-devices'), []);
  await page.context().close();
});
