// HTTP/1 on a plain listener, byte by byte over raw sockets.
#include <dirent.h>
#include <liburing.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include <cstring>

#include <gtest/gtest.h>

#include "httpd/testutil.h"

namespace hopgate::httpd {
namespace {

using namespace hopgate::httpd::testing;

struct Parsed {
  std::string status_line;
  std::string headers;  // as received, lines joined by CRLF
  std::string body;
};

// Reads responses (framed by Content-Length) until `count` are complete, or close, or silence.
std::vector<Parsed> ReadResponses(int fd, size_t count, std::string& rest) {
  std::vector<Parsed> out;
  char buf[65536];
  for (;;) {
    for (;;) {
      const size_t hend = rest.find("\r\n\r\n");
      if (hend == std::string::npos) break;
      Parsed p;
      const size_t eol = rest.find("\r\n");
      p.status_line = rest.substr(0, eol);
      p.headers = rest.substr(eol + 2, hend - eol - 2);
      size_t len = 0;
      const size_t cl = p.headers.find("Content-Length: ");
      if (cl != std::string::npos) len = std::stoul(p.headers.substr(cl + 16));
      if (rest.size() < hend + 4 + len) break;
      p.body = rest.substr(hend + 4, len);
      rest.erase(0, hend + 4 + len);
      out.push_back(std::move(p));
      if (out.size() == count) return out;
    }
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return out;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    rest.append(buf, static_cast<size_t>(n));
  }
}

class Http1Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override { ASSERT_TRUE(srv_.Start()); }

  RedirectHandler handler_;
  TestServer srv_{handler_};
};

const std::string kBody302 = "<a href=\"https://example.com/target?a=1&amp;b=2\">Found</a>.\n\n";

struct Want {
  std::string status_line;
  std::string body;
  std::vector<std::string> headers;  // each must appear as a whole line
};
struct Case {
  std::string name;
  std::string send;  // written at once
  std::vector<Want> want;
  bool closes;       // the server closes after the last answer, and sends nothing more
  int handler_calls;
};

// Sends each case on a connection of its own and checks the answers, then that the connection
// either closes with nothing after the last answer or still answers one more request.
void RunCases(int port, RedirectHandler& handler, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler.calls = 0;
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.send));
    std::string rest;
    const std::vector<Parsed> got = ReadResponses(fd, c.want.size(), rest);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status_line, c.want[i].status_line);
      // The layer's own refusals have no Content-Length: their body runs to the close.
      if (i + 1 < got.size() || !c.closes) {
        EXPECT_EQ(got[i].body, c.want[i].body);
      }
      for (const std::string& h : c.want[i].headers) {
        EXPECT_NE(("\r\n" + got[i].headers + "\r\n").find("\r\n" + h + "\r\n"), std::string::npos)
            << h << " in " << got[i].headers;
      }
    }
    if (c.closes) {
      const std::string last_body = c.want.empty() ? "" : got.back().body;
      EXPECT_EQ(last_body + rest + ReadToClose(fd), c.want.empty() ? "" : c.want.back().body);
      // Closed by the server, not merely silent.
      char b;
      const ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
      EXPECT_FALSE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "the connection stayed open";
    } else {
      // Still open: one more request is answered.
      ASSERT_TRUE(SendAll(fd, "GET /abc HTTP/1.1\r\n\r\n"));
      const auto more = ReadResponses(fd, 1, rest);
      ASSERT_EQ(more.size(), 1u);
      EXPECT_EQ(more[0].status_line.substr(9), "302 Found");
    }
    EXPECT_EQ(handler.calls.load(), c.handler_calls + (c.closes ? 0 : 1));
    close(fd);
  }
}

TEST_F(Http1Test, RequestsInOneWrite) {
  const std::string big(1100 * 1024, 'x');
  const std::vector<Case> cases = {
      {"pipelined pair", "GET /abc HTTP/1.1\r\nHost: h\r\n\r\nGET /nope?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       {{"HTTP/1.1 302 Found", kBody302,
         {"Location: https://example.com/target?a=1&b=2", "Content-Type: text/html; charset=utf-8",
          "Content-Length: 61"}},
        {"HTTP/1.1 404 Not Found", "404 page not found\n", {"X-Content-Type-Options: nosniff"}}},
       false, 2},
      {"HTTP/1.0 closes", "GET /abc HTTP/1.0\r\n\r\n", {{"HTTP/1.0 302 Found", kBody302, {}}}, true, 1},
      {"HTTP/1.0 keep-alive", "GET /abc HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {{"HTTP/1.0 302 Found", kBody302, {"Connection: keep-alive"}}}, false, 1},
      {"Connection: close", "GET /abc HTTP/1.1\r\nConnection: close\r\n\r\n",
       {{"HTTP/1.1 302 Found", kBody302, {"Connection: close"}}}, true, 1},
      {"header over 1 MiB", "GET /abc HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n",
       {{"HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large", {"Connection: close"}}}, true, 0},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       {{"HTTP/1.1 200 OK", "", {"Content-Length: 0"}}}, false, 0},
      {"body discarded", "POST /abc HTTP/1.1\r\nContent-Length: 22\r\n\r\nGET /nope HTTP/1.1\r\n\r\nGET /abc HTTP/1.1\r\n\r\n",
       {{"HTTP/1.1 302 Found", "", {"Content-Length: 0"}}, {"HTTP/1.1 302 Found", kBody302, {}}}, false, 2},
      {"chunked body", "PUT /abc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n0\r\n\r\nGET /nope HTTP/1.1\r\n\r\n",
       {{"HTTP/1.1 302 Found", "", {}}, {"HTTP/1.1 404 Not Found", "404 page not found\n", {}}}, false, 2},
      {"HEAD has no body", "HEAD /abc HTTP/1.1\r\n\r\nGET /abc HTTP/1.1\r\n\r\n",
       {{"HTTP/1.1 302 Found", "", {"Content-Type: text/html; charset=utf-8"}}, {"HTTP/1.1 302 Found", kBody302, {}}},
       false, 2},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", {{"HTTP/1.1 400 Bad Request", "400 Bad Request", {}}}, true, 0},
  };
  RunCases(srv_.port(), handler_, cases);
}

// Where a request ends must be beyond doubt, or a front end and this server disagree on it and the
// rest of one request is taken for the next (request smuggling). Every case ends with a request
// that must not be answered when the connection closes.
TEST_F(Http1Test, FramingFaultsEndTheConnection) {
  const std::string next = "GET /abc HTTP/1.1\r\n\r\n";
  const std::string smuggled = "GET /nope HTTP/1.1\r\n\r\n";  // 22 bytes
  const Want found_post{"HTTP/1.1 302 Found", "", {}};
  const Want bad{"HTTP/1.1 400 Bad Request", "400 Bad Request", {"Connection: close"}};
  const Want not_impl{"HTTP/1.1 501 Not Implemented", "501 Not Implemented", {"Connection: close"}};
  const std::string chunked_post = "POST /abc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::vector<Case> cases;
  // A body that turns out malformed after the answer: the connection ends, with no second answer.
  for (const std::string body : {"0x5\r\nhello\r\n0\r\n\r\n", "-5\r\nhello\r\n0\r\n\r\n",
                                  "10000000000000000\r\nhello\r\n0\r\n\r\n",
                                  "8000000000000000\r\nhello\r\n0\r\n\r\n",
                                  "5\r\nhelloXX0\r\n\r\n", "0\r\nContent-Length: 5\r\n\r\n"}) {
    cases.push_back({"chunks " + body.substr(0, body.find('\r')), chunked_post + body + next, {found_post}, true, 1});
  }
  // A Transfer-Encoding other than exactly "chunked": refused, whatever a Content-Length says.
  for (const std::string te : {"xchunked", "chunked-x", "identity", "gzip", "chunked, identity", "gzip, chunked"}) {
    cases.push_back({"TE " + te, "POST /abc HTTP/1.1\r\nTransfer-Encoding: " + te + "\r\n\r\n" + next,
                     {not_impl}, true, 0});
    cases.push_back({"TE " + te + " with CL", "POST /abc HTTP/1.1\r\nTransfer-Encoding: " + te +
                     "\r\nContent-Length: 22\r\n\r\n" + smuggled + next, {bad}, true, 0});
  }
  for (const std::string te : {"", ",", "chunked;", "chunk\"ed", "gzip;q", "gzip;=1"}) {
    cases.push_back({"malformed TE [" + te + "]", "POST /abc HTTP/1.1\r\nTransfer-Encoding: " + te + "\r\n\r\n" + next,
                     {bad}, true, 0});
  }
  cases.push_back({"TE on HTTP/1.0 keep-alive", "POST /abc HTTP/1.0\r\nConnection: keep-alive\r\n"
                   "Transfer-Encoding: gzip\r\nContent-Length: 22\r\n\r\n" + smuggled + next, {bad}, true, 0});
  cases.push_back({"chunked on HTTP/1.0", "POST /abc HTTP/1.0\r\nConnection: keep-alive\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, {bad}, true, 0});
  cases.push_back({"TE with a parameter", "POST /abc HTTP/1.1\r\nTransfer-Encoding: gzip; level=\"9\", chunked\r\n\r\n" + next,
                   {not_impl}, true, 0});
  cases.push_back({"TE split over two fields", "POST /abc HTTP/1.1\r\nTransfer-Encoding: gzip\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, {not_impl}, true, 0});
  cases.push_back({"CL beyond 63 bits", "POST /abc HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n" + next,
                   {bad}, true, 0});
  // Accepted framings, for contrast: the request after them is answered.
  cases.push_back({"TE Chunked with white space", "POST /abc HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n"
                   "0\r\n\r\n", {found_post}, false, 1});
  cases.push_back({"CL of 2^63-1 (answered before the body)", "POST /abc HTTP/1.1\r\n"
                   "Content-Length: 9223372036854775807\r\nConnection: close\r\n\r\n", {found_post}, true, 1});
  // One empty line before a request line is skipped; a second one is not.
  cases.push_back({"one empty line first", "\r\nGET /abc HTTP/1.1\r\n\r\nPOST /abc HTTP/1.1\r\nContent-Length: 1\r\n\r\nx\r\n" + next,
                   {{"HTTP/1.1 302 Found", kBody302, {}}, found_post, {"HTTP/1.1 302 Found", kBody302, {}}}, false, 3});
  cases.push_back({"two empty lines first", "\r\n\r\nGET /abc HTTP/1.1\r\n\r\n", {bad}, true, 0});
  // A framing field folded over two lines (obs-fold): a front end that forwards it may read it
  // otherwise. Other fields are unfolded.
  cases.push_back({"Content-Length folded", "POST /abc HTTP/1.1\r\nContent-Length:\r\n 22\r\n\r\n" + smuggled + next,
                   {bad}, true, 0});
  cases.push_back({"Content-Length folded after a value", "POST /abc HTTP/1.1\r\nContent-Length: 22\r\n \r\n\r\n" +
                   smuggled + next, {bad}, true, 0});
  cases.push_back({"Transfer-Encoding folded", "POST /abc HTTP/1.1\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n"
                   "0\r\n\r\n" + next, {bad}, true, 0});
  cases.push_back({"User-Agent folded", "GET /abc HTTP/1.1\r\nUser-Agent: a\r\n b\r\n\r\n",
                   {{"HTTP/1.1 302 Found", kBody302, {}}}, false, 1});
  // Lines ended by a bare LF: refused at once, not left waiting for a CRLF CRLF.
  cases.push_back({"head of bare LFs", "GET /abc HTTP/1.1\nHost: h\n\n", {bad}, true, 0});
  cases.push_back({"one bare LF", "GET /abc HTTP/1.1\r\nHost: h\n\r\n", {bad}, true, 0});
  RunCases(srv_.port(), handler_, cases);
}

// The read buffer holds a head of up to the header limit and 64 KiB beyond it. A chunk-size line
// or a trailer section that cannot fit ends the connection after the one answer the request
// already had; a head that cannot fit is refused with 431, once. Sizes around the buffer's edge.
TEST(Http1EdgeTest, OneAnswerPerRequestAtTheBufferEdge) {
  signal(SIGPIPE, SIG_IGN);
  Options options = TestOptions();
  options.limits.header_block = 4096;
  RedirectHandler handler;
  TestServer srv(handler, options);
  ASSERT_TRUE(srv.Start());
  const size_t buffer = 4096 + 64 * 1024;
  const std::string next = "GET /abc HTTP/1.1\r\n\r\n";
  const std::string post = "POST /abc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Want found_post{"HTTP/1.1 302 Found", "", {}};
  const Want found{"HTTP/1.1 302 Found", kBody302, {}};
  const Want too_large{"HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large", {}};
  std::vector<Case> cases;
  for (const size_t size : {size_t{1000}, buffer / 2, buffer - 100, buffer, buffer + 100, 3 * buffer}) {
    const bool fits = size <= buffer - 100;
    const std::string ext = "5;x=" + std::string(size, 'e') + "\r\nhello\r\n0\r\n\r\n";
    cases.push_back({"chunk line of " + std::to_string(size), post + ext + next,
                     fits ? std::vector<Want>{found_post, found} : std::vector<Want>{found_post}, !fits, fits ? 2 : 1});
    const std::string trailer = "0\r\nX-T: " + std::string(size, 't') + "\r\n\r\n";
    cases.push_back({"trailer of " + std::to_string(size), post + trailer + next,
                     fits ? std::vector<Want>{found_post, found} : std::vector<Want>{found_post}, !fits, fits ? 2 : 1});
  }
  for (const size_t size : {size_t{4000}, size_t{4200}, buffer + 100}) {
    const bool fits = size < 4096 - 30;
    cases.push_back({"head of " + std::to_string(size), "GET /abc HTTP/1.1\r\nX-H: " + std::string(size, 'h') + "\r\n\r\n",
                     {fits ? found : too_large}, !fits, fits ? 1 : 0});
  }
  RunCases(srv.port(), handler, cases);
}

// What a client can hold open, with the limits shortened: a request body that stops coming, a
// body beyond the size limit, an answer the client does not read, and a response head beyond
// the cap. The idle limit stays long, so that only the limit under test can end each connection.
TEST(Http1LimitTest, StalledBodiesUnreadAnswersAndOversizedBodiesEndTheConnection) {
  signal(SIGPIPE, SIG_IGN);
  Options options = TestOptions();
  options.limits.idle = std::chrono::minutes(10);
  options.limits.request_body = std::chrono::milliseconds(300);
  options.limits.send = std::chrono::milliseconds(300);
  options.limits.request_body_bytes = 1000;
  options.limits.response_head = 64 * 1024;
  RedirectHandler handler;
  TestServer srv(handler, options);
  ASSERT_TRUE(srv.Start());
  const std::string next = "GET /abc HTTP/1.1\r\n\r\n";
  const std::string body(5000, 'b');
  const Want found{"HTTP/1.1 302 Found", kBody302, {}};
  std::string chunks;
  for (int i = 0; i < 10; ++i) chunks += "1f4\r\n" + std::string(500, 'c') + "\r\n";
  const std::vector<Case> cases = {
      // The answer goes out when the head is in; the body then stalls and the connection ends.
      {"body stops", "POST /abc HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", {{"HTTP/1.1 302 Found", "", {}}}, true, 1},
      {"chunked body stops", "POST /abc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       {{"HTTP/1.1 302 Found", "", {}}}, true, 1},
      // A body announced beyond the limit is not read: the answer says the connection closes.
      {"Content-Length beyond the limit", "POST /abc HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + body + next,
       {{"HTTP/1.1 302 Found", "", {"Connection: close"}}}, true, 1},
      // A chunked body is found too large only while it comes: after the answer, the connection ends.
      {"chunked body beyond the limit", "POST /abc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks +
       "0\r\n\r\n" + next, {{"HTTP/1.1 302 Found", "", {}}}, true, 1},
      {"body within the limit", "POST /abc HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + body.substr(0, 1000) + next,
       {{"HTTP/1.1 302 Found", "", {}}, found}, false, 2},
      // A response head over the cap is not sent; the connection ends without it (HTTP/2 resets
      // the stream). One just under it is sent.
      {"response head beyond the cap", "GET /long/70000 HTTP/1.1\r\n\r\n" + next, {}, true, 1},
      {"response head under the cap", "GET /long/60000 HTTP/1.1\r\n\r\n", {{"HTTP/1.1 302 Found", "", {}}}, false, 1},
  };
  RunCases(srv.port(), handler, cases);

  // A client that sends requests and never reads: once the socket buffers are full, the answer
  // in flight is not taken, and the connection is closed.
  const int fd = Connect(srv.port());
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string many;
  for (int i = 0; i < 200; ++i) many += "GET /long/60000 HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, many));
  EXPECT_TRUE(WaitForStats(srv.server(), [](const Stats& st) { return st.open_connections == 0; }))
      << "the connection that reads nothing stayed open";
  close(fd);
}

// A graceful shutdown waits for requests in flight, but not for a client that keeps one coming
// byte by byte: a body of an answered request, or a head, still arriving Limits::shutdown_grace
// after the shutdown began. Shutdown then succeeds within its deadline.
TEST(Http1LimitTest, TricklingClientsDoNotHoldAShutdown) {
  signal(SIGPIPE, SIG_IGN);
  Options options = TestOptions();
  options.limits.shutdown_grace = std::chrono::milliseconds(500);
  RedirectHandler handler;
  TestServer srv(handler, options);
  ASSERT_TRUE(srv.Start());
  const int body = Connect(srv.port());
  const int head = Connect(srv.port());
  ASSERT_GE(body, 0);
  ASSERT_GE(head, 0);
  ASSERT_TRUE(SendAll(body, "POST /abc HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"));
  std::string rest;
  ASSERT_EQ(ReadResponses(body, 1, rest).size(), 1u);
  ASSERT_TRUE(SendAll(head, "GET /abc HTTP/1.1\r\n"));
  std::atomic<bool> stop{false};
  // One byte on each connection every 50 ms: never still long enough for any other limit.
  std::thread trickle([&] {
    while (!stop.load()) {
      if (!SendAll(body, "b") && !SendAll(head, "X")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the client's pace, not a wait
    }
  });
  const auto r = srv.Shutdown();
  stop = true;
  trickle.join();
  EXPECT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(ClosedByServer(body));
  EXPECT_TRUE(ClosedByServer(head));
  close(body);
  close(head);
}

// Time limits, shortened for the test: a head not complete in time (even one that keeps trickling
// in), and a connection that waits for its client too long, are closed without another answer.
TEST(Http1TimeLimitTest, SlowHeadsAndIdleConnectionsAreClosed) {
  signal(SIGPIPE, SIG_IGN);
  Options options = TestOptions();
  options.limits.request_head = std::chrono::milliseconds(300);
  options.limits.idle = std::chrono::milliseconds(600);
  options.limits.request_body = std::chrono::milliseconds(300);
  RedirectHandler handler;
  TestServer srv(handler, options);
  ASSERT_TRUE(srv.Start());
  struct Case {
    std::string name;
    std::string send;
    std::string want;  // all the server sends before it closes
    bool trickle;      // then a header field every 50 ms, so the connection is never silent long
  };
  const std::vector<Case> cases = {
      {"silent from the start", "", "", false},
      {"idle after an answer", "GET /nope HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"head never finished", "GET /abc HTTP/1.1\r\nHost: x", "", false},
      {"head trickling in", "GET /abc HTTP/1.1\r\n", "", true},
      {"body never sent", "POST /nope HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 404 Not Found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.send));
    std::string got;
    if (c.trickle) {
      // Until the server closes (bounded by kWait): a field each time 50 ms pass without news.
      const auto end = std::chrono::steady_clock::now() + kWait;
      bool closed = false;
      while (!closed && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 0) {
          closed = !SendAll(fd, "X-A: b\r\n");
          continue;
        }
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) closed = true; else got.append(buf, static_cast<size_t>(n));
      }
      EXPECT_TRUE(closed) << "the connection stayed open";
    } else {
      got = ReadToClose(fd);
      char b;
      const ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
      EXPECT_FALSE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "the connection stayed open";
    }
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    EXPECT_EQ(got.find("HTTP/1.1", c.want.size()), std::string::npos) << got;
    close(fd);
  }
}

TEST_F(Http1Test, HandlerSeesTheRequestView) {
  const int fd = Connect(srv_.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /a%20b?x=1&y HTTP/1.1\r\nUser-Agent: first\r\nUser-Agent: second\r\n"
                          "CF-IPCountry: DE\r\n\r\n"));
  std::string rest;
  ASSERT_EQ(ReadResponses(fd, 1, rest).size(), 1u);
  EXPECT_EQ(handler_.last_path(), "/a%20b");
  EXPECT_EQ(handler_.last_query(), "x=1&y");
  EXPECT_EQ(handler_.last_ua(), "first");
  EXPECT_EQ(handler_.last_extra(), "");  // no extra header configured
  EXPECT_EQ(handler_.last_version(), 11);
  close(fd);
}

// The configured extra header's first value, its name matched in any letter case, whichever
// header it names; a header the request lacks gives "".
TEST(Http1ExtraHeaderTest, HandlerSeesTheFirstValue) {
  struct Case {
    const char* name;  // Options::extra_header
    const char* fields;
    const char* extra;
    const char* ua;
  } cases[] = {
      {"CF-IPCountry", "cf-ipcountry: de\r\nCF-IPCountry: FR\r\n", "de", ""},
      {"cf-ipcountry", "User-Agent: u\r\nCF-IPCOUNTRY:  XX \r\n", "XX", "u"},
      {"CF-IPCountry", "CF-IPCountryX: DE\r\n", "", ""},
      {"User-Agent", "User-Agent: both\r\n", "both", "both"},
      {"X-Country", "X-Country: one\r\n  folded\r\n", "one folded", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.fields);
    RedirectHandler handler;
    TestServer srv(handler, TestOptions(1, c.name));
    ASSERT_TRUE(srv.Start());
    const int fd = Connect(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /abc HTTP/1.1\r\n" + std::string(c.fields) + "\r\n"));
    std::string rest;
    ASSERT_EQ(ReadResponses(fd, 1, rest).size(), 1u);
    EXPECT_EQ(handler.last_extra(), c.extra);
    EXPECT_EQ(handler.last_ua(), c.ua);
    close(fd);
  }
}

TEST_F(Http1Test, ShutdownClosesIdleConnectionsAndEndsServe) {
  const int fd = Connect(srv_.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /abc HTTP/1.1\r\n\r\n"));
  std::string rest;
  ASSERT_EQ(ReadResponses(fd, 1, rest).size(), 1u);
  // An empty line after a request is no request in progress: this connection is idle too.
  const int blank = Connect(srv_.port());
  ASSERT_GE(blank, 0);
  ASSERT_TRUE(SendAll(blank, "GET /abc HTTP/1.1\r\n\r\n\r\n"));
  std::string blank_rest;
  ASSERT_EQ(ReadResponses(blank, 1, blank_rest).size(), 1u);
  const auto r = srv_.Shutdown();
  EXPECT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(ReadToClose(fd), "");
  EXPECT_EQ(blank_rest + ReadToClose(blank), "");
  close(blank);
  const auto served = srv_.ServeResult();
  ASSERT_TRUE(served.has_value());
  ASSERT_FALSE(served->has_value());
  EXPECT_TRUE(base::Is(served->error(), base::Errc::kServerClosed));
  close(fd);
}

// The server's counts, over real connections on several I/O threads: the handler's answers by
// protocol, and the refusals the HTTP/1 session makes before a request reaches the dispatch.
TEST_F(Http1Test, StatsCountRequestsRefusalsAndOpenConnections) {
  const int idle = Connect(srv_.port());
  ASSERT_GE(idle, 0);
  Stats st;
  ASSERT_TRUE(WaitForStats(srv_.server(), [](const Stats& s) { return s.open_connections == 1; }, &st))
      << st.open_connections;

  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"GET /abc HTTP/1.1\r\n\r\n", "HTTP/1.1 302 Found"},
      {"GET /abc HTTP/1.0\r\n\r\n", "HTTP/1.0 302 Found"},
      {"GET /nope HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /nope HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"GET /abc HTTP/1.1\r\nX-Big: " + std::string(1100 * 1024, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /abc HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET abc HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const int fd = Connect(srv_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    shutdown(fd, SHUT_WR);
    const std::string got = ReadToClose(fd);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line);
    close(fd);
  }
  const auto v10 = static_cast<size_t>(Protocol::kHttp10), v11 = static_cast<size_t>(Protocol::kHttp11);
  auto want = [&](const Stats& s) {
    return s.requests[v11][2] == 1 && s.requests[v10][2] == 1 && s.requests[v11][3] == 3 &&
           s.requests[v10][3] == 2 && s.requests[v11][4] == 0 && s.not_found == 2 && s.open_connections == 1;
  };
  EXPECT_TRUE(WaitForStats(srv_.server(), want, &st))
      << "1.1: 3xx " << st.requests[v11][2] << " 4xx " << st.requests[v11][3] << " 5xx " << st.requests[v11][4]
      << "; 1.0: 3xx " << st.requests[v10][2] << " 4xx " << st.requests[v10][3] << "; 404s " << st.not_found
      << "; open " << st.open_connections;
  EXPECT_EQ(st.requests[static_cast<size_t>(Protocol::kHttp2)], (std::array<uint64_t, kStatusClasses>{}));
  EXPECT_EQ(st.tls_handshake_failures, 0u);

  close(idle);
  EXPECT_TRUE(WaitForStats(srv_.server(), [](const Stats& s) { return s.open_connections == 0; }));
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A server with nothing to do sleeps: after serving, its threads use (next to) no CPU. A wake-up
// source left signalled would make a thread spin at full speed instead.
TEST_F(Http1Test, IdleServerSleeps) {
  const int fd = Connect(srv_.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /abc HTTP/1.1\r\n\r\n"));
  std::string rest;
  ASSERT_EQ(ReadResponses(fd, 1, rest).size(), 1u);
  const double before = CpuSeconds();
  // A one-second window with this thread blocked, the connection open and idle.
  pollfd pf{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 1000), 0);
  EXPECT_LT(CpuSeconds() - before, 0.2) << "CPU seconds used by an idle server in one second";
  close(fd);
}

// Descriptors of this process that are io_uring instances.
int RingsOpen() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    char link[256];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
    if (len > 0 && std::string_view(link, static_cast<size_t>(len)) == "anon_inode:[io_uring]") ++n;
  }
  closedir(d);
  return n;
}

// Where the kernel offers io_uring, each I/O thread has a ring for plain connections (so the tests
// above ran through it); in the epoll build of these tests, or without kernel support, there is none.
TEST(Http1RingTest, EachThreadHasARingWhereTheKernelOffersOne) {
  // Probed on a thread of its own: the ring's teardown later signals the thread that used it,
  // which would interrupt a blocking call of this one (see the next test).
  bool kernel_has_it = false;
  std::thread([&] {
    io_uring probe;
    if (io_uring_queue_init(8, &probe, 0) == 0) {
      kernel_has_it = true;
      io_uring_queue_exit(&probe);
    }
  }).join();
  const Options options = TestOptions(3);
  const int before = RingsOpen();
  RedirectHandler handler;
  Server srv(handler, options);
  EXPECT_EQ(RingsOpen() - before, kernel_has_it && options.io_uring ? 3 : 0);
}

// Tearing a ring down makes the kernel signal every thread that used it, which ends a blocking
// system call with a timeout in that thread with EINTR. Only the server's own threads may use its
// rings: the thread that made and destroyed the server goes on undisturbed.
TEST(Http1RingTest, ServerTeardownLeavesTheCallersBlockingCallsAlone) {
  for (int round = 0; round < 3; ++round) {
    {
      RedirectHandler handler;
      TestServer srv(handler);
      ASSERT_TRUE(srv.Start());
      const int fd = Connect(srv.port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, "GET /abc HTTP/1.1\r\n\r\n"));
      std::string rest;
      ASSERT_EQ(ReadResponses(fd, 1, rest).size(), 1u);
      close(fd);
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    timeval tv{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    // The peer writes only once the read below has had time to block; the read must see it.
    std::thread peer([&] {
      pollfd pf{sv[1], 0, 0};
      (void)poll(&pf, 1, 300);
      (void)!write(sv[1], "x", 1);
    });
    char c = 0;
    const ssize_t n = recv(sv[0], &c, 1, 0);
    const int err = errno;
    peer.join();
    EXPECT_EQ(n, 1) << "recv: " << std::strerror(err);
    close(sv[0]);
    close(sv[1]);
  }
}

// Responses to a long pipelined stream fill the socket buffers while the client is still sending:
// the server's writes wait, come out short, and resume, and every response arrives once, whole
// and in order.
TEST_F(Http1Test, PipelinedResponsesBeyondTheSocketBuffersArriveWhole) {
  const int fd = Connect(srv_.port());
  ASSERT_GE(fd, 0);
  // A small receive buffer makes the server's socket fill after a few responses.
  const int small = 16384;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  constexpr int kRequests = 20000;
  std::string reqs;
  for (int i = 0; i < kRequests; ++i) {
    reqs += (i % 2 == 0) ? "GET /abc HTTP/1.1\r\n\r\n" : "GET /nope HTTP/1.1\r\n\r\n";
  }
  std::thread sender([&] { EXPECT_TRUE(SendAll(fd, reqs)); });
  std::string rest;
  const auto got = ReadResponses(fd, kRequests, rest);
  sender.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(got[i].status_line, "HTTP/1.1 302 Found") << i;
      ASSERT_EQ(got[i].body, kBody302) << i;
    } else {
      ASSERT_EQ(got[i].status_line, "HTTP/1.1 404 Not Found") << i;
    }
  }
  EXPECT_EQ(rest, "");
  close(fd);
}

// Connections between requests wait without a buffer of their own; on a ring their bytes land in
// a small per-thread pool. Many idle connections sending at once outrun the pool (the kernel
// then leaves their bytes in the socket), and every request is still answered, twice over so
// that each connection goes idle and back. One thread: all of them share one pool.
TEST(Http1RingTest, MoreIdleConnectionsSendingAtOnceThanPooledBuffers) {
  signal(SIGPIPE, SIG_IGN);
  RedirectHandler handler;
  TestServer srv(handler, TestOptions(1));
  ASSERT_TRUE(srv.Start());
  constexpr int kConns = 400;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    fds.push_back(Connect(srv.port()));
    ASSERT_GE(fds.back(), 0);
  }
  // A head longer than a pooled buffer: its rest follows into the connection's own buffer.
  const std::string longer = "GET /abc HTTP/1.1\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n";
  for (const std::string& req : {std::string("GET /abc HTTP/1.1\r\n\r\n"), longer}) {
    for (int fd : fds) ASSERT_TRUE(SendAll(fd, req));
    for (int fd : fds) {
      std::string rest;
      const auto got = ReadResponses(fd, 1, rest);
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(got[0].status_line, "HTTP/1.1 302 Found");
      ASSERT_EQ(got[0].body, kBody302);
      ASSERT_EQ(rest, "");
    }
  }
  for (int fd : fds) close(fd);
}

// A server destroyed while connections still wait for requests (a shutdown that ran out of time)
// closes them and frees everything they held; the sanitizer build checks the latter.
// Every I/O thread accepts on a listening socket of its own, and the kernel spreads connections
// over them: a thread whose socket were not accepting would leave about a third of these
// connections unanswered. The address stays this listener's alone: a second listener of the
// server on it fails, and so does a socket of anyone else's.
TEST(Http1ListenTest, EveryThreadsSocketAcceptsAndTheAddressStaysExclusive) {
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    RedirectHandler handler;
    TestServer srv(handler, TestOptions(threads));
    ASSERT_TRUE(srv.Start());
    std::vector<int> fds;
    for (int i = 0; i < 48; ++i) {
      const int fd = Connect(srv.port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, "GET /abc HTTP/1.1\r\n\r\n"));
      fds.push_back(fd);
    }
    for (const int fd : fds) {
      std::string rest;
      EXPECT_EQ(ReadResponses(fd, 1, rest).size(), 1u);
      close(fd);
    }

    const std::string addr = "127.0.0.1:" + std::to_string(srv.port());
    auto again = srv.server().Listen(addr);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, "listen tcp " + addr + ": bind: Address already in use");
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(srv.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    close(other);
  }
}

TEST(Http1TeardownTest, DestroyingTheServerClosesConnectionsStillOpen) {
  RedirectHandler handler;
  std::vector<int> fds;
  {
    Server srv(handler, TestOptions(2));
    auto l = srv.Listen("127.0.0.1:");
    ASSERT_TRUE(l.has_value());
    const std::string addr = ListenerAddr(**l);
    std::thread serving([&] { (void)srv.Serve(*l, nullptr); });
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    // Silent, answered and idle, and inside a request header.
    for (const std::string data : {"", "GET /abc HTTP/1.1\r\n\r\n", "GET /abc HTTP/1.1\r\nHost: x"}) {
      const int fd = Connect(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, data));
      fds.push_back(fd);
    }
    std::string rest;
    EXPECT_EQ(ReadResponses(fds[1], 1, rest).size(), 1u);
    (void)srv.Shutdown(base::Stop::NewRoot().WithTimeout(std::chrono::milliseconds(0)));
    serving.join();
  }
  for (int fd : fds) {
    // Closed by the server: end of stream (or a reset), not silence until the wait runs out.
    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);
    char buf[64];
    EXPECT_LE(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);
  }
}

}  // namespace
}  // namespace hopgate::httpd
