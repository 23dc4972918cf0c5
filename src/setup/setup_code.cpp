/*
 * Keeps one set-up code in a file and, once read or made, in memory under the mutex. Ensure and
 * Matches share ensureLocked, which takes the code from memory, then from the file, and otherwise
 * makes one; Remove drops both copies. Memory holds the bare characters, while the file and the
 * display carry the dash.
 */
#include "setup/setup_code.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/password.h"
#include "core/tokens.h"

namespace quenlark::setup {

namespace {

constexpr size_t kCodeLength = 8;

// `code` needs at least four characters, or substr(4) throws. "ABCDEFGH" becomes "ABCD-EFGH".
std::string Shown(const std::string& code) { return code.substr(0, 4) + "-" + code.substr(4); }

Result<void> WriteRootOnly(const std::filesystem::path& file, const std::string& text) {
  const std::string tmp = file.string() + ".tmp";
  ::unlink(tmp.c_str());  // a left-over temporary file would keep its own mode
  // O_EXCL makes the open fail if the name exists again, so the 0600 mode belongs to a file
  // created here.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("write set-up code " + tmp + ": " + std::strerror(errno));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Kept because close may overwrite errno before the message is built.
  const int write_err = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(tmp.c_str());
    return Fail("write set-up code " + tmp + ": " + std::strerror(written ? errno : write_err));
  }
  // The rename replaces the old file in one step: a reader finds the former content or the whole
  // new code, not a part.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail("write set-up code " + file.string() + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace

std::filesystem::path SetupCodeFileFor(const std::filesystem::path& config_file) {
  return config_file.parent_path() / "setup-code";
}

std::string NormalizeSetupCode(std::string_view typed) {
  std::string out;
  for (const char c : typed) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) out += static_cast<char>(std::toupper(u));
  }
  return out;
}

SetupCode::SetupCode(std::filesystem::path file) : file_(std::move(file)) {}

Result<std::string> SetupCode::Ensure() {
  MutexLock lock(mu_);
  return ensureLocked();
}

Result<std::string> SetupCode::ensureLocked() {
  // Once cached, the file is not read again until Remove clears the code, so later edits to it go
  // unnoticed.
  if (code_) return Shown(*code_);
  std::error_code ec;
  if (std::filesystem::exists(file_, ec)) {
    std::ifstream in(file_);
    std::string line;
    // An empty file ends the read without setting bad(), so it passes on to be replaced; only a
    // failed open or a real read error stops here.
    if (!in || (!std::getline(in, line) && in.bad())) {
      return Fail("read set-up code " + file_.string() + ": " + std::strerror(errno));
    }
    // A damaged file is replaced: the console shows the new code.
    if (std::string code = NormalizeSetupCode(line); code.size() == kCodeLength) {
      code_ = std::move(code);
      return Shown(*code_);
    }
  } else if (ec) {
    return Fail("read set-up code " + file_.string() + ": " + ec.message());
  }
  std::string code = QL_TRY(GenerateVoucherCode(kCodeLength));
  // Written before it is cached: after a failed write `code_` stays empty, and the next call tries
  // again.
  QL_CHECK(WriteRootOnly(file_, Shown(code) + "\n"));
  code_ = std::move(code);
  return Shown(*code_);
}

Result<void> SetupCode::Remove() {
  MutexLock lock(mu_);
  // Cleared even if the unlink then fails; the next Ensure goes back to the file.
  code_.reset();
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return Fail("remove set-up code " + file_.string() + ": " + std::strerror(errno));
  }
  return {};
}

bool SetupCode::Matches(std::string_view typed) {
  MutexLock lock(mu_);
  // The mutex is already held, hence ensureLocked and not Ensure. This also lets Matches be the
  // first call after a start.
  if (!code_ && !ensureLocked()) return false;
  const std::string given = NormalizeSetupCode(typed);
  // Both sides have the same length before the comparison leaks nothing but that.
  return given.size() == code_->size() && EqualConstantTime(given, *code_);
}

}  // namespace quenlark::setup
