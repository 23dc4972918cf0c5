// The owner's words at a phone's size: the server's short refusals reach the
// owner as sentences to act on, in view even at the bottom of a tall dialog;
// the System screen names its facts; and the whole app switches to Filipino
// and back, the page's language following. Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { AdminFixture } from './lib/admin.mjs';
import { PHONE, baseURL, prerequisiteOptions, screenshot } from './lib/server.mjs';
import { englishOnScreen, withWordList } from './lib/words.mjs';

const opts = prerequisiteOptions();
const admin = new AdminFixture();

before(async () => {
  if (!opts.skip) await admin.start();
});
after(() => admin.stop());

// Waits until the element is wholly inside the phone's screen (the app scrolls it there).
const cameIntoView = (locator) => locator.evaluate((el) => new Promise((resolve) => {
  const check = () => {
    const r = el.getBoundingClientRect();
    if (r.top >= 0 && r.bottom <= window.innerHeight) resolve(true);
    else requestAnimationFrame(check);
  };
  check();
}));

// Adds a trusted device with a MAC one pair short; answers the refusal shown.
async function refusedMac(page, heading, addButton) {
  await admin.open(page, '/trusted', heading);
  await page.getByLabel('MAC address').fill('AA:BB:CC:DD:EE');
  await page.getByRole('button', { name: addButton }).click();
  const refusal = page.locator('.notice-error');
  await refusal.waitFor();
  return (await refusal.textContent()).trim();
}

test('refusals are sentences, in view: a MAC that is not one, a price another rate has', opts, async () => {
  const page = await admin.newPage();
  assert.equal(await refusedMac(page, 'Trusted devices', 'Add'),
    'That is not a MAC address. Type six pairs of letters and digits, like AA:BB:CC:DD:EE:FF.');

  const taken = admin.api('GET', '/timer-rates').find((r) => r.isActive);
  await admin.open(page, '/rates', 'Rates');
  await page.getByRole('button', { name: 'Add rate' }).click();
  const dialog = page.getByRole('dialog', { name: 'New rate' });
  await dialog.getByLabel('Price (pesos)').fill(String(taken.amountPesos));
  await dialog.getByLabel('Minutes').fill('7');
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  const conflict = dialog.locator('.notice-error');
  await conflict.waitFor();
  assert.equal((await conflict.textContent()).trim(),
    'Another active rate already has this price. Change the price, or take the other rate off sale first.');
  assert.ok(await cameIntoView(conflict), 'the refusal is in view on the phone');
  await screenshot(page, 'words-rate-conflict-in-view');
  await page.context().close();
});

test('the System screen names its facts instead of showing raw keys', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/system', 'System');
  const facts = page.locator('.card', { hasText: 'Information' });
  await facts.getByText('Operating system').waitFor();
  const text = await facts.textContent();
  for (const raw of ['toolchain', 'arch', 'os']) {
    assert.ok(!new RegExp(`\\b${raw}\\b`).test(text), `a raw key "${raw}" shows: ${text}`);
  }
  for (const named of ['Processor type', 'Built with']) assert.ok(text.includes(named), `${named} missing: ${text}`);
  await page.context().close();
});

test('the app switches to Filipino and back, the page language following', opts, async () => {
  const page = await admin.newPage(PHONE);
  await admin.open(page, '/sessions', 'Sessions');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  await page.getByLabel('Language').selectOption('fil');
  await page.locator('main h1', { hasText: 'Mga session' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'fil');
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.locator('nav a', { hasText: 'Mga voucher' }).waitFor();
  await page.locator('nav a', { hasText: 'Mga voucher' }).click();
  await page.locator('main h1', { hasText: 'Mga voucher' }).waitFor();
  await page.getByRole('heading', { name: 'Gumawa ng mga voucher' }).waitFor();
  await page.getByRole('button', { name: 'Mag-log out' }).waitFor();
  assert.ok(await page.evaluate((w) => document.documentElement.scrollWidth <= w, PHONE.width), 'wider than the phone');
  await screenshot(page, 'words-filipino-vouchers');
  await admin.open(page, '/sales', 'Benta');
  await page.getByRole('tab', { name: 'Ngayong buwan', exact: true }).waitFor();
  await page.locator('.stat-label', { hasText: 'Kita' }).waitFor();
  assert.ok(await page.evaluate((w) => document.documentElement.scrollWidth <= w, PHONE.width), 'Sales wider than the phone');
  await screenshot(page, 'words-filipino-sales');
  await admin.open(page, '/vouchers', 'Mga voucher');

  // Kept on this device: a new page comes up in Filipino, and switches back.
  await page.reload();
  await page.locator('main h1', { hasText: 'Mga voucher' }).waitFor();
  await page.getByLabel('Wika').selectOption('en');
  await page.locator('main h1', { hasText: 'Vouchers' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  await page.context().close();
});


// The screens an owner reaches from the menu, and a dialog or two on them.
const SCREENS = [
  ['/', 'Dashboard'], ['/sessions', 'Mga session'], ['/clients', 'Mga device'], ['/rates', 'Mga presyo'],
  ['/vouchers', 'Mga voucher'], ['/sales', 'Benta'], ['/sales?period=year', 'Benta'], ['/coins', 'Talaan ng barya'], ['/network', 'Network'],
  ['/sites', 'Mga site'], ['/trusted', 'Mga pinagkakatiwalaang device'], ['/settings', 'Mga setting'],
  ['/schedules', 'Mga iskedyul'], ['/system', 'System'], ['/updates', 'Mga update'], ['/fleet', 'Mga makina'], ['/units', 'Mga unit ng hulugan ng barya'],
];

test('every screen in Filipino shows no English the table left out', withWordList(opts), async () => {
  const batch = admin.api('POST', '/vouchers/generate', { count: 2, durationMins: 30, pricePesos: 10 });
  admin.redeem(batch.vouchers[0].code, 'AA:BB:CC:36:00:01');
  const page = await admin.newPage(PHONE);
  await page.addInitScript(() => localStorage.setItem('quenlark.lang', 'fil'));
  const found = {};
  for (const [path, heading] of SCREENS) {
    await admin.open(page, path, heading);
    // Wait for the screen's data: nothing is still loading.
    await page.waitForFunction(() => !document.body.innerText.includes('Naglo-load…'));
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'fil');
    const english = await englishOnScreen(page);
    if (english.length) found[path] = english;
    // The longer Filipino words still fit the phone's width.
    if (!(await page.evaluate((w) => document.documentElement.scrollWidth <= w, PHONE.width))) found[`${path} is wider than the phone`] = true;
    await screenshot(page, `words-filipino${path === '/' ? '-dashboard' : path.replace(/[/?=]/g, '-')}`);
  }
  // The dialogs and confirmations: [screen, its heading, the button that opens it, the dialog's name].
  const DIALOGS = [
    ['/rates', 'Mga presyo', 'Magdagdag ng presyo', 'Bagong presyo'],
    ['/sessions', 'Mga session', 'Dagdagan', 'Dagdagan ang AA:BB:CC:36:00:01'],
    ['/sessions', 'Mga session', 'Ilipat ang oras sa…', 'Ilipat ang oras ng AA:BB:CC:36:00:01'],
    ['/sessions', 'Mga session', 'Tanggalin', 'Tapusin ang session'],
    ['/clients', 'Mga device', 'Pangalan', 'Pangalanan ang AA:BB:CC:36:00:01'],
    ['/coins', 'Talaan ng barya', 'Kinuha ang laman ng kahon', 'Kinuha ang laman ng kahon'],
    ['/system', 'System', 'Ibalik sa simula…', 'Ibalik sa simula'],
  ];
  for (const [path, heading, button, name] of DIALOGS) {
    await admin.open(page, path, heading);
    await page.locator('main').getByRole('button', { name: button, exact: true }).first().click();
    await page.getByRole('dialog', { name }).waitFor();
    const english = await englishOnScreen(page);
    if (english.length) found[`${path}: ${name}`] = english;
    await screenshot(page, `words-filipino-dialog${path.replace(/\//g, '-')}-${DIALOGS.findIndex((d) => d[3] === name)}`);
  }

  // The printed cards of the batch.
  await page.goto(`${baseURL}/admin/vouchers/print?batch=${encodeURIComponent(batch.batchId)}`);
  await page.locator('.voucher-card').first().waitFor();
  const cards = await englishOnScreen(page);
  if (cards.length) found['/vouchers/print'] = cards;
  await screenshot(page, 'words-filipino-print');
  await page.context().close();

  // Signed out: the login page and its way back for a forgotten password.
  const context = await admin.browser.newContext({ viewport: PHONE });
  await context.addInitScript(() => localStorage.setItem('quenlark.lang', 'fil'));
  const login = await context.newPage();
  await login.goto(`${baseURL}/admin/login`);
  await login.getByRole('heading', { name: 'Admin ng hotspot' }).waitFor();
  await login.getByText('Nakalimutan ang password?').click();
  const signedOut = await englishOnScreen(login);
  if (signedOut.length) found['/login'] = signedOut;
  await screenshot(login, 'words-filipino-login');
  await context.close();
  assert.deepEqual(found, {}, 'English words on Filipino screens');
});

test('a refusal of the server reads as its sentence in Filipino too', opts, async () => {
  const page = await admin.newPage(PHONE);
  await page.addInitScript(() => localStorage.setItem('quenlark.lang', 'fil'));
  assert.equal(await refusedMac(page, 'Mga pinagkakatiwalaang device', 'Idagdag'),
    'Hindi MAC address iyan. Mag-type ng anim na pares ng titik at numero, gaya ng AA:BB:CC:DD:EE:FF.');
  await admin.open(page, '/schedules', 'Mga iskedyul');
  await page.getByLabel('Ano at kailan').selectOption('custom');
  await page.getByLabel('Kailan (minuto oras araw buwan araw-ng-linggo)').fill('');
  await page.getByRole('button', { name: 'Idagdag ang iskedyul' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'I-save pa rin' }).click();
  await page.locator('.notice-error', { hasText: 'I-type kung kailan tatakbo ang iskedyul.' }).waitFor();
  await screenshot(page, 'words-filipino-refusal');
  await page.context().close();
});
