/*
 * Signs and checks admin tokens, and makes voucher codes and UUIDs. GenerateTokenAt encodes the
 * header and claims, signs the two joined by a dot and appends the encoded MAC; VerifyToken splits
 * and decodes that text, then computes the MAC again with the same secret. Random values go
 * through RandomBytes. Failures from OpenSSL are passed up as a Result, except in GenerateUUID,
 * which aborts.
 */
#include "core/tokens.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>

#include "core/hex.h"

namespace quenlark {
namespace {

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr int64_t kTokenLifetimeSecs = 24 * 60 * 60;

// Takes the oldest entry off OpenSSL's error queue, so call it right after the failure it is to
// describe.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "crypto failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}


int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &len) == nullptr) {
    return Fail(OpenSslError());
  }
  // The MAC is raw bytes and may hold zeros, so the length is passed instead of relying on a
  // terminator.
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

std::string Base64UrlEncode(std::string_view in) {
  std::string out;
  // Rounds up to the unpadded length: 1 byte needs 2 characters, 2 need 3, 3 need 4.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  // Without the unsigned cast, a byte above 0x7F could be sign-extended and spoil its neighbours'
  // bits in `v`.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
    out += kB64Url[v & 63];
  }
  // One byte left over: its 8 bits and four zero bits make two characters, so "f" (0x66) becomes
  // "Zg".
  if (i + 1 == in.size()) {
    const uint32_t v = byte(i) << 16;
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view in) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A lone last character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return Fail("illegal base64 data");
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  // `bits` counts the low bits of `acc` not yet written out; older ones shift off the top. "Zg"
  // leaves four zero bits, while "Zh" leaves 0001 and is refused, so one value cannot have two
  // spellings.
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) return Fail("illegal base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero for a canonical encoding.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64 data");
  return out;
}

Result<void> RandomBytes(void* out, size_t size) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) != 1) return Fail(OpenSslError());
  return {};
}

Result<std::string> GenerateTokenAt(std::string_view subject, std::string_view secret, int64_t now) {
  Json claims = Json::object();
  claims["exp"] = now + kTokenLifetimeSecs;
  claims["iat"] = now;
  claims["sub"] = std::string(subject);
  std::string signing_input = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  signing_input += '.';
  signing_input += Base64UrlEncode(JsonText(claims));
  auto mac = HmacSha256(secret, signing_input);
  if (!mac) return std::unexpected(mac.error());
  return signing_input + "." + Base64UrlEncode(*mac);
}

Result<std::string> GenerateToken(std::string_view subject, std::string_view secret) {
  return GenerateTokenAt(subject, secret, UnixNow());
}

Result<Json> VerifyToken(std::string_view token, std::string_view secret) {
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail("token is malformed");
  }
  auto header_text = Base64UrlDecode(token.substr(0, first));
  auto claims_text = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  auto signature = Base64UrlDecode(token.substr(second + 1));
  if (!header_text || !claims_text || !signature) return Fail("token is malformed");

  const Json header = Json::parse(*header_text, nullptr, false);
  Json claims = Json::parse(*claims_text, nullptr, false);
  if (header.is_discarded() || !header.is_object() || claims.is_discarded() || !claims.is_object()) {
    return Fail("token is malformed");
  }
  // The algorithm named in the header must be the one computed here, so a token that says "none"
  // is refused before any MAC is made.
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return Fail("token signing method is not HS256");
  }
  // The MAC covers the text as received, not the parsed JSON written out again, whose bytes could
  // differ.
  auto expected = HmacSha256(secret, token.substr(0, second));
  if (!expected) return std::unexpected(expected.error());
  // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
  if (expected->size() != signature->size() ||
      CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) != 0) {
    return Fail("token signature is invalid");
  }

  const int64_t now = UnixNow();
  // Gives nullopt both for a missing claim and for one that is not a number; the contains tests
  // below tell the two apart.
  const auto time_claim = [&](const char* name) -> std::optional<double> {
    const auto it = claims.find(name);
    if (it == claims.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  if (!claims.contains("exp")) return Fail("token has no expiry", ErrorKind::kInvalid);
  if (!time_claim("exp")) return Fail("token has invalid claims");
  if (claims.contains("nbf") && !time_claim("nbf")) return Fail("token has invalid claims");
  // A token signed at 1000 has exp 87400 and is refused from that second on; an nbf equal to now
  // is accepted.
  if (auto exp = time_claim("exp"); exp && *exp <= static_cast<double>(now)) return Fail("token is expired");
  if (auto nbf = time_claim("nbf"); nbf && *nbf > static_cast<double>(now)) return Fail("token is not valid yet");
  return claims;
}

Result<std::string> GenerateVoucherCode(size_t length) {
  std::string code;
  code.reserve(length);
  const size_t n = kVoucherAlphabet.size();
  // Rejection sampling: bytes at or above the largest multiple of 31 are
  // drawn again, so every character is equally likely.
  const unsigned limit = 256 - 256 % n;
  while (code.size() < length) {
    std::array<unsigned char, 32> buf{};
    if (auto ok = RandomBytes(buf.data(), buf.size()); !ok) return Wrap("generate voucher code", ok.error());
    for (unsigned char b : buf) {
      // With 31 characters the limit is 248: byte 247 maps to index 30, the last, and bytes 248 to
      // 255 are skipped.
      if (b >= limit) continue;
      code += kVoucherAlphabet[b % n];
      if (code.size() == length) break;
    }
  }
  return code;
}

std::string GenerateUUID() {
  std::array<unsigned char, 16> b{};
  // A failing random source is unrecoverable for a security token: abort
  // rather than hand out a predictable identifier.
  if (!RandomBytes(b.data(), b.size())) std::abort();
  // Version 4 goes into the high half of byte 6 and the variant bits 10 into the top of byte 8:
  // 0xFF becomes 0x4F here and 0xBF there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    AppendHexByte(out, b[i]);
  }
  return out;
}

}  // namespace quenlark
