/*
 * A failed check prints to stderr and aborts, and the log sink uses the same check, so a malformed
 * log line stops the run just as a wrong result in a target does.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/json_text.h"
#include "core/logger.h"

namespace quenlark::fuzz {
namespace {

std::atomic<uint64_t> log_lines{0};

}  // namespace

void Require(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void Require(bool ok, std::string_view what, std::string_view detail) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property violated: %.*s\n  %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void QuietCheckedLogs() {
  SetDefaultLog(std::make_shared<Logger>(LogFormat::kJson, LogLevel::kDebug, [](std::string_view line) {
    ++log_lines;
    Require(line.ends_with('\n'), "a log line ends with a newline", line);
    // The check above guarantees a character to remove; with it gone, a '\n' still found lies
    // inside the line.
    line.remove_suffix(1);
    Require(line.find('\n') == std::string_view::npos, "a log line is one line", line);
    Require(Json::accept(line), "a log line is valid JSON", line);
  }));
}

uint64_t LogLineCount() { return log_lines.load(); }

const std::string& ScratchDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* const dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/quenlark-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    Require(::mkdtemp(pattern.data()) != nullptr, "make the scratch directory");
    std::atexit([] {
      // With an error_code a failed removal is ignored; an exception leaving an exit handler would
      // terminate the process.
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return new std::string(pattern);
  }();
  return *dir;
}

std::pair<std::string_view, std::string_view> SplitLine(std::string_view text) {
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return {text, {}};
  // "a\nb\nc" gives "a" and "b\nc"; for "a\n", eol + 1 equals the size, which substr accepts,
  // giving an empty rest.
  return {text.substr(0, eol), text.substr(eol + 1)};
}

}  // namespace quenlark::fuzz
