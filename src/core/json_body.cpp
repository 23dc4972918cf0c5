/*
 * Turns JSON text into one object and copies its members into the caller's variables, checking
 * type and range on the way. A constructor either fills object_ or records a fault in error_, with
 * null leaving both empty. The typed readers find their key through Members and mostly hand a
 * check-and-assign function to Each. Once error_ is set they do nothing, so calls can be chained
 * and ok() tested at the end; variables set before the fault keep their new values.
 */
#include "core/json_body.h"

#include <strings.h>

#include <limits>

namespace quenlark {

// Counts open brackets in one pass without recursion. With max_depth 2, "[[1]]" passes and "[[["
// fails at its third bracket. Malformed text may still pass, since judging syntax is left to the
// parser.
bool JsonDepthWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and expose later
        // brackets to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

JsonBody::JsonBody(std::string_view text) {
  if (!JsonDepthWithin(text, kMaxJsonDepth)) {
    Refuse("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return;
  }
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    Refuse("not valid JSON");
  } else if (parsed.is_object()) {
    object_ = std::move(parsed);
  } else if (!parsed.is_null()) {
    Refuse("not a JSON object");
  }
}

JsonBody::JsonBody(const Json& value) {
  if (value.is_object()) {
    object_ = value;
  } else if (!value.is_null()) {
    Refuse("not a JSON object");
  }
}

void JsonBody::Refuse(std::string text) {
  if (error_.empty()) error_ = std::move(text);
}

// An exact match switches folding off for the whole object: with "Size" and "size" present, key
// "size" finds only the second, while "SIZE" finds both. The pointers refer into object_ and hold
// only while it is unchanged.
std::vector<const Json*> JsonBody::Members(std::string_view key) const {
  std::vector<const Json*> found;
  const bool exact_present = object_.contains(std::string(key));
  for (const auto& [name, value] : object_.items()) {
    const bool exact = name == key;
    // Equal lengths are checked first because strncasecmp compares only a prefix of key.size()
    // characters.
    const bool folded = !exact_present && name.size() == key.size() &&
                        ::strncasecmp(name.data(), key.data(), key.size()) == 0;
    if (exact || folded) found.push_back(&value);
  }
  return found;
}

// `assign` returns nothing on success, else why the member was refused
// (empty: it is not `expected`).
template <class F>
void JsonBody::Each(std::string_view key, std::string_view expected, F&& assign) {
  if (!ok()) return;
  for (const Json* v : Members(key)) {
    if (v->is_null()) continue;
    // A returned value means refusal, even when it is an empty string. With several matches, those
    // before the refused one have already been assigned.
    if (std::optional<std::string> why = assign(*v)) {
      const std::string member = "member \"" + std::string(key) + "\"";
      Refuse(why->empty() ? member + " is not " + std::string(expected) : member + ": " + *why);
      return;
    }
  }
}

namespace {

using Verdict = std::optional<std::string>;
const Verdict kAccepted = std::nullopt;
const Verdict kWrongType = std::string();

// An integer JSON number within [lo, hi].
std::optional<int64_t> IntegerWithin(const Json& v, int64_t lo, int64_t hi) {
  // Unsigned values come first because the library also reports them as integers, and reading
  // 9223372036854775808 as int64_t would not keep its value. This branch tests hi alone, so hi
  // must not be negative and lo must not be above zero.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // Floating-point numbers stop here, so 1.0 is refused just as 1.5 is.
  if (!v.is_number_integer()) return std::nullopt;
  const int64_t i = v.get<int64_t>();
  if (i < lo || i > hi) return std::nullopt;
  return i;
}

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

}  // namespace

void JsonBody::Text(std::string_view key, std::string& out) {
  Each(key, "a string", [&](const Json& v) {
    if (!v.is_string()) return kWrongType;
    out = v.get<std::string>();
    return kAccepted;
  });
}

void JsonBody::Bool(std::string_view key, bool& out) {
  Each(key, "a boolean", [&](const Json& v) {
    if (!v.is_boolean()) return kWrongType;
    out = v.get<bool>();
    return kAccepted;
  });
}

void JsonBody::Number(std::string_view key, double& out) {
  Each(key, "a number", [&](const Json& v) {
    // Integers are accepted too and converted to double.
    if (!v.is_number()) return kWrongType;
    out = v.get<double>();
    return kAccepted;
  });
}

template <class Out>
void JsonBody::IntegerIn(std::string_view key, std::string_view expected, int64_t lo, int64_t hi, Out& out) {
  Each(key, expected, [&](const Json& v) {
    auto i = IntegerWithin(v, lo, hi);
    if (!i) return kWrongType;
    out = *i;
    return kAccepted;
  });
}

void JsonBody::Int(std::string_view key, int64_t& out) { IntegerIn(key, "an integer", kInt64Min, kInt64Max, out); }

void JsonBody::Int32(std::string_view key, int32_t& out) {
  // Starting from the current value means an absent, null or refused member writes the same number
  // back. The range check makes the narrowing below lossless.
  int64_t wide = out;
  IntegerIn(key, "a 32-bit integer", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), wide);
  out = static_cast<int32_t>(wide);
}

void JsonBody::OptInt(std::string_view key, std::optional<int64_t>& out) {
  IntegerIn(key, "an integer", kInt64Min, kInt64Max, out);
}

// Walks the members itself because Each skips null, which here clears the value. Among several
// matches the last one decides, so 5 followed by null ends up empty.
void JsonBody::NullableInt(std::string_view key, std::optional<int64_t>& out) {
  if (!ok()) return;
  for (const Json* v : Members(key)) {
    if (v->is_null()) {
      out.reset();
      continue;
    }
    auto i = IntegerWithin(*v, kInt64Min, kInt64Max);
    if (!i) {
      Refuse("member \"" + std::string(key) + "\" is not an integer");
      return;
    }
    out = *i;
  }
}

void JsonBody::TimeText(std::string_view key, Time& out) {
  Each(key, "a date-time text", [&](const Json& v) {
    if (!v.is_string()) return kWrongType;
    // The zero time as records write it: not a representable instant.
    if (v.get<std::string>() == Time().Rfc3339()) {
      out = Time();
      return kAccepted;
    }
    auto t = Time::Parse(v.get<std::string>());
    if (!t) return kWrongType;
    out = *t;
    return kAccepted;
  });
}

void JsonBody::Object(std::string_view key, const std::function<Result<void>(const Json&)>& decode) {
  Each(key, "an object", [&](const Json& v) -> Verdict {
    if (!v.is_object()) return kWrongType;
    // The decoder's message becomes the fault text after the member's name; an empty message would
    // read as "is not an object". It is not called for null or absent members.
    if (auto decoded = decode(v); !decoded) return decoded.error().message();
    return kAccepted;
  });
}

void JsonBody::List(std::string_view key, const std::function<Result<void>(const Json&)>& decode) {
  Each(key, "a list", [&](const Json& v) -> Verdict {
    if (!v.is_array()) return kWrongType;
    if (auto decoded = decode(v); !decoded) return decoded.error().message();
    return kAccepted;
  });
}

}  // namespace quenlark
