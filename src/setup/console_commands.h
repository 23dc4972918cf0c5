// The commands an owner runs on the board's console (as root), beside the
// server itself:
//   quenlark setup-code          prints the set-up code and what it is for
//   quenlark setup-code --boot   the same on the board's console, only while
//                                the machine is not set up (the service runs
//                                it before the server at every start)
//   quenlark reset-password      sets a new admin password, read from the
//                                terminal (twice, not echoed) or from stdin
// The set-up code is made when there is none yet.
#pragma once

#include <string>
#include <vector>

namespace quenlark::setup {

struct ConsolePaths {
  std::string configFile;    // quenlark.json; the set-up code lies beside it
  std::string databaseFile;  // quenlark.db
  std::string console;       // where --boot writes ("/dev/console")
};

// Runs the command named by `args` (the arguments after the program's
// name); the exit status (0 done, 1 failed, 2 bad usage).
int RunConsoleCommand(const std::vector<std::string>& args, const ConsolePaths& paths);

}  // namespace quenlark::setup
