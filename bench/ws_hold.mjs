// Opens N WebSockets to one URL and holds them open: prints "open <n>" once
// every handshake has been answered (or "open <n> of <N>" when some were
// refused) and keeps them until stdin closes or the process is killed.
// Handshakes go a few at a time, as phones arrive, not all in one burst
// (one address may hold only a few plain connections at once).
//
//   node bench/ws_hold.mjs ws://10.0.0.1/ws/portal 500
import net from "node:net";

const [url, countText] = process.argv.slice(2);
const target = new URL(url);
const wanted = Number(countText);
const inFlight = 8;
const sockets = [];
let started = 0;
let opened = 0;

function handshake(i) {
  return new Promise((resolve) => {
    const socket = net.connect(Number(target.port || 80), target.hostname);
    sockets.push(socket);
    let head = "";
    let answered = false;
    const settle = (ok) => {
      if (answered) return;
      answered = true;
      resolve(ok);
    };
    socket.on("connect", () => {
      const key = Buffer.from(`bench-key-${i}`.padEnd(16, "-").slice(0, 16)).toString("base64");
      socket.write(
        `GET ${target.pathname} HTTP/1.1\r\nHost: ${target.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      );
    });
    socket.on("data", (chunk) => {
      if (answered) return;  // frames after the handshake are read and dropped
      head += chunk.toString("latin1");
      if (head.includes("\r\n\r\n")) settle(head.startsWith("HTTP/1.1 101"));
    });
    socket.on("error", () => settle(false));
    socket.on("close", () => settle(false));
  });
}

async function worker() {
  while (started < wanted) {
    const i = started;
    started += 1;
    if (await handshake(i)) opened += 1;
  }
}

await Promise.all(Array.from({ length: inFlight }, worker));
console.log(opened === wanted ? `open ${opened}` : `open ${opened} of ${wanted}`);

process.stdin.resume();
process.stdin.on("end", () => {
  for (const socket of sockets) socket.destroy();
  process.exit(0);
});
