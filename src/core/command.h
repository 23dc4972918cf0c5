// Running external programs. Never through a shell: the program name is
// looked up in PATH and every argument reaches it unchanged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/thread_annotations.h"

namespace quenlark {

using Args = std::vector<std::string>;

// How one run of a program ended and what it wrote.
struct ProcessOutcome {
  std::string out;    // standard output; with `mergeStderr`, standard error too
  std::string err;    // standard error (empty with `mergeStderr`)
  std::string cause;  // empty on success, else "exit status 2", "signal: killed",
                      // "fork/exec <name>: <reason>" or, for a bare name not
                      // found in PATH, "exec: \"<name>\": executable file not found in $PATH"
  bool ok() const { return cause.empty(); }
};

struct ProcessOptions {
  std::optional<std::chrono::milliseconds> limit;  // kill after this long; none when empty
  bool mergeStderr = false;                      // one stream, in the order written
};

// Runs `name` (looked up in PATH unless it holds a '/') with `args`, standard
// input from /dev/null, default signal handling and an empty signal mask.
// Waits for it to end. Safe to call from any thread.
ProcessOutcome RunProcess(const std::string& name, const Args& args, const ProcessOptions& options);

// Runs one program and returns its standard output. A failure (cannot start,
// non-zero exit, killed) is the error "%s %v: %w (stderr: %s)": the name, the
// arguments in square brackets, the cause, and everything written to
// standard error. Implementations are safe to call from any thread.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  [[nodiscard]] virtual Result<std::string> Run(const std::string& name, const Args& args) = 0;
};

// Runs real processes; `limit` kills a program that runs longer (then the
// cause is "signal: killed"). No limit when empty.
class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(std::optional<std::chrono::milliseconds> limit) : limit_(limit) {}
  [[nodiscard]] Result<std::string> Run(const std::string& name, const Args& args) override;

 private:
  std::optional<std::chrono::milliseconds> limit_;
};

// The time limit of RunCmd.
inline constexpr std::chrono::seconds kRunCmdLimit{30};

// A runner with the 30-second limit, shared by the whole process.
CommandRunner& SystemRunner();

// Runs a program with the 30-second limit.
[[nodiscard]] Result<std::string> RunCmd(const std::string& name, const Args& args);

// "[a b c]": the argument list as error texts print it.
std::string FormatArgs(const Args& args);

// "name [a b c]: <cause> (stderr: <err>)": a failed run as CommandRunner
// reports it.
std::string DescribeFailure(const std::string& name, const Args& args, std::string_view cause, std::string_view err);

// Runs its owner's commands one at a time. `Run` holds the queue for the
// whole command (no time limit: a hanging command holds the queue).
class ExecQueue {
 public:
  explicit ExecQueue(CommandRunner& runner) : runner_(runner) {}

  [[nodiscard]] Result<std::string> Run(const std::string& name, const Args& args) QL_EXCLUDES(mu_);
  // As Run, but a failure becomes a Warn "exec failed (ignored)" and empty text.
  std::string RunIgnoreError(const std::string& name, const Args& args) QL_EXCLUDES(mu_);

 private:
  CommandRunner& runner_;
  Mutex mu_;
};

}  // namespace quenlark
