// A customer's phone through the real capture: Chromium in the phone's
// namespace, the real binary in the gateway's (its nftables, its port-80
// portal, the phone identified by the neighbour table, no development
// header), a web site on the WAN. An unpaid phone that opens the site lands
// on the portal's own address; a voucher opens the way to the site in the
// same browser; a download started before the time is up ends with it.
// Screenshots go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, completeSetup, launchBrowserIn, screenshot, prerequisiteOptions, PHONE } from './lib/server.mjs';
import { clockSecs, waitClockBelow } from './lib/portal.mjs';
import { createHotspot, LAN_IP, LAN_IF, WAN_IP, WAN_IF } from './lib/hotspot.mjs';

const opts = prerequisiteOptions(['conntrack']);
const SITE_URL = `http://${WAN_IP}/news/today?lang=fil`;
const PORTAL_URL = `http://${LAN_IP}/`;

let hotspot;
let site;
let server;
let browser;
let context;
let portal;  // the page the phone was sent to
const scriptErrors = [];

function watch(page) {
  page.on('pageerror', (e) => scriptErrors.push(`${page.url()}: ${e.message}`));
  return page;
}

before(async () => {
  if (opts.skip) return;
  hotspot = createHotspot();
  site = await hotspot.startSite();
  server = await startServer({
    machine: { devMode: false },
    network: { lan: { interface: LAN_IF, ip: LAN_IP }, wan: { interface: WAN_IF } },
    portal: { title: 'Sari-sari Wi-Fi', showRates: true, showVoucher: true },
  }, { netns: hotspot.path('gateway') });
  completeSetup(server);
  // A one-minute voucher: the session's real expiry ends the download.
  server.sql("INSERT INTO vouchers (code, duration_mins, price_pesos, is_used, created_at) " +
    "VALUES ('CAPT2345', 1, 5, 0, '2026-01-01 00:00:00+08:00')");
  browser = await launchBrowserIn(hotspot.path('phone'), server.dir);
  context = await browser.newContext({ viewport: PHONE });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (hotspot) hotspot.destroy();
});

test('an unpaid phone opening a web site lands on the portal\'s own address', opts, async () => {
  portal = watch(await context.newPage());
  const landed = await portal.goto(SITE_URL);
  assert.equal(portal.url(), `${PORTAL_URL}?url=${encodeURIComponent(SITE_URL)}`);
  assert.equal(landed.status(), 200);
  const captured = await landed.request().redirectedFrom().response();
  assert.equal(captured.status(), 302);
  assert.match(captured.headers()['cache-control'], /no-store/);
  await portal.locator('[data-page="landing"]').waitFor();
  await portal.locator('[data-form="voucher"] button[type="submit"]:not([disabled])').waitFor();
  assert.deepEqual(scriptErrors, []);
  await screenshot(portal, 'capture-landing');
});

test('a voucher redeemed in the page starts the session, and the clock runs', opts, async () => {
  const form = portal.locator('[data-form="voucher"]');
  await form.locator('input[name="code"]').fill('capt2345');
  await form.locator('button[type="submit"]:not([disabled])').click();
  await portal.locator('#status').waitFor();
  assert.equal(portal.url(), `${PORTAL_URL}?url=${encodeURIComponent(SITE_URL)}`);
  const first = await clockSecs(portal);
  assert.ok(first > 0 && first <= 60, `clock shows ${first} s`);
  await waitClockBelow(portal, first, 15000);

  const onward = portal.locator('#continue');
  assert.equal(await onward.textContent(), `Continue to ${WAN_IP}`);
  assert.equal(await onward.getAttribute('href'), SITE_URL);
  assert.match(await portal.locator('#sheet-note').textContent(), /"Sign in to network"/);
  assert.deepEqual(scriptErrors, []);
  await screenshot(portal, 'capture-paid');
});

test('the site then opens in the same browser, and a download ends when the time is up', opts, async () => {
  // The customer taps "Continue to ...": the very site, not the portal.
  await portal.locator('#continue').click();
  await portal.waitForURL(SITE_URL);
  await portal.locator('#site').waitFor();
  await screenshot(portal, 'capture-site');

  // A large download from the site, counted as it arrives.
  await portal.evaluate(() => {
    window.got = 0;
    window.ended = '';
    fetch('/download', { cache: 'no-store' }).then((res) => {
      const reader = res.body.getReader();
      const pump = () => reader.read().then(({ done, value }) => {
        if (done) { window.ended = 'complete'; return; }
        window.got += value.length;
        return pump();
      });
      return pump();
    }).catch((e) => { window.ended = 'error: ' + e.message; });
  });
  await portal.waitForFunction(() => window.got > 0);

  // The session's clock, in a page of the same browser.
  const status = watch(await context.newPage());
  await status.goto(PORTAL_URL);
  assert.equal(status.url(), PORTAL_URL);
  await status.locator('#status').waitFor();
  // Late in the session the download still runs...
  await waitClockBelow(status, 11, 70000);
  const late = await portal.evaluate(() => window.got);
  assert.doesNotMatch(site.output(), /download (broken|complete)/);
  await portal.waitForFunction((n) => window.got > n, late);

  // ...and stops when the time is up: the site's connection is cut.
  await status.locator('#ended').waitFor({ timeout: 30000 });
  for (let i = 0; i < 300 && !/download (broken|complete)/.test(site.output()); i++) {
    await status.waitForTimeout(100);
  }
  assert.match(site.output(), /download broken \d+/);
  assert.notEqual(await portal.evaluate(() => window.ended), 'complete', 'the phone never gets the whole file');
  await screenshot(status, 'capture-expired');

  // A new visit is captured again.
  const again = watch(await context.newPage());
  await again.goto(`http://${WAN_IP}/`);
  assert.equal(again.url(), `${PORTAL_URL}?url=${encodeURIComponent(`http://${WAN_IP}/`)}`);
  await again.locator('[data-page="landing"]').waitFor();
  assert.deepEqual(scriptErrors, []);
});
