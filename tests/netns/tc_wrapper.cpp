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
// arguments never hold a line feed). A batch (`tc [-force] -batch FILE`) is
// one process and one call per line of its file. Errors of the real tc pass
// through unchanged, except the one refusal that is retried. A batch cannot
// be retried (the lines before the refused one already took effect): where
// the kernel lacks fq_codel (the "no-fq_codel" mark Install leaves), its
// fq_codel lines become pfifo in the file before the real tc reads it.
constexpr char kScript[] = R"script(#!/bin/sh
set -f
dir="$(dirname "$0")"
for a in "$@"; do printf '%s\n' "$a"; done >> "$dir/processes.log"
echo >> "$dir/processes.log"
batch= prev=
for a in "$@"; do [ "$prev" = -batch ] && batch=$a; prev=$a; done
if [ -n "$batch" ]; then
  while IFS= read -r line; do
    for a in $line; do printf '%s\n' "$a"; done
    echo
  done < "$batch" >> "$dir/calls.log"
  if [ -e "$dir/no-fq_codel" ]; then
    grep ' fq_codel$' "$batch" | sed 's/.*/substituted/' >> "$dir/substitutions.log"
    sed -i 's/ fq_codel$/ pfifo/' "$batch"
  fi
  exec "@REAL@" "$@"
fi
for a in "$@"; do printf '%s\n' "$a"; done >> "$dir/calls.log"
echo >> "$dir/calls.log"
errfile="$dir/stderr.$$"
"@REAL@" "$@" 2>"$errfile"
status=$?
err=$(cat "$errfile"); rm -f "$errfile"
[ $status -eq 0 ] && exit 0
case " $* " in
  *" fq_codel "*)
    case "$err" in
      *"qdisc kind is unknown"*)
        echo substituted >> "$dir/substitutions.log"
        set -- $(for a in "$@"; do [ "$a" = fq_codel ] && echo pfifo || echo "$a"; done)
        exec "@REAL@" "$@" ;;
    esac ;;
esac
printf '%s\n' "$err" >&2
exit $status
)script";

// Reads a log of argument vectors, one argument per line, a blank line after each.
std::vector<Args> ReadCalls(const std::string& path) {
  std::vector<Args> calls;
  std::stringstream log(TempDir::Read(path));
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
  // Whether this kernel knows fq_codel, asked once in a namespace of its own.
  const ProcessOutcome probe = RunProcess("unshare", {"--net", real, "qdisc", "add", "dev", "lo", "root", "fq_codel"}, {});
  if (probe.err.find("qdisc kind is unknown") != std::string::npos) wrapper->dir_.Write("no-fq_codel", "");
  ::setenv("PATH", (wrapper->dir_.Path() + ":" + old_path).c_str(), 1);
  return wrapper;
}

TcWrapper::~TcWrapper() { ::setenv("PATH", old_path_.c_str(), 1); }

std::vector<Args> TcWrapper::Calls() const { return ReadCalls(dir_.Path("calls.log")); }

std::vector<Args> TcWrapper::Processes() const { return ReadCalls(dir_.Path("processes.log")); }

int TcWrapper::Substitutions() const {
  std::stringstream log(TempDir::Read(dir_.Path("substitutions.log")));
  int count = 0;
  for (std::string line; std::getline(log, line);) ++count;
  return count;
}

}  // namespace quenlark::testing
