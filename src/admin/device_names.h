// Names for the phones in the owner's lists: the name each phone gave the
// DHCP server (dnsmasq's lease file, read again whenever it changes) and its
// maker from the IEEE list of address prefixes (oui.txt of Debian's
// ieee-data). The list is indexed on its first use: each prefix with the
// place of its maker's name in the file (about 12 bytes a maker, some 400 KB
// in all); a name is read from the file when asked for.
//
// Thread-safety: every method may run on any thread; the caches are under
// the object's mutex.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records.h"
#include "core/thread_annotations.h"

namespace quenlark::admin {

// Whether the MAC is one a phone made up (the locally administered bit):
// most phones show a new private address to each network, with no maker.
bool IsPrivateMAC(std::string_view mac);

class DeviceNames {
 public:
  struct Paths {
    std::string leases = "/var/lib/misc/dnsmasq.leases";
    std::string oui = "/usr/share/ieee-data/oui.txt";
  };
  explicit DeviceNames(Paths paths);

  // The name the phone gave with its last lease; "" when it gave none, or
  // the file cannot be read. Control characters are dropped, at most 63 bytes.
  std::string Hostname(std::string_view mac) QL_EXCLUDES(mu_);

  // The maker of the MAC's prefix; "" when the prefix is unknown, the
  // address is private, or the list cannot be read.
  std::string Maker(std::string_view mac) QL_EXCLUDES(mu_);

  // The client as the lists show it: `hostname` from the leases when they
  // name the phone, `vendor` from the prefix list when none is stored.
  void Describe(Client& client) QL_EXCLUDES(mu_);

  // Bytes the makers' index holds (0 before its first use).
  size_t IndexBytes() QL_EXCLUDES(mu_);

 private:
  struct Maker24 {
    uint32_t prefix;
    uint32_t offset;  // of the name in the file
    uint16_t length;
  };
  void refreshLeasesLocked() QL_REQUIRES(mu_);
  void indexMakersLocked() QL_REQUIRES(mu_);

  const Paths paths_;
  Mutex mu_;
  // The lease file as last read: its change time and size, and MAC to name.
  std::optional<std::pair<timespec, off_t>> leases_seen_ QL_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> hostnames_ QL_GUARDED_BY(mu_);
  bool makers_indexed_ QL_GUARDED_BY(mu_) = false;
  std::vector<Maker24> makers_ QL_GUARDED_BY(mu_);  // sorted by prefix
  std::unordered_map<uint32_t, std::string> maker_names_ QL_GUARDED_BY(mu_);  // the names read so far
};

}  // namespace quenlark::admin
