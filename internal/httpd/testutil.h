#pragma once
// httpd test helpers: a server on a loopback port, raw sockets, commands, certificates and a
// standard-error capture. Every wait is bounded; none of them is an assertion about speed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/stop.h"
#include "httpd/server.h"

namespace hopgate::httpd::testing {

inline constexpr auto kWait = std::chrono::seconds(20);

// A handler that answers like the redirector: /abc is a 302 to https://example.com/target?a=1&b=2,
// /long/<n> a 302 whose Location is n bytes long, every other path a 404 error response.
class RedirectHandler : public Handler {
 public:
  void Serve(const Request& req, Response& resp) override {
    calls.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      last_path_ = std::string(req.path);
      last_query_ = std::string(req.query);
      last_ua_ = std::string(req.user_agent);
      last_extra_ = std::string(req.extra_header);
      last_version_ = req.version;
    }
    if (req.path == "/abc") {
      const std::string_view target = "https://example.com/target?a=1&b=2";
      resp.status = 302;
      resp.AddHeader("Location", target);
      if (req.method == "GET" || req.method == "HEAD") {
        resp.AddHeader("Content-Type", "text/html; charset=utf-8");
      }
      if (req.method == "GET") {
        resp.body = "<a href=\"https://example.com/target?a=1&amp;b=2\">Found</a>.\n\n";
      }
      return;
    }
    if (req.path.starts_with("/long/")) {
      size_t n = 0;
      const std::string_view digits = req.path.substr(6);
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
      resp.status = 302;
      resp.AddHeader("Location", std::string(n, 'l'));
      return;
    }
    WriteError(resp, 404, "404 page not found");
  }

  std::string last_path() { std::lock_guard lock(mu_); return last_path_; }
  std::string last_query() { std::lock_guard lock(mu_); return last_query_; }
  std::string last_ua() { std::lock_guard lock(mu_); return last_ua_; }
  std::string last_extra() { std::lock_guard lock(mu_); return last_extra_; }
  int last_version() { std::lock_guard lock(mu_); return last_version_; }

  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::string last_path_, last_query_, last_ua_, last_extra_;
  int last_version_ = 0;
};

inline std::string MakeTempDir() {
  char tmpl[] = "/tmp/httpd-test-XXXXXX";
  const char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "/tmp";
}

struct CmdResult {
  int status = -1;
  std::string out;
};

// Runs a shell command and returns its exit status and standard output.
inline CmdResult RunCmd(const std::string& cmd) {
  CmdResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct CertFiles {
  std::string cert, key;
};

// A self-signed certificate for localhost and 127.0.0.1 with its key, written into `dir`.
inline CertFiles MakeCert(const std::string& dir, const std::string& name) {
  CertFiles c{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  const CmdResult r = RunCmd(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      c.key + " -out " + c.cert + " 2>/dev/null");
  EXPECT_EQ(r.status, 0) << "openssl req failed";
  return c;
}

// Connections through io_uring, unless the test program is built with
// HOPGATE_TEST_IO_URING=false: that is how the HTTP/1 and TLS tests run a second time, through
// epoll. HOPGATE_TEST_URING_POOL=false runs them on a ring without a receive pool, as on kernels
// before 5.19.
#ifndef HOPGATE_TEST_IO_URING
#define HOPGATE_TEST_IO_URING true
#endif
#ifndef HOPGATE_TEST_URING_POOL
#define HOPGATE_TEST_URING_POOL true
#endif

// Server options for a test: `threads` I/O threads, io_uring as the program was built.
inline Options TestOptions(int threads = 2, std::string extra_header = "") {
  Options o;
  o.extra_header = std::move(extra_header);
  o.io_threads = threads;
  o.io_uring = HOPGATE_TEST_IO_URING;
  o.io_uring_receive_pool = HOPGATE_TEST_URING_POOL;
  return o;
}

// A Server on 127.0.0.1 with a free port, serving on a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler& h, Options options = TestOptions()) : server_(h, std::move(options)) {}
  ~TestServer() { Stop(); }

  // Opens the listener and starts Serve; false (with a test failure) when listening fails.
  bool Start(const TLSFiles* tls = nullptr) {
    auto l = server_.Listen("127.0.0.1:");
    if (!l) {
      ADD_FAILURE() << l.error().text;
      return false;
    }
    listener_ = *l;
    addr_ = ListenerAddr(*listener_);
    port_ = std::stoi(addr_.substr(addr_.rfind(':') + 1));
    if (tls) tls_ = *tls;
    thread_ = std::thread([this, with_tls = tls != nullptr] {
      auto r = server_.Serve(listener_, with_tls ? &tls_ : nullptr);
      std::lock_guard lock(mu_);
      serve_result_ = r;
      served_ = true;
      cv_.notify_all();
    });
    return true;
  }

  // Graceful shutdown with a bounded deadline; the result of Shutdown.
  base::Result<void> Shutdown() {
    const base::Stop stop = base::Stop::NewRoot().WithTimeout(kWait);
    return server_.Shutdown(stop);
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    if (thread_.joinable()) {
      (void)Shutdown();
      thread_.join();
    }
  }

  // Waits (bounded) for Serve to return and gives its result; nullopt when it did not.
  std::optional<base::Result<void>> ServeResult() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return served_; })) return std::nullopt;
    return serve_result_;
  }

  Server& server() { return server_; }
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  std::string Url(std::string_view path, bool tls = true) const {
    return std::string(tls ? "https://" : "http://") + addr_ + std::string(path);
  }

 private:
  Server server_;
  std::shared_ptr<Listener> listener_;
  std::string addr_;
  int port_ = 0;
  TLSFiles tls_;
  std::thread thread_;
  bool stopped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool served_ = false;
  base::Result<void> serve_result_;
};

// A blocking loopback client socket; -1 on failure.
inline int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, an error, or `kWait` without progress.
inline std::string ReadToClose(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Waits (bounded) until the server ends the connection: end of file or a reset.
inline bool ClosedByServer(int fd) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// Reads until `out` contains `count` occurrences of `marker` (or close, or kWait of silence).
inline std::string ReadUntilCount(int fd, std::string_view marker, int count) {
  std::string out;
  char buf[65536];
  auto have = [&] {
    int k = 0;
    for (size_t p = out.find(marker); p != std::string::npos; p = out.find(marker, p + 1)) ++k;
    return k >= count;
  };
  while (!have()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Waits (bounded) until `pred` holds for the server's counts; returns the counts last read, and
// whether it held. The I/O threads count a request before they send its answer, so a client that has
// read the answer finds the count there at once, or after a moment's delay in publishing.
template <class Pred>
bool WaitForStats(const Server& s, Pred pred, Stats* last = nullptr) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    const Stats st = s.Stats();
    if (last) *last = st;
    if (pred(st)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling for a condition
  }
}

// Redirects this process's standard error into a file while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_(MakeTempDir() + "/stderr") {
    fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  std::string Text() const { return ReadFileText(path_); }
  // Waits (bounded) until the captured text contains `s`.
  bool WaitFor(std::string_view s) const {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      if (Text().find(s) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a file for a condition
    }
    return false;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace hopgate::httpd::testing
