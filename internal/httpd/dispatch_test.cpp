// The transport-neutral steps between a request and its bytes: what reaches the handler, what the
// HTTP layer answers itself, and the exact HTTP/1 bytes of both forms, without sockets.
#include "dispatch.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hopgate::httpd {
namespace {

// Answers 302 with a three-byte body and remembers what it saw.
class Recording : public Handler {
 public:
  void Serve(const Request& req, Response& resp) override {
    ++calls;
    path = std::string(req.path);
    query = std::string(req.query);
    resp.status = 302;
    resp.AddHeader("Location", "/b");
    resp.body = "abc";
  }
  int calls = 0;
  std::string path, query;
};

// The bytes with the Date header's value replaced by "D", after checking its form: an IMF-fixdate
// such as "Tue, 15 Dec 2026 16:19:53 GMT".
std::string WithoutDate(std::string wire) {
  const size_t at = wire.find("\r\nDate: ");
  if (at == std::string::npos) return wire;
  const size_t from = at + 8, to = wire.find("\r\n", from);
  const std::string date = wire.substr(from, to - from);
  EXPECT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(3, 2), ", ") << date;
  EXPECT_EQ(date.substr(date.size() - 4), " GMT") << date;
  return wire.replace(from, to - from, "D");
}

TEST(DispatchTest, AnswersAndHttp1Bytes) {
  struct Case {
    std::string name, method, target;
    int version;
    bool close;
    bool to_handler;
    std::string path, query;  // as the handler saw them
    std::string want;         // HTTP/1 bytes, Date replaced
  };
  const std::vector<Case> cases = {
      {"GET with query", "GET", "/a?x=1&y", 11, false, true, "/a", "x=1&y",
       "HTTP/1.1 302 Found\r\nLocation: /b\r\nDate: D\r\nContent-Length: 3\r\n\r\nabc"},
      {"HEAD leaves the body out", "HEAD", "/a", 11, false, true, "/a", "",
       "HTTP/1.1 302 Found\r\nLocation: /b\r\nDate: D\r\nContent-Length: 3\r\n\r\n"},
      {"HTTP/1.1 closing", "GET", "/a", 11, true, true, "/a", "",
       "HTTP/1.1 302 Found\r\nLocation: /b\r\nDate: D\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {"HTTP/1.0 kept alive", "GET", "/a", 10, false, true, "/a", "",
       "HTTP/1.0 302 Found\r\nLocation: /b\r\nDate: D\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc"},
      {"HTTP/1.0 closing", "GET", "/a", 10, true, true, "/a", "",
       "HTTP/1.0 302 Found\r\nLocation: /b\r\nDate: D\r\nContent-Length: 3\r\n\r\nabc"},
      {"absolute form", "GET", "http://h:8/p/q?z", 11, false, true, "/p/q", "z",
       "HTTP/1.1 302 Found\r\nLocation: /b\r\nDate: D\r\nContent-Length: 3\r\n\r\nabc"},
      {"OPTIONS * is the server's", "OPTIONS", "*", 11, false, false, "", "",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"other methods on * reach the handler", "GET", "*", 11, false, true, "", "",
       "HTTP/1.1 302 Found\r\nLocation: /b\r\nDate: D\r\nContent-Length: 3\r\n\r\nabc"},
      {"CONNECT authority", "CONNECT", "h:443", 11, false, true, "", "",
       "HTTP/1.1 302 Found\r\nLocation: /b\r\nDate: D\r\nContent-Length: 3\r\n\r\nabc"},
  };
  // One response for every case, as on a connection: nothing of one answer may leak into the next.
  Response resp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording h;
    Request req;
    req.method = c.method;
    req.target = c.target;
    req.version = c.version;
    ASSERT_EQ(Dispatch(h, req, resp), Dispatched::kAnswered);
    EXPECT_EQ(h.calls, c.to_handler ? 1 : 0);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    if (c.to_handler) {
      EXPECT_EQ(h.path, c.path);
      EXPECT_EQ(h.query, c.query);
    }
    std::string wire = "previous bytes|";
    SerializeHttp1(wire, c.version, resp, c.method == "HEAD", c.close);
    EXPECT_EQ(WithoutDate(wire), "previous bytes|" + c.want);
  }
}

TEST(DispatchTest, RefusalsHaveOneFormOnEveryTransport) {
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {400, "400 Bad Request"},
      {431, "431 Request Header Fields Too Large"},
      {505, "505 HTTP Version Not Supported"},
  };
  Response resp;
  resp.AddHeader("Location", "/stale");
  resp.close = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Refuse(c.status, resp);
    EXPECT_EQ(resp.status, c.status);
    ASSERT_EQ(resp.header_count(), 1u);
    EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp.body, c.body);
    std::string wire;
    SerializeHttp1Refusal(wire, resp);
    EXPECT_EQ(wire, "HTTP/1.1 " + c.body + "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Connection: close\r\n\r\n" + c.body);
  }

  // A request-target in no form the server accepts never reaches the handler.
  for (const std::string target : {"", "abc", "h:443"}) {
    SCOPED_TRACE("target \"" + target + "\"");
    Recording h;
    Request req;
    req.method = "GET";
    req.target = target;
    ASSERT_EQ(Dispatch(h, req, resp), Dispatched::kRefused);
    EXPECT_EQ(h.calls, 0);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "400 Bad Request");
  }
}

// Answers with the status it is set to.
class Fixed : public Handler {
 public:
  void Serve(const Request&, Response& resp) override { resp.status = status; }
  int status = 200;
};

// Every answer Dispatch makes lands in the calling thread's counts, under its protocol and status
// class; a 404 also under the 404s; the HTTP layer's own answers are counted like the handler's.
TEST(DispatchTest, CountsEveryAnswerByProtocolAndStatusClass) {
  struct Case {
    std::string name, method, target;
    int version, handler_status;
    Protocol protocol;
    size_t status_class;
    bool not_found;
  };
  const std::vector<Case> cases = {
      {"redirect over HTTP/1.1", "GET", "/a", 11, 302, Protocol::kHttp11, 2, false},
      {"redirect over HTTP/1.0", "GET", "/a", 10, 302, Protocol::kHttp10, 2, false},
      {"redirect over HTTP/2", "GET", "/a", 20, 302, Protocol::kHttp2, 2, false},
      {"not found", "GET", "/nope", 11, 404, Protocol::kHttp11, 3, true},
      {"not found over HTTP/2", "HEAD", "/nope", 20, 404, Protocol::kHttp2, 3, true},
      {"handler's 400 is no 404", "GET", "/%zz", 11, 400, Protocol::kHttp11, 3, false},
      {"1xx", "GET", "/a", 11, 103, Protocol::kHttp11, 0, false},
      {"5xx", "GET", "/a", 11, 503, Protocol::kHttp11, 4, false},
      {"status beyond 599 is 5xx", "GET", "/a", 20, 600, Protocol::kHttp2, 4, false},
      {"status below 100 is 5xx", "GET", "/a", 11, 99, Protocol::kHttp11, 4, false},
      {"OPTIONS * answered by the server", "OPTIONS", "*", 11, 500, Protocol::kHttp11, 1, false},
      {"unusable target refused", "GET", "abc", 10, 200, Protocol::kHttp10, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadCounts counts;
    Fixed h;
    h.status = c.handler_status;
    Request req;
    req.method = c.method;
    req.target = c.target;
    req.version = c.version;
    Response resp;
    (void)Dispatch(h, req, resp, &counts);
    for (size_t p = 0; p < kProtocols; ++p) {
      for (size_t k = 0; k < kStatusClasses; ++k) {
        const bool here = static_cast<Protocol>(p) == c.protocol && k == c.status_class;
        EXPECT_EQ(counts.Requests(static_cast<Protocol>(p), k), here ? 1u : 0u) << "protocol " << p << " class " << k;
      }
    }
    EXPECT_EQ(counts.NotFound(), c.not_found ? 1u : 0u);
    EXPECT_EQ(counts.HandshakeFailures(), 0u);
  }

  // Without counts nothing is counted, and the answer is the same.
  Fixed h;
  Request req;
  req.method = "GET";
  req.target = "/a";
  Response resp;
  EXPECT_EQ(Dispatch(h, req, resp), Dispatched::kAnswered);
  EXPECT_EQ(resp.status, 200);
}

// Both sessions offer every field of a head; the request carries the first value of each carried
// field, whatever the letter case of its name, and nothing of the others.
TEST(CarriedFieldsTest, TheFirstValueOfEachCarriedField) {
  const std::vector<std::pair<std::string, std::string>> head = {
      {"Host", "h"},           {"user-agent", "ua1"},      {"X-Forwarded-For", "1.1.1.1"},
      {"User-Agent", "ua2"},   {"X-FORWARDED-FOR", "2.2.2.2"}, {"Referers", "no"},
      {"x-forwarded-fo", "no"}, {"REFERER", "r1"},          {"referer", "r2"},
  };
  CarriedFields fields;
  std::array<std::string, CarriedFields::kCount> values;
  for (const auto& [name, value] : head) {
    const int slot = CarriedFields::SlotOf(name);
    if (fields.Claim(slot)) values[static_cast<size_t>(slot)] = value;
  }
  Request req;
  fields.Fill(req, values);
  EXPECT_EQ(req.x_forwarded_for, "1.1.1.1");
  EXPECT_EQ(req.user_agent, "ua1");
  EXPECT_EQ(req.referer, "r1");
  // A new head starts with none of them.
  fields.Reset();
  fields.Fill(req, values);
  EXPECT_EQ(req.x_forwarded_for, "");
  EXPECT_EQ(req.user_agent, "");
  EXPECT_EQ(req.referer, "");
}

}  // namespace
}  // namespace hopgate::httpd
