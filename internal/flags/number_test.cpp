/*
 * Checks ParseInt and ParseBool with tables of literal inputs. One integer table pins exact values
 * across bases and separators, the other pins which of two errors a rejected text gets, and the
 * boolean table lists accepted and refused spellings.
 */
#include "flags/number.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace hopgate::flags {
namespace {

TEST(ParseIntTest, AcceptsEveryBaseAndSeparator) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // A leading 0 selects octal, so "0500" is 5 * 64 = 320, while "0X1f" is 16 + 15 = 31. The lowest
  // int64 matters because its magnitude is one more than the highest value, so it cannot be held
  // as a positive int64 and then negated.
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

TEST(ParseIntTest, TellsMalformedFromOutOfRange) {
  struct Case {
    const char* in;
    bool range;
  };
  // "08" is malformed because 8 is not an octal digit. "0x8000000000000000" is 2^63, one above the
  // int64 maximum, and "0x10000000000000000" is 2^64, which no longer fits 64 bits.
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
    // Both the text and IsOutOfRange are checked, so the two sorts of failure cannot be mixed up
    // unnoticed.
    EXPECT_EQ(got.error().text, c.range ? "value out of range" : "parse error");
    EXPECT_EQ(IsOutOfRange(got.error()), c.range);
  }
}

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
    // Only the -1 rows expect an error; 1 and 0 are turned into a bool for the comparison below.
    if (c.want < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, "parse error");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want == 1);
    }
  }
}

}  // namespace
}  // namespace hopgate::flags
