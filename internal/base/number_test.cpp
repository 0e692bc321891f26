/*
 * Pins down the integer grammar with tables of inputs and expected results. ParseInt is tested on
 * accepted values and on its two kinds of error, which callers tell apart through IsOutOfRange.
 * ScanInt is tested separately, because it also returns a length for tokens that ParseInt rejects.
 */
#include "base/number.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace hopgate::base {
namespace {

TEST(ParseIntTest, AcceptsEveryBaseAndSeparator) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // The last three rows sit exactly on the int64 limits; the minimum has a magnitude one greater
  // than the maximum.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"0500", 320},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0xFF", -255},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"0x_ff", 255},
      {"0_7", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt(c.in);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

// Where the integer token at the front of a text ends: the rest is not looked at.
TEST(ScanIntTest, TakesTheTokenAtTheFront) {
  // "0b2" and "0x" both give 2, because the prefix is consumed even when no valid digit follows
  // it.
  const std::pair<std::string, size_t> cases[] = {
      {"42 and more words", 2}, {"-7", 2},  {"+9", 2},   {"0x1F", 4}, {"0b101", 5}, {"12abc", 2},
      {"09", 1},                {"0b2", 2}, {"0x", 2},   {"-", 1},    {"1__0", 4},  {"_1", 2},
      {"", 0},                  {"abc", 0}, {" 42", 0},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ScanInt(in), want);
  }
}

TEST(ParseIntTest, TellsMalformedFromOutOfRange) {
  struct Case {
    const char* in;
    bool range;
  };
  // The range rows fail at different points. 0x8000000000000000 fits the unsigned accumulator and
  // fails only the final signed check, while 0x10000000000000000 is 2^64 and overflows during the
  // loop.
  const Case cases[] = {
      {"", false},
      {"+", false},
      {"-", false},
      {"--1", false},
      {"+-1", false},
      {"1e3", false},
      {"1.0", false},
      {" 1", false},
      {"1 ", false},
      {"12abc", false},
      {"08", false},
      {"0x", false},
      {"0b", false},
      {"0b2", false},
      {"0o8", false},
      {"0xg", false},
      {"_1", false},
      {"1_", false},
      {"1__0", false},
      {"0x_", false},
      {"-_1", false},
      {"9223372036854775808", true},
      {"-9223372036854775809", true},
      {"99999999999999999999", true},
      {"0x8000000000000000", true},
      {"0x10000000000000000", true},
      {"99999999999999999999x", true},  // the overflow is met before the bad character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseInt(c.in);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text, c.range ? "value out of range" : "parse error");
    // Checked in both directions, so a syntax error must not be taken for a range error.
    EXPECT_EQ(IsOutOfRange(got.error()), c.range);
  }
}

}  // namespace
}  // namespace hopgate::base
