// The multipart/form-data reader of the backup upload. The input's first
// line is the Content-Type header's value, the rest the body. Properties:
//  - a file found is a piece of the body, followed by a delimiter line;
//  - a boundary read from a header parameter, written back quoted, reads
//    back the same;
//  - a well-formed body built around the input's bytes (as a browser
//    sends it) gives back exactly those bytes.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "maintenance/multipart.h"

namespace {

// A header parameter value as a quoted string.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlark::fuzz;
  using quenlark::maintenance::HeaderParam;
  using quenlark::maintenance::MultipartFile;

  const auto [content_type, body] = SplitLine(AsText(data, size));

  for (std::string_view field : {"backup", "bundle"}) {
    if (auto file = MultipartFile(content_type, body, field)) {
      Require(file->data() >= body.data() && file->data() + file->size() <= body.data() + body.size(),
              "a found file lies inside the body");
      const auto boundary = HeaderParam(content_type, "boundary");
      Require(boundary.has_value() && !boundary->empty(), "a file is found only with a boundary");
      const size_t end = static_cast<size_t>(file->data() - body.data()) + file->size();
      Require(body.substr(end).starts_with("\r\n--" + *boundary), "a found file ends at a delimiter");
    }
  }

  // Round trip of a parameter, with the first line's own bytes as its value.
  const std::string header = "form-data; name=" + Quoted(content_type) + "; filename=\"b.tar.gz\"";
  const auto name = HeaderParam(header, "NAME");
  Require(name.has_value() && *name == content_type, "a quoted parameter reads back the same", header);

  // A browser's upload of the body's bytes, with a boundary that the bytes
  // do not contain.
  const auto boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) return 0;
  const std::string delimiter = "\r\n--" + *boundary;
  std::string upload = "preamble\r\n--" + *boundary +
                       "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello" + delimiter +
                       "\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"b.tar.gz\"\r\n"
                       "Content-Type: application/gzip\r\n\r\n";
  const size_t start = upload.size();
  upload += body;
  upload += delimiter + "--\r\n";
  // The content must not hold (or run into) the delimiter.
  if (upload.find(delimiter, start) != start + body.size()) return 0;
  const std::string upload_type = "multipart/form-data; boundary=" + Quoted(*boundary);
  const auto file = MultipartFile(upload_type, upload, "backup");
  Require(file.has_value() && *file == body, "a browser's upload gives back its file's bytes", upload_type);
  return 0;
}
