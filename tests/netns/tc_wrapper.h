// A `tc` stand-in for real-kernel tests, first in PATH while alive: it
// records every argument vector it is given and runs the real `tc`. Only
// when the kernel refuses fq_codel ("Specified qdisc kind is unknown": the
// test machines' kernels lack it, real boards have it) does it run the same
// command again with pfifo in its place. Tests assert the recorded requests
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

  // Every call so far, in order: the arguments as given (fq_codel included).
  std::vector<Args> Calls() const;
  // How many calls the kernel refused fq_codel for and got pfifo instead.
  int Substitutions() const;

 private:
  TcWrapper(std::string old_path) : old_path_(std::move(old_path)) {}
  TempDir dir_;
  std::string old_path_;
};

}  // namespace quenlark::testing
