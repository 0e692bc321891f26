// The transport-neutral steps between a request and its bytes: what reaches the handler, what the
// HTTP layer answers itself, and the exact HTTP/1 bytes of both forms, without sockets.
#include "httpd/dispatch.h"

#include <string>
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

}  // namespace
}  // namespace hopgate::httpd
