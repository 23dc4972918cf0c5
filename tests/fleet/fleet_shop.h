// One shop's machine for the fleet tests: the real server binary with a
// fleet link to a TestBroker, in the test's namespace or in a Netns of its
// own (then its port 3000 and its firewall are its own, and the test talks
// to it over that namespace's loopback). The test process itself runs in
// a namespace of its own (OwnNetworkAndMounts), so the broker's addresses
// and the machines' links exist for this test only.
#pragma once

#include <string>

#include "fleet/test_broker.h"
#include "netns/topology.h"
#include "support/server_process.h"

namespace quenlark::testing {

struct ShopOptions {
  std::string id;        // user name on the broker and machine id
  std::string password;  // on the broker
  std::string fleetKey;
  std::string alerts;  // fleet.alerts
  int keepAliveSecs = 5;
  Netns* ns = nullptr;  // the test's own namespace when null
};

class Shop : public ServerProcess {
 public:
  Shop(const TestBroker& broker, const ShopOptions& options);

  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

}  // namespace quenlark::testing
