// The hotspot's world for browser tests: three named network namespaces
// joined by veth pairs, with addresses that exist only inside them.
//
//   phone                       gateway (the binary)              wan
//   ql-ph0 10.201.0.2/24 <--> ql-lan0 10.201.0.1/24
//   (default via 10.201.0.1)    ql-wan0 172.31.201.1/24 <--> ql-up0 172.31.201.2/24
//                               (default via 172.31.201.2)        (a web site: wan-site.mjs)
//
// The phone has a fixed MAC, so the gateway identifies it through its
// neighbour table, as it does a real phone. The WAN has no route back to the
// LAN: the phone reaches it only through the gateway's masquerade. Names
// carry the test process's id, so parallel test files never collide;
// destroy() removes the namespaces with everything in them.
//
//   const hotspot = createHotspot();
//   const site = await hotspot.startSite();      // http://172.31.201.2/
//   hotspot.path('gateway')                      // /run/netns/<name>, for nsenter
//   hotspot.destroy();
import { execFileSync, spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export const PHONE_IP = '10.201.0.2';
export const PHONE_MAC = '02:51:4c:00:00:23';
export const LAN_IP = '10.201.0.1';
export const WAN_IP = '172.31.201.2';
export const LAN_IF = 'ql-lan0';
export const WAN_IF = 'ql-wan0';

const ip = (...args) => execFileSync('ip', args, { encoding: 'utf8', timeout: 20000 });

export function createHotspot() {
  const names = {
    phone: `ql-ph-${process.pid}`,
    gateway: `ql-gw-${process.pid}`,
    wan: `ql-wan-${process.pid}`,
  };
  const children = [];
  const hotspot = {
    names,
    path: (which) => `/run/netns/${names[which]}`,
    // Runs `program args...` inside a namespace; returns its output.
    exec: (which, program, args) => execFileSync('nsenter', [`--net=${hotspot.path(which)}`, '--', program, ...args], {
      encoding: 'utf8', timeout: 20000,
    }),
    // The WAN's web site (wan-site.mjs) on port 80; resolves once it listens.
    // Its standard output tells what became of each download.
    startSite() {
      const child = spawn('nsenter', [`--net=${hotspot.path('wan')}`, '--', process.execPath, join(here, 'wan-site.mjs')],
        { stdio: ['ignore', 'pipe', 'inherit'] });
      children.push(child);
      let out = '';
      const site = { output: () => out };
      return new Promise((resolve, reject) => {
        child.stdout.on('data', (d) => {
          out += d;
          if (out.includes('listening\n')) resolve(site);
        });
        child.on('exit', (code) => reject(new Error(`the WAN site exited (${code}): ${out}`)));
      });
    },
    destroy() {
      for (const child of children) child.kill('SIGKILL');
      for (const name of Object.values(names)) {
        try { ip('netns', 'del', name); } catch { /* never made */ }
      }
    },
  };
  try {
    for (const name of Object.values(names)) {
      ip('netns', 'add', name);
      ip('-n', name, 'link', 'set', 'lo', 'up');
    }
    const { phone, gateway, wan } = names;
    ip('link', 'add', 'name', 'ql-ph0', 'netns', phone, 'address', PHONE_MAC, 'type', 'veth',
      'peer', 'name', LAN_IF, 'netns', gateway);
    ip('link', 'add', 'name', WAN_IF, 'netns', gateway, 'type', 'veth', 'peer', 'name', 'ql-up0', 'netns', wan);
    const steps = [
      [phone, 'addr', 'add', `${PHONE_IP}/24`, 'dev', 'ql-ph0'],
      [phone, 'link', 'set', 'ql-ph0', 'up'],
      [phone, 'route', 'add', 'default', 'via', LAN_IP],
      [gateway, 'addr', 'add', `${LAN_IP}/24`, 'dev', LAN_IF],
      [gateway, 'link', 'set', LAN_IF, 'up'],
      [gateway, 'addr', 'add', '172.31.201.1/24', 'dev', WAN_IF],
      [gateway, 'link', 'set', WAN_IF, 'up'],
      [gateway, 'route', 'add', 'default', 'via', WAN_IP],
      [wan, 'addr', 'add', `${WAN_IP}/24`, 'dev', 'ql-up0'],
      [wan, 'link', 'set', 'ql-up0', 'up'],
    ];
    for (const [ns, ...args] of steps) ip('-n', ns, ...args);
  } catch (e) {
    hotspot.destroy();
    throw e;
  }
  return hotspot;
}
