/*
 * Pins down how a JSON request body is decoded member by member. A body is built from text or from
 * a parsed value; each decoding call then fills one field or records a fault. A fault sticks: the
 * whole body becomes invalid, the first message is kept and later calls leave their fields alone.
 * Callers can therefore decode everything in a row and check once at the end. The tests rely on
 * fields with known starting values to tell a member that was skipped from one that was set.
 */
#include "core/json_body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quenlark {
namespace {

// Which JsonBody call decodes the member "v".
enum class Kind { kText, kBool, kNumber, kInt, kInt32, kOptInt, kNullableInt, kTime };

// Decodes "v" with `kind` into a field that starts at a known value and gives
// the field afterwards as text, so "unchanged" and "set" are told apart.
std::string DecodeV(JsonBody& body, Kind kind) {
  switch (kind) {
    case Kind::kText: {
      std::string v = "before";
      body.Text("v", v);
      return v;
    }
    case Kind::kBool: {
      bool v = false;
      body.Bool("v", v);
      return v ? "true" : "false";
    }
    case Kind::kNumber: {
      double v = -1;
      body.Number("v", v);
      // Going through the JSON writer gives whole numbers without a fraction, so -1.0 shows as
      // "-1" and -2e3 as "-2000".
      return JsonText(Json(v));
    }
    case Kind::kInt: {
      int64_t v = -1;
      body.Int("v", v);
      return std::to_string(v);
    }
    case Kind::kInt32: {
      int32_t v = -1;
      body.Int32("v", v);
      return std::to_string(v);
    }
    case Kind::kOptInt: {
      std::optional<int64_t> v;
      body.OptInt("v", v);
      return v ? std::to_string(*v) : "unset";
    }
    case Kind::kNullableInt: {
      // It starts at 5 so that a null that clears the field looks different from a failure that
      // leaves it alone. The optional above starts unset, so there null and failure differ only in
      // ok().
      std::optional<int64_t> v = 5;
      body.NullableInt("v", v);
      return v ? std::to_string(*v) : "unset";
    }
    case Kind::kTime: {
      // The epoch is used as the start because a default Time is year 1, which is itself one of
      // the decoded values.
      Time v = Time::At(0, 0);
      body.TimeText("v", v);
      return v.Rfc3339();
    }
  }
  // Reached only if the value is none of the enumerators, since each case returns.
  return "";
}

TEST(JsonBodyTest, MembersOfEachKind) {
  // null is accepted for each kind and leaves the field as it was, except for the nullable
  // integer, which it clears. Nothing is converted: "42" in quotes is not an integer and 1 is not
  // a boolean. Integers are judged by how they are written as well as by range, so 2.0 and 1e2 are
  // refused although their values are whole. A value one past the limit, such as 2147483648 for 32
  // bits, fails and does not wrap around.
  struct Case {
    Kind kind;
    std::string value;  // the JSON text of "v"
    bool ok;
    std::string field;  // the field afterwards
  } cases[] = {
      {Kind::kText, R"("hi")", true, "hi"},
      {Kind::kText, R"("")", true, ""},
      {Kind::kText, "null", true, "before"},
      {Kind::kText, "5", false, "before"},
      {Kind::kText, "true", false, "before"},
      {Kind::kText, R"(["hi"])", false, "before"},
      {Kind::kText, R"({"hi":1})", false, "before"},

      {Kind::kBool, "true", true, "true"},
      {Kind::kBool, "null", true, "false"},
      {Kind::kBool, R"("true")", false, "false"},
      {Kind::kBool, "1", false, "false"},

      {Kind::kNumber, "1.5", true, "1.5"},
      {Kind::kNumber, "3", true, "3"},
      {Kind::kNumber, "-2e3", true, "-2000"},
      {Kind::kNumber, "null", true, "-1"},
      {Kind::kNumber, R"("1.5")", false, "-1"},
      {Kind::kNumber, "false", false, "-1"},

      {Kind::kInt, "42", true, "42"},
      {Kind::kInt, "-42", true, "-42"},
      {Kind::kInt, "9223372036854775807", true, "9223372036854775807"},
      {Kind::kInt, "-9223372036854775808", true, "-9223372036854775808"},
      {Kind::kInt, "null", true, "-1"},
      {Kind::kInt, "9223372036854775808", false, "-1"},   // one past int64
      {Kind::kInt, "18446744073709551615", false, "-1"},  // uint64's largest
      {Kind::kInt, "1.5", false, "-1"},
      {Kind::kInt, "2.0", false, "-1"},  // integral, but written as a fraction
      {Kind::kInt, "1e2", false, "-1"},
      {Kind::kInt, R"("42")", false, "-1"},

      {Kind::kInt32, "2147483647", true, "2147483647"},
      {Kind::kInt32, "-2147483648", true, "-2147483648"},
      {Kind::kInt32, "2147483648", false, "-1"},
      {Kind::kInt32, "-2147483649", false, "-1"},
      {Kind::kInt32, "0.5", false, "-1"},

      {Kind::kOptInt, "7", true, "7"},
      {Kind::kOptInt, "null", true, "unset"},
      {Kind::kOptInt, "7.5", false, "unset"},
      {Kind::kOptInt, R"("7")", false, "unset"},
      {Kind::kOptInt, "9223372036854775808", false, "unset"},

      {Kind::kNullableInt, "7", true, "7"},
      {Kind::kNullableInt, "0", true, "0"},
      {Kind::kNullableInt, "null", true, "unset"},  // an edit removing a limit
      {Kind::kNullableInt, "7.5", false, "5"},
      {Kind::kNullableInt, R"("7")", false, "5"},

      {Kind::kTime, R"("2024-03-05T14:07:09.5+08:00")", true, "2024-03-05T14:07:09.5+08:00"},
      {Kind::kTime, R"("2024-03-05 14:07:09+08:00")", true, "2024-03-05T14:07:09+08:00"},
      {Kind::kTime, R"("0001-01-01T00:00:00Z")", true, "0001-01-01T00:00:00Z"},  // the zero time
      {Kind::kTime, "null", true, "1970-01-01T00:00:00Z"},
      {Kind::kTime, R"("yesterday")", false, "1970-01-01T00:00:00Z"},
      {Kind::kTime, "1709618829", false, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    JsonBody body(R"({"v":)" + c.value + "}");
    const std::string field = DecodeV(body, c.kind);
    EXPECT_EQ(body.ok(), c.ok) << c.value << " as kind " << static_cast<int>(c.kind);
    EXPECT_EQ(field, c.field) << c.value << " as kind " << static_cast<int>(c.kind);
  }
}

TEST(JsonBodyTest, HasTellsWhatTheBodyCarriesNullIncluded) {
  JsonBody body(R"({"isActive":false,"limit":null,"PromoLabel":""})");
  EXPECT_TRUE(body.Has("isActive"));
  EXPECT_TRUE(body.Has("limit"));
  EXPECT_TRUE(body.Has("promoLabel"));  // matched without regard to case, as decoding does
  EXPECT_FALSE(body.Has("sortOrder"));
  // A body that is not an object has no members, so asking is allowed and gives false.
  EXPECT_FALSE(JsonBody("[1]").Has("isActive"));
}

TEST(JsonBodyTest, OnlyAJsonObjectIsABody) {
  // Besides the wrong top-level types, the list has an empty text, a cut-off object, extra text
  // after the object, and a string with the byte 0xff, which is never valid UTF-8.
  for (const char* text : {"", "   ", "{", R"({"v":"a"} x)", "[]", R"([{"v":"a"}])", "1", R"("v")", "true",
                           "{\"v\":\"\xff\"}"}) {
    JsonBody body(text);
    EXPECT_FALSE(body.ok()) << text;
    // An invalid body still offers an empty object, so code that looks at it before checking ok()
    // finds no members.
    EXPECT_EQ(JsonText(body.object()), "{}") << text;
    std::string v = "before";
    body.Text("v", v);
    EXPECT_EQ(v, "before") << text;
  }
  // null is a request without members, as an empty object.
  for (const char* text : {"{}", " \n{\"v\":\"a\"}\t", "null"}) {
    EXPECT_TRUE(JsonBody(text).ok()) << text;
  }
}

TEST(JsonBodyTest, NestingIsBoundedBeforeParsing) {
  // The object is one level and the arrays add depth - 1, so a depth of 32 is the object plus 31
  // brackets.
  const auto nested = [](int depth, std::string_view inner) {
    return R"({"v":)" + std::string(depth - 1, '[') + std::string(inner) + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(JsonBody(nested(kMaxJsonDepth, "1")).ok());
  JsonBody deep(nested(kMaxJsonDepth + 1, "1"));
  EXPECT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "nested deeper than 32 levels");
  // A megabyte of brackets is refused by the scan, not by a parser building it.
  EXPECT_FALSE(JsonBody(std::string(1 << 20, '[')).ok());
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(JsonBody(R"({"v":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})").ok());
}

TEST(JsonBodyTest, TheFirstFaultIsNamed) {
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {R"({"size":"1","url":5})", R"(member "size" is not an integer)"},
      {R"({"size":1,"url":5})", R"(member "url" is not a string)"},
      {R"({"wan":[]})", R"(member "wan" is not an object)"},
      {R"({"wan":{}})", R"(member "wan": bad interface)"},
      {"[1]", "not a JSON object"},
      {"{", "not valid JSON"},
  };
  // The calls run in the order size, url, wan, and the first one to fail sets the message. In the
  // first case both size and url are wrong, but only size is named. For a nested member the
  // decoder's own message follows the member's name.
  for (const Case& c : cases) {
    JsonBody body(c.body);
    int64_t size = 0;
    std::string url;
    body.Int("size", size);
    body.Text("url", url);
    body.Object("wan", [](const Json&) -> Result<void> { return Fail("bad interface"); });
    EXPECT_EQ(body.error(), c.error) << c.body;
  }
  // A value that is already parsed follows the same rules: an object is accepted, an array
  // refused, and null counts as empty.
  JsonBody nested(Json::parse(R"({"url":"u"})"));
  std::string url;
  nested.Text("url", url);
  EXPECT_TRUE(nested.ok());
  EXPECT_EQ(url, "u");
  EXPECT_FALSE(JsonBody(Json::array()).ok());
  EXPECT_TRUE(JsonBody(Json()).ok());
}

// Text("name") over bodies whose members differ only in letter case.
TEST(JsonBodyTest, ExactNameWinsOverOtherCases) {
  struct Case {
    const char* body;
    bool ok;
    std::string name;
  } cases[] = {
      {R"({"name":"a"})", true, "a"},
      {R"({"NAME":"a"})", true, "a"},
      {R"({"nAmE":"a"})", true, "a"},
      {R"({"Name":"a","name":"b"})", true, "b"},   // exact wins wherever it stands
      {R"({"name":"b","Name":"a"})", true, "b"},
      {R"({"name":"b","Name":5})", true, "b"},      // another case is not looked at
      {R"({"Name":"a","NAME":"b"})", true, "b"},    // without an exact one, the later wins
      {R"({"Name":5,"NAME":"b"})", false, "before"},
      {R"({"nam":"a","names":"b","name ":"c"})", true, "before"},
  };
  // Without an exact name, earlier matches are checked too: "Name":5 fails the body although the
  // later "NAME" is a string. Only letter case is ignored, so "nam", "names" and "name " with its
  // trailing space don't match.
  for (const Case& c : cases) {
    JsonBody body(c.body);
    std::string name = "before";
    body.Text("name", name);
    EXPECT_EQ(body.ok(), c.ok) << c.body;
    EXPECT_EQ(name, c.name) << c.body;
  }
}

TEST(JsonBodyTest, UnknownMembersAreIgnoredAndKept) {
  JsonBody body(R"({"extra":[1,{"x":null}],"name":"a","odd":1.5})");
  std::string name;
  body.Text("name", name);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(name, "a");
  // Decoding doesn't consume or reorder anything, so a caller can still pass the whole object on,
  // with members it doesn't know.
  EXPECT_EQ(JsonText(body.object()), R"({"extra":[1,{"x":null}],"name":"a","odd":1.5})");
}

TEST(JsonBodyTest, OneWrongMemberInvalidatesTheWholeBody) {
  JsonBody body(R"({"count":"three","name":"a"})");
  int64_t count = -1;
  body.Int("count", count);
  std::string name = "before";
  body.Text("name", name);  // well-typed, but the body is already invalid
  EXPECT_FALSE(body.ok());
  EXPECT_EQ(count, -1);
  EXPECT_EQ(name, "before");
}

// Object and List hand the member to a decoder; the body is invalid when the
// member has the wrong JSON type or the decoder fails.
TEST(JsonBodyTest, NestedMembersGoToTheirDecoder) {
  // The wrong JSON type is caught before the decoder runs, which shows as 0 calls. null is valid
  // and also skips the decoder, so a decoder need not handle it.
  struct Case {
    const char* body;
    bool list;
    bool decoder_fails;
    bool ok;
    int calls;
  } cases[] = {
      {R"({"v":{"a":1}})", false, false, true, 1},
      {R"({"v":{"a":1}})", false, true, false, 1},
      {R"({"v":[1]})", false, false, false, 0},
      {R"({"v":null})", false, false, true, 0},
      {R"({"v":[1,2]})", true, false, true, 1},
      {R"({"v":[1,2]})", true, true, false, 1},
      {R"({"v":{"a":1}})", true, false, false, 0},
      {R"({"v":"[1]"})", true, false, false, 0},
  };
  for (const Case& c : cases) {
    JsonBody body(c.body);
    int calls = 0;
    std::vector<std::string> seen;
    const auto decode = [&](const Json& member) -> Result<void> {
      ++calls;
      seen.push_back(JsonText(member));
      if (c.decoder_fails) return Fail("refused");
      return {};
    };
    if (c.list) {
      body.List("v", decode);
    } else {
      body.Object("v", decode);
    }
    EXPECT_EQ(body.ok(), c.ok) << c.body << (c.list ? " as list" : " as object");
    EXPECT_EQ(calls, c.calls) << c.body << (c.list ? " as list" : " as object");
    // A list reaches the decoder once as a whole, not once per element: [1,2] gives a single call.
    // The text seen must equal the member as parsed separately.
    if (calls == 1) {
      EXPECT_EQ(seen.front(), JsonText(Json::parse(c.body)["v"])) << c.body;
    }
  }
}

}  // namespace
}  // namespace quenlark
