// Admin tokens (HS256 JSON Web Tokens valid 24 hours), voucher codes and
// UUIDs. All functions are thread-safe and draw from the operating system's
// cryptographic random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/result.h"

namespace quenlark {

inline constexpr std::string_view kVoucherAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// Header {"alg":"HS256","typ":"JWT"}; claims {"exp":now+24h,"iat":now,"sub":subject}.
[[nodiscard]] Result<std::string> GenerateToken(std::string_view subject, std::string_view secret);
// A token signed at the given Unix time (tests and GenerateToken).
[[nodiscard]] Result<std::string> GenerateTokenAt(std::string_view subject, std::string_view secret, int64_t now);

// The claims of a well-formed HS256 token with a matching signature (checked
// in constant time), with an expiry that has not passed (exp <= now fails;
// a token without exp would never expire and is refused) and not before its
// nbf.
[[nodiscard]] Result<Json> VerifyToken(std::string_view token, std::string_view secret);

// `length` characters drawn uniformly from kVoucherAlphabet.
[[nodiscard]] Result<std::string> GenerateVoucherCode(size_t length);

// A random version 4 UUID, 36 lower-case characters.
std::string GenerateUUID();

// base64url without padding (exposed for tests that forge tokens).
std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);

// The raw 32-byte HMAC-SHA-256 of `data` under `key`.
[[nodiscard]] Result<std::string> HmacSha256(std::string_view key, std::string_view data);

// Fills `out` with cryptographically random bytes.
[[nodiscard]] Result<void> RandomBytes(void* out, size_t size);

}  // namespace quenlark
