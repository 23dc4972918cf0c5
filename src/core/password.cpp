#include "core/password.h"

#include <algorithm>

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quenlark {
namespace {

Result<void> CheckHashable(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) return Fail("password is longer than 72 bytes");
  if (password.find('\0') != std::string_view::npos) return Fail("password contains a NUL byte");
  return {};
}

// crypt_rn's answer for `password` under `setting` (a salt or a whole hash);
// empty when libxcrypt refuses.
std::string Crypt(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();  // ~32 KiB: not on the stack
  const std::string pw(password);
  const char* out = ::crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

bool EqualConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> HashPassword(std::string_view password) {
  QL_CHECK(CheckHashable(password));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws them from the OS.
  if (::crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return Fail(std::string("bcrypt: gensalt: ") + std::strerror(errno));
  }
  std::string hash = Crypt(password, salt);
  if (hash.empty()) return Fail(std::string("bcrypt: ") + std::strerror(errno));
  return hash;
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (!CheckHashable(password) || !hash.starts_with("$2")) return false;
  const std::string setting(hash);
  const std::string computed = Crypt(password, setting.c_str());
  return !computed.empty() && EqualConstantTime(computed, hash);
}

Result<void> ValidateNewPassword(std::string_view password) {
  // Characters, not bytes: a UTF-8 continuation byte does not start one.
  const auto characters = std::count_if(password.begin(), password.end(),
                                        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (static_cast<size_t>(characters) < kMinPasswordLength) {
    return Fail("password must be at least 8 characters", ErrorKind::kInvalid);
  }
  return {};
}

}  // namespace quenlark
