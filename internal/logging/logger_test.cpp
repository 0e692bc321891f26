/*
 * Compares the exact bytes the logger produces. Record and the throttling test send a Logger's
 * output through a pipe and read it back, while the escaping test calls AppendJSONString directly.
 * Clocks are lambdas returning fixed or hand-moved times, so timestamps and throttling periods do
 * not depend on when the tests run.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace hopgate::logging {
namespace {

// Logs one record into a pipe and returns what arrived. Nothing reads while the logger writes, so
// the record has to fit in the pipe's own buffer or the write would block.
std::string Record(const Logger::Clock& clock, Level level, std::string_view msg,
                   std::initializer_list<Attr> attrs) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  {
    Logger log(fds[1], clock);
    log.Log(level, msg, attrs);
  }
  // The write end must be closed before reading; otherwise read would wait for more data instead
  // of returning 0 at the end.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

constexpr int64_t k20260501T10 = 1777629600;

TEST(LoggerTest, RecordShapeAndAttributeOrder) {
  // The 120000000 ns come out as ".12": trailing zeros of the fraction are dropped.
  auto clock = [] { return base::Instant::FromUnix(k20260501T10, 120000000, base::Instant::Zone::kUTC); };
  EXPECT_EQ(Record(clock, Level::kInfo, "hopgate-redirector starting", {{"version", "0.4.1"}}),
            "{\"time\":\"2026-05-01T10:00:00.12Z\",\"level\":\"INFO\",\"msg\":\"hopgate-redirector "
            "starting\",\"version\":\"0.4.1\"}\n");
  base::Error err = base::MakeError("boom \"x\"");
  // The literal for addr needs Attr's const char* constructor: without it, a pointer would convert
  // to bool in preference to string_view and be logged as true.
  EXPECT_EQ(Record(clock, Level::kWarn, "serving", {{"addr", "[::]:8080"}, {"tls", false}, {"n", 42}, {"err", err}}),
            "{\"time\":\"2026-05-01T10:00:00.12Z\",\"level\":\"WARN\",\"msg\":\"serving\",\"addr\":\"[::]:8080\","
            "\"tls\":false,\"n\":42,\"err\":\"boom \\\"x\\\"\"}\n");
  EXPECT_EQ(Record(clock, Level::kError, "run", {{"entries", -7L}, {"tls", true}}),
            "{\"time\":\"2026-05-01T10:00:00.12Z\",\"level\":\"ERROR\",\"msg\":\"run\",\"entries\":-7,\"tls\":true}\n");
}

TEST(LoggerTest, TimeInFixedAndLocalZones) {
  // An offset of 19800 s is 5 h 30 min, so 10:00 UTC is written as 15:30 with +05:30.
  auto fixed = [] { return base::Instant::FromUnix(k20260501T10, 0, base::Instant::Zone::kFixed, 19800); };
  EXPECT_EQ(Record(fixed, Level::kInfo, "m", {}).substr(0, 42),
            "{\"time\":\"2026-05-01T15:30:00+05:30\",\"level");
  // POSIX TZ strings count hours west of UTC as positive, so "-5:30" means 5 h 30 min east.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  auto local = [] { return base::Instant::FromUnix(k20260501T10, 5, base::Instant::Zone::kLocal); };
  EXPECT_EQ(Record(local, Level::kInfo, "m", {}).substr(0, 52),
            "{\"time\":\"2026-05-01T15:30:00.000000005+05:30\",\"level");
  // The environment is shared by the whole process, so the zone is put back for tests that run
  // later.
  unsetenv("TZ");
  tzset();
}

// An outage's repeated warnings: one record per message and period, the next one saying how many
// were left out; other messages pass untouched.
TEST(LoggerTest, ThrottledMessagesCountWhatTheyLeaveOut) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto t = std::chrono::steady_clock::time_point();
  {
    Logger log(fds[1], [] { return base::Instant::FromUnix(k20260501T10, 0, base::Instant::Zone::kUTC); });
    // The lambda captures t by reference; moving t forward is how the test lets time pass.
    log.Throttle({"listen", "flush"}, std::chrono::seconds(30), [&t] { return t; });
    // "listen" is written at 0 s and left out at 1, 2, 3 and 4 s; the loop ends with t at 5 s.
    for (int i = 0; i < 5; ++i, t += std::chrono::seconds(1)) {
      log.Warn("listen", {{"err", "down"}});
      log.Warn("serve", {{"addr", "x"}});
    }
    // Periods are kept per message, so this first "flush" is written although "listen" is still
    // held back.
    log.Warn("flush", {});
    // Now t is 35 s: the first "listen" below is written with the count 4, and the second, at the
    // same instant, is left out.
    t += std::chrono::seconds(30);
    log.Warn("listen", {{"err", "still down"}});
    log.Warn("listen", {{"err", "still down"}});
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  const std::string head = "{\"time\":\"2026-05-01T10:00:00Z\",\"level\":\"WARN\",\"msg\":";
  const std::string serve = head + "\"serve\",\"addr\":\"x\"}\n";
  EXPECT_EQ(out, head + "\"listen\",\"err\":\"down\",\"left_out\":0}\n" + serve + serve + serve + serve + serve +
                     head + "\"flush\",\"left_out\":0}\n" + head +
                     "\"listen\",\"err\":\"still down\",\"left_out\":4}\n");
}

TEST(LoggerTest, Escaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain <a> & b", "\"plain <a> & b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f", "\"\\u0008\\u000c\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff", "\"\\ufffd\""},
      {"a\xe2\x82", "\"a\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xc0\x80", "\"\\ufffd\\ufffd\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace hopgate::logging
