/*
 * Runs external programs without a shell, captures their output and describes in words how a
 * failed run ended. RunProcess starts the child, drains its pipes and reaps it, within a time
 * limit if one is given. ProcessRunner turns a failed outcome into an error, and RunCmd does so
 * through one shared runner. ExecQueue puts a mutex around a runner, so commands sent through the
 * same queue run one at a time.
 */
#include "core/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/logger.h"

extern char** environ;

namespace quenlark {
namespace {

// Owns both ends of a pipe and closes whatever is still open when it goes out of scope.
class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy
    // of a write end would hold back end-of-file. The dup2 copies made for the child do not carry
    // the flag.
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) fds_ = {-1, -1};
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    // Marks the end as closed, so the destructor cannot close a number the system has since given
    // to another file.
    fd = -1;
  }
  std::array<int, 2> fds_{-1, -1};
};

}  // namespace

std::string DescribeFailure(const std::string& name, const Args& args, std::string_view cause, std::string_view err) {
  std::string text = name;
  text += ' ';
  text += FormatArgs(args);
  text += ": ";
  text += cause;
  text += " (stderr: ";
  text += err;
  text += ')';
  return text;
}

// Arguments "-a" and "b c" give "[-a b c]". Nothing is quoted, so the result is for messages and
// cannot be split back into arguments.
std::string FormatArgs(const Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  out += ']';
  return out;
}

ProcessOutcome RunProcess(const std::string& name, const Args& args, const ProcessOptions& options) {
  ProcessOutcome outcome;
  Pipe out_pipe, err_pipe;
  if (!out_pipe.ok() || (!options.mergeStderr && !err_pipe.ok())) {
    outcome.cause = std::string("pipe: ") + std::strerror(errno);
    return outcome;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets end-of-file at once instead of waiting on the server's own
  // input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, options.mergeStderr ? out_pipe.write_end() : err_pipe.write_end(), 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal dispositions and an empty mask, so
  // the server's own signal handling never leaks into it.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The pointers borrow from name and args, which stay alive through the spawn. The two extra
  // places are for the program name and the closing null.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_error = posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or its reads would never reach end-of-file after the
  // child exits.
  out_pipe.CloseWrite();
  err_pipe.CloseWrite();
  if (spawn_error != 0) {
    const bool searched = name.find('/') == std::string::npos;
    outcome.cause = spawn_error == ENOENT && searched
                        ? "exec: \"" + name + "\": executable file not found in $PATH"
                        : "fork/exec " + name + ": " + std::strerror(spawn_error);
    return outcome;
  }

  const auto& limit = options.limit;
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  bool killed = false;
  // A negative descriptor is ignored by poll: with merged streams only the first is read.
  std::array<pollfd, 2> fds{{{out_pipe.read_end(), POLLIN, 0}, {options.mergeStderr ? -1 : err_pipe.read_end(), POLLIN, 0}}};
  int open_streams = options.mergeStderr ? 1 : 2;
  char buf[16384];
  while (open_streams > 0) {
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (!killed) ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      // Waits at most a second before looking at the clock again: with 2500 ms left it waits 1000,
      // with 400 ms left it waits 400.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN, because a hangup may arrive alone and the read
      // then reports the end of the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? outcome.out : outcome.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Makes poll skip this stream from now on. The descriptor itself still belongs to the
        // Pipe, which closes it.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }

  int status = 0;
  // A program may close its outputs and keep running: the limit still holds.
  while (!killed && limit) {
    // Checks without blocking, about every 5 ms, so the deadline can still be enforced.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    ::usleep(5000);
  }
  // Reaps a killed child so no zombie remains, or waits as long as it takes when there is no
  // limit. A signal that interrupts the wait just repeats it.
  if (killed || !limit) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (killed) {
    outcome.cause = "signal: killed";
  } else if (WIFSIGNALED(status)) {
    outcome.cause = std::string("signal: ") + ::strsignal(WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    outcome.cause = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return outcome;
}

Result<std::string> ProcessRunner::Run(const std::string& name, const Args& args) {
  ProcessOutcome outcome = RunProcess(name, args, {.limit = limit_});
  // Captured stderr goes into the error text; on success only stdout is returned.
  if (!outcome.ok()) return Fail(DescribeFailure(name, args, outcome.cause, outcome.err));
  return std::move(outcome.out);
}

CommandRunner& SystemRunner() {
  // Built once, on the first call, and shared by later callers.
  static ProcessRunner runner(std::chrono::duration_cast<std::chrono::milliseconds>(kRunCmdLimit));
  return runner;
}

Result<std::string> RunCmd(const std::string& name, const Args& args) { return SystemRunner().Run(name, args); }

Result<std::string> ExecQueue::Run(const std::string& name, const Args& args) {
  // Held until the command has finished, so a slow one delays the others in this queue.
  MutexLock lock(mu_);
  DefaultLog().Debug("exec", {{"cmd", name}, {"args", args}});
  return runner_.Run(name, args);
}

std::string ExecQueue::RunIgnoreError(const std::string& name, const Args& args) {
  auto out = Run(name, args);
  if (!out) {
    DefaultLog().Repeated(LogLevel::kWarn, "exec failed (ignored)", {{"cmd", name}, {"args", args}, {"error", out.error().message()}});
    // A caller cannot tell this from a command that succeeded and printed nothing.
    return "";
  }
  return std::move(*out);
}

}  // namespace quenlark
