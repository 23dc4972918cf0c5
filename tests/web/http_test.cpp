#include "web/http.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlark::web {
namespace {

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
