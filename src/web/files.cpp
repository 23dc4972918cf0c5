#include "web/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "core/number.h"
#include "core/tokens.h"
#include "web/file_cache.h"

namespace quenlark::web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOneYear = "public, max-age=31536000, immutable";
// Bodies up to this size are read into memory; larger ones are streamed.
constexpr size_t kBufferLimit = 256 * 1024;
constexpr size_t kChunkSize = 64 * 1024;

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ContentType, 24> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".gz", "application/gzip"},
}};

bool EndsWithAny(std::string_view text, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return text.ends_with(e); });
}

// The three date forms HTTP allows.
std::optional<time_t> ParseHttpDate(std::string_view text) {
  const std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

struct FileInfo {
  bool is_dir = false;
  uint64_t size = 0;
  time_t mtime = 0;
  int64_t mtime_ns = 0;
};

// 0 on success, else errno.
int StatPath(const fs::path& path, FileInfo& info) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  info.is_dir = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtime = st.st_mtim.tv_sec;
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return 0;
}

std::string ETagFor(const FileInfo& info) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(info.mtime_ns),
                              static_cast<unsigned long long>(info.size));
  return std::string(buf, static_cast<size_t>(n));
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view StripWeak(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// Whether a comma-separated If-Match/If-None-Match list names `etag`.
bool ETagListMatches(std::string_view list, std::string_view etag, bool weak) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view tag = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (tag == "*") return true;
    if (weak ? StripWeak(tag) == StripWeak(etag) : (!tag.starts_with("W/") && tag == etag)) return true;
  }
  return false;
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  std::string ContentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

std::optional<uint64_t> ParseUint(std::string_view s) {
  auto v = ParseInteger(s, IntegerSyntax::kDigitsOnly);
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

enum class RangeVerdict { kWhole, kRanges, kUnsatisfiable };

RangeVerdict ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeVerdict::kUnsatisfiable;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    const std::string_view range = TrimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (range.empty()) continue;
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos) return RangeVerdict::kUnsatisfiable;
    const std::string_view first = TrimSpace(range.substr(0, dash));
    const std::string_view last = TrimSpace(range.substr(dash + 1));
    if (first.empty()) {  // suffix: the last N bytes
      auto n = ParseUint(last);
      if (!n) return RangeVerdict::kUnsatisfiable;
      if (*n == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      const uint64_t len = std::min(*n, size);
      out.push_back({size - len, len});
      continue;
    }
    auto start = ParseUint(first);
    if (!start) return RangeVerdict::kUnsatisfiable;
    if (*start >= size) {
      no_overlap = true;
      continue;
    }
    uint64_t end = size - 1;
    if (!last.empty()) {
      auto parsed = ParseUint(last);
      if (!parsed || *parsed < *start) return RangeVerdict::kUnsatisfiable;
      end = std::min(*parsed, size - 1);
    }
    out.push_back({*start, end - *start + 1});
  }
  if (out.empty()) return no_overlap ? RangeVerdict::kUnsatisfiable : RangeVerdict::kWhole;
  uint64_t total = 0;
  for (const auto& r : out) total += r.length;
  // Overlapping ranges that add up to more than the file are answered whole.
  if (total > size) {
    out.clear();
    return RangeVerdict::kWhole;
  }
  return RangeVerdict::kRanges;
}

// One piece of a body: literal text, or a slice of the file.
struct Piece {
  std::string text;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The bytes of one representation of a file: the file on disk, or what the
// cache keeps in memory.
class Bytes {
 public:
  virtual ~Bytes() = default;
  // Reads exactly `length` bytes at `offset` into `out` (appending).
  [[nodiscard]] virtual Result<void> ReadAt(uint64_t offset, uint64_t length, std::string& out) const = 0;
  virtual bool in_memory() const = 0;
};

class OpenFile final : public Bytes {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  Result<void> ReadAt(uint64_t offset, uint64_t length, std::string& out) const override {
    const size_t base = out.size();
    out.resize(base + length);
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_, out.data() + base + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out.resize(base + done);
        return Fail(n == 0 ? "file shrank while being read" : std::string("read: ") + std::strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
  bool in_memory() const override { return false; }

  // The stamp of the file as opened (it may have changed since the stat).
  std::optional<FileStamp> Stamp() const { return StampOf(fd_); }

 private:
  int fd_;
};

// One variant of a kept file; holds the file alive while the answer needs it.
class KeptBytes final : public Bytes {
 public:
  KeptBytes(std::shared_ptr<const CachedFile> file, const std::string& bytes) : file_(std::move(file)), bytes_(bytes) {}

  Result<void> ReadAt(uint64_t offset, uint64_t length, std::string& out) const override {
    if (offset + length > bytes_.size()) return Fail("read past the kept bytes");
    out.append(bytes_, offset, length);
    return {};
  }
  bool in_memory() const override { return true; }

 private:
  std::shared_ptr<const CachedFile> file_;
  const std::string& bytes_;
};

// The type of a file whose name does not tell, from its first bytes.
std::string SniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  for (const unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Sends the pieces: in one body when they are in memory or small enough to
// read now (`read_limit`), else streamed, read by the server's worker.
void SendPieces(Response& res, std::shared_ptr<const Bytes> source, std::vector<Piece> pieces, uint64_t read_limit) {
  uint64_t total = 0;
  for (const auto& p : pieces) total += p.text.size() + p.length;
  res.headers.Set("Content-Length", std::to_string(total));
  if (source->in_memory() || total <= read_limit) {
    std::string body;
    body.reserve(total);
    for (const auto& p : pieces) {
      body += p.text;
      if (p.length > 0 && !source->ReadAt(p.offset, p.length, body)) {
        WritePlainError(res, 500, "500 Internal Server Error");
        return;
      }
    }
    res.body = std::move(body);
    return;
  }
  res.Stream([source = std::move(source), pieces = std::move(pieces)](BodyWriter& out) {
    std::string chunk;
    for (const auto& p : pieces) {
      if (!p.text.empty() && !out.Write(p.text)) return;
      for (uint64_t done = 0; done < p.length;) {
        const uint64_t n = std::min<uint64_t>(kChunkSize, p.length - done);
        chunk.clear();
        if (!source->ReadAt(p.offset + done, n, chunk) || !out.Write(chunk)) return;
        done += n;
      }
    }
  });
}

// Location for a redirect to `path` with the request's query.
std::string WithQuery(const Request& req, std::string_view path) {
  std::string location = EscapePath(path);
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  return location;
}

// 304/412 decisions; true when `res` has been answered.
bool AnswerPreconditions(const Request& req, Response& res, const FileInfo& info, const std::string& etag) {
  const std::string_view if_match = req.Header("If-Match");
  if (!if_match.empty()) {
    if (!ETagListMatches(if_match, etag, false)) {
      res.status = 412;
      return true;
    }
  } else if (auto since = ParseHttpDate(req.Header("If-Unmodified-Since")); since && info.mtime > *since) {
    res.status = 412;
    return true;
  }
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  const std::string_view if_none_match = req.Header("If-None-Match");
  bool not_modified = false;
  if (!if_none_match.empty()) {
    if (ETagListMatches(if_none_match, etag, true)) {
      if (!get_or_head) {
        res.status = 412;
        return true;
      }
      not_modified = true;
    }
  } else if (auto since = ParseHttpDate(req.Header("If-Modified-Since")); get_or_head && since && info.mtime <= *since) {
    not_modified = true;
  }
  if (!not_modified) return false;
  res.status = 304;
  res.headers.Remove("Content-Type");
  res.headers.Remove("Content-Length");
  res.body.clear();
  return true;
}

// Whether a Range header applies given If-Range.
bool RangeApplies(const Request& req, const FileInfo& info, const std::string& etag) {
  const std::string_view if_range = TrimSpace(req.Header("If-Range"));
  if (if_range.empty()) return true;
  if (if_range.front() == '"' || if_range.starts_with("W/")) return if_range == etag;
  auto date = ParseHttpDate(if_range);
  return date && *date == info.mtime;
}

// Whether an Accept-Encoding value takes gzip: named ("gzip", "x-gzip")
// with a quality above zero, or, when not named, covered by "*" with one.
bool AcceptsGzip(const Request& req) {
  std::optional<bool> named;
  std::optional<bool> any;
  for (std::string_view list : req.headers.Values("Accept-Encoding")) {
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      const size_t semi = item.find(';');
      std::string coding(TrimSpace(item.substr(0, semi)));
      std::transform(coding.begin(), coding.end(), coding.begin(), [](unsigned char c) { return std::tolower(c); });
      bool accepted = true;
      if (semi != std::string_view::npos) {
        // "q=0", "q=0.", "q=0.000": refused; any other quality accepts.
        std::string_view param = TrimSpace(item.substr(semi + 1));
        if (param.starts_with("q=") || param.starts_with("Q=")) {
          param = TrimSpace(param.substr(2));
          accepted = !(param.starts_with('0') && param.find_first_not_of("0.") == std::string_view::npos);
        }
      }
      if (coding == "gzip" || coding == "x-gzip") named = accepted;
      if (coding == "*") any = accepted;
    }
  }
  return named.value_or(any.value_or(false));
}

// Opens `file` for reading; nullptr when `res` has been answered instead.
std::shared_ptr<OpenFile> Open(Response& res, const fs::path& file) {
  // Non-blocking: a FIFO put there must not hold the thread (regular files ignore it).
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) return std::make_shared<OpenFile>(fd);
  if (errno == EACCES || errno == EPERM) {
    WritePlainError(res, 403, "403 Forbidden");
  } else if (errno == ENOENT || errno == ENOTDIR) {
    WritePlainError(res, 404, "404 page not found");
  } else {
    WritePlainError(res, 500, "500 Internal Server Error");
  }
  return nullptr;
}

// The gzip variant's tag: the file's tag with this inside the quotes, so
// that no cache takes one variant for the other.
constexpr std::string_view kGzipTagSuffix = "-gzip";

// `kept`: what the cache holds for the file, known unchanged; else found by
// the stat that gave `info`.
void ServeRegular(const Request& req, Response& res, const fs::path& file, const FileInfo& info, FileCache* cache,
                  std::shared_ptr<const CachedFile> kept = nullptr) {
  std::string content_type(ContentTypeFor(file.filename().string()));
  const bool keep = cache != nullptr && info.size <= FileCache::kMaxFileSize;
  std::shared_ptr<OpenFile> opened;
  if (keep && !kept) kept = cache->Find(file.native(), {.size = info.size, .mtime_ns = info.mtime_ns});
  if (!kept) {
    opened = Open(res, file);
    if (!opened) return;
  }
  if (keep && !kept) {
    // Read whole as the open file is now, and remembered under that stamp.
    const std::optional<FileStamp> stamp = opened->Stamp();
    std::string body;
    if (!stamp || !opened->ReadAt(0, stamp->size, body)) {
      WritePlainError(res, 500, "500 Internal Server Error");
      return;
    }
    if (content_type.empty()) content_type = SniffContentType(body);
    kept = cache->Keep(file.native(), *stamp, std::move(body), CompressibleType(content_type));
  }

  const bool has_gzip = kept != nullptr && !kept->gzip.empty();
  // Ranges are of the file's own bytes: a Range request gets those.
  const bool gzipped = has_gzip && req.Header("Range").empty() && AcceptsGzip(req);
  std::string etag = ETagFor(info);
  if (gzipped) etag.insert(etag.size() - 1, kGzipTagSuffix);
  if (has_gzip) res.headers.Add("Vary", "Accept-Encoding");
  res.headers.Set("Last-Modified", HttpDate(info.mtime));
  res.headers.Set("ETag", etag);
  res.headers.Set("Accept-Ranges", "bytes");
  if (AnswerPreconditions(req, res, info, etag)) return;

  std::shared_ptr<const Bytes> bytes = opened;
  uint64_t size = info.size;
  if (kept) {
    const std::string& variant = gzipped ? kept->gzip : kept->body;
    bytes = std::make_shared<KeptBytes>(kept, variant);
    size = variant.size();
    if (content_type.empty()) content_type = SniffContentType(kept->body);
  } else if (content_type.empty()) {
    std::string head;
    content_type = opened->ReadAt(0, std::min<uint64_t>(size, 512), head) ? SniffContentType(head)
                                                                           : "application/octet-stream";
  }
  if (gzipped) res.headers.Set("Content-Encoding", "gzip");

  std::vector<ByteRange> ranges;
  const std::string_view range_header = req.Header("Range");
  RangeVerdict verdict = RangeVerdict::kWhole;
  if (!range_header.empty() && RangeApplies(req, info, etag)) verdict = ParseRanges(range_header, size, ranges);

  res.status = 200;
  res.body.clear();
  std::vector<Piece> pieces;
  switch (verdict) {
    case RangeVerdict::kUnsatisfiable:
      WritePlainError(res, 416, "invalid range: failed to overlap");
      res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      return;
    case RangeVerdict::kWhole:
      res.headers.Set("Content-Type", content_type);
      pieces.push_back({.offset = 0, .length = size});
      break;
    case RangeVerdict::kRanges:
      res.status = 206;
      if (ranges.size() == 1) {
        res.headers.Set("Content-Type", content_type);
        res.headers.Set("Content-Range", ranges[0].ContentRange(size));
        pieces.push_back({.offset = ranges[0].start, .length = ranges[0].length});
        break;
      }
      unsigned char random[12];
      if (!RandomBytes(random, sizeof random)) {
        WritePlainError(res, 500, "500 Internal Server Error");
        return;
      }
      const std::string boundary = Base64UrlEncode(std::string_view(reinterpret_cast<char*>(random), sizeof random));
      res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      for (size_t i = 0; i < ranges.size(); ++i) {
        pieces.push_back({.text = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                                  ranges[i].ContentRange(size) + "\r\nContent-Type: " + content_type + "\r\n\r\n",
                          .offset = ranges[i].start,
                          .length = ranges[i].length});
      }
      pieces.push_back({.text = "\r\n--" + boundary + "--\r\n"});
      break;
  }
  // With a cache the caller may be on an I/O thread: a file too large to
  // keep is read by a worker, whatever part of it is asked for.
  SendPieces(res, std::move(bytes), std::move(pieces), cache != nullptr ? 0 : kBufferLimit);
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& entry : kContentTypes) {
    if (entry.extension == ext) return entry.type;
  }
  return {};
}

void ServeFile(const Request& req, Response& res, const fs::path& file, bool file_server, FileCache* cache) {
  constexpr std::string_view kIndex = "/index.html";
  if (req.path.ends_with(kIndex)) {
    res.Redirect(301, WithQuery(req, std::string_view(req.path).substr(0, req.path.size() - kIndex.size() + 1)));
    return;
  }
  FileInfo info;
  // A kept file nothing has changed since needs no stat (a path with a
  // slash after it takes the long way to its redirect).
  const bool slash_after_file = file_server && req.path.ends_with('/');
  if (auto kept = cache != nullptr && !slash_after_file ? cache->FindUnchanged(file.native()) : nullptr) {
    info.size = kept->stamp.size;
    info.mtime_ns = kept->stamp.mtime_ns;
    info.mtime = static_cast<time_t>(kept->stamp.mtime_ns / 1000000000);
    return ServeRegular(req, res, file, info, cache, std::move(kept));
  }
  if (const int err = StatPath(file, info); err != 0) {
    if (cache != nullptr) cache->Forget(file.native());
    if (err == EACCES || err == EPERM) {
      WritePlainError(res, 403, "403 Forbidden");
    } else {
      WritePlainError(res, 404, "404 page not found");
    }
    return;
  }
  if (file_server) {
    const bool slash = req.path.ends_with('/');
    if (info.is_dir && !slash) {
      res.Redirect(301, WithQuery(req, req.path + "/"));
      return;
    }
    if (!info.is_dir && slash) {
      res.Redirect(301, WithQuery(req, std::string_view(req.path).substr(0, req.path.size() - 1)));
      return;
    }
  }
  if (!info.is_dir) return ServeRegular(req, res, file, info, cache);

  // A directory serves its index page or nothing: a listing would show
  // every file there to anyone on the LAN.
  const fs::path index = file / "index.html";
  FileInfo index_info;
  if (StatPath(index, index_info) == 0 && !index_info.is_dir) return ServeRegular(req, res, index, index_info, cache);
  WritePlainError(res, 404, "404 page not found");
}

void StaticFiles::Serve(const Request& req, Response& res) const {
  const std::string_view path = req.path;
  if (EndsWithAny(path, {".js", ".css"})) {
    res.headers.Set("Cache-Control", kOneYear);
  } else if (EndsWithAny(path, {".svg", ".png", ".jpg"})) {
    res.headers.Set("Cache-Control", "public, max-age=2592000");
  } else {
    res.headers.Set("Cache-Control", "public, max-age=86400");
  }
  constexpr std::string_view kPrefix = "/static/";
  const std::string_view rest = path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : path;
  // Rooted before cleaning, so no ".." can leave the root.
  const std::string relative = CleanPath("/" + std::string(rest)).substr(1);
  ServeFile(req, res, relative.empty() ? root_ : root_ / relative, true, &cache_);
}

void AdminAppFiles::Serve(const Request& req, Response& res) const {
  constexpr std::string_view kPrefix = "/admin/";
  const std::string_view path = req.path;
  const std::string rest = CleanRelative(path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : path);
  if (rest.starts_with("..") || rest.starts_with("/")) {
    WritePlainError(res, 404, "404 page not found");
    return;
  }
  const fs::path file = root_ / rest;
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    if (EndsWithAny(rest, {".js", ".css"})) res.headers.Set("Cache-Control", kOneYear);
    ServeFile(req, res, file, false, &cache_);
    return;
  }
  res.headers.Set("Cache-Control", "no-cache");
  const fs::path index = root_ / "index.html";
  if (!fs::is_regular_file(index, ec)) {
    WritePlainError(res, 404, "404 page not found");
    return;
  }
  // Served under whatever path was asked: the application routes itself.
  // Only a path that itself names ".../index.html" is redirected, as for files.
  ServeFile(req, res, index, false, &cache_);
}

}  // namespace quenlark::web
