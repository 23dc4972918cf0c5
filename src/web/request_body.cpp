/*
 * Parses a request body into one JSON object and copies members into the caller's variables,
 * checking their types. Failure is sticky: a bad parse or the first wrong type clears `ok_`, and
 * the extracting methods then do nothing. Values stored before the failure remain, so callers must
 * look at ok() after the last extraction and before using them.
 */
#include "web/request_body.h"

#include <strings.h>

#include <limits>

namespace quenlark::web {

JsonBody::JsonBody(std::string_view body) {
  try {
    object_ = Json::parse(body);
  } catch (const Json::exception&) {
    ok_ = false;
  }
  // A failed parse leaves `object_` null and so ends up here too; Members can then count on having
  // an object.
  if (!object_.is_object()) {
    ok_ = false;
    object_ = Json::object();
  }
}

// An exact match shuts out the others: for key "name", a body with "name" and "NAME" yields the
// first alone, while "Name" and "NAME" without it are both returned. The pointers lead into
// `object_` and hold only while it is unchanged.
std::vector<const Json*> JsonBody::Members(std::string_view key) {
  std::vector<const Json*> found;
  const bool exact_present = object_.contains(std::string(key));
  for (const auto& [name, value] : object_.items()) {
    const bool exact = name == key;
    // The sizes must be equal because strncasecmp compares just key.size() characters; "names"
    // would otherwise match "name".
    const bool folded = !exact_present && name.size() == key.size() &&
                        ::strncasecmp(name.data(), key.data(), key.size()) == 0;
    if (exact || folded) found.push_back(&value);
  }
  return found;
}

template <class F>
void JsonBody::Each(std::string_view key, F&& assign) {
  if (!ok_) return;
  for (const Json* v : Members(key)) {
    if (v->is_null()) continue;
    if (!assign(*v)) {
      ok_ = false;
      return;
    }
  }
}

void JsonBody::Text(std::string_view key, std::string& out) {
  // The type test comes first; the comma expression then stores the value and yields true. On a
  // mismatch `out` is untouched.
  Each(key, [&](const Json& v) { return v.is_string() && (out = v.get<std::string>(), true); });
}

void JsonBody::Bool(std::string_view key, bool& out) {
  Each(key, [&](const Json& v) { return v.is_boolean() && (out = v.get<bool>(), true); });
}

void JsonBody::Number(std::string_view key, double& out) {
  Each(key, [&](const Json& v) { return v.is_number() && (out = v.get<double>(), true); });
}

namespace {

// An integer JSON number within [lo, hi].
std::optional<int64_t> IntegerIn(const Json& v, int64_t lo, int64_t hi) {
  // Tested first because is_number_integer is also true for unsigned values, and
  // 18446744073709551615 read as int64_t would be -1. `lo` is not compared here, so it must not be
  // above 0, nor `hi` below 0. For Int32, 3000000000 exceeds 2147483647 and is refused.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) return std::nullopt;
  const int64_t i = v.get<int64_t>();
  if (i < lo || i > hi) return std::nullopt;
  return i;
}

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

}  // namespace

void JsonBody::Int(std::string_view key, int64_t& out) {
  Each(key, [&](const Json& v) {
    auto i = IntegerIn(v, kInt64Min, kInt64Max);
    return i && (out = *i, true);
  });
}

void JsonBody::Int32(std::string_view key, int32_t& out) {
  Each(key, [&](const Json& v) {
    auto i = IntegerIn(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    return i && (out = static_cast<int32_t>(*i), true);
  });
}

void JsonBody::OptInt(std::string_view key, std::optional<int64_t>& out) {
  Each(key, [&](const Json& v) {
    auto i = IntegerIn(v, kInt64Min, kInt64Max);
    return i && (out = *i, true);
  });
}

// Walks the members itself because Each skips null, which here has to clear `out`.
void JsonBody::NullableInt(std::string_view key, std::optional<int64_t>& out) {
  if (!ok_) return;
  for (const Json* v : Members(key)) {
    if (v->is_null()) {
      out.reset();
      continue;
    }
    auto i = IntegerIn(*v, kInt64Min, kInt64Max);
    if (!i) {
      ok_ = false;
      return;
    }
    out = *i;
  }
}

// Does not depend on `ok_`: after a wrong type it still answers from the parsed object.
bool JsonBody::Has(std::string_view key) { return !Members(key).empty(); }

void JsonBody::TimeText(std::string_view key, Time& out) {
  Each(key, [&](const Json& v) {
    if (!v.is_string()) return false;
    // The zero time as records write it: not a representable instant.
    if (v.get<std::string>() == Time().Rfc3339()) return out = Time(), true;
    auto t = Time::Parse(v.get<std::string>());
    return t && (out = *t, true);
  });
}

void JsonBody::Object(std::string_view key, const std::function<Result<void>(const Json&)>& decode) {
  // An error from `decode` counts as a wrong type and its message is dropped; without the member,
  // `decode` is not called.
  Each(key, [&](const Json& v) { return v.is_object() && decode(v).has_value(); });
}

void JsonBody::List(std::string_view key, const std::function<Result<void>(const Json&)>& decode) {
  Each(key, [&](const Json& v) { return v.is_array() && decode(v).has_value(); });
}

}  // namespace quenlark::web
