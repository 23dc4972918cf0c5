// A `tc` stand-in for real-kernel tests, first in PATH while alive: it
// records every argument vector it is given (each line of a `-batch FILE`
// as one) and runs the real `tc`. Only where the kernel refuses fq_codel
// ("Specified qdisc kind is unknown": the test machines' kernels lack it,
// real boards have it) does it put pfifo in its place: a single command is
// run again with it, a batch file's lines are rewritten before tc reads them. Tests assert the recorded requests
// (what the product asked for) and the tree the kernel ended up with.
//
// Changes the process's PATH: one per process, and only in test binaries.
#pragma once

#include <string>
#include <vector>

#include "core/command.h"
#include "core/result.h"
#include "support/temp_dir.h"

namespace quenlark::testing {

class TcWrapper {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TcWrapper>> Install();
  ~TcWrapper();  // restores PATH

  // Every call so far, in order: the arguments as given (fq_codel included),
  // each line of a batch as one call.
  std::vector<Args> Calls() const;
  // Every tc process so far, in order: its own arguments ("-batch FILE").
  std::vector<Args> Processes() const;
  // How many calls the kernel refused fq_codel for and got pfifo instead.
  int Substitutions() const;

 private:
  TcWrapper(std::string old_path) : old_path_(std::move(old_path)) {}
  TempDir dir_;
  std::string old_path_;
};

}  // namespace quenlark::testing
