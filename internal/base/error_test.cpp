/*
 * Checks that wrapping adds prefixes to the text but keeps the kind, and that a Result carries a
 * failure out through a nested call.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace hopgate::base {
namespace {

TEST(ErrorTest, WrapKeepsKindAndCause) {
  Error missing = ErrnoError(ENOENT, "open /x");
  Error wrapped = Wrap("decode /x", Wrap("inner", missing));
  EXPECT_EQ(wrapped.text, "decode /x: inner: open /x: No such file or directory");
  EXPECT_TRUE(IsNotExist(wrapped));
  ASSERT_NE(wrapped.cause, nullptr);
  EXPECT_EQ(wrapped.cause->text, "inner: open /x: No such file or directory");
  EXPECT_FALSE(IsCancelled(wrapped));
  EXPECT_TRUE(Is(Wrap("p", MakeError(Errc::kCorrupt, "bad")), Errc::kCorrupt));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return base::unexpected(MakeError(Errc::kInvalid, "odd"));
  return v / 2;
}

// Only a failure of the first halving gets the prefix: 5 fails there and gives "quarter: odd",
// while 6 becomes 3 and the second Half returns plain "odd".
Result<int> Quarter(int v) {
  auto h = Half(v);
  if (!h) return base::unexpected(Wrap("quarter", h.error()));
  return Half(*h);
}

TEST(ErrorTest, ResultPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "odd");
  r = Quarter(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "quarter: odd");
  EXPECT_TRUE(Is(r.error(), Errc::kInvalid));
}

}  // namespace
}  // namespace hopgate::base
