/*
 * Spawns a program with its output sent to files and follows it by process id until it is reaped.
 * The constructor fills in pid_; Running and Wait collect the exit through waitpid, keep the
 * result in exit_status_ and set pid_ to -1, which tells later calls and the destructor that
 * nothing is left to reap. MainLog reads the output file back through dir_, a reference, so the
 * directory object has to outlive this one.
 */
#include "support/binary_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace quenlark::testing {
namespace {

// An exit with code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

BinaryChild::BinaryChild(const std::string& binary, const TempDir& dir, std::vector<std::string> env,
                         std::vector<std::string> args)
    : dir_(dir) {
  // envp and argv hold bare pointers into env, args and program, so those strings must stay
  // unchanged until posix_spawn returns. Each array ends with a null pointer, which marks its
  // length.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, dir.Path("stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, dir.Path("stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.Path().c_str());
  std::string program = binary;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
}

BinaryChild::~BinaryChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool BinaryChild::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs. Getting the pid back also reaps the
  // child, so the status must be saved now for a later Wait.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    exit_status_ = StatusOf(status);
    return false;
  }
  return true;
}

int BinaryChild::Wait() {
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = StatusOf(status);
  }
  return exit_status_;
}

void BinaryChild::Signal(int sig) { ::kill(pid_, sig); }

std::vector<Json> BinaryChild::MainLog() const {
  std::vector<Json> lines;
  std::istringstream in(TempDir::Read(dir_.path() / "stdout.log"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

bool BinaryChild::Logged(std::string_view msg) const {
  for (const auto& line : MainLog()) {
    if (line["msg"] == msg) return true;
  }
  return false;
}

}  // namespace quenlark::testing
