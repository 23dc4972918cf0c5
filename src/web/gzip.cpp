/*
 * Compresses and inflates whole buffers by driving zlib's stream state from start to end within
 * one call. Gzip sizes its output up front and finishes in a single step, while Gunzip cannot know
 * the final size and collects chunks. Both report failure as a Result carrying zlib's own message
 * where there is one.
 */
#include "web/gzip.h"

#include <zlib.h>

#include <array>

namespace quenlark::web {
namespace {

// windowBits 15 with 16 added: the gzip wrapper instead of zlib's own.
constexpr int kGzipWindow = 15 + 16;
constexpr size_t kChunk = 64 * 1024;

// The text is copied into a string, so it outlives the stream it came from.
std::string Cause(const z_stream& z, int code) {
  return z.msg != nullptr ? z.msg : "zlib error " + std::to_string(code);
}

}  // namespace

Result<std::string> Gzip(std::string_view bytes) {
  z_stream z{};
  if (const int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return Fail("gzip: " + Cause(z, rc));
  }
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole stream: one call finishes it.
  const int rc = deflate(&z, Z_FINISH);
  // The buffer was sized to an upper bound; total_out is the count really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: " + Cause(z, rc));
  return out;
}

Result<std::string> Gunzip(std::string_view gz) {
  z_stream z{};
  if (const int rc = inflateInit2(&z, kGzipWindow); rc != Z_OK) return Fail("gunzip: " + Cause(z, rc));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  std::array<char, kChunk> buf;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    // Z_OK means more may follow. Empty input makes no progress, gives Z_BUF_ERROR and is reported
    // as truncated.
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended before the member did
  }
  const std::string cause = rc == Z_STREAM_END ? "" : rc == Z_BUF_ERROR ? "truncated" : Cause(z, rc);
  // Input left after Z_STREAM_END, such as a second member, is an error.
  const bool trailing = rc == Z_STREAM_END && z.avail_in != 0;
  inflateEnd(&z);
  if (!cause.empty()) return Fail("gunzip: " + cause, ErrorKind::kCorrupt);
  if (trailing) return Fail("gunzip: bytes after the member", ErrorKind::kCorrupt);
  return out;
}

}  // namespace quenlark::web
