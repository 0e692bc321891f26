// A header value folded over several lines (obs-fold) reaches the handler whole: the parser
// unfolds such a value into scratch space of its own that is gone once parsing returns, so the
// HTTP layer must keep its own copy for the views it hands to the handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/server.h"
#include "rmap/rmap.h"
#include "server/server.h"

namespace {

namespace httpd = hopgate::httpd;

class KeepingRecorder : public hopgate::tracking::Recorder {
 public:
  void Record(hopgate::tracking::Hit hit) override {
    std::lock_guard lock(mu);
    hits.push_back(std::move(hit));
  }
  std::mutex mu;
  std::vector<hopgate::tracking::Hit> hits;
};

// Sends `request` on a new loopback connection and reads until the server closes it.
std::string RoundTrip(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};  // a bound on a broken server, not a timing assertion
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(r));
  ::close(fd);
  return got;
}

TEST(FoldedHeader, ValuesReachTheHandlerWhole) {
  hopgate::rmap::Holder holder;
  auto m = std::make_shared<hopgate::rmap::Map>();
  m->Version = 1;
  m->Put("/a", {"https://example.com/a", std::nullopt, "", "full"});
  holder.Store(std::move(m));
  KeepingRecorder rec;
  auto trusted = hopgate::server::ParseTrustedProxies("127.0.0.0/8");
  ASSERT_TRUE(trusted.has_value());
  auto srv = hopgate::server::New({.holder = holder, .rec = &rec, .trusted = std::move(*trusted)});
  httpd::Server http(srv->Handler(), httpd::Options{.io_threads = 1});
  auto l = http.Listen("127.0.0.1:");
  ASSERT_TRUE(l.has_value());
  const std::string addr = httpd::ListenerAddr(**l);
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  std::thread serving([&, listener = *l] { (void)http.Serve(listener, nullptr); });

  // Each of the three headers is folded, and a folded header follows each one, so a view into
  // shared scratch space would show the wrong text.
  const std::string reply = RoundTrip(port,
      "GET /a HTTP/1.1\r\nHost: x\r\n"
      "X-Forwarded-For: 198.51.100.1,\r\n 203.0.113.7\r\n"
      "User-Agent: agent\r\n\tone\r\n"
      "Referer: https://ref.example/\r\n  path\r\n"
      "X-Other: zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\r\n zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 302 ", 0), 0u) << reply;

  auto stopped = http.Shutdown(hopgate::base::Stop::NewRoot());
  EXPECT_TRUE(stopped.has_value());
  serving.join();
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.hits.size(), 1u);
  const hopgate::tracking::Hit& h = rec.hits[0];
  EXPECT_EQ(h.IP, "203.0.113.7");
  // Beast unfolds by turning the line break and the white space after it into one blank each.
  EXPECT_NE(h.UserAgent.find("agent"), std::string::npos) << h.UserAgent;
  EXPECT_NE(h.UserAgent.find("one"), std::string::npos) << h.UserAgent;
  EXPECT_EQ(h.UserAgent.find('z'), std::string::npos) << h.UserAgent;
  EXPECT_EQ(h.Referrer.rfind("https://ref.example/", 0), 0u) << h.Referrer;
  EXPECT_NE(h.Referrer.find("path"), std::string::npos) << h.Referrer;
  EXPECT_EQ(h.Referrer.find('z'), std::string::npos) << h.Referrer;
}

}  // namespace
