// Opening a library at run time and binding its functions by name.
#include "core/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quenlark {
namespace {

TEST(SharedLibrary, BindsAFunctionThatThenWorks) {
  auto libc = OpenSharedLibrary("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error().message();
  // decltype gives the slot the exact pointer type of strlen, so the call below passes and returns
  // the right types.
  decltype(&::strlen) length = nullptr;
  ASSERT_TRUE(libc->Bind(length, "strlen").has_value());
  EXPECT_EQ(length("vendo"), 5u);
}

TEST(SharedLibrary, NamesWhatIsMissing) {
  auto none = OpenSharedLibrary("libquenlark-absent.so.0");
  ASSERT_FALSE(none.has_value());
  // Only the start of the message is pinned; the reason after the colon is left open.
  EXPECT_TRUE(none.error().message().starts_with("load libquenlark-absent.so.0: ")) << none.error().message();

  auto libc = OpenSharedLibrary("libc.so.6");
  ASSERT_TRUE(libc.has_value());
  decltype(&::strlen) slot = nullptr;
  auto bound = libc->Bind(slot, "quenlark_no_such_function");
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message(), "load libc.so.6: no symbol quenlark_no_such_function");
  // A failed Bind must leave the slot as it was, so a caller can still test it for null.
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
}  // namespace quenlark
