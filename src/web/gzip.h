// Whole-buffer gzip (RFC 1952) through zlib, for answers kept in memory: the
// file server compresses a file once when it loads it, and readers of those
// answers (tests, tools) inflate them again.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark::web {

// `bytes` as one gzip member at zlib's default level. Errors only when zlib
// cannot allocate its state: "gzip: <cause>".
[[nodiscard]] Result<std::string> Gzip(std::string_view bytes);

// The bytes of one gzip member. kCorrupt "gunzip: <cause>" when `gz` is not
// a whole, valid member.
[[nodiscard]] Result<std::string> Gunzip(std::string_view gz);

}  // namespace quenlark::web
