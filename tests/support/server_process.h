// The real server binary with a configuration of the test's, in a directory
// of its own, answering on port 3000 of the namespace it runs in (the
// test's own, or one `where` runs it in): started,
// signed in as the owner through the first-boot set-up, and called over
// HTTP (as the owner, or as a phone when a MAC is given; the server must be
// in development mode for that).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "support/binary_child.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace quenlark::testing {

// Moves the test process into a private network and mount namespace (root
// needed) with loopback up and a private /opt, so port 3000 and /opt are its
// own. Register it once with ::testing::AddGlobalTestEnvironment.
class OwnNetworkAndMounts : public ::testing::Environment {
 public:
  void SetUp() override;
};

class ServerProcess {
 public:
  static constexpr unsigned short kPort = 3000;

  // Runs a step of the test's in the server's namespace.
  using Where = std::function<void(const std::function<void()>&)>;

  ServerProcess(const std::string& binary, const Json& config, Where where = {});

  // Starts the binary and waits until it answers.
  void Start();
  BinaryChild& child() { return *child_; }
  const TempDir& dir() const { return dir_; }

  // The owner's first set-up and sign-in; later Sends carry the token.
  void SignIn();
  HttpReply Send(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& mac = "") const;

 private:
  void Inside(const std::function<void()>& step) const;

  std::string binary_;
  Where where_;
  TempDir dir_;
  std::string config_;
  std::string token_;
  std::unique_ptr<BinaryChild> child_;
};

}  // namespace quenlark::testing
