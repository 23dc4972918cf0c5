// The owner's side of a running server for browser tests: one server with
// setup done, one Chromium, one admin token; the admin API called with that
// token, customers' sessions started through the portal, and admin pages
// that open already logged in.
//
//   const admin = new AdminFixture();
//   before(() => admin.start());
//   after(() => admin.stop());
//   const voucher = admin.sell('AA:BB:CC:00:00:01', 30, 10);  // a customer online
//   const page = await admin.newPage();
//   await admin.open(page, '/sessions', 'Sessions');
import assert from 'node:assert/strict';
import { startServer, completeSetup, baseURL, PHONE } from './server.mjs';

export const ADMIN_PASSWORD = 'admin-test-password';

export class AdminFixture {
  // `serverOptions`: as startServer's (a namespace to run in).
  constructor(configOverrides = {}, serverOptions = {}) {
    this.configOverrides = configOverrides;
    this.serverOptions = serverOptions;
    this.server = null;
    this.browser = null;
    this.token = null;
  }

  async start() {
    this.server = await startServer({ ...this.configOverrides, admin: { password: ADMIN_PASSWORD } }, this.serverOptions);
    completeSetup(this.server);
    this.browser = await this.server.launchBrowser();
    const login = this.server.request('POST', '/api/admin/login', { body: { password: ADMIN_PASSWORD } });
    assert.equal(login.status, 200, login.body);
    this.token = JSON.parse(login.body).token;
  }

  async stop() {
    if (this.browser) await this.browser.close();
    if (this.server) await this.server.stop();
  }

  // Admin API call with the test's token: { status, body } with the body parsed.
  request(method, path, body) {
    const res = this.server.request(method, '/api/admin' + path, { body, headers: { Authorization: `Bearer ${this.token}` } });
    let parsed = res.body;
    try { parsed = JSON.parse(res.body); } catch { /* plain text stays text */ }
    return { status: res.status, body: parsed };
  }

  // Admin API call that must succeed; answers the parsed body.
  api(method, path, body) {
    const res = this.request(method, path, body);
    assert.ok(res.status >= 200 && res.status < 300, `${method} ${path}: ${res.status} ${JSON.stringify(res.body)}`);
    return res.body;
  }

  // A customer at `mac` redeems `code` on the portal.
  redeem(code, mac) {
    const res = this.server.request('POST', '/api/portal/voucher', { body: { code }, headers: { 'X-Test-MAC': mac } });
    assert.equal(res.status, 200, `redeem ${code} for ${mac}: ${res.body}`);
  }

  // A one-voucher batch, redeemed at `mac`: the customer is online and the
  // price is a sale of today. Answers the voucher.
  sell(mac, durationMins, pricePesos) {
    const batch = this.api('POST', '/vouchers/generate', { count: 1, durationMins, pricePesos });
    const [voucher] = this.api('GET', `/vouchers?batch_id=${batch.batchId}`).vouchers;
    this.redeem(voucher.code, mac);
    return voucher;
  }

  // The active session of `mac` as the API lists it, or undefined.
  session(mac) {
    return this.api('GET', '/sessions').find((s) => s.mac === mac);
  }

  // A page already logged in (the token the app keeps in localStorage).
  async newPage(viewport = PHONE, contextOptions = {}) {
    const context = await this.browser.newContext({ viewport, ...contextOptions });
    await context.addInitScript((t) => localStorage.setItem('quenlark.adminToken', t), this.token);
    return context.newPage();
  }

  async open(page, path, title) {
    await page.goto(`${baseURL}/admin${path}`);
    await page.locator('main h1', { hasText: title }).waitFor();
  }
}
