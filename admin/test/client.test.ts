// The API client against a real HTTP server on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { ApiError, createApiClient, query, seg } from '../src/api/client';

interface Seen {
  method: string;
  url: string;
  auth: string | undefined;
  contentType: string | undefined;
  body: string;
}
const seen: Seen[] = [];

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    seen.push({ method: req.method!, url: req.url!, auth: req.headers.authorization, contentType: req.headers['content-type'], body });
    const json = (status: number, value: unknown) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value) + '\n');
    };
    switch (req.url) {
      case '/api/admin/dashboard':
        return json(200, { activeSessions: 2 });
      case '/api/admin/timer-rates/7':
        return json(404, { error: 'rate not found' });
      case '/api/admin/login':
        return json(401, { error: 'no password configured — please complete the setup wizard first', redirect: '/setup' });
      case '/api/admin/settings/password':
        return json(401, { error: 'current password is incorrect' });
      case '/api/admin/sessions':
        res.writeHead(401, { 'Content-Type': 'application/json' });
        return res.end('{"error":"invalid or expired token"}');
      case '/api/admin/dev/coin':
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        return res.end('404 page not found\n');
      case '/api/admin/dashboard-empty':
        res.writeHead(405);
        return res.end();
      case '/api/admin/system/backup':
        res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Disposition': 'attachment; filename=quenlark-backup.tar.gz' });
        return res.end(Buffer.alloc(3000, 7));
      default:
        return json(200, { echo: body === '' ? null : JSON.parse(body) });
    }
  });
});

let base = '';
before(async () => {
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
after(() => server.close());

function client(token: string | null = 'tok123') {
  let unauthorized = 0;
  const c = createApiClient({ baseUrl: base, getToken: () => token, onUnauthorized: () => unauthorized++ });
  return { c, unauthorized: () => unauthorized };
}

async function rejection(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p;
  } catch (e) {
    assert.ok(e instanceof ApiError, `expected ApiError, got ${e}`);
    return e;
  }
  assert.fail('expected the request to fail');
}

test('sends the bearer token and JSON, and reads JSON answers', async () => {
  seen.length = 0;
  const { c } = client();
  assert.deepEqual(await c.get('/api/admin/dashboard'), { activeSessions: 2 });
  assert.deepEqual(await c.post('/api/admin/sessions/AA:BB/extend', { minutes: 30 }), { echo: { minutes: 30 } });
  assert.equal(seen[0].auth, 'Bearer tok123');
  assert.equal(seen[0].contentType, undefined);
  assert.equal(seen[1].method, 'POST');
  assert.equal(seen[1].contentType, 'application/json');
  assert.equal(seen[1].body, '{"minutes":30}');
});

test('no token means no Authorization header', async () => {
  seen.length = 0;
  const { c } = client(null);
  await c.get('/api/admin/anything');
  assert.equal(seen[0].auth, undefined);
});

test("a JSON error answer becomes an ApiError with the server's text as a sentence, and its status", async () => {
  const { c, unauthorized } = client();
  const err = await rejection(c.put('/api/admin/timer-rates/7', { amountPesos: 5 }));
  assert.equal(err.message, 'This rate is not there any more. Reload the page to see the list as it is now.');
  assert.equal(err.serverText, 'rate not found');
  assert.equal(err.status, 404);
  assert.equal(unauthorized(), 0);
});

test('a 401 on an authenticated route signs the owner out; a refused password does not', async () => {
  const { c, unauthorized } = client();
  const expired = await rejection(c.get('/api/admin/sessions'));
  assert.equal(expired.message, 'You were logged out. Log in again.');
  assert.equal(unauthorized(), 1);

  const fresh = await rejection(c.post('/api/admin/login', { password: '' }));
  assert.equal(fresh.status, 401);
  assert.equal(fresh.redirect, '/setup');
  assert.match(fresh.message, /set-up wizard/);
  assert.equal(unauthorized(), 1);

  const wrong = await rejection(c.post('/api/admin/settings/password', { current: 'x', new: 'y' }));
  assert.equal(wrong.message, 'The current password is wrong. Type the password you log in with.');
  assert.equal(unauthorized(), 1);
});

test('plain-text and empty error answers still give a readable message', async () => {
  const { c } = client();
  const notFound = await rejection(c.post('/api/admin/dev/coin', { pesos: 5 }));
  assert.equal(notFound.status, 404);
  assert.equal(notFound.message, 'The machine does not have this. Reload the page; after an update, the page may be new.');
  const empty = await rejection(c.post('/api/admin/dashboard-empty'));
  assert.equal(empty.message, 'The machine refused the request (HTTP 405). Try again.');
});

test('an unreachable machine is status 0', async () => {
  const c = createApiClient({ baseUrl: 'http://127.0.0.1:1', getToken: () => null, onUnauthorized: () => {} });
  const err = await rejection(c.get('/api/health'));
  assert.equal(err.status, 0);
  assert.match(err.message, /^The machine did not answer\. Check that this phone is on its Wi-Fi/);
});

test('download reads the archive, its file name and reports progress', async () => {
  const { c } = client();
  const progress: number[] = [];
  const { blob, filename } = await c.download('/api/admin/system/backup', (loaded) => progress.push(loaded));
  assert.equal(filename, 'quenlark-backup.tar.gz');
  assert.equal(blob.size, 3000);
  assert.equal(progress[progress.length - 1], 3000);
});

test('seg keeps MAC colons and encodes the rest; query drops empty members', () => {
  assert.equal(seg('AA:BB:CC:DD:EE:FF'), 'AA:BB:CC:DD:EE:FF');
  assert.equal(seg('a/b c'), 'a%2Fb%20c');
  assert.equal(query({ page: 2, limit: 25, used: '', batch_id: undefined }), '?page=2&limit=25');
  assert.equal(query({ used: 'true', batch_id: 'x y' }), '?used=true&batch_id=x+y');
  assert.equal(query({}), '');
});
