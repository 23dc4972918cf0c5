// The owner's admin app of the real binary in Chromium: login, dashboard
// figures, a voucher batch and its print sheet, a customer's session showing
// up and counting down live, kick, rates, and the server's error texts.
// Screenshots of the main pages at phone and desktop size go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, prerequisiteOptions, baseURL, PHONE } from './lib/server.mjs';
import { AdminFixture, ADMIN_PASSWORD as PASSWORD } from './lib/admin.mjs';

const opts = prerequisiteOptions();
const DESKTOP = { width: 1280, height: 800 };
const admin = new AdminFixture();

before(async () => {
  if (!opts.skip) await admin.start();
});

after(() => admin.stop());

test('wrong password is refused, the right one opens the dashboard, log out returns to the form', opts, async () => {
  const context = await admin.browser.newContext({ viewport: PHONE });
  const page = await context.newPage();
  await page.goto(`${baseURL}/admin/`);
  const field = page.getByLabel('Admin password');
  await field.fill('not-the-password');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.locator('.notice-error', { hasText: 'The password is wrong. Check it and try again.' }).waitFor();
  await screenshot(page, 'admin-login-phone');

  await field.fill(PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.locator('main h1', { hasText: 'Dashboard' }).waitFor();
  assert.ok(await page.evaluate(() => localStorage.getItem('quenlark.adminToken')));

  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByLabel('Admin password').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('quenlark.adminToken')), null);
  await context.close();
});

test('the dashboard shows the server figures and an 8-day chart', opts, async () => {
  const batch = admin.api('POST', '/vouchers/generate', { count: 2, durationMins: 30, pricePesos: 15 });
  const codes = admin.api('GET', `/vouchers?batch_id=${batch.batchId}`).vouchers.map((v) => v.code);
  admin.redeem(codes[0], 'AA:BB:CC:20:00:01');
  admin.redeem(codes[1], 'AA:BB:CC:20:00:02');
  const want = admin.api('GET', '/dashboard');
  assert.ok(want.activeSessions >= 2, JSON.stringify(want));

  const page = await admin.newPage();
  await admin.open(page, '/', 'Dashboard');
  const stat = (label) => page.locator('.stat', { has: page.locator('.stat-label', { hasText: label }) }).locator('.stat-value');
  assert.equal(await stat('Active sessions').textContent(), String(want.activeSessions));
  assert.equal(await stat('Total clients').textContent(), String(want.totalClients));
  assert.equal(await stat("Today's revenue").textContent(),
    `₱${want.todayRevenue.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`);
  assert.equal(await page.locator('svg.chart rect.chart-bar').count(), 8);
  assert.equal(await page.locator('.notice-warning', { hasText: 'Access point problem' }).count(), want.apWarning ? 1 : 0);
  await page.context().close();
});

test('a generated batch lists its codes and prints exactly its unused ones', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/vouchers', 'Vouchers');
  await page.getByLabel('How many (1–500)').fill('501');
  await page.getByRole('button', { name: 'Generate' }).click();
  await page.locator('.notice-error', { hasText: 'Make from 1 to 500 vouchers at a time.' }).waitFor();

  await page.getByLabel('How many (1–500)').fill('6');
  await page.getByLabel('Minutes each').fill('45');
  await page.getByRole('button', { name: 'Generate' }).click();
  const card = page.locator('.batch-done');
  await card.waitFor();
  // Named by what it holds, not by an id.
  assert.match(await card.locator('.batch-name').textContent(), /^\d{4}-\d{2}-\d{2} · 6 × ₱\d+\.00 · 45 min$/);
  const batchId = await card.locator('.batch-name').getAttribute('data-batch');
  const vouchers = admin.api('GET', `/vouchers?batch_id=${batchId}`).vouchers;
  assert.equal(vouchers.length, 6);
  assert.ok(vouchers.every((v) => v.durationMins === 45 && !v.isUsed));
  // One of them is used before printing: the sheet must leave it out.
  admin.redeem(vouchers[0].code, 'AA:BB:CC:20:01:01');

  await card.getByRole('button', { name: 'Print cards' }).click();
  await page.waitForURL(/\/admin\/vouchers\/print\?batch=/);
  await page.locator('.voucher-card').first().waitFor();
  const printed = (await page.locator('.voucher-card-code').allTextContents()).map((s) => s.trim()).sort();
  assert.deepEqual(printed, vouchers.slice(1).map((v) => v.code).sort());
  await screenshot(page, 'admin-voucher-print-phone');

  // On paper only the cards remain: no toolbar, no menu.
  await page.emulateMedia({ media: 'print' });
  assert.equal(await page.locator('.print-toolbar').isVisible(), false);
  assert.equal(await page.locator('.topbar').isVisible(), false);
  await page.context().close();
});

test('a redeemed voucher appears live in Sessions, counts down, and can be kicked', opts, async () => {
  const mac = 'AA:BB:CC:20:02:01';
  const page = await admin.newPage();
  await admin.open(page, '/sessions', 'Sessions');
  await page.locator('.badge', { hasText: 'live' }).waitFor();
  const row = page.locator('tr', { hasText: mac });
  assert.equal(await row.count(), 0);

  admin.sell(mac, 20, 10);

  // No reload: the live feed brings the row and moves its clock.
  await row.waitFor({ timeout: 15000 });
  const remaining = row.locator('.remaining');
  const first = (await remaining.textContent()).trim();
  assert.match(first, /^(19|20)m \d\ds$/);
  await page.waitForFunction(
    ([m, start]) => {
      const tr = [...document.querySelectorAll('tr')].find((r) => r.textContent.includes(m));
      return tr && tr.querySelector('.remaining').textContent.trim() !== start;
    },
    [mac, first], { timeout: 15000 });
  await screenshot(page, 'admin-sessions-phone');

  await row.getByRole('button', { name: 'Kick' }).click();
  const dialog = page.getByRole('dialog', { name: 'End session' });
  await dialog.getByRole('button', { name: 'End session' }).click();
  await page.locator('.notice-success', { hasText: `Session of ${mac} ended.` }).waitFor();
  await row.waitFor({ state: 'detached' });
  assert.ok(!admin.api('GET', '/sessions').some((s) => s.mac === mac));
  await page.context().close();
});

test('a kick the server refuses shows its error text', opts, async () => {
  const mac = 'AA:BB:CC:20:03:01';
  admin.sell(mac, 20, 10);
  const page = await admin.newPage();
  // A feed that stays silent, so the row outlives its session.
  await page.routeWebSocket(/\/ws\/admin/, () => {});
  await admin.open(page, '/sessions', 'Sessions');
  const row = page.locator('tr', { hasText: mac });
  await row.waitFor();
  admin.api('POST', `/sessions/${mac}/kick`);

  await row.getByRole('button', { name: 'Kick' }).click();
  await page.getByRole('dialog', { name: 'End session' }).getByRole('button', { name: 'End session' }).click();
  await page.locator('.notice-error', { hasText: `The device ${mac} has no running session now.` }).waitFor();
  await page.context().close();
});

test('rates: add, edit, delete, and the server refusals shown as its text', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/rates', 'Rates');
  const dialog = page.getByRole('dialog');

  // Price 0 is refused by the server, and the dialog shows why.
  await page.getByRole('button', { name: 'Add rate' }).click();
  await dialog.getByLabel('Price (pesos)').fill('0');
  // Typed key by key, as on a phone: the cursor stays in the field being typed in.
  await dialog.getByLabel('Minutes').click();
  await page.keyboard.type('90');
  assert.equal(await dialog.getByLabel('Minutes').inputValue(), '90');
  assert.equal(await dialog.getByLabel('Price (pesos)').inputValue(), '0');
  await dialog.getByRole('button', { name: 'Add' }).click();
  await dialog.locator('.notice-error', { hasText: 'Type the price and the minutes.' }).waitFor();

  await dialog.getByLabel('Price (pesos)').fill('17');
  await dialog.getByRole('button', { name: 'Add' }).click();
  await page.locator('.notice-success', { hasText: 'Rate added.' }).waitFor();
  const row = () => page.locator('tr', { hasText: '1 h 30 min' });
  await row().waitFor();
  assert.match(await row().textContent(), /₱17\.00/);
  assert.match(await row().textContent(), /active/);
  let stored = admin.api('GET', '/timer-rates').find((r) => r.durationMins === 90);
  assert.equal(stored.amountPesos, 17);
  assert.equal(stored.rateType, 'time');

  await row().getByRole('button', { name: 'Edit' }).click();
  await dialog.getByLabel('Price (pesos)').fill('18');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.locator('.notice-success', { hasText: 'Rate saved.' }).waitFor();
  await page.locator('tr', { hasText: '₱18.00' }).filter({ hasText: '1 h 30 min' }).waitFor();
  stored = admin.api('GET', '/timer-rates').find((r) => r.id === stored.id);
  assert.equal(stored.amountPesos, 18);
  await screenshot(page, 'admin-rates-phone');

  // Deleted elsewhere first: the page's delete gets the server's 404 text.
  admin.api('DELETE', `/timer-rates/${stored.id}`);
  await row().getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('dialog', { name: 'Delete rate' }).getByRole('button', { name: 'Delete' }).click();
  await page.locator('.notice-error', { hasText: 'This rate is not there any more.' }).waitFor();

  // And a real delete from the page.
  admin.api('POST', '/timer-rates', { amountPesos: 33, durationMins: 333, rateType: 'time', isActive: true });
  await page.reload();
  const otherRow = page.locator('tr', { hasText: '₱33.00' });
  await otherRow.getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('dialog', { name: 'Delete rate' }).getByRole('button', { name: 'Delete' }).click();
  await page.locator('.notice-success', { hasText: 'Rate deleted.' }).waitFor();
  await otherRow.waitFor({ state: 'detached' });
  assert.ok(!admin.api('GET', '/timer-rates').some((r) => r.amountPesos === 33));
  await page.context().close();
});

test('a rate edit on a phone does what it says: unticked Active and a cleared limit stay so after a reload', opts, async () => {
  const created = admin.api('POST', '/timer-rates', {
    amountPesos: 23, durationMins: 230, speedLimitKbps: 1024, isPromo: true, promoLabel: 'Merienda', rateType: 'time',
  });
  const page = await admin.newPage(PHONE);
  const sent = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && new URL(r.url()).pathname.endsWith(`/timer-rates/${created.id}`)) sent.push(r.postDataJSON());
  });
  await admin.open(page, '/rates', 'Rates');
  const row = () => page.locator('tbody tr', { hasText: '₱23.00' });
  const dialog = page.getByRole('dialog');

  await row().getByRole('button', { name: 'Edit' }).click();
  const active = dialog.getByLabel('Active', { exact: true });
  assert.equal(await active.isChecked(), true);
  await active.uncheck();
  await dialog.getByLabel('Speed limit (kbit/s)').fill('');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await page.locator('.notice-success', { hasText: 'Rate saved.' }).waitFor();
  // Only what the owner changed went to the server.
  assert.deepEqual(sent, [{ isActive: false, speedLimitKbps: null }]);

  await page.reload();
  await row().locator('.badge', { hasText: 'inactive' }).waitFor();
  await row().getByRole('button', { name: 'Edit' }).click();
  assert.equal(await dialog.getByLabel('Active', { exact: true }).isChecked(), false);
  assert.equal(await dialog.getByLabel('Speed limit (kbit/s)').inputValue(), '');
  assert.equal(await dialog.getByLabel('Promo', { exact: true }).isChecked(), true);
  await screenshot(page, 'admin-rate-unticked-phone');

  const stored = admin.api('GET', '/timer-rates').find((r) => r.id === created.id);
  assert.equal(stored.isActive, false);
  assert.equal(stored.speedLimitKbps, null);
  assert.equal(stored.promoLabel, 'Merienda');
  // Off sale, it is no longer among the customers' rates.
  const portalRates = JSON.parse(admin.server.request('GET', '/api/portal/rates').body);
  assert.ok(!portalRates.some((r) => r.id === created.id));
  await page.context().close();
});

const MAIN_PAGES = [
  ['/', 'Dashboard', 'dashboard'],
  ['/sessions', 'Sessions', 'sessions'],
  ['/clients', 'Clients', 'clients'],
  ['/rates', 'Rates', 'rates'],
  ['/vouchers', 'Vouchers', 'vouchers'],
  ['/sales', 'Sales', 'sales'],
  ['/settings', 'Settings', 'settings'],
];

for (const [size, viewport] of [['phone', PHONE], ['desktop', DESKTOP]]) {
  test(`main pages at ${size} size fit the screen`, opts, async () => {
    const page = await admin.newPage(viewport);
    for (const [path, title, name] of MAIN_PAGES) {
      await admin.open(page, path, title);
      await page.locator('main p.muted', { hasText: 'Loading…' }).waitFor({ state: 'detached' });
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= viewport.width, `${path} is ${width} px wide at ${viewport.width}`);
      // The menu is a side bar on a desktop, behind the ☰ button on a phone.
      assert.equal(await page.locator('nav.sidenav').isVisible(), size === 'desktop', `${path} menu`);
      await screenshot(page, `admin-${name}-${size}`);
    }
    await page.context().close();
  });
}
