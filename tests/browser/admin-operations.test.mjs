// The owner's day-to-day operations in the admin app of the real binary, on a
// phone-size screen: sessions (pause, resume, extend, convert to a voucher,
// move to another device), clients (pages, block, unblock), the sales
// periods, settings, network, the two site lists, schedules and the system
// page. Each change is checked on the page and through the admin API; each
// screen also shows one refusal in the server's own words.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { prerequisiteOptions, screenshot } from './lib/server.mjs';
import { AdminFixture, ADMIN_PASSWORD } from './lib/admin.mjs';

const opts = prerequisiteOptions();
const admin = new AdminFixture();
// Every sale this file makes: the sales screen must report exactly these.
const sold = { income: 0, sessions: 0 };

before(async () => {
  if (!opts.skip) await admin.start();
});

after(() => admin.stop());

function sell(mac, durationMins, pricePesos) {
  const voucher = admin.sell(mac, durationMins, pricePesos);
  sold.income += pricePesos;
  sold.sessions += 1;
  return voucher;
}

const pesos = (v) => `₱${v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
const exactly = (text) => new RegExp(`^\\s*${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`);
const rowOf = (scope, text) => scope.locator('tbody tr', { hasText: text });
const notice = (scope, kind, text) => scope.locator(`.notice-${kind}`, { hasText: text });
const card = (page, title) => page.locator('.card', { has: page.locator('h2.card-title', { hasText: exactly(title) }) });

// Requests the page sends whose path ends with `suffix`.
function watchRequests(page, suffix) {
  const seen = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.endsWith(suffix)) seen.push(r);
  });
  return seen;
}

// Requests that would run a command on the host (reboot, reset, restore,
// network set-up, update install) never leave the page unless `allow` lets
// one through; answers the list of those stopped.
async function guardHostCommands(page, allow = () => false) {
  const stopped = [];
  await page.route(/\/api\/admin\/(system\/(reboot|factory-reset|restore)|network\/apply|update\/install)$/, (route) => {
    if (allow(route.request())) return route.continue();
    stopped.push(route.request().url());
    return route.abort();
  });
  return stopped;
}

// Answers the confirmation dialog `title` with the button `answer`.
async function answerDialog(page, title, answer) {
  const dialog = page.getByRole('dialog', { name: title });
  await dialog.getByRole('button', { name: answer, exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
}

// ---- Sessions ----------------------------------------------------------

test('pause holds the clock on the page and on the server; resume lets it run again', opts, async () => {
  const paused = 'AA:BB:CC:30:01:01';
  const running = 'AA:BB:CC:30:01:02';
  sell(paused, 30, 5);
  sell(running, 30, 5);
  const page = await admin.newPage();
  await admin.open(page, '/sessions', 'Sessions');
  await page.locator('.badge', { hasText: 'live' }).waitFor();
  const row = rowOf(page, paused);

  await row.getByRole('button', { name: 'Pause' }).click();
  await notice(page, 'success', `Session of ${paused} paused.`).waitFor();
  await row.locator('.badge', { hasText: 'paused' }).waitFor();
  assert.equal(admin.session(paused).isPaused, true);
  assert.equal(admin.session(running).isPaused, false);

  // While the running session's clock moves on the page, the paused one must
  // keep its time. Its time is read only after the other clock has moved
  // once: a tick sent just before the pause has arrived by then.
  const otherClockMoves = async () => {
    const start = (await rowOf(page, running).locator('.remaining').textContent()).trim();
    await page.waitForFunction(([mac, shown]) => {
      const tr = [...document.querySelectorAll('tbody tr')].find((r) => r.textContent.includes(mac));
      return tr && tr.querySelector('.remaining').textContent.trim() !== shown;
    }, [running, start], { timeout: 15000 });
  };
  await otherClockMoves();
  const held = (await row.locator('.remaining').textContent()).trim();
  await otherClockMoves();
  assert.equal((await row.locator('.remaining').textContent()).trim(), held);
  await screenshot(page, 'admin-sessions-paused-phone');

  await row.getByRole('button', { name: 'Resume' }).click();
  await notice(page, 'success', `Session of ${paused} resumed.`).waitFor();
  await row.getByRole('button', { name: 'Pause' }).waitFor();
  assert.equal(await row.locator('.badge', { hasText: 'paused' }).count(), 0);
  const resumed = admin.session(paused);
  assert.equal(resumed.isPaused, false);
  // The server's expiry moved on by the paused time: at least the remaining
  // time from now.
  assert.ok(Date.parse(resumed.expiresAt) >= Date.now() + (resumed.remainingSecs - 5) * 1000, JSON.stringify(resumed));
  await page.context().close();
});

test('extend adds exactly the typed minutes, and refuses a non-positive number without asking the server', opts, async () => {
  const mac = 'AA:BB:CC:30:02:01';
  sell(mac, 30, 5);
  const before = admin.session(mac);
  const page = await admin.newPage();
  const sent = watchRequests(page, `/sessions/${mac}/extend`);
  await admin.open(page, '/sessions', 'Sessions');
  const row = rowOf(page, mac);

  await row.getByRole('button', { name: 'Extend' }).click();
  const dialog = page.getByRole('dialog', { name: `Extend ${mac}` });
  const minutes = dialog.getByLabel('Minutes to add');
  for (const wrong of ['0', '-5', '2.5']) {
    await minutes.fill(wrong);
    await dialog.locator('.field-error', { hasText: 'Whole minutes above 0' }).waitFor();
    await dialog.getByRole('button', { name: 'Add time' }).click();
  }
  await minutes.fill('45');
  await dialog.getByRole('button', { name: 'Add time' }).click();
  await notice(page, 'success', `Added 45 min to ${mac}.`).waitFor();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(sent.length, 1, 'only the valid extension reaches the server');
  assert.deepEqual(sent[0].postDataJSON(), { minutes: 45 });

  const after = admin.session(mac);
  assert.equal(Date.parse(after.expiresAt) - Date.parse(before.expiresAt), 45 * 60 * 1000);
  // 30 + 45 minutes, less the seconds the test has taken.
  await row.locator('.remaining', { hasText: /^1h (14|15)m \d\ds/ }).waitFor();
  await page.context().close();
});

test('convert to voucher ends the session and shows a code that gives the time to another phone', opts, async () => {
  const mac = 'AA:BB:CC:30:03:01';
  const phone = 'AA:BB:CC:30:03:02';
  sell(mac, 25, 5);
  const page = await admin.newPage();
  await admin.open(page, '/sessions', 'Sessions');
  const row = rowOf(page, mac);

  await row.getByRole('button', { name: 'To voucher' }).click();
  await answerDialog(page, 'Convert to voucher', 'Convert');
  const created = page.getByRole('dialog', { name: 'Voucher created' });
  const code = (await created.locator('.voucher-code').textContent()).trim();
  assert.match(code, /^[A-Z0-9]{8}$/);
  await notice(page, 'success', `Voucher ${code} created.`).waitFor();
  await created.locator('p.muted', { hasText: '25 min · ₱0.00' }).waitFor();
  await screenshot(page, 'admin-session-voucher-phone');
  await created.getByRole('button', { name: 'Done' }).click();
  await created.waitFor({ state: 'detached' });
  await row.waitFor({ state: 'detached' });

  assert.equal(admin.session(mac), undefined);
  const voucher = admin.api('GET', '/vouchers?used=false&limit=100').vouchers.find((v) => v.code === code);
  assert.ok(voucher, `voucher ${code} is stored`);
  assert.equal(voucher.durationMins, 25);
  assert.equal(voucher.pricePesos, 0);

  // The code works once, for anyone.
  admin.redeem(code, phone);
  sold.sessions += 1;
  const moved = admin.session(phone);
  assert.ok(moved.remainingSecs > 24 * 60 && moved.remainingSecs <= 25 * 60, JSON.stringify(moved));
  await page.context().close();
});

test('move time: the remaining time goes to the typed MAC and IP', opts, async () => {
  const from = 'AA:BB:CC:30:04:01';
  const to = 'AA:BB:CC:30:04:02';
  sell(from, 40, 5);
  const before = admin.session(from);
  const page = await admin.newPage();
  await admin.open(page, '/sessions', 'Sessions');

  await rowOf(page, from).getByRole('button', { name: 'Move time to…' }).click();
  const dialog = page.getByRole('dialog', { name: `Move the time of ${from}` });
  const macField = dialog.getByLabel("Or type the device's MAC");
  await macField.fill('aa-bb-cc-30-04');
  await dialog.locator('.field-error', { hasText: 'Type six pairs of letters and digits' }).waitFor();
  // Typed the way it is printed on a sticker: lower case with dashes.
  await macField.fill('aa-bb-cc-30-04-02');
  await dialog.getByLabel('Its IP address').fill('10.0.0.52');
  await dialog.getByRole('button', { name: 'Move the time' }).click();
  await notice(page, 'success', `The time of ${from} moved to ${to}.`).waitFor();
  await rowOf(page, from).waitFor({ state: 'detached' });
  await rowOf(page, to).filter({ hasText: '10.0.0.52' }).waitFor();

  assert.equal(admin.session(from), undefined);
  const moved = admin.session(to);
  assert.equal(moved.ipAddress, '10.0.0.52');
  assert.equal(moved.type, 'transfer');
  assert.ok(Math.abs(Date.parse(moved.expiresAt) - Date.parse(before.expiresAt)) <= 3000,
    `expiry ${moved.expiresAt} vs ${before.expiresAt}`);
  await page.context().close();
});

// Each operation on a row the server no longer agrees with: the page shows
// the server's refusal. The feed is kept silent so the stale row stays.
const SESSION_REFUSALS = [
  {
    name: 'pause of a session paused elsewhere',
    elsewhere: (mac) => admin.api('POST', `/sessions/${mac}/pause`),
    act: (page, row) => row.getByRole('button', { name: 'Pause' }).click(),
    error: (mac) => `The session of ${mac} is paused already.`,
  },
  {
    name: 'resume of a session resumed elsewhere',
    prepare: (mac) => admin.api('POST', `/sessions/${mac}/pause`),
    elsewhere: (mac) => admin.api('POST', `/sessions/${mac}/resume`),
    act: (page, row) => row.getByRole('button', { name: 'Resume' }).click(),
    error: (mac) => `The session of ${mac} is running already.`,
  },
  {
    name: 'extend of a session ended elsewhere',
    elsewhere: (mac) => admin.api('POST', `/sessions/${mac}/kick`),
    act: async (page, row, mac) => {
      await row.getByRole('button', { name: 'Extend' }).click();
      await page.getByRole('dialog', { name: `Extend ${mac}` }).getByRole('button', { name: 'Add time' }).click();
    },
    error: (mac) => `The device ${mac} has no running session now.`,
  },
  {
    name: 'convert of a session ended elsewhere',
    elsewhere: (mac) => admin.api('POST', `/sessions/${mac}/kick`),
    act: async (page, row) => {
      await row.getByRole('button', { name: 'To voucher' }).click();
      await answerDialog(page, 'Convert to voucher', 'Convert');
    },
    error: (mac) => `The device ${mac} has no running session now.`,
  },
  {
    name: 'transfer of a session ended elsewhere',
    elsewhere: (mac) => admin.api('POST', `/sessions/${mac}/kick`),
    act: async (page, row, mac) => {
      await row.getByRole('button', { name: 'Move time to…' }).click();
      const dialog = page.getByRole('dialog', { name: `Move the time of ${mac}` });
      await dialog.getByLabel("Or type the device's MAC").fill('AA:BB:CC:3F:FF:FF');
      await dialog.getByLabel('Its IP address').fill('10.0.0.99');
      await dialog.getByRole('button', { name: 'Move the time' }).click();
    },
    error: (mac) => `The device ${mac} has no running session now.`,
  },
];

SESSION_REFUSALS.forEach((c, i) => {
  test(`sessions: ${c.name} shows the server's text`, opts, async () => {
    const mac = `AA:BB:CC:30:05:${String(i + 10).padStart(2, '0')}`;
    sell(mac, 20, 5);
    c.prepare?.(mac);
    const page = await admin.newPage();
    await page.routeWebSocket(/\/ws\/admin/, () => {});
    await admin.open(page, '/sessions', 'Sessions');
    const row = rowOf(page, mac);
    await row.waitFor();
    c.elsewhere(mac);
    await c.act(page, row, mac);
    await notice(page, 'error', c.error(mac)).waitFor();
    await page.context().close();
  });
});

// ---- Clients -----------------------------------------------------------

test('clients: pages follow the server, block ends the session and marks the device, unblock clears it', opts, async () => {
  // Thirty older devices, so the list has a second page.
  const values = Array.from({ length: 30 }, (_, i) => {
    const n = String(i).padStart(2, '0');
    return `('AA:BB:CC:40:00:${n}', '10.0.1.${i + 1}', '2024-01-01 00:${n}:00+08:00', '2024-01-01 00:${n}:00+08:00')`;
  });
  admin.server.sql(`INSERT INTO clients (mac, ip_address, first_seen, last_seen) VALUES ${values.join(', ')}`);
  const mac = 'AA:BB:CC:40:01:01';
  sell(mac, 30, 5);

  const page = await admin.newPage();
  await admin.open(page, '/clients', 'Clients');
  const macsShown = async () => (await page.locator('tbody td[data-label="Device"] .device-details').allTextContents()).map((s) => s.split(' · ')[0].trim());
  const first = admin.api('GET', '/clients?page=1&limit=25');
  const pages = Math.ceil(first.total / 25);
  assert.ok(pages >= 2, JSON.stringify(first.total));
  const pager = page.locator('nav.pager');
  await pager.locator('span', { hasText: `Page 1 of ${pages} · ${first.total} total` }).waitFor();
  assert.deepEqual(await macsShown(), first.clients.map((c) => c.mac));
  assert.ok(first.clients.some((c) => c.mac === mac), 'the newest device is on page 1');

  await pager.getByRole('button', { name: 'Next ›' }).click();
  await pager.locator('span', { hasText: `Page 2 of ${pages}` }).waitFor();
  const second = admin.api('GET', '/clients?page=2&limit=25');
  await page.waitForFunction((m) => document.querySelector('tbody .device-details')?.textContent.split(' · ')[0] === m, second.clients[0].mac);
  assert.deepEqual(await macsShown(), second.clients.map((c) => c.mac));

  // A device on page 2 removed elsewhere: blocking it gets the server's 404 text.
  const gone = second.clients[0].mac;
  admin.server.sql(`DELETE FROM clients WHERE mac = '${gone}'`);
  await rowOf(page, gone).getByRole('button', { name: 'Block' }).click();
  await answerDialog(page, 'Block device', 'Block');
  await notice(page, 'error', 'This device is not in the list of devices yet.').waitFor();

  await pager.getByRole('button', { name: '‹ Prev' }).click();
  await pager.locator('span', { hasText: 'Page 1 of' }).waitFor();
  const row = rowOf(page, mac);
  await row.getByRole('button', { name: 'Block' }).click();
  await answerDialog(page, 'Block device', 'Block');
  await notice(page, 'success', `${mac} blocked.`).waitFor();
  await row.locator('.badge', { hasText: 'blocked' }).waitFor();
  await screenshot(page, 'admin-clients-blocked-phone');
  assert.equal(admin.api('GET', '/clients?page=1&limit=100').clients.find((c) => c.mac === mac).isBlocked, true);
  assert.equal(admin.session(mac), undefined, 'the blocked device is offline');

  await row.getByRole('button', { name: 'Unblock' }).click();
  await notice(page, 'success', `${mac} unblocked.`).waitFor();
  await row.getByRole('button', { name: 'Block' }).waitFor();
  assert.equal(await row.locator('.badge', { hasText: 'blocked' }).count(), 0);
  assert.equal(admin.api('GET', '/clients?page=1&limit=100').clients.find((c) => c.mac === mac).isBlocked, false);
  await page.context().close();
});

// ---- Sales -------------------------------------------------------------

test('sales: each period shows the income and sessions the server counts', opts, async () => {
  sell('AA:BB:CC:50:00:01', 10, 12.5);
  // Earlier days, one inside each wider period only.
  const today = admin.api('GET', '/sales?period=today').startDate;
  const daysBefore = (n) => {
    const d = new Date(`${today}T00:00:00Z`);
    d.setUTCDate(d.getUTCDate() - n);
    return d.toISOString().slice(0, 10);
  };
  const earlier = [[3, 100, 1], [20, 1000, 2], [200, 10000, 3], [400, 100000, 4]];
  admin.server.sql(`INSERT INTO sales_dailies (date, total_income, voucher_total, total_sessions) VALUES ${
    earlier.map(([n, income, sessions]) => `('${daysBefore(n)}', ${income}, ${income}, ${sessions})`).join(', ')}`);
  const want = {
    today: [sold.income, sold.sessions],
    week: [sold.income + 100, sold.sessions + 1],
    month: [sold.income + 1100, sold.sessions + 3],
    year: [sold.income + 11100, sold.sessions + 6],
  };

  const page = await admin.newPage(undefined, { timezoneId: 'Asia/Manila' });
  await admin.open(page, '/sales', 'Sales');
  const stat = (label) => page.locator('.stat', { has: page.locator('.stat-label', { hasText: label }) });
  const periods = [['today', 'Today'], ['week', 'Last 7 days'], ['month', 'Last 30 days'], ['year', 'Last 12 months'],
    ['this-week', 'This week'], ['this-month', 'This month'], ['this-year', 'This year']];
  for (const [period, tab] of periods) {
    const report = admin.api('GET', `/sales?period=${period}`);
    if (want[period]) assert.deepEqual([report.totalIncome, report.totalSessions], want[period], `${period} per the API`);
    await page.getByRole('tab', { name: tab, exact: true }).click();
    await page.waitForURL(new RegExp(`/admin/sales\\?period=${period}$`));
    await stat('Income').locator('.stat-value', { hasText: exactly(pesos(report.totalIncome)) }).waitFor();
    await stat('Income').locator('.stat-sub', { hasText: `since ${report.startDate}` }).waitFor();
    assert.equal((await stat('Sessions').locator('.stat-value').textContent()).trim(), String(report.totalSessions));
    assert.equal(await page.getByRole('tab', { name: tab, exact: true }).getAttribute('aria-selected'), 'true');
    // Newest day first, one row per stored day.
    const days = (await page.locator('tbody td[data-label="Date"]').allTextContents()).map((s) => s.trim());
    assert.deepEqual(days, report.data.map((d) => d.date).reverse());
    await rowOf(page, today).locator('td[data-label="Income"]', { hasText: exactly(pesos(sold.income)) }).waitFor();
  }
  await screenshot(page, 'admin-sales-year-phone');
  await page.context().close();
});

// ---- Settings ----------------------------------------------------------

test('settings: a change is saved and read back; a wrong current password is refused in place', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/settings', 'Settings');
  const original = admin.api('GET', '/settings');
  const name = page.getByLabel('Page title');
  await name.waitFor();
  assert.equal(await name.inputValue(), String(original.portal_name));

  await name.fill('Corner Store Wi-Fi');
  await page.getByLabel('Download (kbit/s)').fill('2000');
  await page.locator('.field-hint', { hasText: '2 Mbit/s' }).waitFor();
  await page.getByRole('button', { name: 'Save 2 changes' }).click();
  await notice(page, 'success', 'Saved 2 settings.').waitFor();
  // The form now holds what the server holds, the twin speed included, so
  // nothing stale is left to send back.
  await page.getByRole('button', { name: 'No changes' }).waitFor();
  assert.equal(await page.getByLabel('Download (kbit/s)').inputValue(), '2000');
  const saved = admin.api('GET', '/settings');
  assert.equal(saved.portal_name, 'Corner Store Wi-Fi');
  assert.equal(String(saved.global_down_kbps), '2000');
  // Its twin shows the same configured speed.
  assert.equal(String(saved.default_user_down_kbps), '2000');
  // Untouched keys stay as they were.
  assert.equal(String(saved.global_up_kbps), String(original.global_up_kbps));

  const pw = card(page, 'Admin password');
  await pw.getByLabel('Current password').fill('not-the-password');
  await pw.getByLabel('New password', { exact: true }).fill('corner-store-2');
  await pw.getByLabel('New password again').fill('corner-store-3');
  await pw.locator('.field-error', { hasText: 'The two new passwords differ.' }).waitFor();
  await pw.getByLabel('New password again').fill('corner-store-2');
  await pw.getByRole('button', { name: 'Change password' }).click();
  await notice(pw, 'error', 'The current password is wrong.').waitFor();
  // The owner is still logged in and on the same page.
  assert.equal(await page.locator('main h1', { hasText: 'Settings' }).count(), 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('quenlark.adminToken')), admin.token);

  await pw.getByLabel('Current password').fill(ADMIN_PASSWORD);
  await pw.getByRole('button', { name: 'Change password' }).click();
  await notice(pw, 'success', 'Password changed.').waitFor();
  // The change ends every other login; this page carries on with the new token it was given.
  const pageToken = await page.evaluate(() => localStorage.getItem('quenlark.adminToken'));
  assert.ok(pageToken && pageToken !== admin.token);
  assert.equal(admin.request('GET', '/dashboard').status, 401);
  const withPageToken = admin.server.request('GET', '/api/admin/dashboard', { headers: { Authorization: `Bearer ${pageToken}` } });
  assert.equal(withPageToken.status, 200);
  const login = (password) => admin.server.request('POST', '/api/admin/login', { body: { password } });
  assert.equal(login(ADMIN_PASSWORD).status, 401);
  const fresh = login('corner-store-2');
  assert.equal(fresh.status, 200);
  admin.token = JSON.parse(fresh.body).token;
  await page.context().close();
});

// ---- Network -----------------------------------------------------------

test('network: the form shows the configuration, apply asks first, and a bad address is refused at its field', opts, async () => {
  const before = admin.api('GET', '/network');
  const page = await admin.newPage();
  // Only an apply carrying the invalid address may reach the server: the
  // server refuses it before the set-up script, which must never run here.
  const stopped = await guardHostCommands(page, (r) => r.postDataJSON()?.lan?.ip === '10.0.0.300');
  await admin.open(page, '/network', 'Network');
  const lanIp = page.getByLabel('Gateway address');
  await lanIp.waitFor();
  assert.equal(await lanIp.inputValue(), before.config.lan.ip);
  await card(page, 'Status').locator('.fact', { hasText: 'LAN' }).first().locator('dd', { hasText: before.status.lan.interface }).waitFor();

  // Cancelled: nothing is sent and nothing changes.
  await page.getByLabel('Wi-Fi name (SSID)').fill('Changed but cancelled');
  await page.getByRole('button', { name: 'Apply…' }).click();
  await page.getByRole('dialog', { name: 'Apply network settings' }).locator('.modal-body', { hasText: 'may lose the connection' }).waitFor();
  await answerDialog(page, 'Apply network settings', 'Cancel');
  assert.deepEqual(admin.api('GET', '/network').config, before.config);

  await lanIp.fill('10.0.0.300');
  await page.getByRole('button', { name: 'Apply…' }).click();
  await answerDialog(page, 'Apply network settings', 'Apply');
  const text = 'The LAN IP "10.0.0.300" is not an IP address.';
  await notice(page, 'error', text).waitFor();
  const atField = page.locator('.field', { has: lanIp }).locator('.field-error');
  await atField.waitFor();
  assert.equal((await atField.textContent()).trim(), (await notice(page, 'error', text).textContent()).trim());
  await screenshot(page, 'admin-network-refused-phone');
  assert.deepEqual(admin.api('GET', '/network').config, before.config);
  assert.deepEqual(stopped, []);
  await page.context().close();
});

test('network: the WAN address takes the a.b.c.d/nn form, and a bad prefix length is refused at its field', opts, async () => {
  const before = admin.api('GET', '/network');
  const page = await admin.newPage();
  const refused = '198.18.0.1/33';
  // Only the refused address reaches the server; the accepted one is stopped
  // on its way, since the set-up script must never run here.
  await guardHostCommands(page, (r) => r.postDataJSON()?.wan?.ip === refused);
  await admin.open(page, '/network', 'Network');
  const wanIp = page.getByLabel('IP address', { exact: true });
  await wanIp.waitFor();
  // A phone's decimal keypad has no "/".
  assert.equal(await wanIp.getAttribute('inputmode'), 'url');

  await wanIp.fill(refused);
  await page.getByRole('button', { name: 'Apply…' }).click();
  await answerDialog(page, 'Apply network settings', 'Apply');
  const text = `The WAN IP "${refused}" has a wrong length after the slash. Use a number from 1 to 32, like /24.`;
  await notice(page, 'error', text).waitFor();
  const atField = page.locator('.field', { has: wanIp }).locator('.field-error');
  await atField.waitFor();
  // The owner reads the server's refusal as a sentence to act on.
  assert.equal((await atField.textContent()).trim(), text);
  assert.deepEqual(admin.api('GET', '/network').config, before.config);

  // The documented form goes out as typed (the server's handler takes it).
  const sent = page.waitForRequest((r) => r.url().endsWith('/network/apply') && r.postDataJSON()?.wan?.ip === '198.18.0.1/24');
  await wanIp.fill('198.18.0.1/24');
  await page.getByRole('button', { name: 'Apply…' }).click();
  await answerDialog(page, 'Apply network settings', 'Apply');
  await sent;
  assert.deepEqual(admin.api('GET', '/network').config, before.config);
  await page.context().close();
});

// ---- Walled garden and blocked sites -----------------------------------

const SITE_LISTS = [
  { title: 'Walled garden', path: '/walled-garden', domain: 'free.example.invalid', other: 'Blocked sites' },
  { title: 'Blocked sites', path: '/site-blocks', domain: 'blocked.example.invalid', other: 'Walled garden' },
];

for (const list of SITE_LISTS) {
  test(`sites: ${list.title.toLowerCase()} add, remove, and the server's refusals`, opts, async () => {
    const page = await admin.newPage();
    await admin.open(page, '/sites', 'Sites');
    const box = card(page, list.title);
    await box.locator('p.muted', { hasText: 'Loading…' }).waitFor({ state: 'detached' });

    // Nothing typed, nothing to send.
    assert.equal(await box.getByRole('button', { name: 'Add' }).isDisabled(), true);

    await box.getByLabel('Domain').fill(` ${list.domain} `);
    await box.getByRole('button', { name: 'Add' }).click();
    await notice(box, 'success', list.domain).waitFor();
    const entry = admin.api('GET', list.path).find((e) => e.domain === list.domain);
    assert.ok(entry, `${list.domain} is stored`);
    const said = entry.ip ? `${list.domain} added (${entry.ip}).` : `${list.domain} added, but its address could not be found.`;
    assert.equal((await notice(box, 'success', list.domain).textContent()).trim(), said);
    assert.equal(await box.getByLabel('Domain').inputValue(), '');
    const row = rowOf(box, list.domain);
    await row.locator('td[data-label="Address"]', { hasText: entry.ip || 'not resolved' }).waitFor();
    assert.equal(await rowOf(card(page, list.other), list.domain).count(), 0);

    await row.getByRole('button', { name: 'Remove' }).click();
    await answerDialog(page, `Remove from ${list.title.toLowerCase()}`, 'Remove');
    await notice(box, 'success', `${list.domain} removed.`).waitFor();
    await row.waitFor({ state: 'detached' });
    assert.ok(!admin.api('GET', list.path).some((e) => e.domain === list.domain));

    // Removed elsewhere while shown here.
    const stale = admin.api('POST', list.path, { domain: 'stale.example.invalid' });
    await page.reload();
    const staleRow = rowOf(box, 'stale.example.invalid');
    await staleRow.waitFor();
    admin.api('DELETE', `${list.path}/${stale.id}`);
    await staleRow.getByRole('button', { name: 'Remove' }).click();
    await answerDialog(page, `Remove from ${list.title.toLowerCase()}`, 'Remove');
    await notice(box, 'error', 'This entry is not there any more.').waitFor();
    await staleRow.waitFor({ state: 'detached' });
    await page.context().close();
  });
}

// ---- Schedules ---------------------------------------------------------

test('schedules: a preset is saved and deleted; an empty time is refused by the server', opts, async () => {
  const page = await admin.newPage();
  await admin.open(page, '/schedules', 'Schedules');
  const when = page.getByLabel('When (minute hour day month weekday)');

  // A time of the owner's own is written under Advanced.
  await page.getByLabel('What and when').selectOption({ label: 'Something else…' });
  await when.fill('');
  await page.locator('.field-hint', { hasText: 'needs exactly five fields' }).waitFor();
  await page.getByRole('button', { name: 'Add schedule' }).click();
  await answerDialog(page, 'Schedule never runs', 'Save anyway');
  await notice(page, 'error', 'Type when the schedule runs.').waitFor();

  await page.getByLabel('Action').selectOption('backup');
  await when.fill('30 2 * * 0');
  await page.locator('.field-hint', { hasText: 'Runs at 02:30, every Sunday.' }).waitFor();
  await page.getByRole('button', { name: 'Add schedule' }).click();
  await notice(page, 'success', 'Schedule saved.').waitFor();
  const stored = admin.api('GET', '/schedules').find((s) => s.cronExpr === '30 2 * * 0');
  assert.ok(stored, 'the schedule is stored');
  assert.equal(stored.action, 'backup');
  assert.equal(stored.isActive, true);
  const row = rowOf(page, '30 2 * * 0');
  await row.filter({ hasText: 'backup' }).waitFor();
  await screenshot(page, 'admin-schedules-phone');

  await row.getByRole('button', { name: 'Delete' }).click();
  await answerDialog(page, 'Delete schedule', 'Delete');
  await notice(page, 'success', 'Schedule deleted.').waitFor();
  await row.waitFor({ state: 'detached' });
  assert.ok(!admin.api('GET', '/schedules').some((s) => s.id === stored.id));

  // Deleted elsewhere while shown here.
  const stale = admin.api('POST', '/schedules', { action: 'backup', cronExpr: '0 4 1 * *' });
  await page.reload();
  const staleRow = rowOf(page, '0 4 1 * *');
  await staleRow.waitFor();
  admin.api('DELETE', `/schedules/${stale.id}`);
  await staleRow.getByRole('button', { name: 'Delete' }).click();
  await answerDialog(page, 'Delete schedule', 'Delete');
  await notice(page, 'error', 'This schedule is not there any more.').waitFor();
  await page.context().close();
});

// ---- System ------------------------------------------------------------

test('system: information and logs as the server gives them; reboot and reset only after confirming; a bad backup is refused', opts, async () => {
  const page = await admin.newPage();
  const notGzip = Buffer.from('this is a note, not a backup archive\n');
  // Only the upload built here may reach the server; it is refused before
  // anything is written or rebooted.
  const stopped = await guardHostCommands(page, (r) => r.url().endsWith('/system/restore') && r.postDataBuffer()?.includes(notGzip));
  await admin.open(page, '/system', 'System');

  const info = admin.api('GET', '/system/info');
  const fact = (label) => card(page, 'Information').locator('.fact', { has: page.locator('dt', { hasText: exactly(label) }) }).locator('dd');
  await fact('Version').filter({ hasText: exactly(String(info.version)) }).waitFor();
  // Memory in human units, never the kernel's "kB" figures.
  const memory = (await fact('Memory').textContent()).trim();
  if (info.memTotal) assert.match(memory, /^\d+(\.\d)? [KMG]?B used of \d+\.\d [MG]B \(\d+%\)$/);
  else assert.equal(memory, '—');

  const logs = admin.request('GET', '/system/logs?lines=50');
  await card(page, 'Logs').getByLabel('Lines').selectOption('50');
  if (logs.status === 200) {
    await card(page, 'Logs').locator('pre.logs').waitFor();
  } else {
    await card(page, 'Logs').locator('.notice-error').waitFor();
  }

  // Reboot: asked, cancelled, nothing sent.
  await page.getByRole('button', { name: 'Reboot…' }).click();
  await page.getByRole('dialog', { name: 'Reboot' }).locator('.modal-body', { hasText: 'their time is kept' }).waitFor();
  await answerDialog(page, 'Reboot', 'Cancel');

  // Factory reset: the button stays off until RESET is typed exactly.
  await page.getByRole('button', { name: 'Factory reset…' }).click();
  const reset = page.getByRole('dialog', { name: 'Factory reset' });
  const erase = reset.getByRole('button', { name: 'Erase and reboot' });
  assert.equal(await erase.isDisabled(), true);
  await reset.getByLabel('Type RESET to confirm').fill('reset');
  assert.equal(await erase.isDisabled(), true);
  await reset.getByLabel('Type RESET to confirm').fill('RESET');
  assert.equal(await erase.isEnabled(), true);
  await answerDialog(page, 'Factory reset', 'Cancel');

  await page.locator('input[type=file]').setInputFiles({ name: 'not-a-backup.tar.gz', mimeType: 'application/gzip', buffer: notGzip });
  await page.getByRole('button', { name: 'Restore…' }).click();
  await page.getByRole('dialog', { name: 'Restore backup' }).locator('.modal-body', { hasText: 'not-a-backup.tar.gz' }).waitFor();
  await answerDialog(page, 'Restore backup', 'Restore and reboot');
  await notice(card(page, 'Backup and restore'), 'error', 'This file is not a backup of this machine.').waitFor();
  assert.equal(await page.locator('.notice-warning', { hasText: 'rebooting' }).count(), 0);
  await screenshot(page, 'admin-system-phone');

  assert.deepEqual(stopped, []);
  assert.equal(admin.server.request('GET', '/api/health').status, 200);
  assert.doesNotMatch(admin.server.logs(), /restore complete|system: reboot|factory reset/i);
  await page.context().close();
});
