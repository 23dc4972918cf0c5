import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hostOf, isDomainName } from '../src/lib/domain';
import { describeDisk, describeMemory, meminfoBytes } from '../src/lib/host';
import { describeData } from '../src/lib/sessions';
import { friendlyUpdateError } from '../src/lib/update';

test('the sites lists take host names only', () => {
  const cases: [string, boolean][] = [
    ['gcash.com', true],
    ['m.facebook.com.', true],
    ['xn--bcher-kva.example', true],
    [`${'a'.repeat(63)}.ph`, true],
    [`${'a'.repeat(64)}.ph`, false],
    ['localhost', false],
    ['', false],
    ['a..b', false],
    ['-a.com', false],
    ['a-.com', false],
    ['10.0.0.1', false],
    ['shop.com/pay', false],
    ['shop.com:443', false],
    ['shop com', false],
    ['*.shop.com', false],
    ['café.ph', false],
  ];
  for (const [name, ok] of cases) assert.equal(isDomainName(name), ok, name);
});

test('a pasted address is reduced to its host before it is checked', () => {
  assert.equal(hostOf('  https://Shop.COM/pay?x=1 '), 'shop.com');
  assert.equal(hostOf('http://m.facebook.com#top'), 'm.facebook.com');
  assert.equal(hostOf('gcash.com'), 'gcash.com');
});

test('memory and storage read in human units', () => {
  assert.equal(meminfoBytes('1024 kB'), 1048576);
  assert.equal(meminfoBytes('lots'), null);
  assert.equal(describeMemory('1048576 kB', '314573 kB'), '307.2 MB used of 1.0 GB (30%)');
  assert.equal(describeMemory('1048576 kB', ''), '1.0 GB');
  assert.equal(describeMemory('', ''), '—');
  assert.equal(describeDisk('/dev/root  15G  3.2G  11G  23% /'), '3.2 GB used of 15 GB, 11 GB free (23%)');
  assert.equal(describeDisk('/dev/mmcblk0p2 7,3G 512M 6,5G 8% /'), '512 MB used of 7,3 GB, 6,5 GB free (8%)');
  assert.equal(describeDisk('df: cannot read table of mounted file systems'), 'df: cannot read table of mounted file systems');
  assert.equal(describeDisk(''), '—');
});

test('session data shows what is used and, when limited, what is left', () => {
  assert.equal(describeData(0, 0), '0 B used');
  assert.equal(describeData(12 * 1048576, 0), '12.0 MB used');
  assert.equal(describeData(12 * 1048576, 100 * 1048576), '12.0 MB used · 88.0 MB left');
  assert.equal(describeData(120 * 1048576, 100 * 1048576), '120.0 MB used · 0 B left');
});

test('update errors become sentences an owner can act on, keeping the detail', () => {
  const cases: [string, RegExp][] = [
    ['fetch manifest: Could not resolve host: updates.example.com', /could not reach the update server/],
    ['fetch manifest: Connection timed out after 30001 milliseconds', /could not reach the update server/],
    ['fetch manifest: SSL certificate problem: unable to get local issuer certificate', /certificate/],
    ['verify bundle: sha256 mismatch', /damaged or not genuine/],
    ['write bundle: No space left on device', /out of storage space/],
    ['something odd', /did not work/],
  ];
  for (const [raw, want] of cases) {
    const out = friendlyUpdateError(raw);
    assert.match(out.text, want, raw);
    assert.equal(out.detail, raw);
  }
});
