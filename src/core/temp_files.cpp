#include "core/temp_files.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

namespace quenlark {
namespace {

constexpr std::string_view kPrefix = "quenlark-";

// The process id a TempTemplate name carries, or 0 for any other name.
pid_t OwnerOf(std::string_view name) {
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  size_t at = 0;
  while (at < name.size() && std::isalpha(static_cast<unsigned char>(name[at]))) ++at;
  if (at == 0 || at >= name.size() || name[at] != '-') return 0;
  pid_t pid = 0;
  size_t digits = 0;
  for (++at; at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])); ++at, ++digits) {
    pid = pid * 10 + (name[at] - '0');
    if (digits > 9) return 0;
  }
  if (digits == 0 || at >= name.size() || name[at] != '-') return 0;
  return pid;
}

// Whether `pid` still runs. A reused id keeps the files until that process
// ends too; the temporary directory of a board is emptied at boot anyway.
bool Running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::string TempTemplate(const std::string& dir, std::string_view kind, std::string_view suffix) {
  return dir + "/" + std::string(kPrefix) + std::string(kind) + "-" + std::to_string(::getpid()) + "-XXXXXX" +
         std::string(suffix);
}

int RemoveOrphanedTempFiles(const std::string& dir) {
  std::error_code ec;
  int removed = 0;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const pid_t owner = OwnerOf(entry.path().filename().string());
    if (owner <= 0 || owner == self || Running(owner)) continue;
    std::error_code gone;
    if (std::filesystem::remove_all(entry.path(), gone) > 0 && !gone) ++removed;
  }
  return removed;
}

}  // namespace quenlark
