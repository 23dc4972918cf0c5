// The admin app walked as a shop owner on a cheap phone (360 px): the
// machine's name in the header, settings without raw keys, vouchers picked
// by batch and listed compactly, the coin box figure, live session data,
// human units, friendly update errors, schedule presets, site names checked
// before sending, and a first load small enough for a slow link. No screen
// may be wider than the phone. Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { baseURL, phonePage, PHONE, prerequisiteOptions, screenshot, screenshotWhileLoading } from './lib/server.mjs';
import { AdminFixture } from './lib/admin.mjs';
import { scanQr } from './lib/qr.mjs';

const opts = prerequisiteOptions(['zbarimg']);
// The pass phrase holds characters the Wi-Fi code must escape.
const admin = new AdminFixture({ network: { lan: { ip: '10.0.0.1' }, hotspot: { ssid: 'Aling Nena WiFi', password: 'kape;at:pandesal' } } });

before(async () => {
  if (!opts.skip) await admin.start();
});

after(() => admin.stop());

// A 1×1 PNG.
const TINY_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const fitsThePhone = (page) => page.evaluate(() => document.documentElement.scrollWidth);
async function assertFits(page, what) {
  const width = await fitsThePhone(page);
  assert.ok(width <= PHONE.width, `${what} is ${width} px wide on a ${PHONE.width} px phone`);
}

test('every screen fits a 360 px phone and the header names the machine', opts, async () => {
  admin.api('PUT', '/settings', { machine_name: 'Aling Nena Store' });
  admin.sell('AA:BB:CC:21:00:01', 30, 10);
  const page = await admin.newPage();
  const screens = [
    ['/', 'Dashboard'], ['/sessions', 'Sessions'], ['/clients', 'Clients'], ['/rates', 'Rates'],
    ['/vouchers', 'Vouchers'], ['/sales', 'Sales'], ['/coins', 'Coin log'], ['/network', 'Network'],
    ['/sites', 'Sites'], ['/trusted', 'Trusted devices'], ['/settings', 'Settings'], ['/schedules', 'Schedules'],
    ['/system', 'System'], ['/updates', 'Updates'],
  ];
  for (const [path, title] of screens) {
    await admin.open(page, path, title);
    // Measured once what the screen fetched is drawn.
    await page.waitForFunction(() => !document.querySelector('main').innerText.includes('Loading…'));
    await page.locator('.topbar .brand', { hasText: 'Aling Nena Store' }).waitFor();
    await assertFits(page, `the ${title} screen`);
    await screenshot(page, `owner-${title.toLowerCase().replace(/ /g, '-')}`);
  }
  await page.context().close();
});

test('dashboard: the coin box figure and the sessions with their data', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/', 'Dashboard');
  await page.locator('.stat', { hasText: 'Coin box' }).filter({ hasText: 'in the box since last collection' }).waitFor();

  await admin.open(page, '/sessions', 'Sessions');
  const row = page.locator('tr', { hasText: 'AA:BB:CC:21:00:01' });
  await row.locator('.data-used', { hasText: /^\d+(\.\d)? [KMG]?B used/ }).waitFor();
  await assertFits(page, 'the sessions list');
  await screenshot(page, 'owner-sessions-data');
  await page.context().close();
});

test('settings: plain words first, raw keys only under Advanced, portal switches reach the portal', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/settings', 'Settings');
  await page.getByLabel('Machine name').waitFor();

  // No raw key, and no second label for the same speed, until Advanced is opened.
  const advanced = page.locator('details.advanced');
  for (const raw of ['first_boot_complete', 'New key', 'global_down_kbps', 'machineName', 'machine_name']) {
    assert.equal(await page.locator('label:visible', { hasText: raw }).count(), 0, `${raw} shows outside Advanced`);
  }
  assert.equal(await page.getByRole('button', { name: 'Add key' }).isVisible(), false);
  assert.equal(await page.getByLabel('Download (kbit/s)').count(), 1);
  assert.equal(await page.getByLabel(/download/i).count(), 1, 'one download speed, one label');
  await screenshot(page, 'owner-settings');
  await advanced.locator('summary').click();
  await advanced.getByLabel('New key').waitFor();
  await advanced.getByLabel('first_boot_complete').waitFor();
  await assertFits(page, 'the settings with Advanced open');
  await screenshot(page, 'owner-settings-advanced');

  // Pictures: refused by their content whatever their name, taken when they are pictures.
  await page.getByLabel('Logo').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: Buffer.from('<svg onload="alert(1)"/>') });
  await page.locator('.picture-field .notice-error', { hasText: 'This file is not a picture the page can show. Use a PNG, JPEG or WebP picture.' }).waitFor();
  await page.getByLabel('Logo').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: TINY_PNG });
  await page.locator('.picture-field .notice-success', { hasText: 'Logo saved.' }).waitFor();
  await page.getByLabel('Background picture').setInputFiles({ name: 'bg.png', mimeType: 'image/png', buffer: TINY_PNG });
  await page.locator('.picture-field .notice-success', { hasText: 'Background picture saved.' }).waitFor();
  await page.getByLabel('Background picture').setInputFiles({ name: 'huge.png', mimeType: 'image/png', buffer: Buffer.concat([TINY_PNG, Buffer.alloc(600 * 1024)]) });
  await page.locator('.picture-field .field-error', { hasText: 'at most 512 KB' }).waitFor();
  await assertFits(page, 'the settings with pictures');
  await screenshot(page, 'owner-settings-pictures');

  // The customers' page follows the switches.
  await page.getByLabel('Page title').fill('Nena Piso WiFi');
  await page.getByLabel('Show the price list').uncheck();
  await page.getByRole('button', { name: 'Save 2 changes' }).click();
  await page.getByRole('button', { name: 'No changes' }).waitFor();
  const saved = admin.api('GET', '/settings');
  assert.equal(saved.portal_show_rates, 'false');
  assert.equal(saved.portal_show_voucher, 'true');

  const phone = await phonePage(admin.browser, 'AA:BB:CC:21:00:09');
  await phone.goto(baseURL + '/');
  await phone.locator('h1', { hasText: 'Nena Piso WiFi' }).waitFor();
  assert.equal(await phone.locator('section.rates').count(), 0, 'the price list is hidden');
  assert.equal(await phone.locator('section.voucher').count(), 1, 'the voucher box stays');
  const logo = phone.locator('header img.logo');
  assert.match(await logo.getAttribute('src'), /^\/branding\/logo\?v=[0-9a-f]+$/);
  await phone.waitForFunction(() => document.querySelector('header img.logo')?.naturalWidth === 1);
  assert.match(await phone.evaluate(() => getComputedStyle(document.body).backgroundImage), /\/branding\/background\?v=/);
  await screenshot(phone, 'owner-portal-branded');
  await phone.context().close();

  admin.api('PUT', '/settings', { portal_show_rates: 'true' });
  await page.context().close();
});

test('vouchers: a batch is picked from a list, a dozen fit a phone screen, cards carry the Wi-Fi name and price', opts, async () => {
  const batch = admin.api('POST', '/vouchers/generate', { count: 12, durationMins: 90, pricePesos: 15, dataLimitMb: 500 });
  const page = await admin.newPage();
  await admin.open(page, '/vouchers', 'Vouchers');
  const picker = page.getByLabel('Batch');
  const label = await picker.locator(`option[value="${batch.batchId}"]`).textContent();
  assert.match(label, /12 × ₱15\.00 · 1 h 30 min · 500 MB \(12 unused\)/);
  await picker.selectOption(batch.batchId);
  await page.waitForURL(/batch=/);
  // The batch's own list replaces the list of all vouchers.
  await page.waitForFunction(() => document.querySelectorAll('.voucher-list li').length === 12);
  const rows = await page.locator('.voucher-list li').allTextContents();
  assert.ok(rows.every((r) => r.includes('1 h 30 min · 500 MB · ₱15.00')), rows.join('\n'));
  const listHeight = await page.locator('.voucher-list').evaluate((el) => el.getBoundingClientRect().height);
  assert.ok(listHeight <= 1100, `twelve vouchers take ${listHeight} px`);
  await assertFits(page, 'the voucher list');
  await screenshot(page, 'owner-vouchers-batch');

  await page.getByRole('link', { name: 'Print this batch' }).click();
  const card = page.locator('.voucher-card').first();
  await card.waitFor();
  assert.equal(await page.locator('.voucher-card').count(), 12);
  const text = await card.textContent();
  for (const want of ['Wi-Fi: Aling Nena WiFi', '₱15.00', '1 h 30 min', '500 MB', 'http://10.0.0.1/']) {
    assert.ok(text.includes(want), `card lacks ${want}: ${text}`);
  }
  await assertFits(page, 'the card sheet');
  await screenshot(page, 'owner-voucher-cards');
  await page.context().close();
});

test('vouchers: the QR codes on a card join the Wi-Fi and open the portal with the code typed in, any batch prints again', opts, async () => {
  const batch = admin.api('POST', '/vouchers/generate', { count: 3, durationMins: 60, pricePesos: 10 });
  // A phone's screen is sharp: the codes are read from a picture at its density.
  const page = await admin.newPage(PHONE, { deviceScaleFactor: 3 });
  await admin.open(page, '/vouchers', 'Vouchers');
  // Batches go by their names, each with its own Print button.
  const row = page.locator('.batch-list li', { hasText: '3 × ₱10.00 · 1 h (3 unused)' });
  await row.waitFor();
  assert.match(await row.textContent(), /^\d{4}-\d{2}-\d{2} · 3 × ₱10\.00 · 1 h \(3 unused\)Print$/);
  assert.ok(!(await page.locator('.batch-list').textContent()).includes(batch.batchId), 'a batch shows by its name, not its id');
  await assertFits(page, 'the batch list');
  await screenshot(page, 'owner-voucher-batches');
  await row.getByRole('link', { name: /^Print/ }).click();
  await page.waitForURL(/\/vouchers\/print\?batch=/);
  const card = page.locator('.voucher-card').first();
  await card.locator('img.voucher-qr').nth(1).waitFor();
  assert.equal(await page.locator('.voucher-card').count(), 3);
  assert.match(await page.locator('.print-batch').textContent(), /3 × ₱10\.00 · 1 h \(3 unused\)$/);

  const [wifi, voucher] = await card.locator('img.voucher-qr').all();
  assert.equal(scanQr(await wifi.screenshot()), 'WIFI:T:WPA;S:Aling Nena WiFi;P:kape\\;at\\:pandesal;;');
  const code = (await card.locator('.voucher-card-code').textContent()).trim();
  const link = scanQr(await voucher.screenshot());
  assert.equal(link, `http://10.0.0.1/?voucher=${code}`);
  await screenshot(page, 'owner-voucher-card-qr');
  await page.context().close();

  // The customer's camera opens the link: the code is typed in, one tap redeems it.
  const mac = 'AA:BB:CC:21:05:01';
  const phone = await phonePage(admin.browser, mac);
  const opened = new URL(link);
  await phone.goto(baseURL + opened.pathname + opened.search);
  const input = phone.locator('form[data-form="voucher"] input[name="code"]');
  assert.equal(await input.inputValue(), code);
  await screenshot(phone, 'portal-voucher-from-qr');
  await phone.locator('form[data-form="voucher"] button:not([disabled])').click();
  await phone.locator('[data-page="status"]').waitFor();
  assert.equal(admin.session(mac)?.mac, mac, 'the phone is online');
  await screenshot(phone, 'portal-voucher-from-qr-online');
  await phone.context().close();
});

test('sites: a name that is not a domain is refused on the phone and by the server', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/sites', 'Sites');
  const box = page.locator('.card', { hasText: 'Walled garden' });
  await box.getByLabel('Domain').fill('not a site');
  await box.locator('.field-error', { hasText: 'Type a site name such as gcash.com' }).waitFor();
  assert.equal(await box.getByRole('button', { name: 'Add' }).isDisabled(), true);
  await assertFits(page, 'the sites screen with an error');
  await screenshot(page, 'owner-sites-refused');

  const refused = admin.request('POST', '/walled-garden', { domain: 'shop.test; reboot' });
  assert.equal(refused.status, 400);
  assert.equal(refused.body.error, 'not a domain name: "shop.test; reboot"');

  // A pasted address is taken by its host name.
  await box.getByLabel('Domain').fill('https://GCash.test/pay');
  await box.getByRole('button', { name: 'Add' }).click();
  await box.locator('.notice-success', { hasText: 'gcash.test added' }).waitFor();
  assert.ok(admin.api('GET', '/walled-garden').some((e) => e.domain === 'gcash.test'));
  await page.context().close();
});

test('schedules: presets in words, cron only under Advanced', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/schedules', 'Schedules');
  const when = page.getByLabel('When (minute hour day month weekday)');
  assert.equal(await when.isVisible(), false, 'cron is folded away');
  await page.getByLabel('What and when').selectOption({ label: 'Every Sunday: backup' });
  await page.getByRole('button', { name: 'Add schedule' }).click();
  await page.locator('.notice-success', { hasText: 'Schedule saved.' }).waitFor();
  const stored = admin.api('GET', '/schedules').find((s) => s.action === 'backup' && s.cronExpr === '0 2 * * 0');
  assert.ok(stored, 'the preset is stored as its schedule');
  await page.locator('tbody tr', { hasText: 'Sunday' }).filter({ hasText: 'Backup' }).waitFor();
  await assertFits(page, 'the schedules screen');
  await screenshot(page, 'owner-schedules');
  await page.context().close();
});

test('system and updates: human units, and an update error that wraps', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/system', 'System');
  const fact = (label) => page.locator('.fact', { has: page.locator('dt', { hasText: new RegExp(`^${label}$`) }) }).locator('dd');
  await fact('Memory').waitFor();
  for (const label of ['Memory', 'Memory free', 'Storage']) {
    const text = (await fact(label).textContent()).trim();
    assert.doesNotMatch(text, /\bkB\b|^\S+\s+\d+[KMG]\s/, `${label} reads "${text}"`);
  }

  // An update server that cannot be reached: said in words, with the detail, inside the phone's width.
  await page.route('**/api/admin/update/check', (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify({ available: false, currentVersion: '1.0.0', error: 'fetch manifest: Could not resolve host: a-very-long-update-server-name-that-does-not-break.example.com/manifest.json' }),
  }));
  await admin.open(page, '/updates', 'Updates');
  const error = page.locator('.notice-error', { hasText: 'could not reach the update server' });
  await error.waitFor();
  assert.match(await error.locator('.detail').textContent(), /Could not resolve host/);
  await assertFits(page, 'the updates screen with an error');
  await screenshot(page, 'owner-update-error');
  await page.context().close();
});

test('updates: an older release installs only as a rollback the owner confirms', opts, async () => {
  const page = await admin.newPage();
  await page.route('**/api/admin/update/check', (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify({ available: false, currentVersion: '1.1.0', latestVersion: '1.0.0' }),
  }));
  const installs = [];
  await page.route('**/api/admin/update/install', (route) => {
    installs.push(route.request().postDataJSON());
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ status: 'started', version: '1.0.0' }) });
  });
  await admin.open(page, '/updates', 'Updates');
  await page.getByText('This machine is up to date. The update server offers version 1.0.0, which is not newer.').waitFor();
  await assertFits(page, 'the updates screen offering an older release');
  await page.getByRole('button', { name: 'Install 1.0.0 instead…' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('Version 1.0.0 is not newer than the installed one.', { exact: false }).waitFor();
  await screenshot(page, 'owner-update-older');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(installs, [], 'nothing is installed without the confirm');
  await page.getByRole('button', { name: 'Install 1.0.0 instead…' }).click();
  const sent = page.waitForRequest('**/api/admin/update/install');
  await page.getByRole('dialog').getByRole('button', { name: 'Install 1.0.0' }).click();
  assert.deepEqual((await sent).postDataJSON(), { version: '1.0.0', rollback: true });
  assert.equal(installs.length, 1);
  await page.context().close();
});

test('first load: at most 40 KB over the wire, with a loading text while the script is on its way', opts, async () => {
  const page = await admin.newPage();
  const responses = [];
  page.on('response', (r) => responses.push(r));
  await page.goto(`${baseURL}/admin/`, { waitUntil: 'load' });
  await page.locator('main h1', { hasText: 'Dashboard' }).waitFor();
  let transferred = 0;
  for (const r of responses) {
    const path = new URL(r.url()).pathname;
    if (!path.startsWith('/admin/')) continue;
    const sizes = await r.request().sizes();
    transferred += sizes.responseBodySize + sizes.responseHeadersSize;
  }
  assert.ok(transferred > 0);
  assert.ok(transferred <= 40 * 1024, `the admin app's first load is ${transferred} bytes`);

  // The script held back, as on a slow link: the page says it is loading.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/admin/assets/*.js', async (route) => { await held; await route.continue(); });
  await page.goto(`${baseURL}/admin/?slow`, { waitUntil: 'commit' });
  await page.locator('#boot', { hasText: 'Loading the admin page' }).waitFor();
  await screenshotWhileLoading(page, 'owner-loading');
  release();
  await page.locator('main h1', { hasText: 'Dashboard' }).waitFor();
  assert.equal(await page.locator('#boot').count(), 0);
  await page.context().close();
});

// Last in the file: once on, every silent phone of the machine may be paused.
test('phones that leave: the owner turns the pause on in plain words; an away phone shows as Away until it comes back', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/settings', 'Settings');
  await page.getByLabel("Pause a customer's time when their phone leaves").check();
  const minutes = page.getByLabel('after (minutes)');
  await minutes.fill('121');
  await page.getByRole('button', { name: 'Save 2 changes' }).click();
  await page.locator('.notice-error', { hasText: 'away_pause_mins must be a number of minutes from 1 to 120' }).waitFor();
  await minutes.fill('1');
  await page.getByRole('button', { name: 'Save 2 changes' }).click();
  await page.getByRole('button', { name: 'No changes' }).waitFor();
  const saved = admin.api('GET', '/settings');
  assert.equal(saved.away_pause_enabled, 'true');
  assert.equal(saved.away_pause_mins, '1');
  await screenshot(page, 'owner-settings-away');

  // A test phone (named by X-Test-MAC) sends nothing through the machine and
  // is in no neighbour table: a minute after its purchase it is away.
  const mac = 'AA:BB:CC:21:00:0A';
  admin.sell(mac, 30, 10);
  await admin.open(page, '/sessions', 'Sessions');
  const row = page.locator('tr', { hasText: mac });
  await row.locator('.badge', { hasText: 'Away' }).waitFor({ timeout: 150000 });
  assert.equal(admin.session(mac).pauseReason, 'away');
  await screenshot(page, 'owner-sessions-away');

  // Back: its first request resumes it, and its page shows the time running.
  const phone = await phonePage(admin.browser, mac);
  await phone.goto(baseURL + '/');
  await phone.locator('#state', { hasText: 'Connected' }).waitFor();
  assert.equal(await phone.locator('#status').getAttribute('data-paused'), 'false');
  await row.locator('.badge').waitFor({ state: 'detached' });
  assert.equal(admin.session(mac).isPaused, false);
  admin.api('PUT', '/settings', { away_pause_enabled: 'false' });
  await phone.context().close();
  await page.context().close();
});
