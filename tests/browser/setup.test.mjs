// The first-boot wizard of the real binary at a phone's size: a new machine
// sends the phone from "/" to "/setup"; the owner fills the form, edits the
// rates, sees the phone's own checks and the server's refusals beside the
// form (a wrong set-up code among them), finishes, and lands on the admin app. Afterwards "/setup" sends to
// the admin login and the new password signs in. Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, phonePage, screenshot, prerequisiteOptions, baseURL, PHONE } from './lib/server.mjs';

const opts = prerequisiteOptions();
// The server runs this after a save; the test shares the host's file system.
const PRODUCTION_SCRIPT = '/opt/quenlark/scripts/network-setup.sh';
const PASSWORD = 'Tindahan-2024!';
let server;
let browser;

before(async () => {
  if (opts.skip) return;
  assert.ok(!existsSync(PRODUCTION_SCRIPT),
    `${PRODUCTION_SCRIPT} exists on this host: finishing the wizard would reconfigure the host's network`);
  server = await startServer({ network: { hotspot: { ssid: 'Old WiFi', password: 'old-passphrase', channel: 6 } } });
  browser = await server.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const fitsThePhone = (page) => page.evaluate((width) => document.documentElement.scrollWidth <= width, PHONE.width);

test('the owner finishes the setup on a phone and lands on the admin app', opts, async () => {
  const page = await phonePage(browser, 'AA:BB:CC:20:00:01');
  await page.goto(baseURL + '/');
  await page.waitForURL(baseURL + '/setup');
  assert.equal(await page.title(), 'Quenlark Setup');

  // Sensible defaults: the current configuration and the built-in rates.
  assert.equal(await page.locator('#lanInterface').inputValue(), 'ql-nolan');
  assert.equal(await page.locator('#wanInterface').inputValue(), 'ql-nowan');
  assert.equal(await page.locator('#ssid').inputValue(), 'Old WiFi');
  assert.equal(await page.locator('#hotspotPassword').inputValue(), '');
  assert.equal(await page.locator('#channel').inputValue(), '6');
  assert.ok(await page.locator('input[name="networkMode"][value="bridge"]').isChecked());
  const rows = page.locator('#rate-rows tr');
  assert.equal(await rows.count(), 4);
  assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) =>
    [tr.querySelector('.pesos').value, tr.querySelector('.mins').value])),
  [['5', '30'], ['10', '60'], ['15', '120'], ['20', '180']]);
  assert.ok(await fitsThePhone(page), 'the form is wider than the phone');
  await screenshot(page, 'setup-start');

  // The set-up code comes first: without it nothing is sent.
  await page.click('#finish');
  await page.locator('#setup-error', { hasText: 'Type the set-up code' }).waitFor();
  assert.equal(await page.locator('#setupCode').getAttribute('aria-invalid'), 'true');
  await page.fill('#setupCode', 'AAAA-AAAA');

  // The password: strength shown as it is typed, typed twice.
  await page.fill('#adminPassword', 'abc');
  assert.match(await page.locator('#pw-strength').textContent(), /Too short/);
  await page.fill('#adminPassword', PASSWORD);
  assert.match(await page.locator('#pw-strength').textContent(), /Good|Strong/);
  await page.fill('#confirmPassword', 'Tindahan-2024');
  await page.click('#finish');
  await page.locator('#setup-error', { hasText: 'do not match' }).waitFor();
  assert.equal(server.request('GET', '/setup').status, 200, 'a form the phone refused was sent');
  await page.fill('#confirmPassword', PASSWORD);

  // The page is in English and says so; it offers no language it cannot show.
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await page.locator('#langs').count(), 0);
  // The customers' port and the Wi-Fi step follow the mode: the board's own
  // Wi-Fi serves on its radio, a separate access point on the Ethernet port.
  await page.fill('#lanInterface', 'eth1');
  await page.check('input[name="networkMode"][value="router"]');
  assert.equal(await page.locator('#lanInterface').inputValue(), 'wlan0');
  assert.equal(await page.locator('#wifi-title').textContent(), 'Wi-Fi hotspot');
  assert.ok(await page.locator('#channel').isVisible());
  await page.check('input[name="networkMode"][value="bridge"]');
  assert.equal(await page.locator('#lanInterface').inputValue(), 'eth1');
  assert.equal(await page.locator('#wifi-title').textContent(), "Your access point's Wi-Fi");
  assert.equal(await page.locator('#channel').isVisible(), false, 'no channel to choose for another device');
  await screenshot(page, 'setup-bridge-wifi-step');
  await page.fill('#lanInterface', 'ql-nolan');

  await page.fill('#machineName', 'Aling Nena Store');
  await page.fill('#location', 'Purok 3, Brgy. San Isidro');
  await page.check('input[name="networkMode"][value="router"]');
  await page.fill('#ssid', 'Aling Nena Piso WiFi');
  await page.fill('#hotspotPassword', 'kape-at-pandesal');
  await page.selectOption('#channel', '11');

  // Rates: change the first, remove the last, add one.
  await rows.nth(0).locator('.pesos').fill('1');
  await rows.nth(0).locator('.mins').fill('15');
  await rows.nth(3).locator('button.remove').click();
  await page.click('#add-rate');
  assert.equal(await rows.count(), 4);
  await rows.nth(3).locator('.pesos').fill('50');
  await rows.nth(3).locator('.mins').fill('600');

  // A code that is not this machine's: refused beside its field.
  await page.click('#finish');
  await page.locator('#setupCode-msg', { hasText: "That is not this machine's set-up code" }).waitFor();
  assert.equal(await page.locator('#setupCode').getAttribute('aria-invalid'), 'true');
  assert.equal(server.request('GET', '/setup').status, 200, 'a wrong code completed the setup');
  await screenshot(page, 'setup-wrong-code');
  // The code as the installation printed it, typed in small letters.
  const code = readFileSync(join(server.dir, 'setup-code'), 'utf8').trim();
  assert.match(code, /^[A-Z2-9]{4}-[A-Z2-9]{4}$/);
  await page.fill('#setupCode', code.toLowerCase());

  // A value only the server checks: its message shows beside the form and
  // the field is marked.
  await page.click('#more-network summary');
  await page.fill('#lanIp', '10.0.0.300');
  await page.click('#finish');
  await page.locator('#setup-error', { hasText: 'LAN IP: invalid IP address "10.0.0.300"' }).waitFor();
  assert.equal(await page.locator('#lanIp').getAttribute('aria-invalid'), 'true');
  assert.equal(server.request('GET', '/setup').status, 200, 'a refused save completed the setup');
  assert.ok(await fitsThePhone(page), 'the form is wider than the phone');
  await screenshot(page, 'setup-server-error');

  // A fixed Internet address in the a.b.c.d/nn form the README documents.
  await page.fill('#lanIp', '10.0.0.1');
  await page.selectOption('#wanType', 'static');
  // A phone's decimal keypad has no "/".
  assert.equal(await page.locator('#wanIp').getAttribute('inputmode'), 'url');
  await page.fill('#wanIp', '198.18.0.1/24');
  await page.fill('#wanGateway', '198.18.0.254');

  // Saved: the page stays on a finish screen that says where to go next.
  await page.click('#finish');
  const done = page.locator('#setup-done');
  await done.waitFor();
  assert.equal(await page.locator('#setup-form').isVisible(), false);
  assert.equal(await page.locator('#done-ssid').textContent(), 'Aling Nena Piso WiFi');
  const addresses = await page.locator('#done-addresses a').allTextContents();
  assert.equal(addresses[0], 'http://10.0.0.1:3000/admin/');
  assert.equal(addresses[1], 'http://198.18.0.1:3000/admin/', 'the Internet address without its prefix length');
  assert.ok(addresses.includes(baseURL + '/admin/'), `the address this phone used is offered: ${addresses}`);
  assert.match(await done.textContent(), /Sign in with the password you just set/);
  assert.ok(await fitsThePhone(page), 'the finish screen is wider than the phone');
  await screenshot(page, 'setup-finished');
  await Promise.all([page.waitForURL(baseURL + '/admin/'), page.click('#done-open')]);
  await screenshot(page, 'setup-done-admin');
  await page.context().close();

  // What the save left behind.
  const config = JSON.parse(readFileSync(server.configPath, 'utf8'));
  assert.equal(config.machine.name, 'Aling Nena Store');
  assert.equal(config.machine.location, 'Purok 3, Brgy. San Isidro');
  assert.equal(config.portal.title, 'Aling Nena Store', "the machine's name greets customers");
  assert.equal(config.network.mode, 'router');
  assert.equal(config.network.lan.interface, 'ql-nolan');
  assert.equal(config.network.lan.ip, '10.0.0.1');
  assert.equal(config.network.wan.type, 'static');
  assert.equal(config.network.wan.ip, '198.18.0.1/24');
  assert.equal(config.network.wan.gateway, '198.18.0.254');
  assert.equal(config.network.hotspot.ssid, 'Aling Nena Piso WiFi');
  assert.equal(config.network.hotspot.password, 'kape-at-pandesal');
  assert.equal(config.network.hotspot.channel, 11);
  // The owner's rates took the place of the seeded ones: the phone's 1 peso
  // buys the owner's 15 minutes, not a seeded 10.
  assert.equal(server.sql('SELECT amount_pesos, duration_mins, sort_order FROM timer_rates ORDER BY id'),
    '1.0|15|1\n10.0|60|2\n15.0|120|3\n50.0|600|4\n');
  assert.equal(server.sql("SELECT value FROM settings WHERE key = 'first_boot_complete'"), 'true\n');

  // From now on the wizard is closed and the new password signs in.
  const again = server.request('GET', '/setup');
  assert.equal(again.status, 302);
  const login = server.request('POST', '/api/admin/login', { body: { username: 'admin', password: PASSWORD } });
  assert.equal(login.status, 200, login.body);
  assert.ok(JSON.parse(login.body).token);
});

test('a forgotten password is replaced on the login page with the set-up code', opts, async () => {
  // The machine is set up by the test before.
  assert.equal(server.request('GET', '/setup').status, 302);
  const code = readFileSync(join(server.dir, 'setup-code'), 'utf8').trim();
  const page = await phonePage(browser, 'AA:BB:CC:20:00:02');
  await page.goto(baseURL + '/admin/');
  await page.getByText('Forgot the password?').click();
  const forgot = page.locator('details.forgot');
  await forgot.getByLabel('Set-up code').fill('AAAA-AAAA');
  await forgot.getByLabel('New password').fill('Bagong-2025!');
  await forgot.getByRole('button', { name: 'Set the new password' }).click();
  await forgot.locator('.notice-error', { hasText: "That is not this machine's set-up code" }).waitFor();
  assert.ok(await fitsThePhone(page), 'the login page is wider than the phone');
  await screenshot(page, 'admin-forgot-wrong-code');

  await forgot.getByLabel('Set-up code').fill(code);
  await forgot.getByRole('button', { name: 'Set the new password' }).click();
  await forgot.locator('.notice-success', { hasText: 'The new password is set' }).waitFor();
  await screenshot(page, 'admin-forgot-done');
  // The new password is already in the login field: one tap signs in.
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.locator('main h1', { hasText: 'Dashboard' }).waitFor();
  assert.equal(server.request('POST', '/api/admin/login', { body: { password: PASSWORD } }).status, 401);
  await page.context().close();
});
