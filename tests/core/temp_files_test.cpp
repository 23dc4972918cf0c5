// Temporary files named for their process, and their removal once that
// process is gone: a real directory, real processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/temp_files.h"
#include "support/temp_dir.h"

namespace quenlark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The id of a process that has ended (started, then reaped).
pid_t EndedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TempFilesTest, OnlyWhatAnEndedProcessLeftIsRemoved) {
  TempDir tmp;
  const std::string ended = std::to_string(EndedProcess());
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"quenlark-upload-" + ended + "-a1b2c3", true},
      {"quenlark-snapshot-" + ended + "-a1b2c3-journal", true},
      {"quenlark-backup-" + ended + "-a1b2c3.tar.gz", true},
      {"quenlark-restore-" + ended + "-a1b2c3", true},  // a directory, with what it holds
      {"quenlark-upload-" + self + "-a1b2c3", false},
      {"quenlark-update-" + parent + "-a1b2c3.tar.gz", false},
      {"quenlark-upload-a1b2c3", false},           // no process id: not ours to judge
      {"quenlark--" + ended + "-a1b2c3", false},   // no kind
      {"quenlark-upload-" + ended, false},         // nothing after the id
      {"quenlark-up1oad-" + ended + "-a1b2c3", false},
      {"other-" + ended + "-a1b2c3", false},
      {"quenlark.db", false},
  };
  for (const Case& c : cases) {
    if (c.name.starts_with("quenlark-restore-")) {
      tmp.Write(c.name + "/data/quenlark.db", "checked");
    } else {
      tmp.Write(c.name, "x");
    }
  }
  EXPECT_EQ(RemoveOrphanedTempFiles(tmp.Path()), 4);
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    if (!c.removed) kept.push_back(c.name);
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Names(tmp.Path()), kept);
  EXPECT_EQ(RemoveOrphanedTempFiles(tmp.Path() + "/missing"), 0);
}

}  // namespace
}  // namespace quenlark
