// Phones by name at a phone's size: the Sessions and Clients lists show the
// name each phone gave the DHCP server (a real lease file in dnsmasq's
// format), its maker from Debian's IEEE list and the owner's own name; from
// the lists the owner trusts a device, gives it the unclaimed coins and
// moves a session's time to another phone without typing a MAC.
// Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { AdminFixture } from './lib/admin.mjs';
import { PHONE, prerequisiteOptions, screenshot } from './lib/server.mjs';

const opts = prerequisiteOptions();
const REALME = '58:85:E9:31:00:01';  // a prefix of Realme in the IEEE list
const OTHER = 'DA:A1:19:31:00:02';   // a private (made-up) address
const leasesDir = mkdtempSync(join(tmpdir(), 'quenlark-leases-'));
const leases = join(leasesDir, 'dnsmasq.leases');
writeFileSync(leases, `1766000000 ${REALME.toLowerCase()} 10.0.0.31 Nenas-A54 *\n1766000000 ${OTHER.toLowerCase()} 10.0.0.32 * *\n`);
process.env.QUENLARK_DHCP_LEASES = leases;
const admin = new AdminFixture({ machine: { devMode: true } });

before(async () => {
  if (!opts.skip) await admin.start();
});
after(async () => {
  await admin.stop();
  rmSync(leasesDir, { recursive: true, force: true });
});

const fits = async (page, what) => {
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= PHONE.width, `${what} is ${width} px wide on a ${PHONE.width} px phone`);
};

async function answerDialog(page, title, answer) {
  const dialog = page.getByRole('dialog', { name: title });
  await dialog.getByRole('button', { name: answer, exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
}

test('phones go by name; the owner names one, trusts one and gives it the unclaimed coins from the list', opts, async () => {
  admin.sell(REALME, 30, 10);
  admin.sell(OTHER, 20, 5);
  admin.api('POST', `/sessions/${OTHER}/kick`);
  const page = await admin.newPage();
  await admin.open(page, '/sessions', 'Sessions');
  const row = page.locator('tr', { hasText: 'Nenas-A54' });
  await row.waitFor();
  assert.match(await row.locator('.device-details').textContent(),
    new RegExp(`^${REALME} · Realme Chongqing MobileTelecommunications Corp Ltd$`));
  await fits(page, 'the sessions list');
  await screenshot(page, 'devices-sessions-by-name');

  await admin.open(page, '/clients', 'Clients');
  const other = page.locator('tr', { hasText: OTHER });
  assert.equal((await other.locator('.device-name').textContent()).trim(), 'Device with a private address');
  const nena = page.locator('tr', { hasText: REALME });
  await nena.getByRole('button', { name: 'Name' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Your name for this device').fill("Nena's phone");
  await dialog.getByRole('button', { name: 'Save name' }).click();
  await page.locator('.notice-success', { hasText: "is now called Nena's phone" }).waitFor();
  await nena.locator('.device-name', { hasText: "Nena's phone" }).waitFor();
  assert.match(await nena.locator('.device-details').textContent(), /Nenas-A54 · Realme/);

  // Trusted from the list: no MAC typed.
  await other.getByRole('button', { name: 'Trust this device' }).click();
  await answerDialog(page, 'Trust this device', 'Trust');
  await page.locator('.notice-success', { hasText: 'is trusted' }).waitFor();
  assert.ok(admin.api('GET', '/trusted-devices').some((d) => d.mac === OTHER), 'the device is trusted');

  // A coin nobody claimed goes to a phone from the list.
  admin.api('POST', '/dev/coin', { pesos: 5 });
  for (let i = 0; i < 100 && admin.api('GET', '/collections').coinBox.unclaimedPesos <= 0; i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.reload();
  await nena.getByRole('button', { name: 'Give ₱5.00 here' }).click();
  await answerDialog(page, 'Give these coins', 'Give');
  await page.locator('.notice-success', { hasText: "The unclaimed coins are now time for Nena's phone" }).waitFor();
  assert.equal(admin.api('GET', '/collections').coinBox.unclaimedPesos, 0);
  await fits(page, 'the clients list');
  await screenshot(page, 'devices-clients-named');
  await page.context().close();
});

test('a session\'s time moves to a phone picked from a list, or typed', opts, async () => {
  const from = 'AA:BB:CC:31:00:03';
  admin.sell(from, 40, 10);
  const page = await admin.newPage();
  await admin.open(page, '/sessions', 'Sessions');
  const row = page.locator('tr', { hasText: from });
  await row.getByRole('button', { name: 'Move time to…' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: /Nena's phone/ }).click();
  assert.equal(await dialog.getByLabel("Or type the device's MAC").inputValue(), REALME);
  await fits(page, 'the move dialog');
  await screenshot(page, 'devices-move-time-picker');
  await dialog.getByRole('button', { name: 'Move the time' }).click();
  await page.locator('.notice-success', { hasText: "moved to Nena's phone" }).waitFor();
  assert.equal(admin.session(from), undefined);
  assert.ok(admin.session(REALME).remainingSecs > 30 * 60, 'the time was added to the phone picked');
  await page.context().close();
});
