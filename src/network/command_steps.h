// Fixed command sequences, such as the firewall's and the shaper's set-up,
// written as tables: each step is one run of the program with its arguments
// and the context its failure is reported under.
#pragma once

#include <span>
#include <string>

#include "core/command.h"
#include "core/result.h"

namespace quenlark {

struct CommandStep {
  Args args;
  const char* error;  // context of the failure text; nullptr: failure ignored
};

// Runs `program` once per step, in order, through `queue`. The first failing
// step that has a context ends the run with "<context>: <cause>" and leaves
// what the steps before it built; a failing step without one is logged as
// ignored and the run goes on.
[[nodiscard]] Result<void> RunSteps(ExecQueue& queue, const std::string& program, std::span<const CommandStep> steps);

}  // namespace quenlark
