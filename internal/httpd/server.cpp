#include "httpd/server.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "bytes.h"
#include "conn.h"
#include "http1.h"
#include "listen.h"
#include "tls.h"

namespace hopgate::httpd {

namespace {

using namespace std::chrono_literals;

// A temporary accept failure (descriptors or memory run out, a connection is reset before it is
// taken) is retried after a pause that starts at kFirstAcceptBackoff and doubles up to
// kMaxAcceptBackoff: a thread that is out of descriptors does not spin on the failing accept,
// and accepting resumes within a second of descriptors coming free.
constexpr std::chrono::milliseconds kFirstAcceptBackoff = 5ms;
constexpr std::chrono::milliseconds kMaxAcceptBackoff = 1s;
// A graceful shutdown tells every connection again at this interval that it is under way: a
// connection that was too new to count as idle, or busy, at the previous sweep closes at the
// next one once it is idle.
constexpr auto kIdleSweep = 500ms;
// The connection count has a condition variable but the stop signal has none that can be waited
// on together with it, so a shutdown wakes this often to look at the signal.
constexpr auto kShutdownPoll = 10ms;
// Time limits are checked by one sweep per I/O thread at this interval, or an eighth of the
// shortest limit when that is less: the limits are a minute or more, so a second late is nothing,
// and one timer per thread costs less than one per connection re-armed on every request.
constexpr auto kMaxSweepInterval = std::chrono::milliseconds(1s);
constexpr auto kMinSweepInterval = 10ms;

}  // namespace

class Listener;
struct AcceptSlot;

// An accept on a plain listener through the thread's ring.
struct RingAccept : Ring::Op {
  Server::Impl* impl = nullptr;
  AcceptSlot* slot = nullptr;
  std::shared_ptr<Listener> listener;  // held while in flight, as an Asio handler would
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// One I/O thread's share of a listener: its own descriptor of the listening socket (a dup) in that
// thread's event loop. Every I/O thread accepts for itself, so a new connection starts on the
// thread that accepted it with no hand-over between threads, and accepting is spread over all of
// them. Touched only on `worker`'s thread once the listener is serving.
struct AcceptSlot {
  explicit AcceptSlot(Worker& w) : worker(w), acceptor(w.ioc), retry(w.ioc) {}
  Worker& worker;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::chrono::milliseconds backoff{0};
  tcp::endpoint peer;  // filled by accept
  RingAccept ring_accept;
  // This thread's copy of the listener's TLS context, refreshed when a reload has replaced it, so
  // that an accept reads one shared atomic counter and copies no shared pointer in common.
  std::shared_ptr<const TlsContext> tls;
  uint64_t tls_generation = 0;
};

class Listener {
 public:
  // Ends Serve with `r`; later calls have no effect.
  void Finish(base::Result<void> r) {
    std::lock_guard lock(mu);
    if (finished) return;
    finished = true;
    done.set_value(std::move(r));
  }

  // One per I/O thread, fixed by Listen; the server clears them before its event loops go, so a
  // listener that outlives the server holds no I/O object.
  std::vector<std::unique_ptr<AcceptSlot>> slots;
  std::string addr;
  // Set by Serve (under the server's listeners_mu) before the first accept; null for plain HTTP.
  std::unique_ptr<TlsFront> tls;
  // TCP_NODELAY is set on the listening socket, whose accepted connections inherit it (Linux),
  // instead of once per connection. A TLS handshake is several flights each way, and HTTP/2 writes
  // several frames: Nagle would hold back the last segment of each.
  bool nodelay_inherited = false;
  std::mutex mu;
  bool finished = false;  // guarded by mu
  std::promise<base::Result<void>> done;
};

// The server's own state; ServerCore is the part its connections reach.
struct Server::Impl : ServerCore {
  explicit Impl(Handler& h, Options options);
  ~Impl();

  void accept(const std::shared_ptr<Listener>& l, AcceptSlot& slot);
  void acceptRing(const std::shared_ptr<Listener>& l, AcceptSlot& slot);
  static void ringAccepted(Ring::Op* op, int res, bool abandoned);
  // Retries after a temporary failure, else ends serving `l` with the error.
  void onAcceptError(const std::shared_ptr<Listener>& l, AcceptSlot& slot, const error_code& ec);
  // Closes every descriptor of `l`, each on its own thread; pending accepts end.
  void stopAccepting(const std::shared_ptr<Listener>& l);
  void startConn(Worker& w, tcp::socket sock, const tcp::endpoint& remote,
                 const std::shared_ptr<const TlsContext>& tls);
  // Starts a connection accepted on `w`'s thread there, or, when `w` holds more connections than
  // the least busy thread by more than one, on that thread.
  void place(Worker& w, tcp::socket sock, const tcp::endpoint& remote,
             const std::shared_ptr<const TlsContext>& tls);
  // The same for a plain connection accepted through a ring, as a bare descriptor.
  void placeRing(Worker& w, base::UniqueFd fd, const tcp::endpoint& remote);
  void startRingConn(Worker& w, base::UniqueFd fd, const tcp::endpoint& remote);
  Worker* leastBusy(Worker& w);
  // Connections on every thread, each thread's as of its last change (acquire: what a thread
  // did to close its connections happened before a 0 read here).
  int64_t liveConnections() const {
    int64_t n = 0;
    for (const auto& w : workers) n += w->live.load(std::memory_order_acquire);
    return n;
  }
  // Sweeps `w`'s connections every sweep_every, on its thread, until its event loop stops.
  void sweep(Worker& w);

  std::chrono::milliseconds sweep_every;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<bool> shutting_down{false};
  std::mutex listeners_mu;
  std::vector<std::weak_ptr<Listener>> listeners;  // guarded by listeners_mu
  HandshakeDiag handshake_diag{*this};
};

Server::Impl::Impl(Handler& h, Options options)
    : ServerCore(h, std::move(options.diag), options.request_head_timeout, options.idle_timeout,
                 options.extra_header),
      sweep_every(std::clamp(std::min(head_timeout, idle_timeout) / 8,
                             std::chrono::milliseconds(kMinSweepInterval), kMaxSweepInterval)) {
  int n = options.io_threads;
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
  // Each thread opens, uses and closes its ring itself. The kernel signals every thread that
  // touched a ring when it tears the ring down, which interrupts a blocking system call with a
  // timeout in that thread (EINTR); no other thread of the program may be one of them.
  const bool want_ring = options.io_uring;
  std::latch opened(n);
  for (auto& w : workers) {
    Worker* wp = w.get();
    w->thread = std::thread([this, wp, want_ring, &opened] {
      if (want_ring) wp->ring = Ring::Open(wp->ioc);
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

Server::Impl::~Impl() {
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

namespace {

bool TemporaryAcceptError(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec.value() == ENFILE || ec == net::error::connection_aborted ||
         ec == net::error::try_again || ec == net::error::interrupted;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

void Server::Impl::sweep(Worker& w) {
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
    sweep(w);
  });
}

void Server::Impl::startConn(Worker& w, tcp::socket sock, const tcp::endpoint& remote,
                             const std::shared_ptr<const TlsContext>& tls) {
  if (tls) return StartTls(*this, w, std::move(sock), EndpointText(remote), tls, handshake_diag);
  auto c = std::make_shared<h1::Http1Conn<tcp::socket>>(*this, w, std::move(sock), EndpointText(remote));
  c->Start();
}

void Server::Impl::startRingConn(Worker& w, base::UniqueFd fd, const tcp::endpoint& remote) {
  auto c = std::make_shared<h1::Http1Conn<UringSocket>>(*this, w, UringSocket(*w.ring, std::move(fd)),
                                                        EndpointText(remote));
  c->Start();
}

Worker* Server::Impl::leastBusy(Worker& w) {
  Worker* target = &w;
  int64_t least = w.live.load(std::memory_order_relaxed);
  for (auto& o : workers) {
    // A connection moves only between threads that run it the same way.
    if (o->has_ring != w.has_ring) continue;
    const int64_t n = o->live.load(std::memory_order_relaxed);
    if (n + 1 < least) {
      least = n + 1;
      target = o.get();
    }
  }
  return target;
}

void Server::Impl::placeRing(Worker& w, base::UniqueFd fd, const tcp::endpoint& remote) {
  Worker* target = leastBusy(w);
  if (target == &w) return startRingConn(w, std::move(fd), remote);
  // The descriptor is closed if the other loop goes before it runs this.
  net::post(target->ioc, [this, target, fd = std::move(fd), remote]() mutable {
    startRingConn(*target, std::move(fd), remote);
  });
}

void Server::Impl::place(Worker& w, tcp::socket sock, const tcp::endpoint& remote,
                         const std::shared_ptr<const TlsContext>& tls) {
  Worker* target = leastBusy(w);
  if (target == &w) return startConn(w, std::move(sock), remote, tls);
  // A socket belongs to the event loop that opened it: the descriptor moves to the other loop,
  // and is closed if that loop goes before it runs this.
  error_code ec;
  base::UniqueFd fd(sock.release(ec));
  if (ec) return;  // `sock` still owns it and closes it
  net::post(target->ioc, [this, target, fd = std::move(fd), remote, tls]() mutable {
    tcp::socket s(target->ioc);
    error_code aec;
    s.assign(remote.protocol(), fd.Get(), aec);
    if (aec) return;
    (void)fd.Release();  // `s` owns it now
    startConn(*target, std::move(s), remote, tls);
  });
}

void Server::Impl::stopAccepting(const std::shared_ptr<Listener>& l) {
  for (auto& slot : l->slots) {
    net::post(slot->worker.ioc, [l, s = slot.get()] {
      error_code ignored;
      // An accept in the ring holds the listening socket open until it is cancelled.
      if (s->worker.ring) s->worker.ring->CancelBeforeClose(s->ring_accept);
      s->acceptor.close(ignored);
      s->retry.cancel();
    });
  }
}

void Server::Impl::onAcceptError(const std::shared_ptr<Listener>& l, AcceptSlot& slot, const error_code& ec) {
  if (shutting_down.load() || !slot.acceptor.is_open() || ec == net::error::operation_aborted) {
    l->Finish(base::unexpected(ServerClosedError()));
    return;
  }
  if (TemporaryAcceptError(ec)) {
    slot.backoff = slot.backoff.count() == 0 ? kFirstAcceptBackoff : std::min(slot.backoff * 2, kMaxAcceptBackoff);
    Diag("http: Accept error: accept tcp " + l->addr + ": " + ec.message() + "; retrying in " +
         DurationText(slot.backoff));
    slot.retry.expires_after(slot.backoff);
    slot.retry.async_wait([this, l, &slot](error_code wec) {
      if (wec || shutting_down.load() || !slot.acceptor.is_open()) {
        return l->Finish(base::unexpected(ServerClosedError()));
      }
      accept(l, slot);
    });
    return;
  }
  // Serving this listener ends; the other threads stop accepting on it too.
  l->Finish(base::unexpected(base::MakeError(base::Errc::kUnavailable,
                                            "accept tcp " + l->addr + ": " + ec.message())));
  stopAccepting(l);
}

// Runs on `slot`'s thread only.
void Server::Impl::accept(const std::shared_ptr<Listener>& l, AcceptSlot& slot) {
  if (!l->tls && slot.worker.ring) return acceptRing(l, slot);
  slot.acceptor.async_accept(slot.peer, [this, l, &slot](error_code ec, tcp::socket sock) {
    if (ec) return onAcceptError(l, slot, ec);
    slot.backoff = std::chrono::milliseconds(0);
    if (l->tls) {
      if (const uint64_t g = l->tls->Generation(); !slot.tls || g != slot.tls_generation) {
        slot.tls_generation = g;
        slot.tls = l->tls->Current();
      }
      if (!l->nodelay_inherited) {
        error_code nec;
        sock.set_option(tcp::no_delay(true), nec);
      }
    }
    place(slot.worker, std::move(sock), slot.peer, slot.tls);
    accept(l, slot);
  });
}

// Runs on `slot`'s thread only.
void Server::Impl::acceptRing(const std::shared_ptr<Listener>& l, AcceptSlot& slot) {
  RingAccept& op = slot.ring_accept;
  if (!slot.acceptor.is_open()) return l->Finish(base::unexpected(ServerClosedError()));
  op.complete = &Impl::ringAccepted;
  op.impl = this;
  op.slot = &slot;
  op.listener = l;
  op.len = sizeof op.addr;
  if (!slot.worker.ring->StartAccept(op, slot.acceptor.native_handle(),
                                     reinterpret_cast<sockaddr*>(&op.addr), &op.len)) {
    op.listener.reset();
    onAcceptError(l, slot, net::error::no_buffer_space);
  }
}

void Server::Impl::ringAccepted(Ring::Op* o, int res, bool abandoned) {
  auto* op = static_cast<RingAccept*>(o);
  std::shared_ptr<Listener> l = std::move(op->listener);
  base::UniqueFd fd(res);  // a negative result holds no descriptor
  if (abandoned) return;
  AcceptSlot& slot = *op->slot;
  Impl& impl = *op->impl;
  if (res < 0) return impl.onAcceptError(l, slot, error_code(-res, boost::system::system_category()));
  slot.backoff = std::chrono::milliseconds(0);
  tcp::endpoint remote;
  if (op->len <= remote.capacity()) {
    std::memcpy(remote.data(), &op->addr, op->len);
    remote.resize(op->len);
  }
  impl.placeRing(slot.worker, std::move(fd), remote);
  impl.accept(l, slot);
}

Server::Server(Handler& handler, Options options)
    : impl_(std::make_unique<Impl>(handler, std::move(options))) {}

Server::~Server() = default;

base::Error ServerClosedError() {
  return base::MakeError(base::Errc::kServerClosed, "http: Server closed");
}

namespace {

// Resolution: the endpoints to try for `la`, in order of preference. Errors are ListenError's.
base::Result<std::vector<tcp::endpoint>> ResolveListenAddr(std::string_view addr, const ListenAddr& la,
                                                           net::io_context& ioc) {
  tcp::resolver r(ioc);
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (la.all_interfaces) {
    // One dual-stack IPv6 socket when the system has IPv6, else IPv4.
    auto res = r.resolve(tcp::v6(), "::", la.port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return base::unexpected(ListenError(addr, "lookup port " + la.port + ": " + ec.message()));
    for (const auto& e : res) candidates.push_back(e.endpoint());
    candidates.push_back(tcp::endpoint(tcp::v4(), candidates.empty() ? 0 : candidates[0].port()));
    return candidates;
  }
  auto res = r.resolve(la.host, la.port, tcp::resolver::passive, ec);
  if (ec) return base::unexpected(ListenError(addr, "lookup " + la.host + ": " + ec.message()));
  for (const auto& e : res) {
    if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
  }
  for (const auto& e : res) {
    if (e.endpoint().address().is_v6()) candidates.push_back(e.endpoint());
  }
  if (candidates.empty()) return base::unexpected(ListenError(addr, "lookup " + la.host + ": no suitable address"));
  return candidates;
}

// Binding: a listening socket on the first candidate that takes one. For all interfaces, a
// candidate that fails to bind for any reason but a port in use gives way to the next (IPv4 on a
// system without IPv6); otherwise the first failure is final.
base::Result<tcp::acceptor> BindFirst(std::string_view addr, const ListenAddr& la,
                                      const std::vector<tcp::endpoint>& candidates, net::io_context& ioc) {
  std::string last_err;
  for (const tcp::endpoint& ep : candidates) {
    error_code ec;
    tcp::acceptor a(ioc);
    a.open(ep.protocol(), ec);
    if (ec) {
      last_err = "socket: " + ec.message();
      continue;
    }
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6()) a.set_option(net::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      last_err = "bind: " + ec.message();
      if (la.all_interfaces && ec != net::error::address_in_use) continue;
      break;
    }
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last_err = "listen: " + ec.message();
      break;
    }
    return a;
  }
  return base::unexpected(ListenError(addr, last_err));
}

}  // namespace

base::Result<std::shared_ptr<Listener>> Server::Listen(std::string_view addr) {
  HG_ASSIGN_OR_RETURN(const ListenAddr la, ParseListenAddr(addr));
  net::io_context& ioc = impl_->workers[0]->ioc;
  HG_ASSIGN_OR_RETURN(const std::vector<tcp::endpoint> candidates, ResolveListenAddr(addr, la, ioc));
  HG_ASSIGN_OR_RETURN(tcp::acceptor a, BindFirst(addr, la, candidates, ioc));
  // Bound and listening; each I/O thread accepts on a dup of this socket.
  const tcp::endpoint local = a.local_endpoint();
  auto l = std::make_shared<Listener>();
  l->addr = EndpointText(local);
  for (auto& wk : impl_->workers) {
    auto slot = std::make_unique<AcceptSlot>(*wk);
    base::UniqueFd fd(::fcntl(a.native_handle(), F_DUPFD_CLOEXEC, 0));
    if (!fd.Valid()) return base::unexpected(ListenError(addr, "dup: " + std::system_category().message(errno)));
    error_code ec;
    slot->acceptor.assign(local.protocol(), fd.Get(), ec);
    if (ec) return base::unexpected(ListenError(addr, "listen: " + ec.message()));
    (void)fd.Release();  // the slot's acceptor owns it now
    l->slots.push_back(std::move(slot));
  }
  std::lock_guard lock(impl_->listeners_mu);
  impl_->listeners.push_back(l);
  return l;
}

std::string ListenerAddr(const Listener& l) { return l.addr; }

httpd::Stats Server::Stats() const {
  httpd::Stats s;
  for (const auto& w : impl_->workers) {
    const ThreadCounts& c = w->counts;
    for (size_t p = 0; p < kProtocols; ++p) {
      for (size_t k = 0; k < kStatusClasses; ++k) s.requests[p][k] += c.Requests(static_cast<Protocol>(p), k);
    }
    s.not_found += c.NotFound();
    s.tls_handshake_failures += c.HandshakeFailures();
    s.open_connections += w->live.load(std::memory_order_relaxed);
  }
  return s;
}

base::Result<void> Server::Serve(const std::shared_ptr<Listener>& l, const TLSFiles* tls) {
  if (tls != nullptr) {
    // Loaded once, before the first accept; every connection of this listener shares it until
    // ReloadTls replaces it.
    HG_ASSIGN_OR_RETURN(std::unique_ptr<TlsFront> front, TlsFront::New(*tls));
    error_code ec;
    if (!l->slots.empty()) l->slots[0]->acceptor.set_option(tcp::no_delay(true), ec);
    l->nodelay_inherited = !l->slots.empty() && !ec;
    std::lock_guard lock(impl_->listeners_mu);
    l->tls = std::move(front);
  }
  std::future<base::Result<void>> done = l->done.get_future();
  if (impl_->shutting_down.load()) return base::unexpected(ServerClosedError());
  for (auto& slot : l->slots) {
    net::post(slot->worker.ioc, [this, l, s = slot.get()] { impl_->accept(l, *s); });
  }
  return done.get();
}

std::vector<Server::TlsReload> Server::ReloadTls() {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lock(impl_->listeners_mu);
    for (auto& w : impl_->listeners) {
      if (auto l = w.lock(); l && l->tls) ls.push_back(std::move(l));
    }
  }
  std::vector<TlsReload> out;
  for (auto& l : ls) out.push_back({l->addr, l->tls->Reload()});
  return out;
}

base::Result<void> Server::Shutdown(const base::Stop& stop) {
  impl_->shutting_down.store(true);
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lock(impl_->listeners_mu);
    for (auto& w : impl_->listeners) {
      if (auto l = w.lock()) ls.push_back(std::move(l));
    }
  }
  for (auto& l : ls) {
    impl_->stopAccepting(l);
    l->Finish(base::unexpected(ServerClosedError()));
  }
  // Tells every connection, on its own thread, that the server is shutting down; idle ones close.
  // Repeated while waiting: a connection that has not sent its first request yet counts as idle
  // only once it is a few seconds old, so a client that connected just before the shutdown still
  // gets its request answered.
  auto close_idle = [this] {
    for (auto& w : impl_->workers) {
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
    if (impl_->liveConnections() == 0) return {};
    std::this_thread::sleep_for(kShutdownPoll);
    if (stop.Done()) return base::unexpected(stop.ErrOrCancelled());
    if (std::chrono::steady_clock::now() >= next_sweep) {
      close_idle();
      next_sweep += kIdleSweep;
    }
  }
}

}  // namespace hopgate::httpd
