// Readable names for parameterised tests. gtest names a parameter set by its
// index and prints an unknown parameter as its bytes; a case table gives each
// case a PrintTo (what `--gtest_list_tests` and failures show) and names its
// sets by that text:
//
//   INSTANTIATE_TEST_SUITE_P(Forms, ParseTest, ::testing::Values(...), testing::PrintedName());
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenlark::testing {

// `text` as a test name: letters and digits kept, every other run made one
// '_' (none at the ends); "empty" for a text that keeps nothing.
inline std::string TestNameOf(std::string_view text) {
  std::string name;
  bool gap = false;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name.empty() ? "empty" : name;
}

// Names each parameter set by its PrintTo text, for tables whose texts
// differ; NumberedName puts the set's index first, for tables where two
// texts may name sets alike.
struct PrintedName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return TestNameOf(::testing::PrintToString(info.param));
  }
};
struct NumberedName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return std::to_string(info.index) + "_" + TestNameOf(::testing::PrintToString(info.param));
  }
};

}  // namespace quenlark::testing
