#include "redirector/service.h"

#include <poll.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "httpd/server.h"
#include "netaddr/netaddr.h"
#include "redirector/loops.h"
#include "reload/reload.h"
#include "rmap/rmap.h"
#include "server/server.h"
#include "snapshot/snapshot.h"
#include "spool/spool.h"
#include "store/store.h"
#include "tracking/buffer.h"

namespace hopgate::redirector {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSpoolCap = 64 << 20;
constexpr auto kShutdownTime = 30s;

// The Store as the reloader's source and the buffer's sink.
class StoreSource final : public reload::Source {
 public:
  explicit StoreSource(store::Store& s) : s_(s) {}
  base::Result<rmap::Map> LoadMap(const base::Stop& stop) override { return s_.LoadMap(stop); }
  base::Result<int64_t> Version(const base::Stop& stop) override { return s_.Version(stop); }

 private:
  store::Store& s_;
};

class StoreSink final : public tracking::Sink {
 public:
  explicit StoreSink(store::Store& s) : s_(s) {}
  base::Result<void> FlushCounters(const base::Stop& stop, const tracking::Counters& c) override {
    return s_.FlushCounters(stop, c);
  }
  base::Result<void> InsertEvents(const base::Stop& stop, const std::vector<tracking::Hit>& h) override {
    return s_.InsertEvents(stop, h);
  }

 private:
  store::Store& s_;
};

// The HTTP server's settings from two undocumented knobs for tests and side-by-side load
// benchmarks: HOPGATE_IO_THREADS, the I/O thread count (1 to 256; anything else is ignored, and
// the server then runs one per hardware thread), and HOPGATE_IO_URING=0, which keeps plain
// connections on epoll instead of io_uring.
httpd::Options httpOptions() {
  httpd::Options o;
  if (const char* env = std::getenv("HOPGATE_IO_THREADS"); env != nullptr) {
    int v = 0;
    const char* end = env + std::strlen(env);
    if (auto [p, ec] = std::from_chars(env, end, v); ec == std::errc() && p == end && v >= 1 && v <= 256) {
      o.io_threads = v;
    }
  }
  const char* ring = std::getenv("HOPGATE_IO_URING");
  o.io_uring = ring == nullptr || std::strcmp(ring, "0") != 0;
  return o;
}

// Opens the listener for one bind address and serves on it until serving ends.
base::Result<void> listenAndServe(httpd::Server& http, const config::Config& cfg, const std::string& bind,
                                  logging::Logger& log) {
  const std::string& port = cfg.TLSEnabled ? cfg.TLSPort : cfg.Port;
  auto l = http.Listen(netaddr::JoinHostPort(bind, port));
  if (!l) return base::unexpected(std::move(l.error()));
  log.Info("serving", {{"addr", httpd::ListenerAddr(**l)}, {"tls", cfg.TLSEnabled}});
  if (cfg.TLSEnabled) {
    const httpd::TLSFiles files{cfg.CertFile, cfg.KeyFile};
    return http.Serve(*l, &files);
  }
  return http.Serve(*l, nullptr);
}

// Flushes the buffer (when there is one), then stops the HTTP server gracefully, both under one
// 30-second deadline that does not depend on the root stop signal. The buffer is flushed once more
// after the HTTP server has stopped, so that clicks of requests that were still being answered
// are written too. Returns the HTTP shutdown's result.
base::Result<void> shutdown(httpd::Server& http, tracking::Buffer* buf, logging::Logger& log) {
  const base::Stop deadline = base::Stop::NewRoot().WithTimeout(kShutdownTime);
  auto flush = [&] {
    if (buf == nullptr) return;
    if (base::Result<void> f = buf->Flush(deadline); !f) log.Warn("final flush", {{"err", f.error()}});
  };
  flush();
  base::Result<void> res = http.Shutdown(deadline);
  flush();
  return res;
}

}  // namespace

base::Result<void> run(const config::Config& cfg, logging::Logger& log, SignalQueue& signals) {
  const base::Stop root = base::Stop::NewRoot();
  std::unique_ptr<rmap::Holder> holder = rmap::NewHolder();

  // A process killed while writing the snapshot leaves its temporary file behind; without this,
  // every such crash would keep one more copy of the map on disk for good.
  (void)snapshot::RemoveStaleTemps(cfg.SnapshotPath);
  if (base::Result<rmap::Map> m = snapshot::Load(cfg.SnapshotPath)) {
    auto restored = std::make_shared<const rmap::Map>(std::move(*m));
    log.Info("served from snapshot", {{"version", static_cast<long long>(restored->Version)},
                                      {"entries", static_cast<long long>(restored->size())}});
    holder->Store(std::move(restored));
  } else if (!base::IsNotExist(m.error())) {
    log.Warn("snapshot load", {{"err", m.error()}});
  }

  std::unique_ptr<spool::Spool> spool = spool::Open(cfg.SpoolPath, kSpoolCap);

  std::unique_ptr<store::Store> st;
  if (auto s = store::New(root, cfg.PGConnURI)) {
    st = std::move(*s);
  } else {
    log.Warn("pg pool init failed; serving from snapshot only", {{"err", s.error()}});
  }

  std::unique_ptr<StoreSource> source;
  std::unique_ptr<StoreSink> sink;
  std::unique_ptr<tracking::Buffer> buffer;
  std::unique_ptr<reload::Reloader> reloader;
  std::vector<std::thread> background;

  // The closes, on every exit path: the root stop signal (the loops end and the change feed gives
  // its connection back), then the store's pool (waits for borrowed connections), then the spool.
  struct Closer {
    const base::Stop& root;
    std::vector<std::thread>& background;
    std::unique_ptr<store::Store>& st;
    std::unique_ptr<spool::Spool>& spool;
    ~Closer() {
      root.Cancel();
      for (auto& t : background) t.join();
      if (st) st->Close();
      spool->Close();
    }
  } closer{root, background, st, spool};

  if (st) {
    if (base::Result<void> a = st->ApplySchema(root); !a) log.Warn("apply schema", {{"err", a.error()}});
    source = std::make_unique<StoreSource>(*st);
    sink = std::make_unique<StoreSink>(*st);
    buffer = tracking::NewBuffer(*sink, spool.get(), cfg.EventBatchSize);
    const std::string snapshot_path = cfg.SnapshotPath;
    reloader = reload::NewReloader(
        *source, *holder,
        [snapshot_path](const rmap::Map& m) { return snapshot::Write(snapshot_path, m); }, log);
    if (base::Result<bool> r = reloader->Once(root); !r) log.Warn("initial reload", {{"err", r.error()}});
    background.emplace_back([&] { listenLoop(root, *st, *reloader, log); });
    background.emplace_back([&] { reconcileLoop(root, *reloader, cfg.ReconcileEvery, log); });
    background.emplace_back(
        [&] { flushLoop(root, *buffer, spool.get(), *sink, cfg.CounterFlushEvery, log); });
  }

  std::unique_ptr<server::Server> srv = server::New(*holder, buffer.get(), cfg.GlobalFallback);
  base::Result<server::TrustedProxies> proxies = server::ParseTrustedProxies(cfg.TrustedProxies);
  if (!proxies) return base::unexpected(base::Wrap("trusted-proxies", std::move(proxies.error())));
  const bool trusting = !proxies->empty();
  srv->SetTrustedProxies(std::move(*proxies));
  if (trusting) log.Info("trusting X-Forwarded-For", {{"proxies", cfg.TrustedProxies}});

  httpd::Server http(srv->Handler(), httpOptions());
  std::vector<std::thread> listeners;
  for (const std::string& bind : cfg.BindAddrs) {
    listeners.emplace_back([&, bind] {
      base::Result<void> r = listenAndServe(http, cfg, bind, log);
      if (!r && !base::Is(r.error(), base::Errc::kServerClosed)) {
        log.Error("serve", {{"addr", bind}, {"err", r.error()}});
        root.Cancel();
      }
    });
  }

  signals.Subscribe();
  for (;;) {
    pollfd fds[1] = {{signals.Fd(), POLLIN, 0}};
    if (!root.Poll(fds, 1)) break;  // a listener failed: shut down without a record
    const int sig = signals.Take();
    if (sig == 0) continue;
    if (sig == SIGHUP) {
      if (reloader) {
        if (base::Result<bool> r = reloader->Once(root); !r) log.Warn("SIGHUP reload", {{"err", r.error()}});
      }
      continue;
    }
    log.Info("shutting down", {{"signal", SignalName(sig)}});
    break;
  }

  base::Result<void> res = shutdown(http, buffer.get(), log);
  // Listener tasks end once the server has shut down (or right after a failure of their own).
  for (auto& t : listeners) t.join();
  return res;
}

}  // namespace hopgate::redirector
