// One shop's machine for the fleet tests: the real server binary with a
// fleet link to a TestBroker, in the test's namespace or in a Netns of its
// own (then its port 3000 and its firewall are its own, and the test talks
// to it over that namespace's loopback).
//
// PrivateNamespace moves the whole test process into a network and mount
// namespace of its own first (root needed): the broker's addresses, the
// machines' links and a tmpfs over /opt then exist for this test only.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fleet/test_broker.h"
#include "netns/topology.h"
#include "support/binary_child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace quenlark::testing {

class PrivateNamespace : public ::testing::Environment {
 public:
  void SetUp() override;
};

struct ShopOptions {
  std::string id;        // user name on the broker and machine id
  std::string password;  // on the broker
  std::string fleetKey;
  std::string alerts;  // fleet.alerts
  int keepAliveSecs = 5;
  Netns* ns = nullptr;  // the test's own namespace when null
};

class Shop {
 public:
  static constexpr unsigned short kPort = 3000;

  Shop(const TestBroker& broker, ShopOptions options);

  // Starts the binary and returns once it answers.
  void Start();
  BinaryChild& child() { return *child_; }
  const std::string& id() const { return options_.id; }

  // Finishes the first-boot set-up and signs in as the owner.
  void SignIn();

  HttpReply Send(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& mac = "") const;

 private:
  template <class F>
  auto Inside(F&& fn) const {
    return options_.ns != nullptr ? options_.ns->Run(std::forward<F>(fn)) : fn();
  }

  ShopOptions options_;
  TempDir dir_;
  std::string config_;
  std::string token_;
  std::unique_ptr<BinaryChild> child_;
};

}  // namespace quenlark::testing
