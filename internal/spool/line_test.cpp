/*
 * Checks the spool line codec in both directions: the exact bytes AppendLine writes, and the hit
 * or error DecodeLine gives back. The small helpers build one example hit and the text frame that
 * matches it, so a table row needs to state only the time and user agent that differ. Encode is
 * shared by both halves, and the decoding cases and the round trip feed its output to DecodeLine
 * after removing the line feed. Failures are checked by error kind, not by message text.
 */
#include "spool/line.h"

#include <gtest/gtest.h>

#include "base/instant.h"

namespace hopgate::spool {
namespace {

using base::Instant;
using tracking::Hit;

// Reads the fields as UTC: whole days times 86400 plus the seconds of the day, so hour 10 adds
// 36000. Years such as -1 and 10000 are passed too, to land just outside the writable range.
int64_t UnixOf(int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return base::DaysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

// 2026-05-01T10:00:00 UTC plus `nsec`, held in the given zone.
Instant May1(int32_t nsec = 0, Instant::Zone zone = Instant::Zone::kUTC, int32_t off = 0) {
  // The offset changes only how the instant is written, not which instant it is: with 7200 the
  // same second appears as 12:00:00+02:00.
  return Instant::FromUnix(UnixOf(2026, 5, 1, 10), nsec, zone, off);
}

// Must agree with the literal text in ExampleWith. Referrer and Country stay empty, which shows
// that empty members are still written, as "".
Hit Example() {
  Hit h;
  h.Code = "/a";
  h.Mode = "full";
  h.Time = May1(500000000);
  h.IP = "203.0.113.7";
  h.UserAgent = "1<2";
  return h;
}

std::string Encode(const Hit& h) {
  std::string out;
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and cannot be used in
  // a function that returns a string.
  EXPECT_TRUE(AppendLine(h, out));
  return out;
}

// What the line after "Time" looks like for a hit that differs from the example only in `ua`.
std::string ExampleWith(std::string_view time, std::string_view ua) {
  return std::string(R"({"Code":"/a","Mode":"full","Time":")") + std::string(time) +
         R"(","IP":"203.0.113.7","UserAgent":")" + std::string(ua) +
         R"(","Referrer":"","Country":""})" + "\n";
}

TEST(LineEncode, Bytes) {
  struct Case {
    const char* name;
    Instant time;
    std::string ua;
    std::string want;  // the line, or just the time and user agent on the example's frame
  } cases[] = {
      {"the example", May1(500000000), "1<2",
       "{\"Code\":\"/a\",\"Mode\":\"full\",\"Time\":\"2026-05-01T10:00:00.5Z\",\"IP\":"
       "\"203.0.113.7\",\"UserAgent\":\"1\\u003c2\",\"Referrer\":\"\",\"Country\":\"\"}\n"},
      {"html characters", May1(), "1<2>0 & 3",
       ExampleWith("2026-05-01T10:00:00Z", R"(1\u003c2\u003e0 \u0026 3)")},
      {"lone FF byte", May1(), "a\xff" "b", ExampleWith("2026-05-01T10:00:00Z", R"(a\ufffdb)")},
      {"cut-off and overlong sequences", May1(), "\xe2\x82 \xc0\xaf \xed\xa0\x80",
       ExampleWith("2026-05-01T10:00:00Z", R"(\ufffd\ufffd \ufffd\ufffd \ufffd\ufffd\ufffd)")},
      {"short escapes", May1(), "\"\\\b\f\n\r\t",
       ExampleWith("2026-05-01T10:00:00Z", R"(\"\\\b\f\n\r\t)")},
      {"other controls, DEL unchanged", May1(), std::string("\x00\x01\x0b\x1b\x1f\x7f", 6),
       ExampleWith("2026-05-01T10:00:00Z", "\\u0000\\u0001\\u000b\\u001b\\u001f\x7f")},
      {"line and paragraph separators", May1(), "a\u2028b\u2029c",
       ExampleWith("2026-05-01T10:00:00Z", R"(a\u2028b\u2029c)")},
      {"other UTF-8 unchanged", May1(), "é€😀\uFFFD/'", 
       ExampleWith("2026-05-01T10:00:00Z", "é€😀\uFFFD/'")},
      {"fraction without trailing zeros", May1(120000000), "",
       ExampleWith("2026-05-01T10:00:00.12Z", "")},
      {"nine fraction digits", May1(123456789), "",
       ExampleWith("2026-05-01T10:00:00.123456789Z", "")},
      {"one nanosecond", May1(1), "", ExampleWith("2026-05-01T10:00:00.000000001Z", "")},
      {"east of UTC", May1(0, Instant::Zone::kFixed, 7200), "",
       ExampleWith("2026-05-01T12:00:00+02:00", "")},
      {"west of UTC", May1(0, Instant::Zone::kFixed, -(5 * 3600 + 30 * 60)), "",
       ExampleWith("2026-05-01T04:30:00-05:30", "")},
      {"offset seconds not written", May1(0, Instant::Zone::kFixed, 3600 + 30), "",
       ExampleWith("2026-05-01T11:00:30+01:00", "")},
      {"first writable year", Instant::FromUnix(UnixOf(0, 1, 1), 0, Instant::Zone::kUTC), "",
       ExampleWith("0000-01-01T00:00:00Z", "")},
      {"last writable second",
       Instant::FromUnix(UnixOf(9999, 12, 31, 23, 59, 59), 999999999, Instant::Zone::kUTC), "",
       ExampleWith("9999-12-31T23:59:59.999999999Z", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hit h = Example();
    h.Time = c.time;
    h.UserAgent = c.ua;
    EXPECT_EQ(Encode(h), c.want);
  }
}

TEST(LineEncode, EveryFieldInOrderAndEscaped) {
  // The initializer is positional, so it depends on the order of Hit's members. The quote in Code
  // and the ampersand in Referrer show that escaping is not limited to UserAgent.
  Hit h{"/c\"", "counter", May1(), "::1", "u", "https://x/?a=1&b=2", "DE"};
  EXPECT_EQ(Encode(h),
            R"({"Code":"/c\"","Mode":"counter","Time":"2026-05-01T10:00:00Z","IP":"::1",)"
            R"("UserAgent":"u","Referrer":"https://x/?a=1\u0026b=2","Country":"DE"})"
            "\n");
}

TEST(LineEncode, UnwritableTimesFailWithoutOutput) {
  // The limits apply to local time: 9999-12-31T23:00:00 UTC plus 3600 seconds is the first second
  // of year 10000 and is refused. INT64_MAX - 10 plus 3600 does not fit in 64 bits, which covers
  // the overflow check.
  struct Case {
    const char* name;
    Instant time;
  } cases[] = {
      {"year 10000", Instant::FromUnix(UnixOf(10000, 1, 1), 0, Instant::Zone::kUTC)},
      {"year -1", Instant::FromUnix(UnixOf(-1, 12, 31, 23, 59, 59), 0, Instant::Zone::kUTC)},
      {"year 10000 only in its zone",
       Instant::FromUnix(UnixOf(9999, 12, 31, 23), 0, Instant::Zone::kFixed, 3600)},
      {"offset of 24 hours",
       Instant::FromUnix(UnixOf(2026, 1, 1), 0, Instant::Zone::kFixed, 86400)},
      {"offset of -24 hours",
       Instant::FromUnix(UnixOf(2026, 1, 1), 0, Instant::Zone::kFixed, -86400)},
      {"far future", Instant::FromUnix(INT64_MAX - 10, 0, Instant::Zone::kFixed, 3600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hit h = Example();
    h.Time = c.time;
    // Starts non-empty so that both a partial append and a cleared buffer would show.
    std::string out = "kept";
    auto r = AppendLine(h, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::Errc::kInvalid));
    EXPECT_EQ(out, "kept");
  }
}

TEST(LineDecode, Table) {
  const Hit example = Example();
  Hit lower;
  lower.Code = "/l";
  lower.Mode = "full";
  lower.Time = May1();
  lower.IP = "::1";
  lower.UserAgent = "ua";
  lower.Referrer = "r";
  lower.Country = "c";
  // Builds the expected hit from an empty one, so a decoder that also touched some other field
  // would fail the comparison.
  auto only = [](auto set) {
    Hit h;
    set(h);
    return h;
  };
  // `want` is not looked at when `ok` is false. KELVIN SIGN folds onto k, a letter no field name
  // contains, so that key is ignored, while LONG S does match the s in UserAgent. In the invalid
  // UTF-8 case the bytes FF E2 82 become three U+FFFD.
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    Hit want;
  } cases[] = {
      {"the example", Encode(example).substr(0, Encode(example).size() - 1), true, example},
      {"lower-case keys",
       R"({"code":"/l","mode":"full","time":"2026-05-01T10:00:00Z","ip":"::1","useragent":"ua",)"
       R"("referrer":"r","country":"c"})",
       true, lower},
      {"upper-case key", R"({"CODE":"/u"})", true, only([](Hit& h) { h.Code = "/u"; })},
      {"long s folds onto s", "{\"U\u017feragent\":\"x\"}", true,
       only([](Hit& h) { h.UserAgent = "x"; })},
      {"kelvin sign matches no field", "{\"\u212aode\":\"x\",\"Code\":\"/k\"}", true,
       only([](Hit& h) { h.Code = "/k"; })},
      {"key with invalid UTF-8 matches nothing", "{\"C\xffode\":\"x\"}", true, Hit{}},
      {"escaped key", R"({"\u0043ode":"/e"})", true, only([](Hit& h) { h.Code = "/e"; })},
      {"extra keys of any type", R"({"Extra":1,"Code":"/x","Deep":{"Code":5,"a":[1,{"b":null}]}})",
       true, only([](Hit& h) { h.Code = "/x"; })},
      {"empty object", "{}", true, Hit{}},
      {"null", "null", true, Hit{}},
      {"white space around", " \t{ \"Code\" : \"/w\" }\r\n ", true,
       only([](Hit& h) { h.Code = "/w"; })},
      {"later key wins", R"({"Code":"/1","code":"/2"})", true, only([](Hit& h) { h.Code = "/2"; })},
      {"exact key later wins too", R"({"code":"/2","Code":"/1"})", true,
       only([](Hit& h) { h.Code = "/1"; })},
      {"null leaves a field unchanged", R"({"Code":"/n","Code":null,"Time":null})", true,
       only([](Hit& h) { h.Code = "/n"; })},
      {"escapes decoded", R"({"UserAgent":"1\u003c2\n\"\ud83d\ude00"})", true,
       only([](Hit& h) { h.UserAgent = "1<2\n\"😀"; })},
      {"invalid UTF-8 becomes U+FFFD", "{\"UserAgent\":\"a\xff\xe2\x82" "b\"}", true,
       only([](Hit& h) { h.UserAgent = "a\uFFFD\uFFFD\uFFFDb"; })},
      {"time with offset", R"({"Time":"2026-05-01T12:00:00.5+02:00"})", true,
       only([](Hit& h) { h.Time = May1(500000000); })},

      {"empty line", "", false, {}},
      {"only white space", "  ", false, {}},
      {"cut-off object", R"({"Code":"/a")", false, {}},
      {"text after the value", R"({"Code":"/a"} x)", false, {}},
      {"two values", "{}{}", false, {}},
      {"array", "[]", false, {}},
      {"string", R"("Code")", false, {}},
      {"number", "1", false, {}},
      {"number member", R"({"Code":1})", false, {}},
      {"bool member", R"({"IP":true})", false, {}},
      {"object member", R"({"Mode":{}})", false, {}},
      {"array member", R"({"Referrer":[]})", false, {}},
      {"number member under a folded key", R"({"country":1.5})", false, {}},
      {"bad time", R"({"Time":"yesterday"})", false, {}},
      {"empty time", R"({"Time":""})", false, {}},
      {"number time", R"({"Time":0})", false, {}},
      {"not JSON", "nul", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeLine(c.line);
    // The error text is read only when there is an error, since a successful result holds none.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::string() : r.error().text);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), base::Errc::kCorrupt));
      continue;
    }
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(r->Time.IsZero(), c.want.Time.IsZero());
  }
}

TEST(LineDecode, DeepNestingUnderAnIgnoredKeyFailsQuietly) {
  // About 200,000 bytes, well under kMaxLine, so it is the nesting limit of 512 that refuses the
  // line and not its length.
  const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(DecodeLine(deep));
  // One object and 100 arrays make 101 levels, within the limit.
  const std::string shallow = "{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(DecodeLine(shallow));
}

TEST(LineDecode, RoundTrip) {
  Hit h{"/r\xff", "full", May1(7, Instant::Zone::kFixed, -3600), "203.0.113.7",
        "ua <&> \u2028 \x01 \"q\"", "ref", ""};
  std::string line = Encode(h);
  line.pop_back();
  auto r = DecodeLine(line);
  ASSERT_TRUE(r);
  h.Code = "/r\uFFFD";
  EXPECT_EQ(*r, h);
  // Compares the written form as well, so that the -01:00 offset and the 7 nanoseconds must both
  // come back.
  EXPECT_EQ(r->Time.RFC3339(), h.Time.RFC3339());
}

}  // namespace
}  // namespace hopgate::spool
