/*
 * Turns raw request text into usable parts and builds the common kinds of answer. ParseTarget
 * splits a target into a decoded path and a query left raw, which Query and HasQuery decode afresh
 * on each call. Errors flow from WriteFailure through StatusOf and WriteError to writeJSON, and
 * end in Response::Send. The path helpers at the end work on text alone and don't look at the
 * disk.
 */
#include "web/http.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/hex.h"

namespace quenlark::web {
namespace {

// Sizes are compared first because std::equal reads as many characters from `b` as `a` has. The
// casts matter: tolower is undefined for negative char values.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(key, value) for each '&'-separated pair of a raw query, undecoded.
template <class F>
void ForEachQueryPair(std::string_view query, F&& fn) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", and "flag" gives an empty value. A
    // false return from fn ends the walk.
    if (!fn(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1))) return;
  }
}

// JSON has no notation for NaN or infinity, so the whole tree is searched, nested arrays and
// objects included, before it is written.
bool HasNonFiniteNumber(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return !std::isfinite(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : value) {
        if (HasNonFiniteNumber(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

// The first match wins. An absent field and an empty one both give an empty view; Has tells them
// apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : fields_) {
    if (EqualsIgnoreCase(key, name)) out.push_back(value);
  }
  return out;
}

// Removes each field of that name first, so one remains; the new one goes to the end.
void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// The first matching key wins: "a=1&a=2" gives "1" for "a". A key with a bad escape is passed
// over, while a bad escape in the matching value gives an empty string.
std::string Request::Query(std::string_view key) const {
  std::string found;
  ForEachQueryPair(raw_query, [&](std::string_view k, std::string_view v) {
    auto decoded_key = PercentDecode(k, true);
    if (!decoded_key || *decoded_key != key) return true;
    found = PercentDecode(v, true).value_or(std::string());
    return false;
  });
  return found;
}

bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  ForEachQueryPair(raw_query, [&](std::string_view k, std::string_view) {
    auto decoded_key = PercentDecode(k, true);
    found = decoded_key && *decoded_key == key;
    return !found;
  });
  return found;
}

std::string_view Request::PathVar(std::string_view name) const {
  for (const auto& [key, value] : path_vars) {
    if (key == name) return value;
  }
  return {};
}

std::string Request::RemoteHost() const {
  std::string_view addr = remote_addr;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
  }
  const size_t colon = addr.rfind(':');
  // More than one colon without brackets is taken as a bare IPv6 address, so nothing is cut off.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

// Replaces Content-Type only; other headers already set stay in the answer.
void Response::Send(int status_code, std::string content_type, std::string bytes) {
  status = status_code;
  headers.Set("Content-Type", content_type);
  body = std::move(bytes);
}

void Response::Redirect(int status_code, std::string_view location) {
  status = status_code;
  headers.Set("Location", location);
  body.clear();
}

std::optional<std::string> JSONBody(const Json& value) {
  if (HasNonFiniteNumber(value)) return std::nullopt;
  std::string text = JsonText(value);
  text += '\n';
  return text;
}

void writeJSON(Response& res, int status, const Json& value) {
  auto body = JSONBody(value);
  if (!body) {
    // A fixed literal, so this fallback needs no encoding that could fail in turn.
    res.Send(500, "text/plain; charset=utf-8", "{\"error\":\"failed to encode response\"}\n");
    return;
  }
  res.Send(status, "application/json", std::move(*body));
}

void WriteError(Response& res, int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  writeJSON(res, status, body);
}

// Parameters, surrounding blanks and case are ignored: "Application/JSON; charset=utf-8" matches.
bool IsJsonContentType(std::string_view content_type) {
  const std::string_view media = content_type.substr(0, content_type.find(';'));
  std::string_view trimmed = media;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
  constexpr std::string_view kJson = "application/json";
  return trimmed.size() == kJson.size() &&
         std::equal(trimmed.begin(), trimmed.end(), kJson.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

int StatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalid:
      return 400;
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kConflict:
      return 409;
    case ErrorKind::kUnavailable:
    case ErrorKind::kClosed:
      return 503;
    case ErrorKind::kInternal:
    case ErrorKind::kCorrupt:
      // Both leave the switch for the 500 below, as does any value without a case.
      break;
  }
  return 500;
}

// The cause is logged either way. Below 500 and for 503 the client reads the cause's own message;
// for 500 it gets only `public_text`, so internal details stay in the log.
void WriteFailure(Response& res, const Error& cause, std::string_view log_msg, std::string_view public_text,
                  LogAttrs attrs) {
  std::vector<LogAttr> logged(attrs.begin(), attrs.end());
  logged.push_back({"error", cause.message()});
  const int status = StatusOf(cause.kind());
  if (status != 500) {
    DefaultLog().Warn(log_msg, std::span<const LogAttr>(logged));
    return WriteError(res, status, cause.message());
  }
  DefaultLog().Repeated(LogLevel::kError, log_msg, std::span<const LogAttr>(logged));
  WriteError(res, 500, public_text);
}

void WritePlainError(Response& res, int status, std::string_view text) {
  std::string body(text);
  body += '\n';
  res.Send(status, "text/plain; charset=utf-8", std::move(body));
  res.headers.Set("X-Content-Type-Options", "nosniff");
}

std::string HttpDate(std::time_t t) {
  // gmtime_r fills a local struct, where gmtime would share one buffer between threads.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

Result<void> ParseTarget(std::string_view target, Request& req) {
  if (const size_t scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const size_t question = target.find('?');
  req.raw_query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  // Decoding comes after the split, so "%3F" becomes a '?' inside the path instead of starting a
  // query. A '+' stays a plus here.
  auto path = PercentDecode(target.substr(0, question), false);
  if (!path) return std::unexpected(path.error());
  // A NUL ends a name for the file system but not for the suffix checks
  // that pick content types and caching ("/a.js%00.png"): no path has one.
  if (path->find('\0') != std::string::npos) return Fail("NUL in request path", ErrorKind::kInvalid);
  req.path = std::move(*path);
  return {};
}

Result<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%41" passes with i = 0 and size 3, "%4" fails.
      if (i + 2 >= text.size()) return Fail("invalid URL escape", ErrorKind::kInvalid);
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape", ErrorKind::kInvalid);
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' and '?' are not in the list, so they become "%25" and "%3F" and decoding the result
    // gives back the same path.
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      AppendHexByte(out, c, HexCase::kUpper);
    }
  }
  return out;
}

// Resolves "." and "..", and drops repeated and trailing slashes. Unrooted, "a/../../b" becomes
// "../b"; rooted, "/../a" becomes "/a". Callers can thus spot a path that climbs out by its
// leading "..".
std::string CleanRelative(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept for unrooted paths
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real segment may be popped; the first `dotdots` entries are ".." themselves and
      // must stay.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Nothing is left of an empty path or of "a/..".
  if (out.empty()) return ".";
  return out;
}

// Roots the path, then cleans it: "a//b/" becomes "/a/b/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = CleanRelative(rooted);
  // CleanRelative dropped the trailing slash; it is put back except on the root, which would
  // become "//".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace quenlark::web
