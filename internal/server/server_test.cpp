/*
 * Drives the server's request handler directly, without sockets or threads, and checks the whole
 * answer plus what reaches the recorder. A fixture publishes a small map of codes, builds a server
 * around a fixed clock and a recording fake, and turns a method and target into one synchronous
 * request, so hits can be read as soon as the call returns. Most tests are tables whose rows give
 * a request and its expected answer. The codes in the fixture's map are shared by the tests, so
 * changing one entry can alter the expected status, location or hit count in several of them.
 */
#include "server/server.h"

#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace hopgate::server {
namespace {

using base::Instant;

// Keeps hits and skip reasons in call order, so tests can index them. The vectors have no lock:
// requests run one after another on the test's own thread.
class FakeRecorder : public tracking::Recorder {
 public:
  void Record(tracking::Hit hit) override { hits.push_back(std::move(hit)); }
  void Skipped(tracking::SkipReason why) override { skipped.push_back(why); }
  std::vector<tracking::Hit> hits;
  std::vector<tracking::SkipReason> skipped;
};

// The time every redirect sees. It equals the expiry of "/at-now" and lies 100,000,000 seconds
// after the expiry of "/exp" and "/exp-fb", so the boundary and the expired case do not depend on
// the real clock.
const Instant kNow = Instant::FromUnix(1800000000, 0, Instant::Zone::kUTC);

// How a fixture's server is made; every extension off by default.
struct Setup {
  // When false the Holder is left without any map, which is a different state from holding an
  // empty one.
  bool with_map = true;
  bool with_rec = true;
  std::string global = "https://global.example/";
  bool skip_automated = false;
  bool anonymize_ip = false;
  std::string not_found{};
  bool passthrough = false;
  // Proxy list as text, in the form ParseTrustedProxies reads; empty trusts no peer, so a country
  // header is then ignored.
  std::string trusted{};
};

struct Fixture {
  explicit Fixture(Setup s = {}) {
    if (s.with_map) {
      auto m = std::make_shared<rmap::Map>();
      m->Version = 3;
      // The "&" in this target shows the two output forms: Location carries it as it is, the HTML
      // body as "&amp;".
      m->Put("/abc", {"https://example.com/landing?a=1&b=2", std::nullopt, "", "full"});
      m->Put("/cnt", {"https://example.com/c", std::nullopt, "", "counter"});
      m->Put("/none", {"https://example.com/n", std::nullopt, "", "none"});
      // Keys are matched against the decoded path: "/a%20b" finds this entry and "/a%2Fb" finds
      // the next one.
      m->Put("/a b", {"https://example.com/space", std::nullopt, "", "none"});
      m->Put("/a/b", {"https://example.com/slash", std::nullopt, "", "none"});
      // A trailing slash is part of the key. This entry answers "/a/", while "/abc/" gives 404
      // because only "/abc" is held.
      m->Put("/a/", {"https://example.com/trailing", std::nullopt, "", "none"});
      // A key without its leading slash must not be reached: "/abc" has to lead to the landing
      // page, not here.
      m->Put("abc", {"https://example.com/never", std::nullopt, "", "none"});
      // The health check matches its path exactly, so "/health/" is an ordinary code. The "/ready"
      // entry below is the opposite case: the check answers first and the entry's target must not
      // appear.
      m->Put("/health/", {"https://example.com/health-code", std::nullopt, "", "none"});
      m->Put("/ready", {"https://example.com/never", std::nullopt, "", "none"});
      // Expires at the very instant the clock shows and must still redirect, which pins the expiry
      // test to "later than", not "at or later than".
      m->Put("/at-now", {"https://example.com/now", kNow, "", "counter"});
      // Has a fallback of its own, which goes before the global one; "/exp" below has none and
      // falls through to the global one, or to 404 when that is empty.
      m->Put("/exp-fb", {"https://example.com/old", Instant::FromUnix(1700000000, 0), "https://example.com/fb", "full"});
      m->Put("/exp", {"https://example.com/old", Instant::FromUnix(1700000000, 0), "", "full"});
      // Relative targets resolve against the request path with its last segment removed:
      // "/rel/code" with "next" gives "/rel/next", and "/rel/up" with "../up" gives "/up".
      m->Put("/rel/code", {"next", std::nullopt, "", "none"});
      m->Put("/rel/empty", {"", std::nullopt, "", "none"});
      m->Put("/rel/up", {"../up", std::nullopt, "", "none"});
      m->Put("/rel/q", {"?x=1", std::nullopt, "", "none"});
      m->Put("/utf", {"https://example.com/caf\xc3\xa9", std::nullopt, "", "none"});
      m->Put("/inject", {"https://example.com/x\r\nSet-Cookie: a=b", std::nullopt, "", "none"});
      // The length is given because the text holds a zero byte, where a plain C string would end:
      // 20 bytes of URL and 5 control bytes make 25.
      m->Put("/ctl", {std::string("https://example.com/\x00\x01\t\x1f\x7f", 25), std::nullopt, "", "none"});
      // Differs from "full" only in case. It is still tracked, and the hit carries the mode
      // exactly as written here.
      m->Put("/Full", {"https://example.com/f", std::nullopt, "", "Full"});
      // Published only once it is filled; after the move the fixture no longer changes the map.
      holder.Store(std::move(m));
    }
    // A list that does not parse fails the test here, and value_or below lets the rest run with no
    // trusted proxy instead of reading a missing value.
    base::Result<TrustedProxies> trusted = ParseTrustedProxies(s.trusted);
    EXPECT_TRUE(trusted);
    srv = New({.holder = holder,
               .rec = s.with_rec ? &rec : nullptr,
               .globalFallback = std::move(s.global),
               .trusted = trusted.value_or(TrustedProxies{}),
               .now = [] { return kNow; },
               .skipAutomated = s.skip_automated,
               .anonymizeIP = s.anonymize_ip,
               .notFoundFallback = std::move(s.not_found),
               .queryPassthrough = s.passthrough});
  }

  // Sends one request and returns its answer. The peer address and country header come from the
  // fixture's fields, so a test sets those before calling.
  httpd::Response Do(std::string_view method, std::string_view target, int version = 11,
                     std::string_view ua = "", std::string_view referer = "") {
    httpd::Request req;
    req.method = method;
    req.target = target;
    // Splitting has to succeed even for "/%zz" and "*": their 400 answers must come from the
    // handler, not from this step.
    EXPECT_TRUE(httpd::SplitTarget(method, target, req.path, req.query));
    req.version = version;
    req.peer = peer;
    req.extra_header = extra;
    req.user_agent = ua;
    req.referer = referer;
    httpd::Response resp;
    srv->Handler().Serve(req, resp);
    return resp;
  }

  // The server keeps references to the holder and the recorder, so both are declared before srv:
  // members are destroyed in reverse order, and the server goes first.
  rmap::Holder holder;
  FakeRecorder rec;
  std::unique_ptr<Server> srv;
  std::string peer = "192.0.2.10:5555";
  std::string extra;  // the country header's value, as the HTTP layer gives it
};

TEST(ServerTest, Answers) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;  // nullptr: no Location header
    // "" means no such header. Redirects carry a type for GET and HEAD only, so the POST, PUT and
    // DELETE redirect rows leave it empty.
    const char* content_type;
    const char* body;
  } cases[] = {
      {"GET", "/health", 200, nullptr, "", ""},
      {"POST", "/%68ealth", 200, nullptr, "", ""},
      {"GET", "/ready", 200, nullptr, "", ""},
      {"GET", "/health/", 302, "https://example.com/health-code", "text/html; charset=utf-8",
       "<a href=\"https://example.com/health-code\">Found</a>.\n\n"},
      {"GET", "/abc", 302, "https://example.com/landing?a=1&b=2", "text/html; charset=utf-8",
       "<a href=\"https://example.com/landing?a=1&amp;b=2\">Found</a>.\n\n"},
      {"HEAD", "/abc", 302, "https://example.com/landing?a=1&b=2", "text/html; charset=utf-8", ""},
      {"POST", "/abc", 302, "https://example.com/landing?a=1&b=2", "", ""},
      {"DELETE", "/abc?x=1", 302, "https://example.com/landing?a=1&b=2", "", ""},
      {"GET", "http://any.host/abc", 302, "https://example.com/landing?a=1&b=2", "text/html; charset=utf-8",
       "<a href=\"https://example.com/landing?a=1&amp;b=2\">Found</a>.\n\n"},
      {"GET", "/ABC", 404, nullptr, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/abc/", 404, nullptr, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/", 404, nullptr, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/a%20b", 302, "https://example.com/space", "text/html; charset=utf-8",
       "<a href=\"https://example.com/space\">Found</a>.\n\n"},
      {"GET", "/a%2Fb", 302, "https://example.com/slash", "text/html; charset=utf-8",
       "<a href=\"https://example.com/slash\">Found</a>.\n\n"},
      {"PUT", "/a/", 302, "https://example.com/trailing", "", ""},
      // Path cleaning: 307 to the clean path, the query kept.
      {"GET", "//abc", 307, "/abc", "text/html; charset=utf-8", "<a href=\"/abc\">Temporary Redirect</a>.\n\n"},
      {"GET", "/x/../abc?q=1", 307, "/abc?q=1", "text/html; charset=utf-8",
       "<a href=\"/abc?q=1\">Temporary Redirect</a>.\n\n"},
      {"HEAD", "/abc/./", 307, "/abc/", "text/html; charset=utf-8", ""},
      {"POST", "/abc/.", 307, "/abc", "", ""},
      // A backslash is escaped: browsers would read "/\evil.example/" as "//evil.example/".
      {"GET", "//\\evil.example/?q=\\", 307, "/%5cevil.example/?q=\\", "text/html; charset=utf-8",
       "<a href=\"/%5cevil.example/?q=\\\">Temporary Redirect</a>.\n\n"},
      // Expiry: at exactly ExpiresAt the entry is valid; later, the fallback chain.
      {"GET", "/at-now", 302, "https://example.com/now", "text/html; charset=utf-8",
       "<a href=\"https://example.com/now\">Found</a>.\n\n"},
      {"GET", "/exp-fb", 302, "https://example.com/fb", "text/html; charset=utf-8",
       "<a href=\"https://example.com/fb\">Found</a>.\n\n"},
      {"GET", "/exp", 302, "https://global.example/", "text/html; charset=utf-8",
       "<a href=\"https://global.example/\">Found</a>.\n\n"},
      // Relative targets resolve against the request path.
      {"POST", "/rel/code", 302, "/rel/next", "", ""},
      {"POST", "/rel/empty", 302, "/rel/", "", ""},
      {"POST", "/rel/up", 302, "/up", "", ""},
      {"POST", "/rel/q", 302, "/rel/?x=1", "", ""},
      {"GET", "/utf", 302, "https://example.com/caf%c3%a9", "text/html; charset=utf-8",
       "<a href=\"https://example.com/caf\xc3\xa9\">Found</a>.\n\n"},
      // A target holding CR LF cannot add a header line.
      {"POST", "/inject", 302, "https://example.com/x%0d%0aSet-Cookie: a=b", "", ""},
      {"POST", "/ctl", 302, "https://example.com/%00%01%09%1f%7f", "", ""},
      {"GET", "/%zz", 400, nullptr, "text/plain; charset=utf-8", "400 Bad Request\n"},
      {"CONNECT", "example.com:443", 404, nullptr, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  // One server serves all rows, since no answer here depends on an earlier request. Query
  // passthrough is off, which is why "/abc?x=1" loses its query.
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    httpd::Response r = f.Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.location) {
      EXPECT_EQ(r.Header("Location"), c.location);
    } else {
      // A header that is not set reads as "".
      EXPECT_EQ(r.Header("Location"), "");
    }
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    // Only the error answers (400 and 404 here) carry this header; redirects and the two checks
    // must not.
    EXPECT_EQ(r.Header("X-Content-Type-Options"), c.status >= 400 ? "nosniff" : "");
    EXPECT_EQ(r.body, c.body);
  }
}

// The target "*" gets a bare 400 without the text that "/%zz" gets. With version 11 the answer
// also closes the connection, with version 10 it does not set the flag.
TEST(ServerTest, AsteriskTarget) {
  Fixture f;
  httpd::Response r = f.Do("GET", "*", 11);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.close);
  EXPECT_EQ(r.body, "");
  r = f.Do("GET", "*", 10);
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.close);
}

TEST(ServerTest, NoMapAndEmptyMap) {
  Fixture none({.with_map = false});
  EXPECT_EQ(none.Do("GET", "/abc").status, 404);
  EXPECT_EQ(none.Do("GET", "/abc").body, "404 page not found\n");
  httpd::Response ready = none.Do("GET", "/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "no map\n");
  EXPECT_EQ(ready.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(none.Do("GET", "/health").status, 200);
  // Stored after the server was made: the next request must see it. An empty map is enough for
  // readiness, although every code is still unknown.
  none.holder.Store(std::make_shared<rmap::Map>());
  EXPECT_EQ(none.Do("GET", "/ready").status, 200);
  EXPECT_EQ(none.Do("GET", "/abc").status, 404);
}

// A draining instance tells balancers to go (/ready 503) and closes each HTTP/1 connection after
// its answer, while answering and recording as before.
TEST(ServerTest, DrainingAnswersReadyWith503AndClosesConnections) {
  Fixture f;
  // Shows that the flag is off before draining, and leaves the first of the three hits counted at
  // the end.
  EXPECT_FALSE(f.Do("GET", "/abc").close);
  f.srv->StartDraining();
  const httpd::Response ready = f.Do("GET", "/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining\n");
  EXPECT_TRUE(ready.close);
  for (const char* path : {"/abc", "/health", "/missing"}) {
    SCOPED_TRACE(path);
    const httpd::Response r = f.Do("GET", path);
    EXPECT_NE(r.status, 503);
    EXPECT_TRUE(r.close);
  }
  EXPECT_EQ(f.Do("GET", "/abc").Header("Location"), "https://example.com/landing?a=1&b=2");
  // One hit from before draining, one from the loop and one from the Location check, all for
  // "/abc"; "/health" and "/missing" leave none.
  EXPECT_EQ(f.rec.hits.size(), 3u);
}

TEST(ServerTest, ExpiredWithoutAnyFallbackIs404) {
  Fixture f({.global = ""});
  httpd::Response r = f.Do("GET", "/exp");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  // An entry's own fallback works without a global one.
  EXPECT_EQ(f.Do("GET", "/exp-fb").Header("Location"), "https://example.com/fb");
}

// Nine requests, three hits. Left out are the mode "none", both expired codes, the unknown code,
// the 307 of path cleaning and the health check.
TEST(ServerTest, RecordsHitsForTrackedValidRedirectsOnly) {
  Fixture f;
  f.Do("GET", "/abc?utm=1", 11, "curl/8", "https://ref.example/");
  f.Do("POST", "/cnt");
  f.Do("GET", "/none");
  f.Do("GET", "/exp");
  f.Do("GET", "/exp-fb");
  f.Do("GET", "/missing");
  f.Do("GET", "//abc");
  f.Do("GET", "/health");
  f.Do("GET", "/Full");
  // Fatal on mismatch, because the lines below index all three hits.
  ASSERT_EQ(f.rec.hits.size(), 3u);
  const tracking::Hit& h = f.rec.hits[0];
  // The code is the map key, without the "?utm=1" of the request; likewise the address below has
  // lost its port.
  EXPECT_EQ(h.Code, "/abc");
  EXPECT_EQ(h.Mode, "full");
  EXPECT_EQ(h.Time, kNow);
  EXPECT_EQ(h.IP, "192.0.2.10");
  EXPECT_EQ(h.UserAgent, "curl/8");
  EXPECT_EQ(h.Referrer, "https://ref.example/");
  EXPECT_EQ(h.Country, "");
  EXPECT_EQ(f.rec.hits[1].Code, "/cnt");
  EXPECT_EQ(f.rec.hits[1].Mode, "counter");
  EXPECT_EQ(f.rec.hits[1].UserAgent, "");
  EXPECT_EQ(f.rec.hits[2].Mode, "Full");

  // Without a recorder a tracked code must still redirect, so the handler cannot assume there is
  // one.
  Fixture untracked({.with_rec = false});
  EXPECT_EQ(untracked.Do("GET", "/abc").status, 302);
}

// With the programs' requests left out, they are redirected alike but leave no hit; people's
// clicks are recorded as before.
TEST(ServerTest, SkipsProgramsWhenAsked) {
  using tracking::SkipReason;
  struct Case {
    const char* method;
    const char* ua;
    std::optional<SkipReason> skipped;  // nullopt: recorded
  };
  const Case cases[] = {
      {"GET", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", std::nullopt},
      {"POST", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) Safari/604.1", std::nullopt},
      {"HEAD", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", SkipReason::kHead},
      {"GET", "", SkipReason::kNoAgent},
      {"GET", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", SkipReason::kAgent},
      {"GET", "facebookexternalhit/1.1", SkipReason::kAgent},
      {"GET", "curl/8.5.0", SkipReason::kAgent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.ua);
    // Both servers are made anew for each row, so the counts below are 0 or 1 and belong to this
    // row alone.
    Fixture skipping({.global = "", .skip_automated = true});
    Fixture recording;
    EXPECT_EQ(skipping.Do(c.method, "/abc", 11, c.ua).status, 302);
    EXPECT_EQ(recording.Do(c.method, "/abc", 11, c.ua).status, 302);
    EXPECT_EQ(skipping.rec.hits.size(), c.skipped ? 0u : 1u);
    EXPECT_EQ(skipping.rec.skipped, c.skipped ? std::vector{*c.skipped} : std::vector<SkipReason>{});
    // With the option off, even HEAD requests and empty agents are recorded.
    EXPECT_EQ(recording.rec.hits.size(), 1u);
    EXPECT_TRUE(recording.rec.skipped.empty());
    // Untracked codes and answers without a hit are neither recorded nor counted as skipped.
    skipping.Do(c.method, "/none", 11, c.ua);
    skipping.Do(c.method, "/exp-fb", 11, c.ua);
    skipping.Do(c.method, "/missing", 11, c.ua);
    // The count still reflects only the "/abc" request. "/exp-fb" redirects too, but through its
    // fallback, which gives no hit and hence nothing to skip.
    EXPECT_EQ(skipping.rec.skipped.size(), c.skipped ? 1u : 0u);
  }
}

// Anonymised, a hit carries the client's network; the count is the same.
TEST(ServerTest, AnonymizesTheRecordedAddressWhenAsked) {
  // IPv4 keeps its first three bytes, IPv6 its first 48 bits: 2001:db8:1:2::5 becomes
  // 2001:db8:1::. An IPv4-mapped address is cut as IPv4, and a zone such as "%eth0" is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.77:5555", "203.0.113.0"},
      {"[2001:db8:1:2::5]:443", "2001:db8:1::"},
      {"[::ffff:198.51.100.23]:80", "198.51.100.0"},
      {"[fe80::1%eth0]:80", "fe80::"},
      {"garbage", ""},
  };
  for (const auto& [peer, want] : cases) {
    SCOPED_TRACE(peer);
    Fixture f({.global = "", .anonymize_ip = true});
    f.peer = peer;
    f.Do("GET", "/abc", 11, "Mozilla/5.0");
    f.Do("GET", "/cnt", 11, "Mozilla/5.0");
    // Both tracking modes record the cut address, and a peer that cannot be parsed still gives a
    // hit, with an empty address.
    ASSERT_EQ(f.rec.hits.size(), 2u);
    EXPECT_EQ(f.rec.hits[0].IP, want);
    EXPECT_EQ(f.rec.hits[1].IP, want);
  }
}

// An unknown code is sent to the not-found fallback; everything the router answers before the
// lookup, the two checks, the codes in the map and the time before a map is held keep their
// answers, and no hit is recorded for it.
TEST(ServerTest, NotFoundFallback) {
  const char* home = "https://home.example/?from=short";
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;  // "" for none
  } cases[] = {
      {"GET", "/missing", 302, home},
      {"HEAD", "/ABC", 302, home},
      {"POST", "/", 302, home},
      {"GET", "/abc", 302, "https://example.com/landing?a=1&b=2"},
      {"GET", "/health", 200, ""},
      {"GET", "/ready", 200, ""},
      {"GET", "/exp", 404, ""},  // expired: the fallback chain, which ends in 404 here
      {"GET", "//missing", 307, "/missing"},
      {"GET", "/%zz", 400, ""},
      {"CONNECT", "example.com:443", 404, ""},
  };
  // The global fallback is emptied so that "/exp" ends in 404, which shows that an expired code
  // does not borrow the not-found target.
  Fixture f({.global = "", .not_found = home});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const httpd::Response r = f.Do(c.method, c.target, 11, "Mozilla/5.0");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Location"), c.location);
  }
  EXPECT_EQ(f.Do("GET", "/missing").body, "<a href=\"https://home.example/?from=short\">Found</a>.\n\n");
  // Of all requests so far only "/abc" counts; redirects to the not-found target leave no hit.
  ASSERT_EQ(f.rec.hits.size(), 1u);
  EXPECT_EQ(f.rec.hits[0].Code, "/abc");

  Fixture none({.with_map = false, .not_found = home});
  EXPECT_EQ(none.Do("GET", "/missing").status, 404);
  EXPECT_EQ(none.Do("GET", "/ready").status, 503);
}

// With passthrough on, every 302 carries the request's query over (AppendQuery); the 307 of path
// cleaning keeps its own. Off, the query is dropped as before.
TEST(ServerTest, QueryPassthrough) {
  // The query is joined with "&" when the target already has one and with "?" otherwise; an empty
  // query ("/abc?") adds nothing. Raw CR LF is escaped, while an existing "%0d%0a" passes through
  // without being escaped twice.
  struct Case {
    const char* target;
    const char* on;   // Location with passthrough
    const char* off;  // Location without
  } cases[] = {
      {"/abc?utm_source=news&utm_medium=email", "https://example.com/landing?a=1&b=2&utm_source=news&utm_medium=email",
       "https://example.com/landing?a=1&b=2"},
      {"/abc?", "https://example.com/landing?a=1&b=2", "https://example.com/landing?a=1&b=2"},
      {"/cnt?u=1", "https://example.com/c?u=1", "https://example.com/c"},
      {"/exp-fb?u=1", "https://example.com/fb?u=1", "https://example.com/fb"},
      {"/exp?u=1", "https://global.example/?u=1", "https://global.example/"},
      {"/missing?u=1", "https://home.example/?from=short&u=1", "https://home.example/?from=short"},
      {"/rel/q?u=1", "/rel/?x=1&u=1", "/rel/?x=1"},
      {"/utf?q=caf\xc3\xa9", "https://example.com/caf%c3%a9?q=caf%c3%a9", "https://example.com/caf%c3%a9"},
      {"/abc?u=%0d%0aX:%20y", "https://example.com/landing?a=1&b=2&u=%0d%0aX:%20y", "https://example.com/landing?a=1&b=2"},
      {"/abc?u=\r\nX: y", "https://example.com/landing?a=1&b=2&u=%0d%0aX: y", "https://example.com/landing?a=1&b=2"},
      {"//abc?u=1", "/abc?u=1", "/abc?u=1"},
  };
  // The global fallback keeps its default in both fixtures, so the "/exp" row covers passthrough
  // on that target too.
  Fixture on({.not_found = "https://home.example/?from=short", .passthrough = true});
  Fixture off({.not_found = "https://home.example/?from=short"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(on.Do("POST", c.target).Header("Location"), c.on);
    EXPECT_EQ(off.Do("POST", c.target).Header("Location"), c.off);
  }
  // The body shows the target with the query, HTML-escaped.
  EXPECT_EQ(on.Do("GET", "/cnt?a=1&b=<2>").body, "<a href=\"https://example.com/c?a=1&amp;b=&lt;2&gt;\">Found</a>.\n\n");
}

// The country of a hit comes from the header value given by the HTTP layer, normalised, and only
// when the direct peer is a trusted proxy; without a header, or from anyone else, it stays empty.
TEST(ServerTest, CountryFromATrustedPeersHeader) {
  // Two bytes are not enough: the first must be an ASCII letter, so "T1" passes while "1A", " D"
  // and the two-byte UTF-8 letter give "".
  const std::pair<std::string, std::string> codes[] = {
      {"DE", "DE"}, {"de", "DE"}, {"fR", "FR"}, {"XX", "XX"}, {"T1", "T1"}, {"a1", "A1"},
      {"", ""}, {"D", ""}, {"DEU", ""}, {"1A", ""}, {"11", ""}, {"--", ""}, {"**", ""},
      {"D\xc3\xa9", ""}, {"\xc3\x9c", ""}, {" D", ""}, {"Germany", ""},
  };
  for (const auto& [value, want] : codes) {
    SCOPED_TRACE(value);
    EXPECT_EQ(CountryCode(value), want);
  }

  struct Case {
    const char* trusted;
    const char* peer;
    const char* header;
    const char* country;
  } cases[] = {
      {"192.0.2.0/24", "192.0.2.10:5555", "de", "DE"},
      {"192.0.2.0/24, 2001:db8::/32", "[2001:db8::7]:443", "NZ", "NZ"},
      {"::ffff:192.0.2.10", "[::ffff:192.0.2.10]:80", "DE", ""},  // the peer counts as IPv4
      {"192.0.2.10", "[::ffff:192.0.2.10]:80", "DE", "DE"},
      {"192.0.2.0/24", "192.0.2.10:5555", "Deutschland", ""},
      {"192.0.2.0/24", "192.0.2.10:5555", "", ""},
      {"198.51.100.0/24", "192.0.2.10:5555", "DE", ""},
      {"", "192.0.2.10:5555", "DE", ""},
      {"192.0.2.0/24", "garbage", "DE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trusted) + " " + c.peer + " " + c.header);
    // Trust is fixed when the server is made, so each row needs a server of its own.
    Fixture f({.trusted = c.trusted});
    f.peer = c.peer;
    f.extra = c.header;
    f.Do("GET", "/abc", 11, "Mozilla/5.0");
    // A refused or malformed country never costs the hit: it is recorded either way, with the
    // field left empty.
    ASSERT_EQ(f.rec.hits.size(), 1u);
    EXPECT_EQ(f.rec.hits[0].Country, c.country);
  }
}

}  // namespace
}  // namespace hopgate::server
