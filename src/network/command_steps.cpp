/*
 * Joins a table of commands into one text, has a single process run it from a temporary file, and
 * traces a failure back to the command behind it. RunStepScript puts the preamble before
 * StepLines, hands the text to RunScript, and picks the failure's context by the line number
 * NamedLine finds in the error text. That lookup relies on every step giving exactly one line.
 */
#include "network/command_steps.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/logger.h"
#include "core/number.h"

namespace quenlark {
namespace {

// The line number after the first "<path>:" that is followed by digits.
size_t NamedLine(std::string_view text, std::string_view path) {
  const std::string prefix = std::string(path) + ":";
  for (size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    const std::string_view rest = text.substr(at + prefix.size());
    const std::string_view digits = rest.substr(0, std::min(rest.find_first_not_of("0123456789"), rest.size()));
    // A path followed by no number, or by 0, is passed over: "FILE: bad, see FILE:12:3" gives 12.
    if (auto n = ParseInteger(digits, IntegerSyntax::kDigitsOnly); n && *n > 0) return static_cast<size_t>(*n);
  }
  return 0;
}

}  // namespace

std::string ScriptLine(const Args& args) {
  std::string line;
  // A step without arguments still yields a bare newline, so later steps keep their line numbers.
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  return line + "\n";
}

std::string StepLines(std::span<const CommandStep> steps) {
  std::string lines;
  for (const CommandStep& step : steps) lines += ScriptLine(step.args);
  return lines;
}

std::expected<std::string, ScriptFailure> RunScript(ExecQueue& queue, const ScriptCommand& command,
                                                    std::string_view script) {
  const std::string name = "quenlark-" + command.program + "-XXXXXX";
  std::string path = (std::filesystem::temp_directory_path() / name).string();
  // mkstemp fills in the X's within `path` itself, which from here on names the real file.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return std::unexpected(ScriptFailure{Error("create script: " + std::string(std::strerror(errno)))});
  const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  // Saved at once, since close may overwrite errno.
  const int write_errno = errno;
  ::close(fd);
  std::expected<std::string, ScriptFailure> ran;
  if (!written) {
    ran = std::unexpected(ScriptFailure{Error("write script: " + std::string(std::strerror(write_errno)))});
  } else {
    Args args = command.options;
    args.push_back(path);
    auto out = queue.Run(command.program, args);
    if (out) {
      ran = std::move(*out);
    } else {
      // Taken before the error is moved from below.
      const size_t line = NamedLine(out.error().message(), path);
      ran = std::unexpected(ScriptFailure{std::move(out.error()), line});
    }
  }
  ::unlink(path.c_str());
  return ran;
}

Result<void> RunStepScript(ExecQueue& queue, const ScriptCommand& command, std::span<const CommandStep> steps,
                           std::string_view preamble) {
  auto ran = RunScript(queue, command, std::string(preamble) + StepLines(steps));
  if (ran) return {};

  const auto first = std::ranges::find_if(steps, [](const CommandStep& s) { return !s.error.empty(); });
  if (first == steps.end()) {
    DefaultLog().Repeated(LogLevel::kWarn, "exec failed (ignored)", {{"cmd", command.program}, {"error", ran.error().error.message()}});
    return {};
  }
  // Counts newlines, so a preamble lacking its last one would shift every step's number.
  const size_t preamble_lines = static_cast<size_t>(std::ranges::count(preamble, '\n'));
  const std::string* context = &first->error;
  if (const size_t line = ran.error().line; line > preamble_lines && line - preamble_lines <= steps.size()) {
    if (const std::string& named = steps[line - preamble_lines - 1].error; !named.empty()) context = &named;
  }
  return Wrap(*context, ran.error().error);
}

}  // namespace quenlark
