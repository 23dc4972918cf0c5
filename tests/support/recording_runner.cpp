/*
 * Records each command and picks an answer for it. Run stores the command with the text of its
 * script file, then tries the rules in the order they were added; the first match answers, else
 * passthrough_ runs the command if set, else the result is an empty success. On and OnPrefix end
 * in OnAnswer, so all rules share one list, guarded with the commands by mu_.
 */
#include "support/recording_runner.h"

#include <fstream>
#include <sstream>

namespace quenlark::testing {

std::string RecordedCommand::Line() const {
  std::string line = name;
  for (const auto& a : args) line += " " + a;
  return line;
}

namespace {

// The text of the file named after "-f", "-batch" or "-R" (conntrack), if any.
std::string ScriptOf(const Args& args) {
  // The bound i + 1 leaves out a flag with nothing after it. The first flag found decides, and a
  // file that cannot be opened gives empty text.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-f" && args[i] != "-batch" && args[i] != "-R") continue;
    std::ifstream in(args[i + 1]);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return "";
}

}  // namespace

void RecordingRunner::On(Matcher when, std::string output, std::string error) {
  OnAnswer(std::move(when), [output = std::move(output), error = std::move(error)](
                                const RecordedCommand& c) -> Result<std::string> {
    if (!error.empty()) return Fail(DescribeFailure(c.name, c.args, error, ""));
    return output;
  });
}

void RecordingRunner::OnAnswer(Matcher when, Answer answer) {
  MutexLock lock(mu_);
  rules_.push_back(Rule{std::move(when), std::move(answer)});
}

void RecordingRunner::OnPrefix(const std::string& prefix, std::string output, std::string error) {
  On([prefix](const std::string& name, const Args& args) {
       // A plain text comparison of the joined line: the prefix "ip a" also matches "ip addr".
       return RecordedCommand{name, args}.Line().starts_with(prefix);
     },
     std::move(output), std::move(error));
}

Result<std::string> RecordingRunner::Run(const std::string& name, const Args& args) {
  {
    MutexLock lock(mu_);
    // The script is read during the call, so the record keeps its text even if the caller later
    // deletes or rewrites the file.
    commands_.push_back(RecordedCommand{name, args, ScriptOf(args)});
    for (const auto& rule : rules_) {
      // Matcher and answer run with mu_ held, so no other thread can add a command and move the
      // one that commands_.back() refers to.
      if (rule.when(name, args)) return rule.answer(commands_.back());
    }
  }
  // Unlocked: concurrent callers' commands run as they would without the recorder.
  if (passthrough_ != nullptr) return passthrough_->Run(name, args);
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

std::vector<std::string> RecordingRunner::ScriptLines() const {
  MutexLock lock(mu_);
  std::vector<std::string> lines;
  for (const auto& c : commands_) {
    if (c.script.empty()) {
      lines.push_back(c.Line());
      continue;
    }
    // Leaves out the last argument and shows the script instead: "nft -f /tmp/a" holding "flush
    // ruleset" gives "nft -f", then "  flush ruleset".
    lines.push_back(RecordedCommand{c.name, Args(c.args.begin(), c.args.end() - 1)}.Line());
    std::stringstream script(c.script);
    for (std::string line; std::getline(script, line);) lines.push_back("  " + line);
  }
  return lines;
}

void RecordingRunner::Clear() {
  MutexLock lock(mu_);
  // The rules stay in force; just the recorded commands go.
  commands_.clear();
}

}  // namespace quenlark::testing
