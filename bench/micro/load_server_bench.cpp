// A TLS redirect server for load tests (h2load against it and against a peer such as nginx).
// Usage: httpd_load_server CERT KEY ADDR THREADS. Prints the listening address on one line, then
// serves until SIGINT or SIGTERM. THREADS 0 takes the I/O thread count from HOPGATE_IO_THREADS
// (1 to 256; anything else is ignored) and else one per hardware thread; HOPGATE_IO_URING=0 keeps
// plain connections on epoll. Both are read by the redirector's configuration and mean what they
// mean to it.
#include <signal.h>
#include <stdio.h>

#include <string>
#include <thread>

#include "config/config.h"
#include "httpd/server.h"
#include "redirector/service.h"

namespace {

hopgate::httpd::Options OptionsFrom(const hopgate::config::Config& cfg, int threads) {
  hopgate::httpd::Options o = hopgate::redirector::HttpOptions(cfg);
  if (threads > 0) o.io_threads = threads;
  return o;
}

class Redirect : public hopgate::httpd::Handler {
 public:
  void Serve(const hopgate::httpd::Request& req, hopgate::httpd::Response& resp) override {
    resp.status = 302;
    resp.AddHeader("Location", "https://example.com/x");
    if (req.method == "GET" || req.method == "HEAD") resp.AddHeader("Content-Type", "text/html; charset=utf-8");
    if (req.method == "GET") resp.body = "<a href=\"https://example.com/x\">Found</a>.\n\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s CERT KEY ADDR THREADS\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The environment only: the redirector's flags are not this program's.
  const auto cfg = hopgate::config::Parse({});
  if (!cfg) {
    fprintf(stderr, "%s\n", cfg.error().text.c_str());
    return 2;
  }
  Redirect h;
  hopgate::httpd::Server server(h, OptionsFrom(*cfg, std::stoi(argv[4])));
  auto l = server.Listen(argv[3]);
  if (!l) {
    fprintf(stderr, "%s\n", l.error().text.c_str());
    return 1;
  }
  printf("%s\n", hopgate::httpd::ListenerAddr(**l).c_str());
  fflush(stdout);
  const hopgate::httpd::TLSFiles tls{argv[1], argv[2]};
  std::thread serving([&] {
    auto r = server.Serve(*l, &tls);
    if (!r) fprintf(stderr, "serve: %s\n", r.error().text.c_str());
  });
  int sig = 0;
  sigwait(&set, &sig);
  auto r = server.Shutdown(hopgate::base::Stop::NewRoot().WithTimeout(std::chrono::seconds(5)));
  serving.join();
  return r ? 0 : 1;
}
