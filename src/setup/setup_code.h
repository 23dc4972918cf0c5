// The machine's set-up code: eight random characters made once per
// installation (and again after a factory reset), kept in a file only root
// can read. Whoever finishes the first-boot wizard, or resets a forgotten
// admin password without the console, must type it: a phone that merely
// reaches the LAN of an unconfigured machine cannot take it over.
//
// The file holds the code as shown ("ABCD-EFGH") and a newline, mode 0600.
// Typed codes are compared in constant time, ignoring letter case, spaces
// and dashes.
//
// Thread-safety: Ensure, Remove and Matches may run on any thread; the code
// read by Ensure is kept under the object's mutex.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/thread_annotations.h"

namespace quenlark::setup {

// The file beside the configuration file ("<dir>/setup-code").
std::filesystem::path SetupCodeFileFor(const std::filesystem::path& config_file);

// The code's canonical form: letters and digits only, upper case.
std::string NormalizeSetupCode(std::string_view typed);

class SetupCode {
 public:
  explicit SetupCode(std::filesystem::path file);

  // The code in the file; when there is none (or it is empty), a new one is
  // made and written first (mode 0600, written whole through a temporary
  // file). Errors: the file cannot be read or written.
  [[nodiscard]] Result<std::string> Ensure() QL_EXCLUDES(mu_);

  // Deletes the file, so that the next Ensure makes a new code. A missing
  // file is not an error.
  [[nodiscard]] Result<void> Remove() QL_EXCLUDES(mu_);

  // Whether `typed` is the code (as Ensure gives it; false when Ensure fails).
  bool Matches(std::string_view typed) QL_EXCLUDES(mu_);

  const std::filesystem::path& file() const { return file_; }

 private:
  Result<std::string> ensureLocked() QL_REQUIRES(mu_);

  const std::filesystem::path file_;
  Mutex mu_;
  std::optional<std::string> code_ QL_GUARDED_BY(mu_);
};

}  // namespace quenlark::setup
