// The server: its I/O threads and their sweep, listening and serving, TLS reload, the counts and
// the graceful shutdown. The accept path is in accept.cpp, resolving and binding in listen.cpp.
#include "httpd/server.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "listen.h"
#include "server_state.h"
#include "tls.h"

namespace hopgate::httpd {

namespace {

using namespace std::chrono_literals;

// A graceful shutdown tells every connection again at this interval that it is under way: a
// connection that was too new to count as idle, or busy, at the previous sweep closes at the
// next one once it is idle.
constexpr auto kIdleSweep = 500ms;
// The connection count has a condition variable but the stop signal has none that can be waited
// on together with it, so a shutdown wakes this often to look at the signal.
constexpr auto kShutdownPoll = 10ms;
// Time limits are checked by one sweep per I/O thread at this interval, or an eighth of the
// shortest limit when that is less: the limits are seconds or more, so a second late is nothing,
// and one timer per thread costs less than one per connection re-armed on every request.
constexpr auto kMaxSweepInterval = std::chrono::milliseconds(1s);
constexpr auto kMinSweepInterval = 10ms;
// A flood of failed handshakes (a scan, or connections that stalled inside their ClientHello until
// the time limit) frees their TLS state, some 80 KiB each, which the allocator keeps resident in
// its arenas. More failures than this within a second of the sweep, and the free memory goes back
// to the system: at most once a second, and never on the path of a handshake that succeeds.
constexpr uint64_t kTrimAfterHandshakeFailures = 10;
// Likewise once this many connections have closed since the most there were (a flood of clients
// that came and went): their buffers and TLS state, 20 to 40 KiB each, stay in the allocator's
// arenas, cut up among what the remaining connections hold, and the process would keep its peak
// size for good. A steady load that opens as many as it closes never trims.
constexpr int64_t kTrimAfterClosed = 1000;
constexpr auto kTrimLook = std::chrono::milliseconds(1s);

std::chrono::milliseconds SweepInterval(const Limits& l) {
  const std::chrono::milliseconds shortest =
      std::min({l.tls_handshake, l.request_head, l.idle, l.request_body, l.send, l.shutdown_grace});
  return std::clamp(shortest / 8, std::chrono::milliseconds(kMinSweepInterval), kMaxSweepInterval);
}

}  // namespace

ServerState::ServerState(Handler& h, Options options)
    : ServerCore(h, std::move(options.diag), options.limits, options.extra_header), sweep_every(SweepInterval(options.limits)) {
  int n = options.io_threads;
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
  // Each thread opens, uses and closes its ring itself. The kernel signals every thread that
  // touched a ring when it tears the ring down, which interrupts a blocking system call with a
  // timeout in that thread (EINTR); no other thread of the program may be one of them.
  const bool want_ring = options.io_uring;
  const bool receive_pool = options.io_uring_receive_pool;
  std::latch opened(n);
  for (auto& w : workers) {
    Worker* wp = w.get();
    w->thread = std::thread([this, wp, want_ring, receive_pool, &opened] {
      if (want_ring) wp->ring = Ring::Open(wp->ioc, receive_pool);
      wp->has_ring = wp->ring != nullptr;
      opened.count_down();
      sweep(*wp);
      wp->ioc.run();
      // Operations still in the ring hold connections and accept slots; they go now, while the
      // connections' worker list and the slots exist.
      if (wp->ring) {
        wp->ring->Abandon();
        wp->ring.reset();
      }
    });
  }
  opened.wait();
}

ServerState::~ServerState() {
  for (auto& w : workers) {
    w->guard.reset();
    w->ioc.stop();
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  // Pending accepts of one thread may hold a listener whose other slots live in other threads'
  // event loops; the slots go now, while every loop still exists.
  {
    std::lock_guard lock(listeners_mu);
    for (auto& wl : listeners) {
      if (auto l = wl.lock()) l->slots.clear();
    }
  }
  // Connections still held by queued handlers (a shutdown that gave up at its deadline) count
  // themselves out on the ServerCore, which outlives this body; the loops go here.
  workers.clear();
}

void ServerState::sweep(Worker& w) {
  w.sweep.expires_after(sweep_every);
  w.sweep.async_wait([this, &w](error_code ec) {
    if (ec) return;
    const auto now = std::chrono::steady_clock::now();
    // A connection that ends itself here is only closed; it leaves the list later, from its own
    // handlers, so the next one is still valid.
    for (ConnBase* c = w.conns; c != nullptr;) {
      ConnBase* next = c->next;
      c->OnSweep(now);
      c = next;
    }
    if (&w == workers.front().get()) trimAfterFlood(now);
    sweep(w);
  });
}

void ServerState::trimAfterFlood(std::chrono::steady_clock::time_point now) {
  if (now - trim_looked_at < kTrimLook) return;
  trim_looked_at = now;
  uint64_t failures = 0;
  for (const auto& w : workers) failures += w->counts.HandshakeFailures();
  const uint64_t recent = failures - trim_failures_seen;
  trim_failures_seen = failures;
  const int64_t live = liveConnections();
  trim_live_peak = std::max(trim_live_peak, live);
  if (recent > kTrimAfterHandshakeFailures || trim_live_peak - live >= kTrimAfterClosed) {
    malloc_trim(0);
    trim_live_peak = live;
  }
}

void Listener::FinishClosed() { Finish(base::unexpected(ServerClosedError())); }

Server::Server(Handler& handler, Options options)
    : state_(std::make_unique<ServerState>(handler, std::move(options))) {}

Server::~Server() = default;

base::Error ServerClosedError() {
  return base::MakeError(base::Errc::kServerClosed, "http: Server closed");
}

base::Result<std::shared_ptr<Listener>> Server::Listen(std::string_view addr) {
  HG_ASSIGN_OR_RETURN(const ListenAddr la, ParseListenAddr(addr));
  HG_ASSIGN_OR_RETURN(const std::vector<tcp::endpoint> candidates,
                      ResolveListenAddr(addr, la, state_->workers[0]->ioc));
  HG_ASSIGN_OR_RETURN(ListenGroup g, BindGroup(addr, la, candidates, state_->workers.size()));
  auto l = std::make_shared<Listener>();
  l->local = g.local;
  l->addr = EndpointText(g.local);
  for (size_t i = 0; i < g.fds.size(); ++i) {
    l->slots.push_back(std::make_unique<AcceptSlot>(*state_->workers[i], std::move(g.fds[i])));
  }
  std::lock_guard lock(state_->listeners_mu);
  state_->listeners.push_back(l);
  return l;
}

std::string ListenerAddr(const Listener& l) { return l.addr; }

httpd::Stats Server::Stats() const {
  httpd::Stats s;
  for (const auto& w : state_->workers) {
    w->counts.AddTo(s);
    s.open_connections += w->live.load(std::memory_order_relaxed);
  }
  std::lock_guard lock(state_->listeners_mu);
  for (const auto& wl : state_->listeners) {
    const std::shared_ptr<Listener> l = wl.lock();
    if (!l || !l->tls) continue;
    const int64_t t = l->tls->Current()->not_after;
    if (t != 0 && (s.tls_not_after == 0 || t < s.tls_not_after)) s.tls_not_after = t;
  }
  return s;
}

base::Result<void> CheckTlsFiles(const TLSFiles& files) {
  HG_RETURN_IF_ERROR(TlsFront::New(files));
  return {};
}

base::Result<void> CheckTicketKeyFile(const std::string& path) {
  HG_RETURN_IF_ERROR(TicketKeys::New(path));
  return {};
}

base::Result<void> Server::Serve(const std::shared_ptr<Listener>& l, const TLSFiles* tls) {
  if (tls != nullptr) {
    // Loaded once, before the first accept; every connection of this listener shares it until
    // ReloadTls replaces it.
    HG_ASSIGN_OR_RETURN(std::unique_ptr<TlsFront> front, TlsFront::New(*tls));
    l->nodelay_inherited = std::all_of(l->slots.begin(), l->slots.end(), [](const auto& slot) {
      const int one = 1;
      return ::setsockopt(slot->fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    });
    std::lock_guard lock(state_->listeners_mu);
    l->tls = std::move(front);
  }
  std::future<base::Result<void>> done = l->done.get_future();
  if (state_->shutting_down.load()) return base::unexpected(ServerClosedError());
  for (auto& slot : l->slots) {
    net::post(slot->worker.ioc, [this, l, s = slot.get()] { state_->startAccepting(l, *s); });
  }
  return done.get();
}

std::vector<Server::TlsReload> Server::ReloadTls() {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lock(state_->listeners_mu);
    for (auto& w : state_->listeners) {
      if (auto l = w.lock(); l && l->tls) ls.push_back(std::move(l));
    }
  }
  std::vector<TlsReload> out;
  for (auto& l : ls) out.push_back({l->addr, l->tls->Reload(), l->tls->ReloadTicketKeys()});
  return out;
}

base::Result<void> Server::Shutdown(const base::Stop& stop) {
  state_->shutting_down.store(true);
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lock(state_->listeners_mu);
    for (auto& w : state_->listeners) {
      if (auto l = w.lock()) ls.push_back(std::move(l));
    }
  }
  for (auto& l : ls) {
    state_->stopAccepting(l);
    l->FinishClosed();
  }
  // Tells every connection, on its own thread, that the server is shutting down; idle ones close.
  // Repeated while waiting: a connection that has not sent its first request yet counts as idle
  // only once it is a few seconds old, so a client that connected just before the shutdown still
  // gets its request answered.
  auto close_idle = [this] {
    for (auto& w : state_->workers) {
      Worker* wp = w.get();
      net::post(wp->ioc, [wp] {
        wp->shutting_down = true;
        for (ConnBase* c = wp->conns; c != nullptr;) {
          ConnBase* next = c->next;
          c->OnShutdown();
          c = next;
        }
      });
    }
  };
  close_idle();
  auto next_sweep = std::chrono::steady_clock::now() + kIdleSweep;
  for (;;) {
    if (state_->liveConnections() == 0) return {};
    std::this_thread::sleep_for(kShutdownPoll);
    if (stop.Done()) return base::unexpected(stop.ErrOrCancelled());
    if (std::chrono::steady_clock::now() >= next_sweep) {
      close_idle();
      next_sweep += kIdleSweep;
    }
  }
}

}  // namespace hopgate::httpd
