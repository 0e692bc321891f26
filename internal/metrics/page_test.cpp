// The pages' routes and the status document; the exposition text itself is read back by a real
// Prometheus parser in the end-to-end tests.
#include "metrics/page.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

namespace hopgate::metrics {
namespace {

// Drives Serve directly with hand-built requests, with no listener or socket involved. The page is
// built without a redirect server, a buffer or an unrecorded counter, so the rows also show that
// both documents can be produced when those three sources are null.
TEST(PageTest, RoutesAndForms) {
  auto holder = rmap::NewHolder();
  auto spool = spool::Open("", 1 << 20);
  Figures figures;
  // The page keeps references to the holder, spool and figures, so these are declared before it
  // and are destroyed after it.
  Page page({.version = "9.9.9", .http = nullptr, .holder = *holder, .buffer = nullptr, .unrecorded = nullptr,
             .spool = *spool, .figures = figures, .started = std::chrono::steady_clock::now()});
  struct Case {
    std::string method, path;
    int status;
    std::string content_type;
    std::string body_has;
  };
  // A HEAD row expects body text just as a GET row does, so Serve itself has to fill the body for
  // both. A wrong method on a known path gives 404 rather than 405, and paths match exactly:
  // "/metrics/" is not "/metrics".
  const std::vector<Case> cases = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4", "hopgate_build_info{version=\"9.9.9\"} 1"},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4", "# TYPE hopgate_http_requests_total counter"},
      {"GET", "/status", 200, "application/json", "\"version\":\"9.9.9\""},
      {"HEAD", "/status", 200, "application/json", "\"degraded\":true"},
      {"POST", "/metrics", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/health", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httpd::Request req;
    req.method = c.method;
    req.target = req.path = c.path;
    httpd::Response resp;
    page.Serve(req, resp);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Header("Content-Type"), c.content_type);
    // A substring is enough here, because the exposition also carries figures that differ from run
    // to run.
    EXPECT_NE(resp.body.find(c.body_has), std::string::npos) << resp.body;
  }
}

// Each reason has its own sample, in the order of tracking::SkipReason.
TEST(PageTest, SkippedClicksByReason) {
  Reading s;
  // Three different counts, so that two reasons swapped in the output would fail. The newline
  // ending each expected line keeps a value such as 30 from passing for 3.
  s.skipped = {3, 2, 1};
  const std::string text = Exposition(s);
  for (const char* line : {"hopgate_clicks_skipped_total{reason=\"agent\"} 3\n",
                           "hopgate_clicks_skipped_total{reason=\"head\"} 2\n",
                           "hopgate_clicks_skipped_total{reason=\"no_agent\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

// Feeds hand-filled readings straight to StatusJson, so no source is read and every value is
// fixed.
TEST(PageTest, StatusDocument) {
  struct Case {
    const char* name;
    Reading snap;
    const char* want;
  };
  Reading full;
  full.version = "0.4.1";
  full.map_held = true;
  full.map_version = 42;
  full.map_entries = 7;
  // 1797292800 is midnight UTC on 2026-12-15, and 500000000 nanoseconds print as ".5". The attempt
  // 60 seconds later has no fraction, so none is printed.
  full.db.last_success = base::Instant::FromUnix(1797292800, 500000000, base::Instant::Zone::kUTC);
  full.db.last_attempt = base::Instant::FromUnix(1797292860, 0, base::Instant::Zone::kUTC);
  full.db.reachable = true;
  full.db.subscribed = true;
  full.spool_bytes = 1234;
  full.pending = {.counts = 5, .events = 2};
  Reading degraded;
  degraded.version = "0.4.1";
  degraded.degraded = true;
  Reading empty_map = degraded;
  empty_map.degraded = false;
  empty_map.map_held = true;  // a held map of version 0 without codes is not "no map"
  const Case cases[] = {
      {"everything known", full,
       R"({"version":"0.4.1","degraded":false,"map_version":42,"map_entries":7,)"
       R"("last_successful_pass":"2026-12-15T00:00:00.5Z","last_pass_attempt":"2026-12-15T00:01:00Z",)"
       R"("database_reachable":true,"change_feed_subscribed":true,"spool_bytes":1234,"pending_counts":5,)"
       R"("pending_events":2})"},
      {"degraded, nothing held", degraded,
       R"({"version":"0.4.1","degraded":true,"map_version":null,"map_entries":null,"last_successful_pass":null,)"
       R"("last_pass_attempt":null,"database_reachable":false,"change_feed_subscribed":false,"spool_bytes":0,)"
       R"("pending_counts":0,"pending_events":0})"},
      {"empty map held", empty_map,
       R"({"version":"0.4.1","degraded":false,"map_version":0,"map_entries":0,"last_successful_pass":null,)"
       R"("last_pass_attempt":null,"database_reachable":false,"change_feed_subscribed":false,"spool_bytes":0,)"
       R"("pending_counts":0,"pending_events":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = StatusJson(c.snap);
    // Stops the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(doc.back(), '\n');
    boost::system::error_code ec;
    const boost::json::value got = boost::json::parse(doc, ec);
    ASSERT_FALSE(ec) << doc;
    // Comparing parsed values leaves member order and spacing out of the result.
    EXPECT_EQ(got, boost::json::parse(c.want)) << doc;
  }
}

}  // namespace
}  // namespace hopgate::metrics
