/*
 * Checks RFC 3339 writing and parsing against one known instant seen from several zones. Results
 * that involve the local zone depend on TZ, so each test first pins it with a ZoneScope, which
 * restores the old value on exit. TZ is shared by the whole process, so these tests must not run
 * alongside other threads that use local time.
 */
#include "base/instant.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace hopgate::base {
namespace {

// Sets TZ for the duration of a test.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    // A TZ that was not set is removed again, since an empty value is not the same as an unset
    // one.
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

constexpr int64_t k20260501T10 = 1777629600;  // 2026-05-01T10:00:00Z

TEST(InstantTest, FormatsRFC3339) {
  ZoneScope tz("UTC");
  struct Case {
    Instant t;
    const char* want;
  } cases[] = {
      {Instant::FromUnix(k20260501T10, 500000000), "2026-05-01T10:00:00.5Z"},
      {Instant::FromUnix(k20260501T10, 0), "2026-05-01T10:00:00Z"},
      {Instant::FromUnix(k20260501T10, 123456789, Instant::Zone::kUTC), "2026-05-01T10:00:00.123456789Z"},
      {Instant::FromUnix(k20260501T10, 1000, Instant::Zone::kFixed, 2 * 3600), "2026-05-01T12:00:00.000001+02:00"},
      {Instant::FromUnix(k20260501T10, 0, Instant::Zone::kFixed, -(3 * 3600 + 30 * 60)), "2026-05-01T06:30:00-03:30"},
      {Instant::FromUnix(k20260501T10, 0, Instant::Zone::kFixed, 19 * 60 + 32), "2026-05-01T10:19:32+00:19"},
      {Instant(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.t.RFC3339(), c.want);
  }
}

TEST(InstantTest, LocalZoneOffset) {
  // POSIX TZ strings count west as positive, so "-5:30" means five and a half hours east of UTC.
  ZoneScope tz("IST-5:30");
  Instant t = Instant::FromUnix(k20260501T10, 250000000);
  EXPECT_EQ(t.Offset(), 5 * 3600 + 30 * 60);
  EXPECT_EQ(t.RFC3339(), "2026-05-01T15:30:00.25+05:30");
}

TEST(InstantTest, ParseRoundTripsAndPicksZone) {
  ZoneScope tz("IST-5:30");
  auto utc = ParseRFC3339("2026-05-01T10:00:00.5Z");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->Unix(), k20260501T10);
  EXPECT_EQ(utc->Nanos(), 500000000);
  EXPECT_EQ(utc->zone(), Instant::Zone::kUTC);
  auto local = ParseRFC3339("2026-05-01T15:30:00+05:30");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Unix(), k20260501T10);
  EXPECT_EQ(local->zone(), Instant::Zone::kLocal);
  auto fixed = ParseRFC3339("2026-05-01T12:00:00+02:00");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->Unix(), k20260501T10);
  EXPECT_EQ(fixed->zone(), Instant::Zone::kFixed);
  EXPECT_EQ(fixed->RFC3339(), "2026-05-01T12:00:00+02:00");
  // The inputs include a missing zone, a 30th of February, a point with no digits after it, an
  // offset without a colon and trailing text.
  for (const char* bad : {"", "2026-05-01", "2026-05-01T10:00:00", "2026-13-01T10:00:00Z",
                          "2026-02-30T10:00:00Z", "2026-05-01T10:00:00.Z", "2026-05-01 10:00:00Z",
                          "2026-05-01T10:00:00+0200", "2026-05-01T10:00:00Zx", "x026-05-01T10:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
}

}  // namespace
}  // namespace hopgate::base
