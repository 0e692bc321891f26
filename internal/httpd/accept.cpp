// The accept path: every I/O thread accepts on its own socket of a listener, retries a temporary
// failure after a growing pause, and places each new connection on the least busy thread.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "http1.h"
#include "listen.h"
#include "server_state.h"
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

void ServerState::startConn(Worker& w, tcp::socket sock, const tcp::endpoint& remote,
                            const std::shared_ptr<const TlsContext>& tls) {
  if (tls) return StartTls(*this, w, TlsTransport(std::move(sock)), EndpointText(remote), tls, handshake_diag);
  auto c = std::make_shared<h1::Http1Conn<tcp::socket>>(*this, w, std::move(sock), EndpointText(remote));
  c->Start();
}

void ServerState::startRingConn(Worker& w, base::UniqueFd fd, const tcp::endpoint& remote,
                                const std::shared_ptr<const TlsContext>& tls) {
  if (tls) {
    return StartTls(*this, w, TlsTransport(UringSocket(*w.ring, std::move(fd))), EndpointText(remote), tls,
                    handshake_diag);
  }
  auto c = std::make_shared<h1::Http1Conn<UringSocket>>(*this, w, UringSocket(*w.ring, std::move(fd)),
                                                        EndpointText(remote));
  c->Start();
}

Worker* ServerState::leastBusy(Worker& w) {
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

void ServerState::placeRing(Worker& w, base::UniqueFd fd, const tcp::endpoint& remote,
                            const std::shared_ptr<const TlsContext>& tls) {
  Worker* target = leastBusy(w);
  if (target == &w) return startRingConn(w, std::move(fd), remote, tls);
  // The descriptor is closed if the other loop goes before it runs this.
  net::post(target->ioc, [this, target, fd = std::move(fd), remote, tls]() mutable {
    startRingConn(*target, std::move(fd), remote, tls);
  });
}

void ServerState::place(Worker& w, tcp::socket sock, const tcp::endpoint& remote,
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

void ServerState::stopAccepting(const std::shared_ptr<Listener>& l) {
  for (auto& slot : l->slots) {
    net::post(slot->worker.ioc, [l, s = slot.get()] {
      error_code ignored;
      // An accept in the ring holds the listening socket open until it is cancelled.
      if (s->worker.ring) s->worker.ring->CancelBeforeClose(s->ring_accept);
      s->fd.Reset();
      s->acceptor.close(ignored);
      s->retry.cancel();
    });
  }
}

void ServerState::onAcceptError(const std::shared_ptr<Listener>& l, AcceptSlot& slot, const error_code& ec) {
  if (shutting_down.load() || !slot.Open() || ec == net::error::operation_aborted) {
    return l->FinishClosed();
  }
  if (TemporaryAcceptError(ec)) {
    slot.backoff = slot.backoff.count() == 0 ? kFirstAcceptBackoff : std::min(slot.backoff * 2, kMaxAcceptBackoff);
    Diag("http: Accept error: accept tcp " + l->addr + ": " + ec.message() + "; retrying in " +
         DurationText(slot.backoff));
    slot.retry.expires_after(slot.backoff);
    slot.retry.async_wait([this, l, &slot](error_code wec) {
      if (wec || shutting_down.load() || !slot.Open()) return l->FinishClosed();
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
void ServerState::startAccepting(const std::shared_ptr<Listener>& l, AcceptSlot& slot) {
  if (!slot.fd.Valid()) return l->FinishClosed();  // stopped before it started
  if (slot.worker.ring) return acceptRing(l, slot);
  error_code ec;
  slot.acceptor.assign(l->local.protocol(), slot.fd.Get(), ec);
  if (ec) return onAcceptError(l, slot, ec);
  (void)slot.fd.Release();  // the acceptor owns it now
  accept(l, slot);
}

// Runs on `slot`'s thread only.
void ServerState::accept(const std::shared_ptr<Listener>& l, AcceptSlot& slot) {
  if (slot.worker.ring) return acceptRing(l, slot);
  slot.acceptor.async_accept(slot.peer, [this, l, &slot](error_code ec, tcp::socket sock) {
    if (ec) return onAcceptError(l, slot, ec);
    slot.backoff = std::chrono::milliseconds(0);
    std::shared_ptr<const TlsContext> tls;
    if (l->tls) {
      tls = l->tls->Current();
      if (!l->nodelay_inherited) {
        error_code nec;
        sock.set_option(tcp::no_delay(true), nec);
      }
    }
    place(slot.worker, std::move(sock), slot.peer, tls);
    accept(l, slot);
  });
}

// Runs on `slot`'s thread only.
void ServerState::acceptRing(const std::shared_ptr<Listener>& l, AcceptSlot& slot) {
  RingAccept& op = slot.ring_accept;
  if (!slot.fd.Valid()) return l->FinishClosed();
  op.complete = &ServerState::ringAccepted;
  op.state = this;
  op.slot = &slot;
  op.listener = l;
  op.len = sizeof op.addr;
  if (!slot.worker.ring->StartAccept(op, slot.fd.Get(),
                                     reinterpret_cast<sockaddr*>(&op.addr), &op.len)) {
    op.listener.reset();
    onAcceptError(l, slot, net::error::no_buffer_space);
  }
}

void ServerState::ringAccepted(Ring::Op* o, int res, bool abandoned) {
  auto* op = static_cast<RingAccept*>(o);
  std::shared_ptr<Listener> l = std::move(op->listener);
  base::UniqueFd fd(res);  // a negative result holds no descriptor
  if (abandoned) return;
  AcceptSlot& slot = *op->slot;
  ServerState& state = *op->state;
  if (res < 0) return state.onAcceptError(l, slot, error_code(-res, boost::system::system_category()));
  slot.backoff = std::chrono::milliseconds(0);
  tcp::endpoint remote;
  if (op->len <= remote.capacity()) {
    std::memcpy(remote.data(), &op->addr, op->len);
    remote.resize(op->len);
  }
  std::shared_ptr<const TlsContext> tls;
  if (l->tls) {
    tls = l->tls->Current();
    if (!l->nodelay_inherited) {
      const int one = 1;
      (void)::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  state.placeRing(slot.worker, std::move(fd), remote, tls);
  state.accept(l, slot);
}

}  // namespace hopgate::httpd
