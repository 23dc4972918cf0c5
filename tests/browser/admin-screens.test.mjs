// Screens that must not mislead, walked at a phone's size: the Network
// screen offers the wizard's choices, the Settings' Save button stays in
// reach, the Schedules screen says when changes apply, the Updates screen
// says there is no update server instead of failing, speeds read in Mbit/s,
// and a phone whose time is over is not told so in green.
// Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { AdminFixture } from './lib/admin.mjs';
import { baseURL, phonePage, PHONE, prerequisiteOptions, screenshot } from './lib/server.mjs';

const opts = prerequisiteOptions();
const admin = new AdminFixture({ cloud: { supabaseUrl: '' } });

before(async () => {
  if (!opts.skip) await admin.start();
});
after(() => admin.stop());

test('network: mode and addressing are the wizard\'s choices, not free text', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/network', 'Network');
  const mode = page.getByLabel('Mode');
  await mode.waitFor();
  assert.equal(await mode.evaluate((el) => el.tagName), 'SELECT');
  assert.deepEqual(await mode.locator('option').allTextContents(), ['Separate access point (bridge)', "This board's own Wi-Fi"]);
  const addressing = page.getByLabel('Addressing');
  assert.equal(await addressing.evaluate((el) => el.tagName), 'SELECT');
  assert.deepEqual(await addressing.locator('option').allTextContents(), ['Automatic (DHCP)', 'Fixed address (static)']);
  await screenshot(page, 'screens-network-choices');
  await page.context().close();
});

test('settings: the Save button is in reach wherever the owner is on the page; speeds read in Mbit/s', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/settings', 'Settings');
  const save = page.locator('.settings-card .form-buttons button[type="submit"]');
  await page.getByLabel('Machine name').fill('Aling Nena Store');
  await save.filter({ hasText: 'Save 1 change' }).waitFor();
  const inView = () => save.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  });
  assert.ok(await inView(), 'the Save button is off the screen at the top of the page');
  const download = page.getByLabel('Download (kbit/s)');
  await download.fill('1500');
  await page.locator('.field-hint', { hasText: '1.5 Mbit/s' }).waitFor();
  assert.ok(await inView(), 'the Save button is off the screen by the speeds');
  await screenshot(page, 'screens-settings-save-in-reach');
  await save.click();
  await page.locator('.notice-success', { hasText: 'Saved 2 settings' }).waitFor();
  await page.context().close();
});

test('schedules say changes apply at the next minute; updates say there is no update server', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/schedules', 'Schedules');
  await page.locator('.notice-info', { hasText: 'Changes apply at the next minute: no restart is needed.' }).waitFor();
  assert.equal(await page.getByText(/restart or reboot/).count(), 0);

  await admin.open(page, '/updates', 'Updates');
  await page.locator('.notice-info', { hasText: 'There is no update server set' }).waitFor();
  assert.equal(await page.locator('.notice-error').count(), 0, 'no update server is not an error');
  assert.equal(await page.getByText('http').count(), 0, 'no address is shown');
  assert.ok(await page.evaluate((w) => document.documentElement.scrollWidth <= w, PHONE.width));
  await screenshot(page, 'screens-updates-no-server');
  await page.context().close();
});

test('a phone whose time is over is told so in red, not green', opts, async () => {
  const mac = 'AA:BB:CC:32:00:01';
  admin.sell(mac, 10, 5);
  const phone = await phonePage(admin.browser, mac);
  await phone.goto(baseURL + '/');
  const state = phone.locator('#status .state');
  await state.waitFor();
  const online = await state.evaluate((el) => getComputedStyle(el).color);
  admin.api('POST', `/sessions/${mac}/kick`);
  await phone.locator('#status .state', { hasText: 'You are offline now.' }).waitFor();
  const offline = await state.evaluate((el) => getComputedStyle(el).color);
  assert.notEqual(offline, online);
  const [r, g] = offline.match(/\d+/g).map(Number);
  assert.ok(r > g, `offline reads in ${offline}`);
  await screenshot(phone, 'screens-portal-offline');
  await phone.context().close();
});

test('sales at a real shop\'s amounts: figures fit their cards, bar labels stay apart, long lists come in pages', opts, async () => {
  const { startDate: today, totalIncome: soldToday, data: todayRows } = admin.api('GET', '/sales?period=today');
  const daysBefore = (n) => {
    const d = new Date(`${today}T00:00:00Z`);
    d.setUTCDate(d.getUTCDate() - n);
    return d.toISOString().slice(0, 10);
  };
  // 120 days of takings, ₱12,644.00 in all; busier months have more.
  const rows = Array.from({ length: 120 }, (_, n) => [daysBefore(n + 1), n === 0 ? 149 - soldToday : 105, 9]);
  admin.server.sql(`INSERT INTO sales_dailies (date, total_income, voucher_total, total_sessions) VALUES ${
    rows.map(([date, income, sessions]) => `('${date}', ${income}, 0, ${sessions})`).join(', ')}`);
  const report = admin.api('GET', '/sales?period=year');
  assert.equal(report.totalIncome, 12644);

  const page = await admin.newPage(PHONE, { timezoneId: 'Asia/Manila' });
  await admin.open(page, '/sales?period=year', 'Sales');
  const amount = page.locator('.stat', { hasText: 'Income' }).locator('.stat-value');
  await amount.filter({ hasText: '₱12,644.00' }).waitFor();
  const fits = await amount.evaluate((el) => {
    const card = el.closest('.stat').getBoundingClientRect();
    const text = el.getBoundingClientRect();
    return el.scrollWidth <= el.clientWidth && text.right <= card.right && card.right <= window.innerWidth;
  });
  assert.ok(fits, 'the amount overflows its card');

  // The year's bars: no two labels overlap.
  const overlaps = await page.locator('svg.chart').evaluate((svg) => {
    const found = [];
    for (const kind of ['chart-value', 'chart-label']) {
      const boxes = [...svg.querySelectorAll(`text.${kind}`)].map((t) => ({ text: t.textContent, box: t.getBoundingClientRect() }));
      for (let i = 1; i < boxes.length; i++) {
        if (boxes[i].box.left < boxes[i - 1].box.right) found.push(`${boxes[i - 1].text} / ${boxes[i].text}`);
      }
    }
    return found;
  });
  assert.deepEqual(overlaps, []);
  assert.ok(await page.locator('svg.chart text.chart-value').count() > 0, 'the bars carry their amounts');

  // 120 days come two weeks at a time, newest first.
  const dates = () => page.locator('tbody td[data-label="Date"]').allTextContents();
  assert.equal((await dates()).length, 14);
  const pages = Math.ceil((120 + todayRows.length) / 14);
  await page.locator('.pager', { hasText: `Page 1 of ${pages}` }).waitFor();
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  assert.ok(height < 4000, `the sales page is ${height} px long`);
  await screenshot(page, 'screens-sales-year-real-amounts');
  await page.locator('.pager').getByRole('button', { name: /Next/ }).click();
  await page.locator('.pager', { hasText: `Page 2 of ${pages}` }).waitFor();
  assert.equal((await dates())[0].trim(), daysBefore(todayRows.length > 0 ? 14 : 15));

  // Calendar periods are offered beside the rolling ones.
  await page.getByRole('tab', { name: 'This month', exact: true }).click();
  await page.waitForURL(/period=this-month$/);
  await page.locator('.stat-sub', { hasText: `since ${today.slice(0, 8)}01` }).waitFor();
  assert.ok(await page.evaluate((w) => document.documentElement.scrollWidth <= w, PHONE.width));
  await screenshot(page, 'screens-sales-this-month');
  await page.context().close();
});
