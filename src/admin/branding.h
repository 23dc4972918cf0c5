// The portal's pictures (a logo and a background) uploaded by the owner.
//
// An upload is taken only when its first bytes say PNG, JPEG or WebP (the
// name and the declared type are ignored) and it is at most
// kMaxBrandingBytes. It is stored as <dir>/<kind>, a name the server
// chooses from a fixed list, never one the client sends; the directory lies
// under the data directory, so backups carry the pictures and restores
// bring them back.
//
// Thread-safety: no shared state; a file is replaced by rename, so a reader
// sees the old picture or the new one, never half of one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark::admin {

inline constexpr size_t kMaxBrandingBytes = 512 * 1024;

// The pictures there are: "logo", "background".
bool IsBrandingKind(std::string_view kind);

// "image/png", "image/jpeg" or "image/webp" from the leading bytes; nullopt
// for anything else.
std::optional<std::string_view> SniffImageType(std::string_view bytes);

// Checks `bytes` and stores them as <dir>/<kind>, creating `dir`. Errors:
// kInvalid "image must be at most 512 KB" or "image must be a PNG, JPEG or
// WebP picture"; otherwise kInternal with the file system's words.
[[nodiscard]] Result<void> StoreBrandingImage(const std::string& dir, std::string_view kind, std::string_view bytes);

// The address the portal shows the picture at, changing with its content so
// a phone never keeps an old one: "/branding/<kind>?v=<hex>".
std::string BrandingURL(std::string_view kind, std::string_view bytes);

}  // namespace quenlark::admin
