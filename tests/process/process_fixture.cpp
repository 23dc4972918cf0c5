/*
 * Isolates the test process, then starts the real binary inside that isolation and probes it. A
 * global test environment sets up the namespaces before the first test, so children started later
 * inherit them. Child picks the program and its environment and leaves the launch to BinaryChild.
 * WaitListening then polls with Connect until the port accepts, and MemoryKb reads figures from
 * /proc.
 */
#include "process/process_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace quenlark::process_testing {
namespace {

using quenlark::testing::TempDir;

class PrivateNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0)
        << "process tests need root for a private network and mount namespace: " << std::strerror(errno);
    // A new mount namespace can still propagate mounts to its parent; making the tree private
    // first keeps the tmpfs below off the host.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // The installation directory stays untouched whatever the binary does.
    if (::access("/opt", F_OK) == 0) {
      ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    }
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }
};

[[maybe_unused]] const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new PrivateNamespace);

std::vector<std::string> Environment(const TempDir& dir, const std::string& config_path,
                                     const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = {"QUENLARK_CONFIG=" + config_path, "QUENLARK_DB_DIR=" + dir.Path("data"),
                                  "QUENLARK_BASE_DIR=" + dir.Path(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return env;
}

// The binary, or a script that lowers the limit and then becomes the binary
// (limits belong to a process: the test's own must stay as they are).
std::string Program(const TempDir& dir, unsigned descriptors) {
  if (descriptors == 0) return QUENLARK_BINARY;
  // exec keeps the script's pid, so signals and /proc lookups by pid reach the binary. If ulimit
  // fails, the script exits 1 instead of running without the limit.
  return dir.Write("limited-quenlark",
                   "#!/bin/sh\nulimit -n " + std::to_string(descriptors) + " || exit 1\nexec " QUENLARK_BINARY "\n", 0755);
}

}  // namespace

Child::Child(const TempDir& dir, const std::string& config_path, const std::vector<std::string>& extra_env,
             unsigned descriptors)
    : BinaryChild(Program(dir, descriptors), dir, Environment(dir, config_path, extra_env)) {}

int Connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitListening(Child& child) {
  // No time limit applies here: the loop ends on a successful connection or when the child exits.
  while (child.Running()) {
    if (const int fd = Connect(); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int64_t MemoryKb(pid_t pid, std::string_view field) {
  std::istringstream in(TempDir::Read("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // Skips the name and one more character, the colon for "VmRSS" or the tab for "VmRSS:". stoll
    // passes over leading blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with(field)) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace quenlark::process_testing
