// The admin password's bcrypt hashes (standard "$2b$" text form), shared by
// the password change and the first-boot wizard.
//
// bcrypt reads at most 72 bytes and stops at a NUL byte; rather than let two
// different passwords share a hash, such passwords are refused: hashing
// fails, and they never match.
//
// Thread-safety: both functions may run on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark {

inline constexpr int kBcryptCost = 10;
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// The rule for a new admin password, the same in the first-boot wizard and
// in every later change: at least kMinPasswordLength characters. Error:
// "password must be at least 8 characters".
inline constexpr size_t kMinPasswordLength = 8;
[[nodiscard]] Result<void> ValidateNewPassword(std::string_view password);

// A new hash with a random salt at kBcryptCost. Errors: "password is longer
// than 72 bytes", "password contains a NUL byte", "bcrypt: <cause>".
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);

// True when `password` matches `hash` (compared in constant time); false for
// a malformed hash and for a password HashPassword would refuse.
bool CheckPassword(std::string_view password, std::string_view hash);

// Byte-for-byte equality that takes the same time wherever the texts differ.
bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace quenlark
