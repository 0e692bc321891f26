// Fuzzes the HTTP/1 request -> response path end to end: the input is written as raw bytes to a
// loopback connection of a real HTTP server running the service's router over a small map, the
// write side is shut, and everything the server answers is read until it closes. The server must
// close the connection (no hang), and whatever it sent must be HTTP/1 responses. The server has the
// link extensions on (a country header read by the HTTP layer, query pass-through, a not-found
// fallback), so that their paths are fuzzed with the parser's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_util.h"
#include "httpd/server.h"
#include "rmap/rmap.h"
#include "server/server.h"

namespace {

namespace httpd = hopgate::httpd;

class CountingRecorder : public hopgate::tracking::Recorder {
 public:
  void Record(hopgate::tracking::Hit) override { hits.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<size_t> hits{0};
};

// One server for the whole process: started on first use, never stopped.
struct Fixture {
  Fixture() {
    auto m = std::make_shared<hopgate::rmap::Map>();
    m->Version = 1;
    m->Put("/a", {"https://example.com/a", std::nullopt, "", "full"});
    m->Put("/b", {"rel/x\r\ny", std::nullopt, "", "counter"});
    m->Put("/c d", {"https://example.com/caf\xc3\xa9", std::nullopt, "", "none"});
    m->Put("/old", {"https://example.com/old", hopgate::base::Instant::FromUnix(1, 0),
                    "https://example.com/fb", "full"});
    holder.Store(std::move(m));
    auto trusted = hopgate::server::ParseTrustedProxies("127.0.0.0/8, ::1");
    if (!trusted) std::abort();
    srv = hopgate::server::New({.holder = holder,
                                .rec = &rec,
                                .globalFallback = "https://global.example/",
                                .trusted = std::move(*trusted),
                                .notFoundFallback = "https://home.example/",
                                .queryPassthrough = true});
    http = std::make_unique<httpd::Server>(srv->Handler(),
                                           httpd::Options{.io_threads = 2, .extra_header = "CF-IPCountry"});
    auto l = http->Listen("127.0.0.1:");
    if (!l) {
      std::fprintf(stderr, "listen: %s\n", l.error().Text().c_str());
      std::abort();
    }
    const std::string addr = httpd::ListenerAddr(**l);
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    std::thread([this, listener = *l] { (void)http->Serve(listener, nullptr); }).detach();
  }

  hopgate::rmap::Holder holder;
  CountingRecorder rec;
  std::unique_ptr<hopgate::server::Server> srv;
  std::unique_ptr<httpd::Server> http;
  uint16_t port = 0;
};

Fixture& Get() {
  static Fixture* f = new Fixture;
  return *f;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    std::abort();
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = Get();
  const int fd = Connect(f.port);
  std::string_view out = hopgate::fuzz::AsText(data, size);
  bool writing = true;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int n = ::poll(&p, 1, 1000);
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "server did not close the connection; read so far:\n%s\n", got.c_str());
      std::abort();
    }
    if (n <= 0) continue;
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = out.empty() ? 0 : ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (w > 0) out.remove_prefix(static_cast<size_t>(w));
      if (out.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[16384];
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
  }
  ::close(fd);
  if (!got.empty() && got.rfind("HTTP/1.", 0) != 0) {
    std::fprintf(stderr, "not an HTTP/1 response:\n%s\n", got.c_str());
    std::abort();
  }
  return 0;
}
