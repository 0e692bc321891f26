/*
 * Checks ParseDuration and FormatDuration against tables of literal texts and nanosecond counts.
 * One table holds texts that must parse, another texts that must be refused, and the formatting
 * table also parses each output back to the count it came from. In the table loops SCOPED_TRACE
 * names the failing entry, and an ASSERT on the Result guards the later read of its value or
 * error.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace hopgate::base {
namespace {

using std::chrono::nanoseconds;
constexpr int64_t kSec = 1000000000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is one more than kMax, so 9223372036854775808ns parses only with a minus sign.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DurationTest, ParsesValidForms) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"90s", 90 * kSec},
      {"1h30m", 5400 * kSec},
      {"1.5h", 5400 * kSec},
      {"250ms", kSec / 4},
      {"-5m", -300 * kSec},
      {"+5m", 300 * kSec},
      {"1ns", 1},
      {"1us", 1000},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {".5s", kSec / 2},
      {"1.s", kSec},
      {"1h1m1s1ms1us1ns", 3661 * kSec + 1001001},
      {"1s1s", 2 * kSec},                       // units may repeat and come in any order
      {"0.000000001s", 1},
      {"0.0000000009s", 0},                     // below a nanosecond is dropped
      {"1.00000000000000000000001s", kSec},     // a fraction too long for 63 bits still parses
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->count(), c.want);
  }
}

TEST(DurationTest, RejectsMalformedAndOverflow) {
  // A unit runs up to the next digit or point, so "1h-5m" fails on the unit "h-" and "1 s" on "
  // s". Only a lone "0" may omit its unit, which is why "00" fails. 2562048h exceeds 2^63 ns,
  // whose whole hours stop at 2562047.
  const char* cases[] = {
      "", "+", "-", "90", "00", "1.5", "1x", "1H", "1MS", "1 s", " 1s", "1s ", "s", ".s", "-.s",
      "1..5s", "1e3s", "1h-5m", "1\u00b5", "2562047h47m16.854775808s", "9223372036854775808ns",
      "-9223372036854775809ns", "2562048h", "99999999999999999999ns",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    auto got = ParseDuration(in);
    ASSERT_FALSE(got) << got->count();
    EXPECT_TRUE(base::Is(got.error(), base::Errc::kInvalid));
  }
}

TEST(DurationTest, ErrorTextsQuoteTheInput) {
  EXPECT_EQ(ParseDuration("90").error().text, R"(missing unit in duration "90")");
  EXPECT_EQ(ParseDuration("1d").error().text, R"(unknown unit "d" in duration "1d")");
  // The first character is checked before any unit is looked up, so this gets the general message;
  // the newline appears escaped.
  EXPECT_EQ(ParseDuration("x\n").error().text, R"(invalid duration "x\n")");
}

TEST(DurationTest, FormatsAndRoundTrips) {
  struct Case {
    int64_t in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1100, "1.1\u00b5s"},
      {2200000, "2.2ms"},
      {kSec / 4, "250ms"},
      {kSec, "1s"},
      {kSec * 3 / 2, "1.5s"},
      {60 * kSec, "1m0s"},
      {90 * kSec, "1m30s"},
      {3600 * kSec, "1h0m0s"},
      {5400 * kSec, "1h30m0s"},
      {100 * 3600 * kSec + 1, "100h0m0.000000001s"},
      {-300 * kSec, "-5m0s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(nanoseconds{c.in}), c.want);
    // The kMin entry shows that the sign and the full magnitude survive both directions.
    auto back = ParseDuration(FormatDuration(nanoseconds{c.in}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->count(), c.in);
  }
}

}  // namespace
}  // namespace hopgate::base
