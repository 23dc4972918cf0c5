// The one decoder of JSON objects that come from outside: request bodies of
// the admin API, the portal, the setup wizard and maintenance, and the
// update manifest. The rules, the same everywhere:
//  - the text is one JSON value no deeper than kMaxJsonDepth; `null` is an
//    object without members, anything else that is not an object is invalid;
//  - members are matched by exact name, else by name without regard to
//    letter case; unknown members are ignored;
//  - null (or absence) leaves a field as it was;
//  - a member of the wrong JSON type (text for a number, 1.5 for an integer,
//    a number too large for its field) makes the whole object invalid; the
//    first such fault is kept in error() ("member \"size\" is not an
//    integer"). Request handlers answer 400 "invalid request body".
//
//   JsonBody body(req.body);
//   body.Text("password", in.password);
//   if (!body.ok()) return WriteInvalidBody(res);
//
// Thread-safety: one JsonBody belongs to one caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/result.h"
#include "core/time.h"

namespace quenlark {

inline constexpr std::string_view kInvalidRequestBody = "invalid request body";

// Arrays and objects nested deeper than this are refused before parsing:
// nothing we accept nests more than a few levels.
inline constexpr int kMaxJsonDepth = 32;

class JsonBody {
 public:
  // Parses `text`.
  explicit JsonBody(std::string_view text);
  explicit JsonBody(const std::string& text) : JsonBody(std::string_view(text)) {}
  explicit JsonBody(const char* text) : JsonBody(std::string_view(text)) {}
  // Decodes an already parsed value (a nested object); null is empty.
  explicit JsonBody(const Json& value);

  bool ok() const { return error_.empty(); }
  // The first fault; empty while ok().
  const std::string& error() const { return error_; }
  // The decoded object; an empty one when the text is not a JSON object.
  const Json& object() const { return object_; }

  void Text(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Number(std::string_view key, double& out);
  void Int(std::string_view key, int64_t& out);
  void Int32(std::string_view key, int32_t& out);
  // null (or absent) leaves it as it was; a number sets it.
  void OptInt(std::string_view key, std::optional<int64_t>& out);
  // As OptInt, but null clears it: for an edit that may remove a limit.
  void NullableInt(std::string_view key, std::optional<int64_t>& out);
  // RFC 3339 / database text.
  void TimeText(std::string_view key, Time& out);
  // A nested object handed to `decode` (for instance DecodeWAN).
  void Object(std::string_view key, const std::function<Result<void>(const Json&)>& decode);
  // A list handed to `decode` (the setup wizard's starting rates).
  void List(std::string_view key, const std::function<Result<void>(const Json&)>& decode);

  // True when the object carries `key` (null included), matched as above:
  // an edit applies what the body carries and nothing else.
  bool Has(std::string_view key) const { return !Members(key).empty(); }

 private:
  // The members that set `key`, in document order (a later one wins).
  std::vector<const Json*> Members(std::string_view key) const;
  template <class F>
  void Each(std::string_view key, std::string_view expected, F&& assign);
  // An integer member within [lo, hi] into `out` (int64_t or its optional).
  template <class Out>
  void IntegerIn(std::string_view key, std::string_view expected, int64_t lo, int64_t hi, Out& out);
  void Refuse(std::string text);

  Json object_ = Json::object();
  std::string error_;
};

// Whether no array or object in `text` nests deeper than `max_depth`
// (strings are skipped, so brackets inside them do not count).
bool JsonDepthWithin(std::string_view text, int max_depth);

}  // namespace quenlark
