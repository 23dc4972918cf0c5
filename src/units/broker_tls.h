// The local broker's TLS for its units: units reach it over the shop's LAN,
// often the customers' open Wi-Fi, so their logins and coins travel only
// inside TLS. A CA of this machine's own (made once, its key kept in the
// data directory, mode 0600) signs the broker's certificate for the LAN
// address (made again when the address changes). A unit trusts that CA's
// certificate, which the owner downloads from the admin app.
#pragma once

#include <string>

#include "core/result.h"

namespace quenlark::units {

struct BrokerTlsFiles {
  std::string caCert;      // data dir: the CA's certificate (public)
  std::string caKey;       // data dir: its key (0600)
  std::string serverCert;  // broker dir: the broker's certificate
  std::string serverKey;   // broker dir: its key (0640, group mosquitto)
};

BrokerTlsFiles TlsFilesIn(const std::string& data_dir, const std::string& broker_dir);

// Makes the CA when there is none and the broker's certificate when there
// is none or it was made for another address. True when the broker's
// certificate is new (the broker must restart to use it). Errors: OpenSSL's
// or a file's ("write <path>: ...").
[[nodiscard]] Result<bool> EnsureBrokerCertificates(const BrokerTlsFiles& files, const std::string& lan_address);

}  // namespace quenlark::units
