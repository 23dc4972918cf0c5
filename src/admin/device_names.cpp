/*
 * Answers from two text files it only reads. Lease names are held as a whole map, replaced when
 * the file's change time or size differs; makers are held as sorted prefixes with file offsets,
 * built once, so a name costs a second read unless it is cached. Both lookups normalise the MAC
 * first, so its spelling does not matter. Functions ending in Locked rely on the caller holding
 * the mutex.
 */
#include "admin/device_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "core/mac.h"

namespace quenlark::admin {

namespace {

constexpr size_t kMaxHostname = 63;
// Names looked up are kept; a list this long is dropped and read anew.
constexpr size_t kMaxCachedMakers = 4096;

// The first three bytes of a normalised MAC ("AA:BB:CC:…"), or nullopt.
std::optional<uint32_t> Prefix24(std::string_view mac) {
  if (mac.size() < 8) return std::nullopt;
  uint32_t value = 0;
  // The separators at 2 and 5 are skipped without being checked: "58:85:E9" gives 0x5885E9.
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    const char c = mac[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                           : (std::toupper(c) - 'A' + 10));
  }
  return value;
}

std::string Printable(std::string_view text, size_t limit) {
  std::string out;
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up (UTF-8 names), which a signed char would make negative and
    // drop.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (out.size() == limit) break;
    out += c;
  }
  return out;
}

}  // namespace

bool IsPrivateMAC(std::string_view mac) {
  const auto prefix = Prefix24(NormalizeMAC(mac));
  // The first byte sits in bits 16 to 23: 0xDA has the 0x02 bit set and is private, 0x58 is not.
  // Text that does not parse counts as not private.
  return prefix && (*prefix >> 16 & 0x02) != 0;
}

DeviceNames::DeviceNames(Paths paths) : paths_(std::move(paths)) {}

void DeviceNames::refreshLeasesLocked() {
  struct stat st {};
  if (::stat(paths_.leases.c_str(), &st) != 0) {
    // Forgetting the stamp too makes a file that comes back be read again, even with its old time
    // and size.
    hostnames_.clear();
    leases_seen_.reset();
    return;
  }
  // Taken before the file is read: if it changes during the read, the older stamp is stored and
  // the next call sees a difference.
  const std::pair<timespec, off_t> seen{st.st_mtim, st.st_size};
  if (leases_seen_ && leases_seen_->first.tv_sec == seen.first.tv_sec &&
      leases_seen_->first.tv_nsec == seen.first.tv_nsec && leases_seen_->second == seen.second) {
    return;
  }
  // "<expiry> <mac> <ip> <hostname or *> <client id>", one lease a line.
  std::ifstream in(paths_.leases);
  std::unordered_map<std::string, std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string expiry, mac, ip, name;
    if (!(fields >> expiry >> mac >> ip >> name) || name == "*" || !IsValidMAC(mac)) continue;
    // A later line for the same MAC replaces the earlier one.
    names[NormalizeMAC(mac)] = Printable(name, kMaxHostname);
  }
  hostnames_ = std::move(names);
  leases_seen_ = seen;
}

std::string DeviceNames::Hostname(std::string_view mac) {
  MutexLock lock(mu_);
  refreshLeasesLocked();
  auto it = hostnames_.find(NormalizeMAC(mac));
  return it == hostnames_.end() ? "" : it->second;
}

void DeviceNames::indexMakersLocked() {
  makers_indexed_ = true;
  // "58-85-E9   (hex)\t\tRealme Chongqing …": the name follows the tabs.
  std::ifstream in(paths_.oui, std::ios::binary);
  std::string line;
  // `at` is the offset of the current line's start; binary mode keeps it a plain byte count. The
  // step also runs after `continue`, so skipped lines do not shift it.
  for (std::streamoff at = 0; std::getline(in, line); at = in.tellg()) {
    const size_t hex = line.find("(hex)");
    if (hex == std::string::npos || line.size() < 8 || line[2] != '-' || line[5] != '-') continue;
    std::string mac = line.substr(0, 8);
    std::replace(mac.begin(), mac.end(), '-', ':');
    const auto prefix = Prefix24(mac);
    size_t start = line.find_first_not_of(" \t", hex + 5);
    if (!prefix || start == std::string::npos) continue;
    size_t end = line.find_last_not_of(" \t\r");
    // In the sample line above the name starts at byte 18 of the line, after "(hex)" at 11 and two
    // tabs. The trailing "\r" is left out of the length.
    makers_.push_back({*prefix, static_cast<uint32_t>(at + static_cast<std::streamoff>(start)),
                       static_cast<uint16_t>(std::min<size_t>(end + 1 - start, 0xffff))});
  }
  // Maker's binary search needs this order.
  std::sort(makers_.begin(), makers_.end(), [](const Maker24& a, const Maker24& b) { return a.prefix < b.prefix; });
  makers_.shrink_to_fit();
}

std::string DeviceNames::Maker(std::string_view mac) {
  const std::string normal = NormalizeMAC(mac);
  const auto prefix = Prefix24(normal);
  if (!prefix || IsPrivateMAC(normal)) return "";
  MutexLock lock(mu_);
  if (!makers_indexed_) indexMakersLocked();
  if (auto cached = maker_names_.find(*prefix); cached != maker_names_.end()) return cached->second;
  auto it = std::lower_bound(makers_.begin(), makers_.end(), *prefix,
                             [](const Maker24& m, uint32_t p) { return m.prefix < p; });
  if (it == makers_.end() || it->prefix != *prefix) return "";
  std::string name(it->length, '\0');
  const int fd = ::open(paths_.oui.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, name.data(), name.size(), it->offset);
  if (fd >= 0) ::close(fd);
  // A failed or short read is not cached, so the next call tries again.
  if (got != static_cast<ssize_t>(name.size())) return "";
  if (maker_names_.size() >= kMaxCachedMakers) maker_names_.clear();
  return maker_names_[*prefix] = Printable(name, 255);
}

size_t DeviceNames::IndexBytes() {
  MutexLock lock(mu_);
  return makers_.capacity() * sizeof(Maker24);
}

// Takes no lock itself, since Hostname and Maker each lock the mutex in turn.
void DeviceNames::Describe(Client& client) {
  if (std::string name = Hostname(client.mac); !name.empty()) client.hostname = std::move(name);
  if (client.vendor.empty()) client.vendor = Maker(client.mac);
}

}  // namespace quenlark::admin
