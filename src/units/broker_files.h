// The files that set up the machine's own Mosquitto broker for its
// coin-slot units, written from the units table whenever it changes:
//   quenlark-units.conf    a TLS listener on the LAN address (broker_tls.h)
//                          and a plain one on loopback (for this machine's
//                          own client), no anonymous clients, the two files
//                          below
//   quenlark-units.passwd  one line per unit and one for this machine, each
//                          with the broker's own password hash (never the
//                          password)
//   quenlark-units.acl     this machine reads every unit's topics; a unit
//                          writes only units/<its user name>/coins and
//                          .../status, so one unit's login cannot send coins
//                          as another
// Each file is written whole to a temporary file beside it and renamed over
// the old one, so the broker never reads half a file. The file names are
// fixed and user names are made by this program (UnitUserName), so nothing
// an owner types reaches a path or a broker directive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quenlark::units {

inline constexpr std::string_view kTopicRoot = "units";
inline constexpr std::string_view kConfFile = "quenlark-units.conf";
inline constexpr std::string_view kPasswordFile = "quenlark-units.passwd";
inline constexpr std::string_view kAclFile = "quenlark-units.acl";

// units/<user>/coins and units/<user>/status.
std::string CoinTopic(std::string_view user);
std::string StatusTopic(std::string_view user);

// A new unit's user name ("unit-" and 8 random hex digits) and a password
// (24 random base64url characters). Error: no random bytes.
[[nodiscard]] Result<std::string> UnitUserName();
[[nodiscard]] Result<std::string> NewBrokerPassword();

// Mosquitto's own password-file hash ("$7$": PBKDF2-SHA-512, 101 rounds, a
// random 12-byte salt, base64 fields), as mosquitto_passwd writes it.
[[nodiscard]] Result<std::string> BrokerPasswordHash(std::string_view password);

struct BrokerAccount {
  std::string user;
  std::string passwordHash;
};

struct BrokerFiles {
  std::string dir;
  std::string lanAddress;  // empty: loopback only
  int port = 8883;
  std::string certFile;    // the LAN listener's certificate and key
  std::string keyFile;
  BrokerAccount machine;   // this machine's own client: reads every unit
  std::vector<BrokerAccount> units;
};

// The three files' texts, file name first.
std::vector<std::pair<std::string, std::string>> BrokerFileTexts(const BrokerFiles& files);

// The file's content; empty when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

// Writes `text` whole to a temporary file beside `path` (mode `mode`; group
// mosquitto when `broker_group` and the group exists) and renames it over
// `path`. Error: "write <path>: <step>: <cause>".
[[nodiscard]] Result<void> WriteWholeFile(const std::string& path, const std::string& text, unsigned mode,
                                          bool broker_group);

// Writes the files (0640; the password file's hashes are still secrets).
// True when the configuration file (the listeners) changed. Error: "write
// <path>: <cause>".
[[nodiscard]] Result<bool> WriteBrokerFiles(const BrokerFiles& files);

}  // namespace quenlark::units
