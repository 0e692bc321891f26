#include "redirector/service.h"

#include <poll.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/stop.h"
#include "httpd/server.h"
#include "metrics/figures.h"
#include "metrics/page.h"
#include "netaddr/netaddr.h"
#include "redirector/database_side.h"
#include "reload/reload.h"
#include "rmap/rmap.h"
#include "server/server.h"
#include "snapshot/journal.h"
#include "snapshot/snapshot.h"
#include "tracking/buffer.h"

namespace hopgate::redirector {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownTime = 30s;

// LOG_PIPELINE: each warning an outage repeats for as long as it lasts is written at most once
// per this period.
constexpr auto kOutageWarningEvery = 30s;

// LOG_PIPELINE: the INFO record that ends an outage in the log.
void logRecovery(logging::Logger& log, const metrics::Recovery& r) {
  switch (r.kind) {
    case metrics::Recovery::Kind::kReachable:
      log.Info("database reachable again", {{"after", base::FormatDuration(r.after)}});
      break;
    case metrics::Recovery::Kind::kSubscribed:
      log.Info("change feed subscribed again", {{"after", base::FormatDuration(r.after)}});
      break;
    case metrics::Recovery::Kind::kDrained:
      log.Info("spool drained", {{"events", static_cast<long long>(r.lines)}});
      break;
  }
}

// Publishes the map of the snapshot file at `path`, when there is one that loads; with the
// journal beside it replayed when `journal` (MAP_CHANGE_LOG).
void restoreSnapshot(const std::string& path, bool journal, rmap::Holder& holder, logging::Logger& log) {
  // A process killed while writing the snapshot leaves its temporary file behind; without this,
  // every such crash would keep one more copy of the map on disk for good.
  (void)snapshot::RemoveStaleTemps(path);
  int replayed = 0;
  base::Result<rmap::Map> m = [&]() -> base::Result<rmap::Map> {
    if (!journal) return snapshot::Load(path);
    HG_ASSIGN_OR_RETURN(snapshot::Restored r, snapshot::Restore(path));
    replayed = r.replayed;
    return std::move(r.map);
  }();
  if (!m) {
    if (!base::IsNotExist(m.error())) log.Warn("snapshot load", {{"err", m.error()}});
    return;
  }
  auto restored = std::make_shared<const rmap::Map>(std::move(*m));
  if (replayed > 0) {
    log.Info("journal replayed", {{"records", replayed}, {"version", static_cast<long long>(restored->Version)}});
  }
  log.Info("served from snapshot", {{"version", static_cast<long long>(restored->Version)},
                                    {"entries", static_cast<long long>(restored->size())}});
  holder.Store(std::move(restored));
}

// Tells the service manager (systemd's Type=notify, through NOTIFY_SOCKET) that the service is
// ready once every listener is open and the signal loop runs, whichever comes last. Without
// NOTIFY_SOCKET sd_notify does nothing.
class Readiness {
 public:
  // `listeners`: how many listeners must open.
  explicit Readiness(int listeners) : pending_(listeners + 1) {}
  // A listener is open, or the signal loop runs.
  void Arrived() {
    if (pending_.fetch_sub(1) == 1) (void)sd_notify(0, "READY=1");
  }

 private:
  std::atomic<int> pending_;
};

// Opens a listener on `addr` (host:port), logs INFO "serving" with the address it got, and serves
// on it until serving ends: over TLS with `files`, plain without. `where` is set to `addr`, then
// to the address the listener got once it has one.
base::Result<void> serve(httpd::Server& http, const std::string& addr, const httpd::TLSFiles* files,
                         Readiness& ready, logging::Logger& log, std::string& where) {
  where = addr;
  auto l = http.Listen(addr);
  if (!l) return base::unexpected(std::move(l.error()));
  where = httpd::ListenerAddr(**l);
  log.Info("serving", {{"addr", where}, {"tls", files != nullptr}});
  ready.Arrived();
  return http.Serve(*l, files);
}

// Opens the listener for one bind address and serves on it until serving ends.
base::Result<void> listenAndServe(httpd::Server& http, const config::Config& cfg, const std::string& bind,
                                  Readiness& ready, logging::Logger& log, std::string& where) {
  const std::string& port = cfg.TLSEnabled ? cfg.TLSPort : cfg.Port;
  const httpd::TLSFiles files{cfg.CertFile, cfg.KeyFile, cfg.Ext.TLSTicketKeyFile};
  return serve(http, netaddr::JoinHostPort(bind, port), cfg.TLSEnabled ? &files : nullptr, ready, log, where);
}

// Flushes the buffer (when there is one), then stops the HTTP server gracefully, both under one
// 30-second deadline that does not depend on the root stop signal. The buffer is flushed once more
// after the HTTP server has stopped, so that clicks of requests that were still being answered
// are written too. The metrics server, when there is one, stops last, under the same deadline, so
// that the drain can be watched. Returns the HTTP shutdown's result.
base::Result<void> shutdown(httpd::Server& http, httpd::Server* metrics_http, tracking::Buffer* buf,
                            logging::Logger& log) {
  const base::Stop deadline = base::Stop::NewRoot().WithTimeout(kShutdownTime);
  auto flush = [&] {
    if (buf == nullptr) return;
    if (base::Result<void> f = buf->Flush(deadline); !f) log.Warn("final flush", {{"err", f.error()}});
  };
  flush();
  base::Result<void> res = http.Shutdown(deadline);
  flush();
  // Its result adds nothing: a deadline it overruns has already been overrun by the redirect
  // listeners' drain.
  if (metrics_http != nullptr) (void)metrics_http->Shutdown(deadline);
  return res;
}

// Re-reads the certificate pair (and the ticket key file, with TLS_TICKET_KEY_FILE) of every TLS
// listener. New contents are logged; unchanged ones are not; contents that do not load are logged
// and the listener keeps what it has.
void reloadTls(httpd::Server& http, logging::Logger& log) {
  for (const httpd::Server::TlsReload& r : http.ReloadTls()) {
    bool changed = false;
    for (const base::Result<bool>* part : {&r.result, &r.tickets}) {
      if (!*part) {
        log.Warn("tls reload", {{"addr", r.addr}, {"err", part->error()}});
      } else {
        changed = changed || **part;
      }
    }
    if (changed) log.Info("tls reloaded", {{"addr", r.addr}});
  }
}

// One reload pass for SIGHUP. It runs on a thread of its own while this one watches the signal
// queue: a SIGINT or SIGTERM that arrives meanwhile cancels the pass, with its database calls,
// so that a database that hangs (a locked table) cannot hold up the shutdown. A pass ended that
// way, or by the root stop signal, is the shutdown itself and is not logged. A SIGHUP that
// arrives meanwhile is taken off the queue, which would otherwise drop a SIGTERM behind it, and
// asks for one more pass: returns whether it came. Its TLS reload (with `tls`) happens at once.
bool hangupPass(SignalQueue& signals, const base::Stop& root, httpd::Server* tls, reload::Reloader& reloader,
                logging::Logger& log) {
  const base::Stop pass = root.Child();
  const base::Stop finished = base::Stop::NewRoot();
  base::Result<bool> res = false;
  bool again = false;
  std::jthread worker([&] {
    res = reloader.Once(pass);
    finished.Cancel();
  });
  for (;;) {
    const int waiting = signals.Peek();
    if (waiting == SIGINT || waiting == SIGTERM) {
      pass.Cancel();
      break;
    }
    if (waiting == SIGHUP && signals.Take() == SIGHUP) {
      again = true;
      if (tls) reloadTls(*tls, log);
    }
    pollfd fds[1] = {{signals.Fd(), POLLIN, 0}};
    if (!finished.Poll(fds, 1)) break;  // the pass is over
  }
  worker.join();
  if (!res && !pass.Done()) log.Warn("SIGHUP reload", {{"err", res.error()}});
  return again && !pass.Done();
}

// Waits for SIGINT or SIGTERM, or the root stop signal (a listener failed); returns whether a
// signal came. On each SIGHUP it reloads the TLS pair when `tls` is given, then runs a reload
// pass when there is a reloader: the certificate comes first, so that a database pass that hangs
// never holds it up. The queue must already be subscribed.
bool waitForStop(SignalQueue& signals, const base::Stop& root, httpd::Server* tls, reload::Reloader* reloader,
                 logging::Logger& log) {
  for (;;) {
    pollfd fds[1] = {{signals.Fd(), POLLIN, 0}};
    if (!root.Poll(fds, 1)) return false;  // a listener failed: shut down without a record
    const int sig = signals.Take();
    if (sig == 0) continue;
    if (sig == SIGHUP) {
      if (tls) reloadTls(*tls, log);
      if (reloader) {
        while (hangupPass(signals, root, tls, *reloader, log)) {
        }
      }
      continue;
    }
    log.Info("shutting down", {{"signal", SignalName(sig)}});
    return true;
  }
}

// SHUTDOWN_DRAIN: /ready answers 503 and every listener keeps serving for `drain`, so that load
// balancers take the instance out before its listeners close. A failing listener (the root stop
// signal) ends the drain early; further signals do not.
void drain(server::Server& srv, std::chrono::nanoseconds drain, const base::Stop& root, logging::Logger& log) {
  srv.StartDraining();
  log.Info("draining", {{"for", base::FormatDuration(drain)}});
  (void)root.WaitFor(std::chrono::duration_cast<base::Stop::Clock::duration>(drain));
}

}  // namespace

httpd::Options HttpOptions(const config::Config& cfg) {
  return httpd::Options{.io_threads = cfg.Ext.IOThreads,
                        .io_uring = cfg.Ext.IOUring,
                        .extra_header = cfg.Ext.TrackingCountryHeader};
}

base::Result<Ended> run(const config::Config& cfg, logging::Logger& log, SignalQueue& signals) {
  const auto started = std::chrono::steady_clock::now();
  // Parsed once, up front. A bad list still ends run where it always has: after the database side
  // has started, before any listener opens.
  base::Result<server::TrustedProxies> trusted = server::ParseTrustedProxies(cfg.TrustedProxies);
  const base::Stop root = base::Stop::NewRoot();
  std::unique_ptr<rmap::Holder> holder = rmap::NewHolder();
  restoreSnapshot(cfg.SnapshotPath, cfg.Ext.MapChangeLog, *holder, log);

  metrics::OnRecovery on_recovery;
  if (cfg.Ext.LogPipeline) {
    // The warnings an outage repeats; records that carry counts of their own ("spool") are not
    // among them.
    log.Throttle({"reload", "listen", "reconcile", "change log prune", "flush", "spool drain",
                  "snapshot persist failed", "password file ignored"},
                 kOutageWarningEvery);
    on_recovery = [&log](const metrics::Recovery& r) { logRecovery(log, r); };
  }
  // What the database side reports about itself; read by the metrics pages, and with
  // LOG_PIPELINE the source of the records that end an outage.
  metrics::Figures figures(std::move(on_recovery));
  // Its destructor performs the closes, on every way out of run, after the front is gone.
  DatabaseSide db(cfg, root, *holder, log, figures);

  if (!trusted) return base::unexpected(base::Wrap("trusted-proxies", std::move(trusted.error())));
  if (!trusted->empty()) log.Info("trusting X-Forwarded-For", {{"proxies", cfg.TrustedProxies}});
  const std::unique_ptr<server::Server> srv = server::New({.holder = *holder,
                                                          .rec = db.recorder(),
                                                          .globalFallback = cfg.GlobalFallback,
                                                          .trusted = std::move(*trusted),
                                                          .skipAutomated = cfg.Ext.TrackingSkipBots,
                                                          .anonymizeIP = cfg.Ext.TrackingAnonymizeIP,
                                                          .notFoundFallback = cfg.Ext.NotFoundFallback,
                                                          .queryPassthrough = cfg.Ext.QueryPassthrough});

  httpd::Server http(srv->Handler(), HttpOptions(cfg));
  // The metrics pages, with METRICS_ADDR only: a server of their own with one I/O thread (on
  // epoll, which needs no ring), so that nothing of theirs touches the redirect listeners or
  // counts as a redirect request.
  std::optional<metrics::Page> page;
  std::optional<httpd::Server> metrics_http;
  if (!cfg.Ext.MetricsAddr.empty()) {
    page.emplace(metrics::Sources{.version = kVersion,
                                  .http = &http,
                                  .holder = *holder,
                                  .buffer = db.buffer(),
                                  .unrecorded = db.unrecorded(),
                                  .spool = db.spool(),
                                  .figures = figures,
                                  .started = started});
    metrics_http.emplace(*page, httpd::Options{.io_threads = 1, .io_uring = false});
  }

  Readiness ready(static_cast<int>(cfg.BindAddrs.size()) + (metrics_http ? 1 : 0));
  std::atomic<bool> listener_failed{false};
  // ERROR "serve" names the listener by its bind address as configured; with LOG_PIPELINE by the
  // address it bound, or tried to (`where`), which tells the listeners of one bind address apart.
  auto failed = [&](const std::string& addr, const std::string& where, const base::Result<void>& r) {
    if (r || base::Is(r.error(), base::Errc::kServerClosed)) return;
    log.Error("serve", {{"addr", cfg.Ext.LogPipeline ? where : addr}, {"err", r.error()}});
    listener_failed.store(true);
    root.Cancel();
  };
  // Subscribed before any listener can log "serving" (and so before the service manager hears
  // READY=1): a SIGTERM that follows must shut the service down cleanly, not end it with the
  // signal's default effect.
  signals.Subscribe();
  std::vector<std::thread> listeners;
  for (const std::string& bind : cfg.BindAddrs) {
    listeners.emplace_back([&, bind] {
      std::string where;
      base::Result<void> r = listenAndServe(http, cfg, bind, ready, log, where);
      failed(bind, where, r);
    });
  }
  if (metrics_http) {
    listeners.emplace_back([&] {
      std::string where;
      base::Result<void> r = serve(*metrics_http, cfg.Ext.MetricsAddr, nullptr, ready, log, where);
      failed(cfg.Ext.MetricsAddr, where, r);
    });
  }

  ready.Arrived();
  const bool signalled = waitForStop(signals, root, cfg.TLSEnabled ? &http : nullptr, db.reloader(), log);
  (void)sd_notify(0, "STOPPING=1");
  if (signalled && cfg.Ext.ShutdownDrain > std::chrono::nanoseconds::zero()) {
    drain(*srv, cfg.Ext.ShutdownDrain, root, log);
  }

  base::Result<void> res = shutdown(http, metrics_http ? &*metrics_http : nullptr, db.buffer(), log);
  // Listener tasks end once the server has shut down (or right after a failure of their own).
  for (auto& t : listeners) t.join();
  if (!res) return base::unexpected(std::move(res.error()));
  return listener_failed.load() ? Ended::kListenerFailed : Ended::kStopped;
}

}  // namespace hopgate::redirector
