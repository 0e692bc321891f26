/*
 * Runs ParseBool over a table of the accepted spellings and several near misses, such as mixed
 * case and a leading space.
 */
#include "flags/boolean.h"

#include <gtest/gtest.h>

namespace hopgate::flags {
namespace {

TEST(ParseBoolTest, AcceptsOnlyTheListedSpellings) {
  struct Case {
    const char* in;
    int want;  // 1 true, 0 false, -1 error
  };
  const Case cases[] = {
      {"1", 1},  {"t", 1},  {"T", 1},      {"TRUE", 1}, {"true", 1},  {"True", 1},
      {"0", 0},  {"f", 0},  {"F", 0},      {"FALSE", 0}, {"false", 0}, {"False", 0},
      {"", -1},  {"yes", -1}, {"tRUE", -1}, {" true", -1}, {"2", -1},    {"on", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseBool(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, "parse error");
    } else {
      // Stops the test here if parsing failed, before the result is dereferenced below.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want == 1);
    }
  }
}

}  // namespace
}  // namespace hopgate::flags
