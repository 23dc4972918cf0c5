// Names for the process's temporary files (a database snapshot, a backup
// being built, a restore's scratch directory, an upload, an update bundle),
// and their removal after a crash. Each name carries the process id, so a
// start removes what a killed process left without touching the files of
// another one that still runs beside it (on a shared temporary directory).
//
// Thread-safety: no shared state.
#pragma once

#include <string>
#include <string_view>

namespace quenlark {

// A mkstemp/mkdtemp template: "<dir>/quenlark-<kind>-<pid>-XXXXXX" followed
// by `suffix`. `kind` names what the file is for, letters only.
std::string TempTemplate(const std::string& dir, std::string_view kind, std::string_view suffix = "");

// Removes from `dir` every file or directory named by TempTemplate for a
// process that no longer runs;
// returns how many. Files of this process and of running ones stay.
int RemoveOrphanedTempFiles(const std::string& dir);

}  // namespace quenlark
