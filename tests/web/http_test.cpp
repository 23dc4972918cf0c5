#include "web/http.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace quenlark::web {
namespace {

// Each kind of failure as a handler answers it: a refusal says its own words
// and is a warning; a fault on this side says only the public sentence, its
// cause (which may name files or SQL) going to the error log.
TEST(WriteFailureTest, AnswersEachKindByItsStatus) {
  struct Case {
    ErrorKind kind;
    int status;
    std::string body;
    std::string level;
  } cases[] = {
      {ErrorKind::kInvalid, 400, "{\"error\":\"cause text\"}\n", "WARN"},
      {ErrorKind::kNotFound, 404, "{\"error\":\"cause text\"}\n", "WARN"},
      {ErrorKind::kConflict, 409, "{\"error\":\"cause text\"}\n", "WARN"},
      {ErrorKind::kUnavailable, 503, "{\"error\":\"cause text\"}\n", "WARN"},
      {ErrorKind::kClosed, 503, "{\"error\":\"cause text\"}\n", "WARN"},
      {ErrorKind::kInternal, 500, "{\"error\":\"failed to do it\"}\n", "ERROR"},
      {ErrorKind::kCorrupt, 500, "{\"error\":\"failed to do it\"}\n", "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusOf(c.kind), c.status);
    testing::LogCapture log;
    Response res;
    WriteFailure(res, Error("cause text", c.kind), "test: it failed", "failed to do it", {{"mac", "AA"}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_TRUE(log.Has({c.level, "test: it failed", "mac=AA", "error=\"cause text\""})) << log.All();
  }
}

TEST(EscapePathTest, EscapesAllButPathCharactersWithUpperCaseDigits) {
  struct Case {
    std::string path;
    std::string escaped;
  } cases[] = {
      {"/plain/Path-._~09", "/plain/Path-._~09"},
      {"/!$&'()*+,;=:@", "/!$&'()*+,;=:@"},
      {"/a b", "/a%20b"},
      {"/q?x#y%z", "/q%3Fx%23y%25z"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {std::string("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapePath(c.path), c.escaped) << c.path;
}

}  // namespace
}  // namespace quenlark::web
