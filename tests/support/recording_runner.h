// A CommandRunner that records every argument vector and answers from rules
// the test sets (first matching rule wins). A command no rule matches
// succeeds with empty output, or, given a real runner to pass through to,
// runs there: real-kernel tests see what was asked and what the kernel did.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/thread_annotations.h"

namespace quenlark::testing {

struct RecordedCommand {
  std::string name;
  Args args;
  // The text of the script file the command named after "-f" or "-batch"
  // (`nft -f FILE`, `tc -batch FILE`, `conntrack -R FILE`), read while it
  // ran; empty otherwise.
  std::string script;
  // "name a b c": handy for comparing whole command lists.
  std::string Line() const;
};

class RecordingRunner final : public CommandRunner {
 public:
  using Matcher = std::function<bool(const std::string& name, const Args& args)>;

  RecordingRunner() = default;
  // `passthrough` must outlive this runner.
  explicit RecordingRunner(CommandRunner& passthrough) : passthrough_(&passthrough) {}

  // Commands matching `when` answer with `output`, or fail with `error` when it is not empty.
  void On(Matcher when, std::string output, std::string error = "") QL_EXCLUDES(mu_);
  // Shorthand: the command whose "name args..." line starts with `prefix`.
  void OnPrefix(const std::string& prefix, std::string output, std::string error = "") QL_EXCLUDES(mu_);
  // Commands matching `when` answer what `answer` returns for them (say, an
  // error whose text names a line of the script they run).
  using Answer = std::function<Result<std::string>(const RecordedCommand& command)>;
  void OnAnswer(Matcher when, Answer answer) QL_EXCLUDES(mu_);

  [[nodiscard]] Result<std::string> Run(const std::string& name, const Args& args) override QL_EXCLUDES(mu_);

  std::vector<RecordedCommand> Commands() const QL_EXCLUDES(mu_);
  std::vector<std::string> Lines() const QL_EXCLUDES(mu_);
  // As Lines, except that a command that ran a script file is its line
  // without the file's name, followed by the script's lines, each indented
  // by two spaces: "tc -batch", "  qdisc add ...".
  std::vector<std::string> ScriptLines() const QL_EXCLUDES(mu_);
  void Clear() QL_EXCLUDES(mu_);

 private:
  struct Rule {
    Matcher when;
    Answer answer;
  };
  CommandRunner* const passthrough_ = nullptr;
  mutable Mutex mu_;
  std::vector<Rule> rules_ QL_GUARDED_BY(mu_);
  std::vector<RecordedCommand> commands_ QL_GUARDED_BY(mu_);
};

}  // namespace quenlark::testing
