// The real server binary as a child process, its standard output and error
// in files of a test directory. The child starts in the calling thread's
// network namespace (a test may start it from inside Netns::Run).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "support/temp_dir.h"

namespace quenlark::testing {

class BinaryChild {
 public:
  // Runs `binary` with `args` and exactly `env` ("NAME=value" entries) in
  // `dir`, its output in dir/stdout.log and dir/stderr.log. Throws when it
  // cannot start.
  BinaryChild(const std::string& binary, const TempDir& dir, std::vector<std::string> env,
              std::vector<std::string> args = {});
  ~BinaryChild();  // SIGKILL and reap, if still running
  BinaryChild(const BinaryChild&) = delete;
  BinaryChild& operator=(const BinaryChild&) = delete;

  bool Running();
  // The exit status (128 + signal when killed by one).
  int Wait();
  void Signal(int sig);
  pid_t pid() const { return pid_; }

  // The main log: one JSON object per line of standard output.
  std::vector<Json> MainLog() const;
  bool Logged(std::string_view msg) const;

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

}  // namespace quenlark::testing
