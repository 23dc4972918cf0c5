// The fleet screen at a phone's size: this machine and two others on one
// real Mosquitto broker (in the server's own network namespace); the others
// are played by mosquitto_pub with their retained status and state, as a
// machine publishes them. One goes offline, as its will says when it
// vanishes, and the screen and the totals follow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { AdminFixture } from './lib/admin.mjs';
import { prerequisiteOptions, screenshot } from './lib/server.mjs';

const opts = prerequisiteOptions(['mosquitto', 'mosquitto_pub']);
const PORT = 1883;
const dir = mkdtempSync(join(tmpdir(), 'quenlark-fleet-'));
let broker = null;
let netns = null;
let admin = null;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const publish = (topic, message, retain = true) =>
  execFileSync('nsenter', [`--net=${netns}`, '--', 'mosquitto_pub', '-h', '127.0.0.1', '-p', String(PORT), '-q', '1',
    ...(retain ? ['-r'] : []), '-t', topic, '-m', typeof message === 'string' ? message : JSON.stringify(message)],
  { stdio: ['ignore', 'ignore', 'pipe'] });

function stateOf(name, sales, box, sessions) {
  return {
    machine: name.toLowerCase(), name, version: '1.1.0', uptimeSecs: 100, sessions, todaySalesPesos: sales,
    coinBox: { pesosSinceCollection: box, lastCollectedAt: null, unclaimedPesos: 0 },
    storage: { state: 'ok', freeBytes: 1e9, message: '' }, time: new Date().toISOString(),
  };
}

before(async () => {
  if (opts.skip) return;
  // A broker on this namespace's loopback: plain MQTT is allowed there.
  writeFileSync(join(dir, 'mosquitto.conf'),
    `listener ${PORT} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest file ${join(dir, 'broker.log')}\n`);
  broker = spawn('unshare', ['--net', '--', 'sh', '-c', 'ip link set lo up && exec mosquitto -c "$0"',
    join(dir, 'mosquitto.conf')], { stdio: 'ignore' });
  netns = `/proc/${broker.pid}/ns/net`;
  for (let i = 0; ; i++) {
    try { publish('probe', 'x', false); break; } catch (e) { if (i > 100) throw e; await sleep(100); }
  }
  admin = new AdminFixture({
    machine: { name: 'Main Shop', devMode: true },
    fleet: { broker: `mqtt://127.0.0.1:${PORT}`, prefix: 'fleet', keepAliveSecs: 5, key: 'the-fleet-key' },
  }, { netns });
  await admin.start();
});

after(async () => {
  if (admin) await admin.stop();
  if (broker) broker.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
});

test('three machines on the fleet screen, one going offline', opts, async () => {
  // Events are not retained: the others' count once this machine listens.
  for (let i = 0; !admin.api('GET', '/fleet').status.connected; i++) {
    assert.ok(i < 100, 'the fleet link connects');
    await sleep(100);
  }
  publish('fleet/north/status', 'online');
  publish('fleet/north/state', stateOf('North', 120, 80, 3));
  publish('fleet/north/events', { id: 'e1', type: 'unclaimed_coin', time: new Date().toISOString(),
    machine: 'north', data: { pesos: 5 } }, false);
  publish('fleet/south/status', 'online');
  publish('fleet/south/state', stateOf('South', 30, 20, 1));
  admin.api('POST', '/dev/coin', { pesos: 5 });  // this machine's own unclaimed coin

  const page = await admin.newPage();
  await admin.open(page, '/fleet', 'Fleet');
  const cards = page.locator('.fleet-machine');
  const card = (name) => cards.filter({ hasText: name });
  await page.locator('.stat', { hasText: 'Machines online' }).filter({ hasText: '3 of 3' }).waitFor();
  assert.equal(await cards.count(), 3);
  await card('Main Shop').filter({ hasText: 'Unclaimed coin ₱5.00' }).waitFor();
  await card('North').filter({ hasText: 'Unclaimed coin ₱5.00' }).waitFor();
  assert.match(await card('North').textContent(), /Online/);
  assert.match(await card('North').textContent(), /₱120\.00/);
  await page.locator('.stat', { hasText: "Today's sales" }).filter({ hasText: '₱150.00' }).waitFor();

  publish('fleet/south/status', 'offline');  // what the broker publishes for a machine that vanished
  await page.locator('.stat', { hasText: 'Machines online' }).filter({ hasText: '2 of 3' }).waitFor();
  await card('South').filter({ hasText: 'Offline since' }).waitFor();
  assert.match(await card('North').textContent(), /Online since/);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360), 'nothing overflows a phone screen');
  await screenshot(page, 'admin-fleet');

  // A command to a machine of the fleet (here this one), answered with the codes.
  await page.getByLabel('Machine', { exact: true }).selectOption({ label: 'Main Shop' });
  await page.getByLabel('Command').selectOption('vouchers');
  await page.getByLabel('How many').fill('2');
  await page.getByRole('button', { name: 'Send' }).click();
  await page.locator('.fleet-reply', { hasText: 'Done on main-shop' }).waitFor();
  assert.equal(await page.locator('.fleet-codes li').count(), 2);
  assert.equal(admin.api('GET', '/vouchers').vouchers.length, 2);
  // The link's settings, never its secrets.
  assert.equal(await page.getByLabel('Fleet key').inputValue(), '');
  await page.getByText('stored; type to replace').first().waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360), 'nothing overflows a phone screen');
  await page.context().close();
});
