// Command sequences, such as the firewall's and the shaper's set-up, written
// as tables: each step is one command of the program with its arguments and
// the context its failure is reported under. A table runs as one script file,
// every step one line, in one process (`nft -f FILE`, `tc -batch FILE`).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/result.h"

namespace quenlark {

struct CommandStep {
  Args args;
  std::string error;  // context of the failure text; empty: failure ignored
};

// One process that runs a whole script: `program options... FILE`.
struct ScriptCommand {
  std::string program;
  Args options;
};

// "a b c\n": one command's arguments joined by spaces, as nft joins its own
// arguments and as `tc -batch` splits a line (no argument holds a space).
std::string ScriptLine(const Args& args);

// Every step's ScriptLine, in order.
std::string StepLines(std::span<const CommandStep> steps);

// A failed script run: the runner's error, and the script line (from 1) that
// the program's error text names as "FILE:<line>" (0 when it names none).
struct ScriptFailure {
  Error error;
  size_t line = 0;
};

// Writes `script` to a private temporary file, runs `command` on it through
// `queue` and removes the file. Returns the program's standard output.
// Failing to write the file is a failure of line 0.
[[nodiscard]] std::expected<std::string, ScriptFailure> RunScript(ExecQueue& queue, const ScriptCommand& command,
                                                                  std::string_view script);

// Runs the steps as one script, one line each, after `preamble` (whole lines
// that belong to no step). A failure is "<context>: <cause>" under the
// context of the step whose line the program's error names, or of the first
// step that has one when the line names no step with a context. A script of
// steps that all lack a context never fails: its failure is logged as
// ignored.
[[nodiscard]] Result<void> RunStepScript(ExecQueue& queue, const ScriptCommand& command,
                                         std::span<const CommandStep> steps, std::string_view preamble = "");

}  // namespace quenlark
