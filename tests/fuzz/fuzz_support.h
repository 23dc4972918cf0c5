// Helpers shared by the fuzz targets: a property check that aborts (so
// libFuzzer reports the input), quiet logging that still checks every line,
// and a scratch directory per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenlark::fuzz {

// Aborts with `what` when `ok` is false. Properties are checked in every
// build of a target, never compiled out.
void Require(bool ok, std::string_view what);
// As Require, printing `detail` (the values that disagree) as well.
void Require(bool ok, std::string_view what, std::string_view detail);

// Routes the default logger into a JSON sink that checks each line is one
// valid JSON object (attribute values come from the input) and discards it.
// Call once, before the first input.
void QuietCheckedLogs();

// The number of log lines written since QuietCheckedLogs.
uint64_t LogLineCount();

// A directory of this process under $TMPDIR (or /tmp), made on first use
// and removed at exit.
const std::string& ScratchDir();

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits `text` at the first '\n': the line before it and the rest after it.
// Without a newline the whole text is the line and the rest is empty.
std::pair<std::string_view, std::string_view> SplitLine(std::string_view text);

}  // namespace quenlark::fuzz
