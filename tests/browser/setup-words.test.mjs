// The first-boot wizard in Filipino at a phone's size: the language choice
// turns every text of the page, the phone's own checks and the machine's
// refusals into Filipino, the page's language follows, the choice is kept
// on the phone, and English comes back; set up in Filipino, the finish
// screen and then the admin app speak it too. Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, phonePage, screenshot, prerequisiteOptions, baseURL, PHONE } from './lib/server.mjs';
import { englishOnScreen, withWordList } from './lib/words.mjs';

const opts = prerequisiteOptions();
let server;
let browser;

// The server runs this after a save; the test shares the host's file system.
const PRODUCTION_SCRIPT = '/opt/quenlark/scripts/network-setup.sh';

before(async () => {
  if (opts.skip) return;
  assert.ok(!existsSync(PRODUCTION_SCRIPT),
    `${PRODUCTION_SCRIPT} exists on this host: finishing the wizard would reconfigure the host's network`);
  server = await startServer();
  browser = await server.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const lang = (page) => page.evaluate(() => document.documentElement.lang);

test('the set-up wizard in Filipino: every text, its checks and the refusals, kept on the phone', withWordList(opts), async () => {
  const page = await phonePage(browser, 'AA:BB:CC:36:10:01');
  await page.goto(baseURL + '/setup');
  assert.equal(await lang(page), 'en');
  await page.getByLabel('Language').selectOption('fil');
  assert.equal(await lang(page), 'fil');
  await page.getByRole('heading', { name: 'Maligayang pagdating! I-set up natin ang hotspot mo' }).waitFor();

  // Both network modes and the folded settings, with nothing left in English.
  const found = {};
  await page.locator('#more-network summary').click();
  await page.locator('#wanType').selectOption('static');
  for (const mode of ['bridge', 'router']) {
    await page.locator(`input[name="networkMode"][value="${mode}"]`).check();
    const english = await englishOnScreen(page);
    if (english.length) found[mode] = english;
  }
  await page.fill('#adminPassword', 'abc');
  await page.locator('#pw-strength', { hasText: 'Masyadong maikli' }).waitFor();
  await page.getByRole('button', { name: 'Ipakita' }).first().click();
  await page.getByRole('button', { name: 'Itago' }).first().waitFor();
  assert.deepEqual(found, {}, 'English words on the Filipino set-up page');
  assert.ok(await page.evaluate((w) => document.documentElement.scrollWidth <= w, PHONE.width), 'wider than the phone');
  await screenshot(page, 'setup-filipino');

  // The phone's own check, then the machine's refusal of a wrong code.
  await page.click('#finish');
  await page.locator('#setup-error', { hasText: 'I-type ang set-up code na nasa board.' }).waitFor();
  await page.fill('#setupCode', 'AAAA-AAAA');
  await page.fill('#adminPassword', 'Tindahan-2024!');
  await page.fill('#confirmPassword', 'Tindahan-2024!');
  await page.click('#finish');
  const refusal = page.locator('#setup-error');
  await refusal.filter({ hasText: 'Hindi iyan ang set-up code ng makinang ito.' }).waitFor();
  assert.deepEqual(await englishOnScreen(page), [], 'the refusal reads in Filipino');
  await screenshot(page, 'setup-filipino-refusal');

  // Kept on this phone: the page comes back in Filipino, and goes back to English.
  await page.reload();
  assert.equal(await lang(page), 'fil');
  await page.getByRole('heading', { name: 'Maligayang pagdating! I-set up natin ang hotspot mo' }).waitFor();
  await page.getByLabel('Wika').selectOption('en');
  assert.equal(await lang(page), 'en');
  await page.getByRole('heading', { name: "Welcome! Let's set up your hotspot" }).waitFor();
  await page.getByRole('button', { name: 'Finish setup' }).waitFor();
  assert.equal(await page.locator('#pw-strength').textContent(), 'Type a password');
  await page.context().close();
});

test('set up in Filipino: the machine\'s field refusal, the finish screen and the admin app in Filipino', withWordList(opts), async () => {
  const page = await phonePage(browser, 'AA:BB:CC:36:10:02');
  await page.goto(baseURL + '/setup');
  await page.getByLabel('Language').selectOption('fil');
  await page.fill('#setupCode', readFileSync(join(server.dir, 'setup-code'), 'utf8').trim());
  await page.fill('#adminPassword', 'Tindahan-2024!');
  await page.fill('#confirmPassword', 'Tindahan-2024!');
  await page.locator('#more-network summary').click();
  await page.fill('#lanIp', '10.0.0.300');
  await page.click('#finish');
  await page.locator('#setup-error', { hasText: 'Hindi IP address ang "10.0.0.300" sa LAN IP.' }).waitFor();
  assert.equal(await page.locator('#lanIp').getAttribute('aria-invalid'), 'true');
  await screenshot(page, 'setup-filipino-field-refusal');

  await page.fill('#lanIp', '10.0.0.1');
  await page.click('#finish');
  await page.getByRole('heading', { name: 'Handa na ang hotspot mo' }).waitFor();
  // The name left empty stays the machine's own, not the example in the box.
  assert.equal(await page.locator('#done-ssid').textContent(), '—');
  assert.deepEqual(await englishOnScreen(page), [], 'English words on the Filipino finish screen');
  await screenshot(page, 'setup-filipino-done');

  // The admin app opens in the language chosen here.
  await page.getByRole('link', { name: 'Buksan ang admin page' }).click();
  await page.getByRole('heading', { name: 'Admin ng hotspot' }).waitFor();
  assert.equal(await lang(page), 'fil');
  await page.context().close();
});
