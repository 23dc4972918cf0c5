// Two phones at one coin slot, at a phone's size, on the real binary: the
// customer dropping coins keeps the slot and every coin, the other phone
// waits with its button off and is refused if it tries anyway, "Done" frees
// the slot; a peso too few for any data rate is kept, shown on every visit
// and spent with the next coin; a data session reads as data first and its
// end is told on a later visit. Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { AdminFixture } from './lib/admin.mjs';
import { baseURL, PHONE, prerequisiteOptions, screenshot } from './lib/server.mjs';

const opts = prerequisiteOptions();
const admin = new AdminFixture({ machine: { devMode: true } });

before(async () => {
  if (opts.skip) return;
  await admin.start();
  // ₱5 buys an hour; ₱2 buys 5 MB usable for an hour.
  for (const rate of admin.api('GET', '/timer-rates')) admin.api('DELETE', `/timer-rates/${rate.id}`);
  admin.api('POST', '/timer-rates', { amountPesos: 5, durationMins: 60, rateType: 'time', isActive: true });
  admin.api('POST', '/timer-rates', { amountPesos: 2, durationMins: 60, dataLimitMb: 5, rateType: 'data', isActive: true });
});
after(() => admin.stop());

const coin = (pesos) => admin.api('POST', '/dev/coin', { pesos });

// A phone on the landing page with its live socket open.
async function phone(mac, locale = 'en-US') {
  const context = await admin.browser.newContext({ viewport: PHONE, locale, extraHTTPHeaders: { 'X-Test-MAC': mac } });
  const page = await context.newPage();
  page.mac = mac;
  const socket = page.waitForEvent('websocket');
  await page.goto(baseURL + '/');
  await socket;
  await page.locator('#slot-state', { hasText: locale.startsWith('fil') ? 'Bakante ang coin slot.' : 'The coin slot is free.' }).waitFor();
  // The socket's upgrade reaches the server's table before the first event.
  await page.waitForFunction(() => document.querySelector('[data-action="claim-coinslot"]').disabled === false);
  return page;
}

const fitsPhone = (page) => page.evaluate(() => document.documentElement.scrollWidth <= 360);

test('the customer at the slot keeps it and every coin; the other phone waits; Done frees it', opts, async () => {
  const payer = await phone('AA:BB:CC:40:00:01');
  const other = await phone('AA:BB:CC:40:00:02');
  const filipino = await phone('AA:BB:CC:40:00:06', 'fil-PH');
  await other.waitForTimeout(300);

  await payer.locator('[data-action="claim-coinslot"]:not([disabled])').click();
  await payer.locator('#slot-state', { hasText: /The coin slot is yours for \d+ s/ }).waitFor();
  await payer.locator('#coin-panel:visible').waitFor();
  await other.locator('#slot-state', { hasText: /Another customer is using the coin slot\. Free in about \d+ s/ }).waitFor();
  assert.equal(await other.locator('[data-action="claim-coinslot"]').isDisabled(), true, 'the busy phone cannot tap');
  assert.equal(await other.locator('#coin-panel').isHidden(), true);

  coin(5);
  await payer.locator('#coin-count', { hasText: /₱5\s*→\s*1 hr$/ }).waitFor();
  // The other phones try anyway (a stale page, a quick thumb): refused, in words.
  for (const page of [other, filipino]) {
    await page.evaluate(() => {
      const btn = document.querySelector('[data-action="claim-coinslot"]');
      btn.disabled = false;
      btn.click();
    });
  }
  await other.locator('#coin-msg', { hasText: /Another customer is using the coin slot\. Try again in about \d+ s\./ }).waitFor();
  await filipino.locator('#coin-msg', { hasText: /May ibang customer na gumagamit ng coin slot\. Subukan ulit sa mga \d+ seg\./ }).waitFor();
  assert.match(await filipino.locator('#slot-state').textContent(), /May ibang gumagamit ng coin slot\. Bakante ulit sa mga \d+ seg\./);
  const refused = admin.server.request('POST', '/api/portal/claim-coinslot', { body: {}, headers: { 'X-Test-MAC': other.mac } });
  assert.equal(refused.status, 409, refused.body);
  assert.match(JSON.parse(refused.body).error, /^coin slot in use by another customer; free in \d+ s$/);
  await screenshot(other, 'portal-coins-busy');

  coin(5);
  await payer.locator('#coin-count', { hasText: /₱10\s*→\s*2 hrs$/ }).waitFor();
  await screenshot(payer, 'portal-coins-holder');
  await payer.locator('[data-action="release-coinslot"]:not([disabled])').click();
  await payer.locator('#coin-credit', { hasText: 'Credited! 2 hrs of Internet time.' }).waitFor();
  assert.equal(await payer.locator('#coin-panel').isHidden(), true);
  assert.equal(await payer.locator('#coin-msg').textContent(), '', 'no contradicting "slot released" note');
  await other.locator('#slot-state', { hasText: 'The coin slot is free.' }).waitFor();
  assert.equal(await other.locator('[data-action="claim-coinslot"]').isDisabled(), false);

  // Every peso went to the customer at the slot, none to the other phone.
  assert.equal(admin.session(payer.mac).remainingSecs > 7100, true, JSON.stringify(admin.session(payer.mac)));
  assert.equal(admin.session(other.mac), undefined);
  const sales = admin.api('GET', `/coin-log?mac=${payer.mac}`);
  assert.deepEqual(sales.entries.map((e) => [e.type, e.pesos]), [['coin', 10]]);
  assert.ok(await fitsPhone(payer) && await fitsPhone(other), 'nothing overflows a phone screen');
  await screenshot(payer, 'portal-coins-done');
  await payer.context().close();
  await other.context().close();
  await filipino.context().close();
});

test('a purchase that completes frees the slot for the next customer', opts, async () => {
  const buyer = await phone('AA:BB:CC:40:00:03');
  const next = await phone('AA:BB:CC:40:00:04');
  await next.waitForTimeout(300);
  await buyer.locator('[data-action="claim-coinslot"]:not([disabled])').click();
  await next.locator('#slot-state', { hasText: 'Another customer' }).waitFor();
  coin(5);
  // The window closes on its own a few seconds after the last coin.
  await buyer.locator('#coin-credit', { hasText: 'Credited! 1 hr of Internet time.' }).waitFor({ timeout: 15000 });
  await next.locator('#slot-state', { hasText: 'The coin slot is free.' }).waitFor();
  await next.locator('[data-action="claim-coinslot"]:not([disabled])').click();
  await next.locator('#slot-state', { hasText: /The coin slot is yours/ }).waitFor();
  await buyer.locator('#slot-state', { hasText: 'Another customer' }).waitFor();
  coin(5);
  await next.locator('#coin-count', { hasText: /₱5\s*→\s*1 hr$/ }).waitFor();
  await next.locator('[data-action="release-coinslot"]:not([disabled])').click();
  await next.locator('#coin-credit', { hasText: 'Credited! 1 hr of Internet time.' }).waitFor();
  assert.ok(admin.session(next.mac), 'the next customer got their own coin');
  assert.equal(admin.api('GET', `/coin-log?mac=${buyer.mac}`).entries.length, 1, 'and the last buyer did not');
  await buyer.context().close();
  await next.context().close();
});

test('a peso too few for data is kept, shown on every visit, then spent; the data session reads as data', opts, async () => {
  const page = await phone('AA:BB:CC:40:00:05');
  await page.locator('input[name="buys"][value="data"]').check();
  await page.locator('[data-action="claim-coinslot"]:not([disabled])').click();
  await page.locator('#coin-panel:visible').waitFor();
  coin(1);
  await page.locator('#coin-count', { hasText: /₱1\s*→\s*not enough yet/ }).waitFor();
  await page.locator('#coin-kept', { hasText: '₱1 kept for your next purchase' }).waitFor({ timeout: 15000 });
  await screenshot(page, 'portal-coins-kept');

  // Still said after a reload, and on a new visit.
  await page.reload();
  await page.locator('#coin-kept:visible', { hasText: '₱1 kept for your next purchase' }).waitFor();
  assert.deepEqual(admin.api('GET', `/coin-log?mac=${page.mac}`).entries.map((e) => [e.type, e.pesos]), [['held', 1]]);

  await page.locator('input[name="buys"][value="data"]').check();
  await page.locator('[data-action="claim-coinslot"]:not([disabled])').click();
  await page.locator('#coin-panel:visible').waitFor();
  coin(1);
  // The kept peso counts with the new one at once.
  await page.locator('#coin-count', { hasText: /₱2\s*→\s*5 MB · 1 hr$/ }).waitFor();
  assert.equal(await page.locator('#coin-kept').isHidden(), true, 'counting now: not "kept"');
  await page.locator('[data-action="release-coinslot"]:not([disabled])').click();
  await page.locator('#coin-credit', { hasText: 'Credited! 5 MB of data, usable for 1 hr.' }).waitFor();
  assert.equal(await page.locator('#coin-kept').isHidden(), true);
  assert.deepEqual(admin.api('GET', `/coin-log?mac=${page.mac}`).entries.map((e) => [e.type, e.pesos, e.dataMb]), [['coin', 2, 5]]);

  // The status page leads with the data, then how long it lasts, and the speeds.
  await page.goto(baseURL + '/');
  await page.locator('#status').waitFor();
  const lead = await page.locator('#status .label').first().textContent();
  assert.equal(lead, 'Data left');
  assert.equal(await page.locator('#data-left').textContent(), '5.0 MB');
  assert.equal(await page.locator('#speed').textContent(), 'Speed: no limit', 'coins buy no speed limit here');
  assert.equal(await page.locator('#coin-kept').isHidden(), true, 'nothing kept any more');
  assert.ok(await fitsPhone(page));
  await screenshot(page, 'portal-data-status');

  // Its data runs out (the stored row as the session manager leaves it):
  // a later visit says so.
  admin.api('POST', `/sessions/${page.mac}/kick`);
  admin.server.sql(`UPDATE sessions SET data_used_bytes = data_limit_bytes WHERE id = (SELECT MAX(id) FROM sessions WHERE mac = '${page.mac}')`);
  await page.goto(baseURL + '/');
  await page.locator('#used-up', { hasText: 'Your data is used up. Buy more to go back online.' }).waitFor();
  await screenshot(page, 'portal-data-used-up');
  await page.context().close();
});
