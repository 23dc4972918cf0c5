// Strict decoding of JSON request bodies (admin API, setup wizard). A body
// must be one JSON object; members are matched by exact name, else by name
// without regard to letter case; unknown members are ignored; null leaves a
// member as it was; a member of the wrong JSON type (text for a number, 1.5
// for an integer, a number too large for its field) makes the whole body
// invalid, which every operation answers 400 "invalid request body".
//
//   JsonBody body(req.body);
//   body.Text("password", in.password);
//   if (!body.ok()) return WriteInvalidBody(res);
//
// Thread-safety: one JsonBody belongs to one request.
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

namespace quenlark::web {

inline constexpr std::string_view kInvalidRequestBody = "invalid request body";

class JsonBody {
 public:
  explicit JsonBody(std::string_view body);

  bool ok() const { return ok_; }
  // The decoded object; an empty one when the body is not a JSON object.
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

  // True when the body carries `key` (null included), matched as above:
  // an edit applies what the body carries and nothing else.
  bool Has(std::string_view key);

 private:
  // The members that set `key`, in document order (a later one wins).
  std::vector<const Json*> Members(std::string_view key);
  template <class F>
  void Each(std::string_view key, F&& assign);

  Json object_;
  bool ok_ = true;
};

}  // namespace quenlark::web
