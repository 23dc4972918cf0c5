#include "support/recording_runner.h"

namespace quenlark::testing {

std::string RecordedCommand::Line() const {
  std::string line = name;
  for (const auto& a : args) line += " " + a;
  return line;
}

void RecordingRunner::On(Matcher when, std::string output, std::string error) {
  MutexLock lock(mu_);
  rules_.push_back(Rule{std::move(when), std::move(output), std::move(error)});
}

void RecordingRunner::OnPrefix(const std::string& prefix, std::string output, std::string error) {
  On([prefix](const std::string& name, const Args& args) {
       return RecordedCommand{name, args}.Line().starts_with(prefix);
     },
     std::move(output), std::move(error));
}

Result<std::string> RecordingRunner::Run(const std::string& name, const Args& args) {
  MutexLock lock(mu_);
  commands_.push_back(RecordedCommand{name, args});
  for (const auto& rule : rules_) {
    if (!rule.when(name, args)) continue;
    if (!rule.error.empty()) return Fail(name + " " + FormatArgs(args) + ": " + rule.error + " (stderr: )");
    return rule.output;
  }
  return std::string();
}

std::vector<RecordedCommand> RecordingRunner::Commands() const {
  MutexLock lock(mu_);
  return commands_;
}

std::vector<std::string> RecordingRunner::Lines() const {
  MutexLock lock(mu_);
  std::vector<std::string> lines;
  for (const auto& c : commands_) lines.push_back(c.Line());
  return lines;
}

void RecordingRunner::Clear() {
  MutexLock lock(mu_);
  commands_.clear();
}

}  // namespace quenlark::testing
