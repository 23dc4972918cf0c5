/*
 * Runs the server binary as a child process and talks to it over HTTP, once the test process has
 * namespaces of its own. Start launches the child and polls its health path; SignIn then reads the
 * setup code from the shared directory and keeps the token that Send adds to later requests. The
 * launch, the polls and the requests all go through Inside, so they share one namespace.
 */
#include "support/server_process.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/wait_until.h"

namespace quenlark::testing {

void OwnNetworkAndMounts::SetUp() {
  ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << "needs root: " << std::strerror(errno);
  // The copied mounts may still share propagation with the parent namespace, where the tmpfs below
  // would then show up too.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  if (::access("/opt", F_OK) == 0) {
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=16m"), 0);
  }
  ASSERT_EQ(std::system("ip link set lo up"), 0);
}

// config_ is written through dir_, so dir_ must stay declared before it in the class.
ServerProcess::ServerProcess(const std::string& binary, const Json& config, Where where)
    : binary_(binary), where_(std::move(where)), config_(dir_.Write("config/quenlark.json", config.dump())) {}

// where_ has to run the step before it returns: callers capture locals by reference and read them
// straight after.
void ServerProcess::Inside(const std::function<void()>& step) const {
  if (where_) {
    where_(step);
  } else {
    step();
  }
}

void ServerProcess::Start() {
  Inside([&] {
    child_ = std::make_unique<BinaryChild>(
        binary_, dir_,
        std::vector<std::string>{"QUENLARK_CONFIG=" + config_, "QUENLARK_DB_DIR=" + dir_.Path("data"),
                                 "QUENLARK_BASE_DIR=" + dir_.Path(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  });
  // A child that exits also ends the wait, so the assertion below shows its stderr instead of a
  // timeout.
  WaitUntil(
      [&] {
        bool answers = false;
        Inside([&] { answers = TrySendHttp(kPort, {.path = "/api/health"}).status == 200; });
        return !child_->Running() || answers;
      },
      "the server to answer");
  ASSERT_TRUE(child_->Running()) << TempDir::Read(dir_.Path("stderr.log"));
}

void ServerProcess::SignIn() {
  // The code the machine made at its first start, as the owner reads it on the console.
  const Json setup = {{"adminPassword", "owner-pass-1"}, {"setupCode", TempDir::Read(dir_.Path("config/setup-code"))}};
  const HttpReply saved = Send("POST", "/setup", setup.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const HttpReply login = Send("POST", "/api/admin/login", R"({"password":"owner-pass-1"})");
  ASSERT_EQ(login.status, 200) << login.body;
  token_ = login.json().value("token", "");
}

HttpReply ServerProcess::Send(const std::string& method, const std::string& path, const std::string& body,
                              const std::string& mac) const {
  HttpCall call{.method = method, .path = path, .body = body};
  if (!token_.empty()) call.headers.emplace_back("Authorization", "Bearer " + token_);
  if (!mac.empty()) call.headers.emplace_back("X-Test-MAC", mac);
  HttpReply reply;
  Inside([&] { reply = SendHttp(kPort, call); });
  return reply;
}

}  // namespace quenlark::testing
