// The machine's configuration document (JSON on disk), loaded once at start
// into one `Config` record shared by every component.
//
// Thread-safety: all fields are guarded by the record's reader/writer lock,
// which only the record itself takes and releases. Readers copy what they
// need under the read lock (Read, Snapshot); editors change the fields under
// the write lock for the length of one callback (Edit, EditIfChanged,
// EditInMemory). No reference to the fields outlives a callback. The lock is
// never held across a command or a network call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/json_text.h"
#include "core/result.h"
#include "core/thread_annotations.h"

namespace quenlark {

struct MachineConfig {
  std::string Name;
  std::string Location;
  std::string Timezone;
  bool DevMode = false;
};

struct WANConfig {
  std::string Interface;
  std::string Type;
  std::string IP;
  std::string Gateway;
  std::string DNS;
};

struct LANConfig {
  std::string Interface;
  // Ports the network set-up joins into the bridge named Interface
  // (separated by spaces or commas); empty: Interface is one device.
  std::string Ports;
  std::string IP;
  std::string Netmask;
  std::string DHCPStart;
  std::string DHCPEnd;
};

struct HotspotConfig {
  std::string SSID;
  std::string Password;
  int64_t Channel = 0;
  bool Hidden = false;
};

struct NetworkConfig {
  std::string Mode;
  WANConfig WAN;
  LANConfig LAN;
  HotspotConfig Hotspot;
};

struct BandwidthConfig {
  int64_t DefaultUpKbps = 0;
  int64_t DefaultDownKbps = 0;
  // The Internet link's rate both ways, the bound of all phones together; 0: 100 Mbit/s.
  int64_t LinkKbps = 0;
};

struct CoinslotConfig {
  int64_t GPIOPin = 0;
  double PulseValue = 0;
  int64_t DebounceMs = 0;
  int64_t TimeoutSecs = 0;
};

struct PortalConfig {
  std::string Title;
  std::string Background;
  std::string Logo;
  bool ShowRates = false;
  bool ShowVoucher = false;
  bool ShowDataRates = false;
};

struct AdminConfig {
  std::string Username;
  std::string Password;
  std::string Secret;
};

// The link to the owner's fleet broker; off while Broker is empty.
struct FleetConfig {
  std::string Broker;    // mqtts://host:port, or mqtt://host:port
  std::string CAFile;    // the CA the broker's certificate is checked against
  bool Insecure = false; // allows plain mqtt:// to a broker not on loopback
  std::string Username;
  std::string Password;  // sent to the broker only; never logged or shown
  std::string Prefix;    // the fleet's topic prefix
  std::string MachineId; // this machine's topic level; empty: from its name
  int64_t KeepAliveSecs = 0;
  std::string Key;       // the fleet key that signs commands; a secret like Password
  std::string Alerts;    // event types also published as alerts, comma-separated
};

// The machine's own broker for its coin-slot units; empty and zero fields
// take the defaults of units/unit_link.h.
struct UnitsConfig {
  std::string BrokerDir;       // where the broker's configuration, password and ACL files are written
  int64_t BrokerPort = 0;      // the broker's port on the LAN address and loopback
  std::string BrokerPidFile;   // the running broker's pid file (told to reload by SIGHUP)
  std::string RestartCommand;  // run (no shell) when the broker's listeners change
};

// A board running as a coin-slot unit of a main machine (coin-node mode).
struct CoinNodeConfig {
  std::string Broker;    // mqtt://<main machine's LAN address>:1883 (or mqtts://)
  std::string CAFile;
  std::string Username;  // the unit's user name, as the main machine's admin app showed it
  std::string Password;  // a secret: never logged or shown
};

struct CloudConfig {
  std::string SupabaseURL;
};

// The document's content: a plain value, freely copied.
struct ConfigData {
  MachineConfig Machine;
  NetworkConfig Network;
  BandwidthConfig Bandwidth;
  CoinslotConfig Coinslot;
  PortalConfig Portal;
  AdminConfig Admin;
  CloudConfig Cloud;
  FleetConfig Fleet;
  UnitsConfig Units;
  CoinNodeConfig CoinNode;
};

// Decodes a document: keys matched without regard to case (an exact match
// preferred), unknown keys ignored, a wrong JSON type is an error. Decoding
// into `into` leaves absent keys as they were.
[[nodiscard]] Result<void> DecodeConfig(const Json& document, ConfigData& into);
// Decodes one section (the network request body reuses WAN/LAN/hotspot).
[[nodiscard]] Result<void> DecodeWAN(const Json& object, WANConfig& into);
[[nodiscard]] Result<void> DecodeLAN(const Json& object, LANConfig& into);
[[nodiscard]] Result<void> DecodeHotspot(const Json& object, HotspotConfig& into);
// Puts the defaults of empty/zero fields in place.
void ApplyConfigDefaults(ConfigData& data);
// The document as written: every key, in table order.
Json EncodeConfig(const ConfigData& data);
Json EncodeWAN(const WANConfig& wan);
Json EncodeLAN(const LANConfig& lan);
Json EncodeHotspot(const HotspotConfig& hotspot);

// "/opt/quenlark/config/quenlark.json" unless QUENLARK_CONFIG is set.
std::string ConfigPathFromEnv();

class Config {
 public:
  // Reads and decodes the file at `path` (errors "read config %s: %w",
  // "parse config: %w") and applies the defaults.
  [[nodiscard]] static Result<std::unique_ptr<Config>> ReadFile(const std::string& path);

  // The process-wide record: the first successful call reads `path`; later
  // calls return the same record and ignore their argument. A failed first
  // read leaves no record, so the next call tries again.
  [[nodiscard]] static Result<Config*> Load(const std::string& path);

  const std::string& path() const { return path_; }

  // Runs `read` on the fields under the read lock and returns its result,
  // which must be a copy: a reference or pointer into the fields would
  // outlive the lock.
  template <class F>
  auto Read(F&& read) const QL_EXCLUDES(mu_) {
    using Copied = std::invoke_result_t<F, const ConfigData&>;
    static_assert(!std::is_reference_v<Copied> && !std::is_pointer_v<Copied>,
                  "Config::Read must return a copy of what it reads");
    ReaderLock lock(mu_);
    return std::forward<F>(read)(std::as_const(data_));
  }

  // A copy of every field, taken under the read lock.
  ConfigData Snapshot() const QL_EXCLUDES(mu_);

  // Applies `edit` and saves, both under the write lock. A failed save leaves
  // the record changed and the file as it was.
  [[nodiscard]] Result<void> Edit(const std::function<void(ConfigData&)>& edit) QL_EXCLUDES(mu_);
  // As Edit, but saves only when `edit` returns true (it changed something
  // worth writing); otherwise the file is left untouched.
  [[nodiscard]] Result<void> EditIfChanged(const std::function<bool(ConfigData&)>& edit) QL_EXCLUDES(mu_);
  // Applies `edit` to the record in memory only; the next save writes it.
  void EditInMemory(const std::function<void(ConfigData&)>& edit) QL_EXCLUDES(mu_);

  // Writes the file (errors "marshal config: %w", "write temp config: %w",
  // "rename config: %w"): a 0600 temporary file renamed over the path.
  [[nodiscard]] Result<void> Save() QL_EXCLUDES(mu_);

  explicit Config(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
  mutable SharedMutex mu_;
  ConfigData data_ QL_GUARDED_BY(mu_);

  [[nodiscard]] Result<void> SaveLocked() QL_REQUIRES(mu_);
};

}  // namespace quenlark
