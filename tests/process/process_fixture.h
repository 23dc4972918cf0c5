// What the tests of the real binary share: the private network and mount
// namespace every test process moves into first (root needed; port 3000 and
// /opt are then private to it and its children), the binary as a child with
// a temporary configuration, and small probes of it from outside.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/binary_child.h"
#include "support/temp_dir.h"

namespace quenlark::process_testing {

constexpr int kPort = 3000;

// The binary as a child process with its output in files.
class Child : public quenlark::testing::BinaryChild {
 public:
  // `extra_env`: more NAME=value entries, such as the board's TZ.
  // `descriptors`: when not 0, the child's descriptor limit (soft and hard,
  // so it cannot raise it), as on a board.
  Child(const quenlark::testing::TempDir& dir, const std::string& config_path,
        const std::vector<std::string>& extra_env = {}, unsigned descriptors = 0);
};

// A connection to 127.0.0.1:kPort; -1 when refused.
int Connect();

// Waits until the child listens (true) or ends (false).
bool WaitListening(Child& child);

// A process's resident memory in kB ("VmRSS") or its peak ("VmHWM").
int64_t MemoryKb(pid_t pid, std::string_view field);

}  // namespace quenlark::process_testing
