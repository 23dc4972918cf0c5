// The first-boot wizard in Filipino at a phone's size: the language choice
// turns every text of the page, the phone's own checks and the machine's
// refusals into Filipino, the page's language follows, the choice is kept
// on the phone, and English comes back. Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, phonePage, screenshot, prerequisiteOptions, baseURL, PHONE } from './lib/server.mjs';
import { englishOnScreen, withWordList } from './lib/words.mjs';

const opts = prerequisiteOptions();
let server;
let browser;

before(async () => {
  if (opts.skip) return;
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
