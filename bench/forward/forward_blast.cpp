// Sends 64-byte UDP frames (60 bytes and the FCS) as fast as the kernel takes
// them, from one thread per CPU of the process's affinity mask, each thread
// pinned to its CPU and sending its own flow (source or destination port
// `port` + thread number), through a packet socket that skips the sending
// device's qdisc. The frames are built whole here (MACs, addresses), so the
// receiver of the device sees exactly what a phone or a WAN host would send.
// Counting is left to the caller (the device counters along the path).
//
//   forward_blast DEV SRC_MAC DST_MAC SRC_IP DST_IP SPORT DPORT SECONDS [vary-sport|vary-dport]
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kFrameBytes = 60;
constexpr size_t kBatch = 256;

bool ParseMAC(const char* text, uint8_t out[6]) {
  unsigned v[6];
  if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return true;
}

uint16_t Checksum(const void* data, size_t len) {
  uint32_t sum = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

struct Flow {
  uint8_t src_mac[6], dst_mac[6];
  in_addr src_ip, dst_ip;
  uint16_t sport, dport;
};

std::array<uint8_t, kFrameBytes> Frame(const Flow& f) {
  std::array<uint8_t, kFrameBytes> frame{};
  auto* eth = reinterpret_cast<ether_header*>(frame.data());
  std::memcpy(eth->ether_dhost, f.dst_mac, 6);
  std::memcpy(eth->ether_shost, f.src_mac, 6);
  eth->ether_type = htons(ETHERTYPE_IP);
  auto* ip = reinterpret_cast<iphdr*>(frame.data() + sizeof(ether_header));
  ip->version = 4;
  ip->ihl = 5;
  ip->tot_len = htons(static_cast<uint16_t>(kFrameBytes - sizeof(ether_header)));
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = f.src_ip.s_addr;
  ip->daddr = f.dst_ip.s_addr;
  ip->check = Checksum(ip, sizeof(iphdr));
  auto* udp = reinterpret_cast<udphdr*>(frame.data() + sizeof(ether_header) + sizeof(iphdr));
  udp->source = htons(f.sport);
  udp->dest = htons(f.dport);
  udp->len = htons(static_cast<uint16_t>(kFrameBytes - sizeof(ether_header) - sizeof(iphdr)));
  udp->check = 0;  // none: allowed over IPv4
  return frame;
}

void Send(int ifindex, int cpu, const Flow& flow, const std::atomic<bool>& stop, std::atomic<uint64_t>& sent) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);  // protocol 0: sends only
  if (fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  const int bypass = 1;
  (void)::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &bypass, sizeof bypass);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = ifindex;
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, flow.dst_mac, 6);
  auto frame = Frame(flow);
  iovec iov{frame.data(), frame.size()};
  std::vector<mmsghdr> msgs(kBatch);
  for (auto& m : msgs) {
    m.msg_hdr.msg_name = &to;
    m.msg_hdr.msg_namelen = sizeof to;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  uint64_t mine = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const int n = ::sendmmsg(fd, msgs.data(), kBatch, 0);
    if (n > 0) mine += static_cast<uint64_t>(n);
  }
  sent += mine;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 9) {
    std::fprintf(stderr, "usage: %s DEV SRC_MAC DST_MAC SRC_IP DST_IP SPORT DPORT SECONDS [vary-sport|vary-dport]\n",
                 argv[0]);
    return 2;
  }
  const int ifindex = static_cast<int>(if_nametoindex(argv[1]));
  Flow flow{};
  if (ifindex == 0 || !ParseMAC(argv[2], flow.src_mac) || !ParseMAC(argv[3], flow.dst_mac) ||
      inet_pton(AF_INET, argv[4], &flow.src_ip) != 1 || inet_pton(AF_INET, argv[5], &flow.dst_ip) != 1) {
    std::fprintf(stderr, "bad device, MAC or address\n");
    return 2;
  }
  flow.sport = static_cast<uint16_t>(std::atoi(argv[6]));
  flow.dport = static_cast<uint16_t>(std::atoi(argv[7]));
  const double seconds = std::atof(argv[8]);
  const bool vary_dport = argc > 9 && std::string(argv[9]) == "vary-dport";

  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> threads;
  uint16_t n = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &mask)) continue;
    Flow mine = flow;
    (vary_dport ? mine.dport : mine.sport) += n++;
    threads.emplace_back(Send, ifindex, cpu, mine, std::cref(stop), std::ref(sent));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("%llu\n", static_cast<unsigned long long>(sent.load()));
  return 0;
}
