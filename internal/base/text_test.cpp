/*
 * Checks percent-decoding: a valid text decodes with its plus sign kept, and malformed escapes are
 * refused by both AppendUnescaped and ValidEscapes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace hopgate::base {
namespace {

TEST(TextTest, Unescape) {
  std::string out;
  EXPECT_TRUE(AppendUnescaped(out, "/a%20b%2Fc+d%C3%a9"));
  EXPECT_EQ(out, "/a b/c+d\xc3\xa9");
  for (const char* bad : {"%", "/a%2", "/%zz", "/%2g", "%%41"}) {
    SCOPED_TRACE(bad);
    out.clear();
    EXPECT_FALSE(AppendUnescaped(out, bad));
    EXPECT_FALSE(ValidEscapes(bad));
  }
}

}  // namespace
}  // namespace hopgate::base
