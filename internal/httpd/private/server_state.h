#pragma once
// httpd (private): a server's own state behind the public Server: its I/O threads, its listeners
// and their accept slots, and the accept path (accept.cpp) that places each new connection on a
// thread. Construction, the sweep, serving, reload, stats and shutdown are in server.cpp.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "conn.h"
#include "tls.h"
#include "uring.h"

namespace hopgate::httpd {

class Listener;
struct AcceptSlot;
struct ServerState;

// An accept on a listener through the thread's ring.
struct RingAccept : Ring::Op {
  ServerState* state = nullptr;
  AcceptSlot* slot = nullptr;
  std::shared_ptr<Listener> listener;  // held while in flight, as an Asio handler would
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// One I/O thread's share of a listener: a listening socket of its own (see BindGroup), on which
// only this thread waits. The kernel spreads new connections over the threads' sockets, so a
// connection starts on the thread that accepted it with no hand-over, and no socket or lock of
// the accept path is shared between threads. Touched only on `worker`'s thread once the listener
// is serving.
struct AcceptSlot {
  AcceptSlot(Worker& w, base::UniqueFd s) : worker(w), fd(std::move(s)), acceptor(w.ioc), retry(w.ioc) {}
  // Whether this slot still accepts: its socket is open in one of the two forms below.
  bool Open() const { return fd.Valid() || acceptor.is_open(); }
  Worker& worker;
  // The socket while it is accepted through the ring, or before serving begins. A socket the ring
  // accepts on stays out of the event loop, which would otherwise wake for every new connection.
  base::UniqueFd fd;
  // The socket once accepted through the event loop (a thread without a ring).
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::chrono::milliseconds backoff{0};
  tcp::endpoint peer;  // filled by accept
  RingAccept ring_accept;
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
  // Ends Serve with ServerClosedError, as a graceful shutdown does.
  void FinishClosed();

  // One per I/O thread, fixed by Listen; the server clears them before its event loops go, so a
  // listener that outlives the server holds no I/O object.
  std::vector<std::unique_ptr<AcceptSlot>> slots;
  tcp::endpoint local;
  std::string addr;  // EndpointText(local)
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
struct ServerState : ServerCore {
  ServerState(Handler& h, Options options);
  ~ServerState();

  // --- The accept path (accept.cpp); each runs on the slot's or the worker's own thread.
  // Starts accepting on `slot`: through the thread's ring when it has one, else through its
  // event loop.
  void startAccepting(const std::shared_ptr<Listener>& l, AcceptSlot& slot);
  void accept(const std::shared_ptr<Listener>& l, AcceptSlot& slot);
  void acceptRing(const std::shared_ptr<Listener>& l, AcceptSlot& slot);
  static void ringAccepted(Ring::Op* op, int res, bool abandoned);
  // Retries after a temporary failure, else ends serving `l` with the error.
  void onAcceptError(const std::shared_ptr<Listener>& l, AcceptSlot& slot, const error_code& ec);
  // Closes every descriptor of `l`, each on its own thread; pending accepts end. Any thread.
  void stopAccepting(const std::shared_ptr<Listener>& l);
  void startConn(Worker& w, tcp::socket sock, const tcp::endpoint& remote,
                 const std::shared_ptr<const TlsContext>& tls);
  // Starts a connection accepted on `w`'s thread there, or, when `w` holds more connections than
  // the least busy thread by more than one, on that thread.
  void place(Worker& w, tcp::socket sock, const tcp::endpoint& remote,
             const std::shared_ptr<const TlsContext>& tls);
  // The same for a connection accepted through a ring, as a bare descriptor; it stays out of
  // Asio's reactor, TLS (`tls` set) or not.
  void placeRing(Worker& w, base::UniqueFd fd, const tcp::endpoint& remote,
                 const std::shared_ptr<const TlsContext>& tls);
  void startRingConn(Worker& w, base::UniqueFd fd, const tcp::endpoint& remote,
                     const std::shared_ptr<const TlsContext>& tls);
  Worker* leastBusy(Worker& w);

  // --- server.cpp
  // Connections on every thread, each thread's as of its last change (acquire: what a thread
  // did to close its connections happened before a 0 read here).
  int64_t liveConnections() const {
    int64_t n = 0;
    for (const auto& w : workers) n += w->live.load(std::memory_order_acquire);
    return n;
  }
  // Sweeps `w`'s connections every sweep_every, on its thread, until its event loop stops.
  void sweep(Worker& w);
  // Gives the allocator's free memory back to the system after a flood of failed handshakes, or
  // of connections that have closed. Called by the first thread's sweep.
  void trimAfterFlood(std::chrono::steady_clock::time_point now);

  const std::chrono::milliseconds sweep_every;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<bool> shutting_down{false};
  std::mutex listeners_mu;
  std::vector<std::weak_ptr<Listener>> listeners;  // guarded by listeners_mu
  HandshakeDiag handshake_diag{*this};
  // trimAfterFlood's own: the failures counted at its last look, and when that was; the most
  // connections seen open since its last trim.
  uint64_t trim_failures_seen = 0;
  int64_t trim_live_peak = 0;
  std::chrono::steady_clock::time_point trim_looked_at{};
};

}  // namespace hopgate::httpd
