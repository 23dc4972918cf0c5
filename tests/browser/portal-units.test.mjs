// Coin-slot units at a phone's size, on the real binary: the customer picks
// the slot they are at, the unit's slot holds another phone off while the
// machine's own stays free, and the unit's coins become the holder's time;
// the owner adds a unit, sees its login once, and finds its box. Unit coins
// come through the development coin route naming the unit, the path a
// unit's message takes once the broker delivered it. Screenshots go to
// artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { AdminFixture } from './lib/admin.mjs';
import { baseURL, PHONE, prerequisiteOptions, screenshot } from './lib/server.mjs';

const opts = prerequisiteOptions();
const brokerDir = mkdtempSync(join(tmpdir(), 'quenlark-units-'));
const admin = new AdminFixture({
  machine: { devMode: true },
  units: { brokerDir, brokerPidFile: join(brokerDir, 'none.pid'), restartCommand: 'true' },
});

before(async () => {
  if (opts.skip) return;
  await admin.start();
  for (const rate of admin.api('GET', '/timer-rates')) admin.api('DELETE', `/timer-rates/${rate.id}`);
  admin.api('POST', '/timer-rates', { amountPesos: 5, durationMins: 60, rateType: 'time', isActive: true });
  admin.api('POST', '/units', { name: 'Door' });
});
after(() => admin.stop());

const fitsPhone = (page) => page.evaluate(() => document.documentElement.scrollWidth <= 360);

async function phone(mac) {
  const context = await admin.browser.newContext({ viewport: PHONE, extraHTTPHeaders: { 'X-Test-MAC': mac } });
  const page = await context.newPage();
  page.mac = mac;
  const socket = page.waitForEvent('websocket');
  await page.goto(baseURL + '/');
  await socket;
  await page.locator('#slot-pick:visible').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-action="claim-coinslot"]').disabled === false);
  return page;
}

test('the customer at the Door picks its slot and its coins become their time', opts, async () => {
  const atDoor = await phone('AA:BB:CC:50:00:01');
  const other = await phone('AA:BB:CC:50:00:02');
  const choices = await atDoor.locator('#slot-pick label').allTextContents();
  assert.deepEqual(choices.map((c) => c.trim()), ['Main', 'Door']);

  await atDoor.locator('#slot-pick label', { hasText: 'Door' }).locator('input').check();
  await atDoor.locator('[data-action="claim-coinslot"]:not([disabled])').click();
  await atDoor.locator('#slot-state', { hasText: /The coin slot is yours for \d+ s/ }).waitFor();

  // The other phone at the Door waits; at the machine's own slot it may go.
  await other.locator('#slot-pick label', { hasText: 'Door' }).locator('input').check();
  await other.locator('#slot-state', { hasText: /Another customer is using the coin slot/ }).waitFor();
  assert.equal(await other.locator('[data-action="claim-coinslot"]').isDisabled(), true);
  await screenshot(other, 'portal-units-busy');
  await other.locator('#slot-pick label', { hasText: 'Main' }).locator('input').check();
  await other.locator('#slot-state', { hasText: 'The coin slot is free.' }).waitFor();

  admin.api('POST', '/dev/coin', { pesos: 5, unit: 'Door' });
  await atDoor.locator('#coin-count', { hasText: /₱5\s*→\s*1 hr$/ }).waitFor();
  await atDoor.locator('[data-action="release-coinslot"]:not([disabled])').click();
  await atDoor.locator('#coin-credit', { hasText: 'Credited! 1 hr of Internet time.' }).waitFor();
  assert.ok(admin.session(atDoor.mac).remainingSecs > 3500);
  assert.equal(admin.session(other.mac), undefined, 'the Door\'s coin went to the phone at the Door only');
  const log = admin.api('GET', '/coin-log?unit=Door');
  assert.deepEqual(log.entries.map((e) => [e.type, e.pesos, e.unit]), [['coin', 5, 'Door']]);
  assert.ok(await fitsPhone(atDoor) && await fitsPhone(other), 'nothing overflows a phone screen');
  await screenshot(atDoor, 'portal-units-credited');
  await atDoor.context().close();
  await other.context().close();
});

test('the owner adds a unit, sees its login once, and finds each box', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/units', 'Coin-slot units');
  await page.locator('td', { hasText: 'Door' }).waitFor();
  await page.getByLabel('Name customers see').fill('Counter');
  await page.getByRole('button', { name: 'Add' }).click();
  await page.locator('.unit-login', { hasText: 'shown only this once' }).waitFor();
  const shown = await page.locator('.unit-login').textContent();
  assert.match(shown, /unit-[0-9a-f]{8}/);
  assert.match(shown, /mqtts:\/\/10\.0\.0\.1:8883/, 'units reach the broker over TLS only');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download CA certificate' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'quenlark-units-ca.crt');
  assert.match(readFileSync(await download.path(), 'utf8'), /^-----BEGIN CERTIFICATE-----/);
  await page.locator('td', { hasText: 'Counter' }).waitFor();
  assert.ok(await fitsPhone(page), 'the unit screen fits a phone');
  await screenshot(page, 'admin-units-added');
  await page.reload();
  await page.locator('td', { hasText: 'Counter' }).waitFor();
  assert.equal(await page.locator('.unit-login').count(), 0, 'the password is not shown again');

  await admin.open(page, '/coins', 'Coin log');
  await page.locator('.unit-box', { hasText: 'Door: in its box' }).waitFor();
  assert.match(await page.locator('.unit-box', { hasText: 'Door' }).textContent(), /₱5/);
  assert.ok(await fitsPhone(page), 'the coin log fits a phone');
  await screenshot(page, 'admin-units-boxes');
  await page.context().close();
});
