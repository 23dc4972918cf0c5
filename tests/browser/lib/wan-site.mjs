// A web site on the WAN side of the hotspot, run inside the WAN namespace by
// hotspot.mjs. Port 80:
//   /          a small page titled "The wide internet"
//   /download  a large file sent slowly (16 KiB every 100 ms) with its full
//              length announced, so a download outlives a short session
// Writes "listening" once it listens, and for each download how it ended:
// "download complete <bytes>" or "download broken <bytes>".
import { createServer } from 'node:http';

const CHUNK = Buffer.alloc(16 * 1024, 'x');
const TOTAL = 64 * 1024 * 1024;
const PAGE = '<!doctype html><html><head><meta charset="utf-8"><title>The wide internet</title></head>' +
  '<body><h1 id="site">The wide internet</h1></body></html>';

const server = createServer((req, res) => {
  if (req.url !== '/download') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(PAGE) });
    res.end(PAGE);
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': TOTAL, 'Cache-Control': 'no-store' });
  let sent = 0;
  let ended = false;
  const finish = (how) => {
    if (ended) return;
    ended = true;
    clearInterval(timer);
    process.stdout.write(`download ${how} ${sent}\n`);
  };
  const timer = setInterval(() => {
    if (sent >= TOTAL) { res.end(); finish('complete'); return; }
    res.write(CHUNK, (err) => { if (err) finish('broken'); });
    sent += CHUNK.length;
  }, 100);
  res.on('close', () => finish(sent >= TOTAL ? 'complete' : 'broken'));
  req.socket.on('error', () => finish('broken'));
});
server.keepAliveTimeout = 120000;
server.listen(80, '0.0.0.0', () => process.stdout.write('listening\n'));
