// Opens N WebSockets to one URL and holds them open: prints "open <n>" once
// every handshake has been answered (or "open <n> of <N>" when some were
// refused) and keeps them until stdin closes or the process is killed.
//
//   node bench/ws_hold.mjs ws://10.0.0.1/ws/portal 500
import net from "node:net";

const [url, countText] = process.argv.slice(2);
const target = new URL(url);
const wanted = Number(countText);
const sockets = [];
let opened = 0;
let settled = 0;

function settle(ok) {
  if (ok) opened += 1;
  settled += 1;
  if (settled === wanted) {
    console.log(opened === wanted ? `open ${opened}` : `open ${opened} of ${wanted}`);
  }
}

for (let i = 0; i < wanted; i += 1) {
  const socket = net.connect(Number(target.port || 80), target.hostname);
  sockets.push(socket);
  let head = "";
  let answered = false;
  socket.on("connect", () => {
    socket.write(
      `GET ${target.pathname} HTTP/1.1\r\nHost: ${target.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${Buffer.from(`bench-key-${i}`.padEnd(16, "-")).toString("base64")}\r\n` +
        "Sec-WebSocket-Version: 13\r\n\r\n",
    );
  });
  socket.on("data", (chunk) => {
    if (answered) return;  // frames after the handshake are read and dropped
    head += chunk.toString("latin1");
    if (!head.includes("\r\n\r\n")) return;
    answered = true;
    settle(head.startsWith("HTTP/1.1 101"));
  });
  socket.on("error", () => {
    if (!answered) {
      answered = true;
      settle(false);
    }
  });
}

process.stdin.resume();
process.stdin.on("end", () => {
  for (const socket of sockets) socket.destroy();
  process.exit(0);
});
