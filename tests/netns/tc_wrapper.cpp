#include "netns/tc_wrapper.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace quenlark::testing {
namespace {

std::string FindOnPath(const std::string& path, const std::string& program) {
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
  }
  return "";
}

// Arguments are written one per line with a blank line after each call (tc
// arguments never hold a line feed). Errors of the real tc pass through
// unchanged, except the one refusal that is retried.
constexpr char kScript[] = R"(#!/bin/sh
log="$(dirname "$0")/calls.log"
for a in "$@"; do printf '%s\n' "$a"; done >> "$log"
echo >> "$log"
errfile="$(dirname "$0")/stderr.$$"
"@REAL@" "$@" 2>"$errfile"
status=$?
err=$(cat "$errfile"); rm -f "$errfile"
[ $status -eq 0 ] && exit 0
case " $* " in
  *" fq_codel "*)
    case "$err" in
      *"qdisc kind is unknown"*)
        echo substituted >> "$(dirname "$0")/substitutions.log"
        set -- $(for a in "$@"; do [ "$a" = fq_codel ] && echo pfifo || echo "$a"; done)
        exec "@REAL@" "$@" ;;
    esac ;;
esac
printf '%s\n' "$err" >&2
exit $status
)";

}  // namespace

Result<std::unique_ptr<TcWrapper>> TcWrapper::Install() {
  const char* path = std::getenv("PATH");
  const std::string old_path = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  const std::string real = FindOnPath(old_path, "tc");
  if (real.empty()) return Fail("tc is not installed");
  std::unique_ptr<TcWrapper> wrapper(new TcWrapper(old_path));
  std::string script = kScript;
  for (size_t at; (at = script.find("@REAL@")) != std::string::npos;) script.replace(at, 6, real);
  wrapper->dir_.Write("tc", script, 0755);
  ::setenv("PATH", (wrapper->dir_.Path() + ":" + old_path).c_str(), 1);
  return wrapper;
}

TcWrapper::~TcWrapper() { ::setenv("PATH", old_path_.c_str(), 1); }

std::vector<Args> TcWrapper::Calls() const {
  std::vector<Args> calls;
  std::stringstream log(TempDir::Read(dir_.Path("calls.log")));
  Args current;
  for (std::string line; std::getline(log, line);) {
    if (line.empty()) {
      calls.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

int TcWrapper::Substitutions() const {
  std::stringstream log(TempDir::Read(dir_.Path("substitutions.log")));
  int count = 0;
  for (std::string line; std::getline(log, line);) ++count;
  return count;
}

}  // namespace quenlark::testing
