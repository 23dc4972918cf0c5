// The one JSON writer: escapes, key order of dictionaries and records, the
// trailing newline, and the fallback for values that cannot be encoded.
#include <gtest/gtest.h>

#include <limits>

#include "core/record_store.h"
#include "web/http.h"

namespace quenlark::web {
namespace {

TEST(WriteJSONTest, EscapesMarkupAndEndsWithNewline) {
  Response res;
  writeJSON(res, 201, SortedDict({{"note", "<b>fish & chips</b>"}, {"quote", "say \"hi\"\n"}}));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            "{\"note\":\"\\u003cb\\u003efish \\u0026 chips\\u003c/b\\u003e\",\"quote\":\"say \\\"hi\\\"\\n\"}\n");
}

TEST(WriteJSONTest, DictionariesSortedRecordsInDeclaredOrder) {
  TimerRate rate;
  rate.id = 7;
  rate.amountPesos = 5;
  rate.durationMins = 30;
  rate.rateType = "time";
  Response res;
  writeJSON(res, 200, SortedDict({{"zeta", 1}, {"alpha", ToJson(rate)}, {"Mid", nullptr}}));
  const std::string& body = res.body;
  // Byte order: upper case before lower case.
  EXPECT_LT(body.find("\"Mid\""), body.find("\"alpha\""));
  EXPECT_LT(body.find("\"alpha\""), body.find("\"zeta\""));
  // The record keeps its members as declared, not sorted.
  const size_t id = body.find("\"id\":7");
  const size_t amount = body.find("\"amountPesos\":5");
  const size_t duration = body.find("\"durationMins\":30");
  const size_t updated = body.find("\"updatedAt\"");
  ASSERT_NE(id, std::string::npos);
  EXPECT_LT(id, amount);
  EXPECT_LT(amount, duration);
  EXPECT_LT(duration, updated);
  EXPECT_EQ(body.back(), '\n');
}

TEST(WriteJSONTest, UnencodableValueGivesPlain500) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Response res;
    Json nested = Json::array();
    nested.push_back(SortedDict({{"total", bad}}));
    writeJSON(res, 200, SortedDict({{"items", nested}}));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, "{\"error\":\"failed to encode response\"}\n");
  }
}

TEST(WriteJSONTest, ErrorBodyHasOneMember) {
  Response res;
  WriteError(res, 422, "session not found");
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body, "{\"error\":\"session not found\"}\n");
}

}  // namespace
}  // namespace quenlark::web
