#include "network/command_steps.h"

namespace quenlark {

Result<void> RunSteps(ExecQueue& queue, const std::string& program, std::span<const CommandStep> steps) {
  for (const CommandStep& step : steps) {
    if (step.error == nullptr) {
      queue.RunIgnoreError(program, step.args);
      continue;
    }
    QL_CHECK_WRAP(step.error, queue.Run(program, step.args));
  }
  return {};
}

}  // namespace quenlark
