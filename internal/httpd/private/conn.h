#pragma once
// httpd (private): what the listener, the TLS front and the HTTP/1 and HTTP/2 sessions share: the
// server's part that every connection reaches, the I/O thread a connection lives on, and the
// connection's registration with it. Brings in Asio and OpenSSL, which the public headers keep out
// of the rest of the program.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "counts.h"
#include "httpd/http.h"
#include "httpd/options.h"
#include "uring.h"

namespace hopgate::httpd {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using TlsStream = ssl::stream<tcp::socket>;

// The part of a server that every connection reaches: the handler, the diagnostic sink, the
// limits and the extra header's name. Thread-safe.
struct ServerCore {
  ServerCore(Handler& h, DiagSink d, const Limits& limits, std::string_view extra_header)
      : handler(h), diag(std::move(d)), limits(limits), extra_header(extra_header) {}

  // Reports one diagnostic of the HTTP layer ("http: TLS handshake error from ..."); dropped when
  // the server was given no sink.
  void Diag(std::string_view msg) const {
    if (diag) diag(msg);
  }

  Handler& handler;
  const DiagSink diag;
  const Limits limits;
  const std::string extra_header;  // Options::extra_header; empty for none
};

struct Worker;

// A live connection, registered with its worker from construction to destruction, so that a
// shutdown can reach it and wait for it (Worker::live).
struct ConnBase {
  explicit ConnBase(Worker& w);
  ConnBase(const ConnBase&) = delete;
  ConnBase& operator=(const ConnBase&) = delete;
  virtual ~ConnBase();
  // Called on the connection's own thread when the server shuts down.
  virtual void OnShutdown() = 0;
  // Called on the connection's own thread every little while (at most a second apart) with the
  // time; a connection past one of its time limits ends itself. Every time limit is kept this way.
  virtual void OnSweep(std::chrono::steady_clock::time_point) {}
  Worker& home;  // the I/O thread the connection lives on
  ConnBase* prev = nullptr;
  ConnBase* next = nullptr;
};

// One I/O thread. `conns` and `shutting_down` are touched only on the worker's own thread.
// The connection list comes before the event loop: handlers still queued when the loop is
// destroyed hold connections, whose destructors take themselves off this list.
struct Worker {
  ConnBase* conns = nullptr;
  bool shutting_down = false;
  // Connections on this thread: written by the worker alone, read by the others when they accept
  // (to spread connections evenly) and by a shutdown waiting for 0. On a line of its own.
  alignas(64) std::atomic<int64_t> live{0};
  // Requests and handshake failures on this thread: written by the worker alone, read by
  // Server::Stats. On lines of their own, apart from `live`, which other threads read at accepts.
  alignas(64) ThreadCounts counts;
  net::io_context ioc{1};
  // Plain-TCP connection I/O and accepts, when the kernel offers io_uring. Opened, used and
  // closed by the worker's own thread only; `has_ring` is fixed before the server is used and
  // read by the other threads. Declared after the event loop so that it goes first: the loop's
  // reactor watches its eventfd.
  std::unique_ptr<Ring> ring;
  bool has_ring = false;
  // Calls OnSweep of every connection on this thread.
  net::steady_timer sweep{ioc};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{ioc.get_executor()};
  std::thread thread;

  void Add(ConnBase* c) {
    c->next = conns;
    if (conns) conns->prev = c;
    conns = c;
    live.store(live.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void Remove(ConnBase* c) {
    if (c->prev) c->prev->next = c->next; else conns = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    // Release: a shutdown that reads 0 sees every connection of this thread torn down.
    live.store(live.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  }
};

inline ConnBase::ConnBase(Worker& w) : home(w) { home.Add(this); }
inline ConnBase::~ConnBase() { home.Remove(this); }

}  // namespace hopgate::httpd
