// Serving files from disk: one file server (content type by extension,
// Last-Modified and ETag with conditional requests, byte ranges, directory
// redirects and listings) under the two file routes — the admin application
// and the static files. Roots are fixed at construction; each route keeps
// its small files in memory (FileCache, file_cache.h), answered without a
// stat while the kernel announces no change to them. Both are safe to use
// from any number of threads at once, and with their cache warm never wait
// for the disk: they may run on the server's I/O thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "web/file_cache.h"
#include "web/http.h"

namespace quenlark::web {

// The Content-Type for a file name by its extension; empty when unknown.
std::string_view ContentTypeFor(std::string_view name);

// Answers `req` with the file or directory at `file`, the way a static file
// server does:
//  - a request path ending in "/index.html" is redirected (301) to its
//    directory;
//  - as a file server (`file_server`), a directory asked for without a
//    trailing slash is redirected to the path with one, and a file asked for
//    with one to the path without;
//  - a directory serves its "index.html", or else 404 (never a listing);
//  - missing: 404 "404 page not found"; unreadable: 403 "403 Forbidden";
//  - Last-Modified and ETag are sent; If-Match, If-Unmodified-Since (412),
//    If-None-Match and If-Modified-Since (304) and If-Range are honoured;
//  - Range "bytes=..." gives 206 with one range or multipart/byteranges
//    with several, 416 when none can be satisfied.
// Headers already in `res` (Cache-Control) are kept. Large bodies are streamed.
//
// With a `cache`, a file of up to FileCache::kMaxFileSize is answered from
// memory, and a larger one is always streamed (read by a worker, never by
// the calling thread). A kept file with a gzip variant is answered with it
// when the request's Accept-Encoding takes gzip and it asks no Range:
// "Content-Encoding: gzip" and the file's ETag with "-gzip" inside the
// quotes; both variants carry "Vary: Accept-Encoding". Without a cache each
// request reads the disk and the answer is never compressed.
void ServeFile(const Request& req, Response& res, const std::filesystem::path& file, bool file_server,
               FileCache* cache = nullptr);

// GET "/static/...": Cache-Control by the request path's ending (".js",
// ".css": one year, immutable; ".svg", ".png", ".jpg": 30 days; anything
// else: one day), set before the lookup so a 404 carries it too; then the
// rest of the path is served from `root`.
class StaticFiles {
 public:
  explicit StaticFiles(std::filesystem::path root) : root_(std::move(root)) {}
  void Serve(const Request& req, Response& res) const;

 private:
  std::filesystem::path root_;
  mutable FileCache cache_;  // memory of what was read: Serve stays a read
};

// GET "/admin/...": the single-page application. A rest of the path that
// cleans to something beginning with ".." or "/" is 404. An existing regular
// file is served (".js"/".css" with the one-year immutable Cache-Control);
// anything else gets "index.html" of `root` with Cache-Control "no-cache"
// (404 when that is missing too), since the application routes itself.
class AdminAppFiles {
 public:
  explicit AdminAppFiles(std::filesystem::path root) : root_(std::move(root)) {}
  void Serve(const Request& req, Response& res) const;

 private:
  std::filesystem::path root_;
  mutable FileCache cache_;  // memory of what was read: Serve stays a read
};

}  // namespace quenlark::web
