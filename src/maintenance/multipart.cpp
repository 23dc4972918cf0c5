/*
 * Finds one uploaded file inside a multipart/form-data body without copying it. MultipartFile
 * takes the boundary from the content type, then walks from delimiter to delimiter, testing each
 * part's Content-Disposition with PartHeader and HeaderParam until one fits. HeaderParam returns a
 * new string instead of a view, since resolving escapes changes the text.
 */
#include "maintenance/multipart.h"

#include <strings.h>

#include <string>

#include "maintenance/file_util.h"

namespace quenlark::maintenance {

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The size test comes first because strncasecmp reads up to a.size() characters from both views,
  // which need not end in a null.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The value of header `name` in a part's header block; empty when absent.
std::string_view PartHeader(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && EqualsNoCase(TrimSpace(line.substr(0, colon)), name)) {
      return TrimSpace(line.substr(colon + 1));
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const auto eq = value.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = TrimSpace(value.substr(pos, eq - pos));
    std::string parsed;
    size_t i = eq + 1;
    if (i < value.size() && value[i] == '"') {
      // Reading up to the closing quote keeps a ';' inside it: name="a;b" yields a;b. A backslash
      // makes the next character literal, even a quote.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        parsed += value[i];
      }
      if (i >= value.size()) return std::nullopt;  // unterminated quote
      ++i;
      pos = value.find(';', i);
    } else {
      const auto semi = value.find(';', i);
      parsed = std::string(TrimSpace(value.substr(i, semi == std::string_view::npos ? semi : semi - i)));
      pos = semi;
    }
    if (EqualsNoCase(key, name)) return parsed;
  }
  return std::nullopt;
}

std::optional<std::string_view> MultipartFile(std::string_view content_type, std::string_view body,
                                              std::string_view field) {
  const auto boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, not to the content: with boundary
  // "b", the content "xy" ends where "\r\n--b" starts.
  const std::string next_delimiter = "\r\n" + delimiter;

  // The first delimiter may follow a preamble.
  size_t pos = body.starts_with(delimiter) ? 0 : body.find(next_delimiter);
  if (pos == std::string_view::npos) return std::nullopt;
  // The hit may be at the line break; searching again for the bare delimiter puts pos just past it
  // in both cases.
  pos = body.find(delimiter, pos) + delimiter.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return std::nullopt;  // closing delimiter
    const auto line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos) return std::nullopt;
    const auto headers_end = body.find("\r\n\r\n", line_end);
    if (headers_end == std::string_view::npos) return std::nullopt;
    const std::string_view headers = body.substr(line_end + 2, headers_end - line_end - 2);
    const size_t content_start = headers_end + 4;
    const auto content_end = body.find(next_delimiter, content_start);
    // With no delimiter after it the part may be cut short, so it is refused, not returned in
    // part.
    if (content_end == std::string_view::npos) return std::nullopt;

    const std::string_view disposition = PartHeader(headers, "Content-Disposition");
    const auto name = HeaderParam(disposition, "name");
    if (name && *name == field && HeaderParam(disposition, "filename")) {
      return body.substr(content_start, content_end - content_start);
    }
    // Again just past a delimiter, as at the loop's start, and further on than before, so the loop
    // ends.
    pos = content_end + next_delimiter.size();
  }
}

}  // namespace quenlark::maintenance
