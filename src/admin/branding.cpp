// The portal's pictures: upload, removal and serving.
#include "admin/branding.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "admin/admin_common.h"
#include "admin/admin_handler.h"
#include "core/logger.h"

namespace quenlark::admin {

// Takes in, removes and serves the portal's two pictures. An upload goes from request body or
// spooled file through the size and type checks to disk, and its address, derived from the bytes,
// is then written into the portal configuration. Serving reads the file back and works out its
// type again from the content, since no type is stored beside it. Each handler checks the kind
// first, because the kind becomes a file name and selects the configuration field.
bool IsBrandingKind(std::string_view kind) { return kind == "logo" || kind == "background"; }

std::optional<std::string_view> SniffImageType(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // A RIFF container holds its length in bytes 4 to 7, so the format name is looked for at byte 8.
  // The size test comes first because substr throws when its start lies past the end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

Result<void> StoreBrandingImage(const std::string& dir, std::string_view kind, std::string_view bytes) {
  // Exactly 524288 bytes still passes; 524289 is refused.
  if (bytes.size() > kMaxBrandingBytes) return Fail("image must be at most 512 KB", ErrorKind::kInvalid);
  if (!SniffImageType(bytes)) return Fail("image must be a PNG, JPEG or WebP picture", ErrorKind::kInvalid);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("create " + dir + ": " + ec.message());
  const auto final_path = std::filesystem::path(dir) / std::string(kind);
  // The temporary file sits in the same directory, so the rename stays within one file system.
  const auto temp_path = std::filesystem::path(dir) / ("." + std::string(kind) + ".new");
  {
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered output may fail only when flushed, so the stream is tested after this. The block
    // then closes the file before it is renamed.
    out.flush();
    if (!out) return Fail("write " + temp_path.string() + ": cannot write");
  }
  std::filesystem::rename(temp_path, final_path, ec);
  if (ec) return Fail("rename " + temp_path.string() + ": " + ec.message());
  return {};
}

std::string BrandingURL(std::string_view kind, std::string_view bytes) {
  char version[17];
  // Sixteen hex digits and the terminating null fill the 17 characters.
  std::snprintf(version, sizeof version, "%016zx", std::hash<std::string_view>{}(bytes));
  return "/branding/" + std::string(kind) + "?v=" + version;
}

namespace {

// Any kind but "logo" selects the background, so callers must have checked the kind. The reference
// lets them change the field in place.
std::string& PortalField(ConfigData& c, std::string_view kind) { return kind == "logo" ? c.Portal.Logo : c.Portal.Background; }

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": cannot read");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

void AdminHandler::UploadBranding(web::Request& req, web::Response& res) {
  const std::string kind(req.PathVar("kind"));
  if (!IsBrandingKind(kind)) return web::WriteError(res, 404, "unknown picture");
  std::string bytes = req.body;
  if (!req.body_file.empty()) {
    // Larger than any picture taken: refused before reading it in.
    std::error_code ec;
    const auto size = std::filesystem::file_size(req.body_file, ec);
    // If the size cannot be read, the upload goes on: the read reports a file that won't open, and
    // storing checks the size again.
    if (!ec && size > kMaxBrandingBytes) return web::WriteError(res, 413, "image must be at most 512 KB");
    auto read = ReadWhole(req.body_file);
    if (!read) return web::WriteFailure(res, read.error(), "admin: failed to read picture", "failed to read picture");
    bytes = std::move(*read);
  }
  if (auto stored = StoreBrandingImage(options_.brandingDir, kind, bytes); !stored) {
    // Both refusals of the content are kInvalid, so the size tells them apart: too large answers
    // 413 here, as the early check does.
    if (stored.error().Is(ErrorKind::kInvalid) && bytes.size() > kMaxBrandingBytes) {
      return web::WriteError(res, 413, stored.error().message());
    }
    return web::WriteFailure(res, stored.error(), "admin: failed to store picture", "failed to store picture");
  }
  const std::string url = BrandingURL(kind, bytes);
  // The portal puts the background in a CSS "background" value, as it does a colour.
  const std::string value = kind == "background" ? "url(" + url + ") center / cover no-repeat" : url;
  auto saved = config_.Edit([&](ConfigData& c) { PortalField(c, kind) = value; });
  if (!saved) DefaultLog().Error("admin: failed to save config", {{"error", saved.error().message()}});
  DefaultLog().Info("admin: portal picture stored", {{"kind", kind}, {"bytes", bytes.size()}});
  web::writeJSON(res, 200, SortedDict({{"url", url}}));
}

void AdminHandler::DeleteBranding(web::Request& req, web::Response& res) {
  const std::string kind(req.PathVar("kind"));
  if (!IsBrandingKind(kind)) return web::WriteError(res, 404, "unknown picture");
  std::error_code ec;
  // Removing a file that does not exist is no error, so a repeated delete still clears the field.
  std::filesystem::remove(std::filesystem::path(options_.brandingDir) / kind, ec);
  auto saved = config_.Edit([&](ConfigData& c) { PortalField(c, kind).clear(); });
  if (!saved) DefaultLog().Error("admin: failed to save config", {{"error", saved.error().message()}});
  WriteSuccess(res);
}

void AdminHandler::ServeBranding(web::Request& req, web::Response& res) {
  const std::string kind(req.PathVar("kind"));
  if (!IsBrandingKind(kind)) return web::WritePlainError(res, 404, "Not found");
  auto bytes = ReadWhole((std::filesystem::path(options_.brandingDir) / kind).string());
  // A missing, empty or unrecognised file ends up without a type, and all answer the same 404.
  const auto type = bytes ? SniffImageType(*bytes) : std::nullopt;
  if (!type) return web::WritePlainError(res, 404, "Not found");
  // The address changes with the picture, so phones may keep it.
  res.headers.Set("Cache-Control", "public, max-age=86400");
  res.Send(200, std::string(*type), std::move(*bytes));
}

}  // namespace quenlark::admin
