import { test } from 'node:test';
import assert from 'node:assert/strict';
import { changedSettings } from '../src/lib/settings';
import { fieldForNetworkError } from '../src/lib/network';
import { adminSocketUrl, backoffDelay, parseFrame } from '../src/ws';
import { tokenExpired, tokenExpiry } from '../src/auth_token';

test('only changed settings are sent, as text, never the protected keys', () => {
  const original = { portal_name: 'Vendo', global_down_kbps: 2048, default_user_down_kbps: 2048, free_time_enabled: 'false' };
  const edited = {
    portal_name: 'Vendo',
    global_down_kbps: '4096',
    default_user_down_kbps: '2048',
    free_time_enabled: 'true',
    first_boot_complete: 'false',
    admin_password_hash: 'x',
    new_key: '',
  };
  assert.deepEqual(changedSettings(original, edited), { global_down_kbps: '4096', free_time_enabled: 'true', new_key: '' });
  assert.deepEqual(changedSettings(original, { global_down_kbps: '2048' }), {});
});

test('network validation texts land on their field', () => {
  const cases: [string, string | null][] = [
    ['WAN interface: invalid interface name "eth0000000000000" (must be alphanumeric/dash/underscore, max 15 chars)', 'wan.interface'],
    ['LAN interface: invalid interface name "a b" (must be alphanumeric/dash/underscore, max 15 chars)', 'lan.interface'],
    ['WAN IP: invalid IP address "x"', 'wan.ip'],
    ['WAN gateway: invalid IP address "x"', 'wan.gateway'],
    ['LAN IP: invalid IP address "x"', 'lan.ip'],
    ['DHCP start: invalid IP address "x"', 'lan.dhcpStart'],
    ['DHCP end: invalid IP address "10.0.0.300"', 'lan.dhcpEnd'],
    ['SSID must be at most 32 characters', 'hotspot.ssid'],
    ['SSID contains non-printable or non-ASCII character', 'hotspot.ssid'],
    ['failed to apply network config', null],
    ['invalid request body', null],
  ];
  for (const [msg, want] of cases) assert.equal(fieldForNetworkError(msg), want, msg);
});

test('reconnect pauses double from one second up to thirty', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 50].map((n) => backoffDelay(n)), [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
});

test('frames are decoded only when they are the envelope of a known event', () => {
  assert.deepEqual(parseFrame('{"data":{"mac":"AA","remainingSecs":5},"event":"session:tick"}'), {
    event: 'session:tick',
    data: { mac: 'AA', remainingSecs: 5 },
  });
  assert.equal(parseFrame('{"event":"x","data":{}}'), null, 'an event the app does not know');
  assert.equal(parseFrame('{"event":"session:tick","data":null}'), null, 'a known event without its data');
  assert.equal(parseFrame('{"data":{}}'), null);
  assert.equal(parseFrame('not json'), null);
});

test('the feed URL follows the page scheme and carries the token', () => {
  assert.equal(adminSocketUrl({ protocol: 'http:', host: '10.0.0.1:3000' }, 'a.b+c'), 'ws://10.0.0.1:3000/ws/admin?token=a.b%2Bc');
  assert.equal(adminSocketUrl({ protocol: 'https:', host: 'x' }, 't'), 'wss://x/ws/admin?token=t');
});

test('token expiry is read from the payload; unreadable tokens are left to the server', () => {
  const b64url = (o: object) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const token = `${b64url({ alg: 'HS256' })}.${b64url({ sub: 'admin', exp: 1000 })}.sig`;
  assert.equal(tokenExpiry(token), 1000);
  assert.equal(tokenExpired(token, 999_000), false);
  assert.equal(tokenExpired(token, 1_000_000), true);
  assert.equal(tokenExpired('garbage', 1e15), false);
  assert.equal(tokenExpired(`${b64url({})}.${b64url({ sub: 'admin' })}.s`, 1e15), false);
});
