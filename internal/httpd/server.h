#pragma once
// httpd: the HTTP server. One Server serves every listener with N I/O threads, each with its own
// event loop. Every I/O thread accepts for itself on its own duplicate of each listening socket; a
// new connection stays on the thread that accepted it unless that thread holds more connections
// than the least busy one by more than one, and then moves there. A connection lives on one thread,
// so nothing on its path takes a lock. Plain connections are read, written and accepted through a
// per-thread io_uring where the kernel allows it (epoll otherwise); TLS connections use epoll.
// HTTP/1.0 and 1.1 with persistent connections and pipelining on every listener; on a TLS listener
// (TLS 1.2 and 1.3, session resumption) ALPN chooses HTTP/2 ("h2", preferred) or HTTP/1.1, and a
// plain HTTP request gets a fixed 400 answer; a TLS handshake must end within 10 s of accept, and
// failed handshakes are reported to the diagnostic sink at most 10 a second. Request bodies are
// read and discarded; header blocks (HTTP/1) are limited to 1 MiB and header lists (HTTP/2) to
// 64 KiB (431 beyond). A request head must be complete within a time limit of its first byte, and
// a connection that waits for its client longer than the idle limit is closed (see Options).
// Asio, Beast, OpenSSL and nghttp2 stay inside this module's own .cpp files and private headers.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "httpd/http.h"
#include "httpd/stats.h"

namespace hopgate::httpd {

class Listener;

// The certificate chain (PEM, leaf first) and key (PEM) of a TLS listener.
struct TLSFiles {
  std::string cert_file;
  std::string key_file;
};

// Receives the HTTP layer's own diagnostics (a failed TLS handshake, an accept error that is
// retried), one message per call without a line feed: "http: TLS handshake error from ...".
// Called from any I/O thread, concurrently.
using DiagSink = std::function<void(std::string_view msg)>;

// Writes one diagnostic line to standard error in one write: the local date and time as
// "YYYY/MM/DD hh:mm:ss ", then `msg`, then a line feed. Not a JSON record. The default sink.
void StderrDiag(std::string_view msg);

// How long a request head (HTTP/1 request line and header fields, HTTP/2 header block) may take
// from its first byte to its end before the connection is closed. A real client sends its head in
// one go; this only ends connections that hold a descriptor by never finishing one (slowloris).
inline constexpr std::chrono::seconds kRequestHeadTimeout{60};
// How long a connection may wait for its client before it is closed: an HTTP/1 connection between
// requests (or a new one that has sent nothing, or one whose request body stopped coming), an
// HTTP/2 connection without open streams (which first gets GOAWAY). Longer than any browser keeps
// an idle connection (Chrome and Firefox give up after 300 s of no use at most, most after far
// less), so idle descriptors cannot pile up until accept fails.
inline constexpr std::chrono::seconds kIdleTimeout{120};

// A server's settings, fixed at construction.
struct Options {
  // I/O threads; 0 or less for one per hardware thread.
  int io_threads = 0;
  // Plain connections through io_uring where the kernel allows it; false keeps them on epoll.
  bool io_uring = true;
  // Where diagnostics go; an empty sink drops them.
  DiagSink diag = StderrDiag;
  // The time limits above; shorter ones are for tests.
  std::chrono::milliseconds request_head_timeout = kRequestHeadTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  // The name (any letter case) of one more request header whose first value the handler gets as
  // Request::extra_header; empty for none, and then no header is compared against it.
  std::string extra_header{};
};

class Server {
 public:
  // `handler` must outlive the server.
  explicit Server(Handler& handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a TCP listener on `addr` ("host:port", "[v6]:port", ":port" for all interfaces, empty
  // port for any free port). A host name is resolved, preferring IPv4. Errors are Errc::kUnavailable
  // with the text "listen tcp <addr>: <reason>".
  [[nodiscard]] base::Result<std::shared_ptr<Listener>> Listen(std::string_view addr);

  // Serves on `l` until the server shuts down, which gives the kServerClosed error, or until
  // serving fails. With `tls` the certificate chain (PEM, leaf first) and key (PEM, unencrypted)
  // are read here, before the first accept; a file that cannot be opened is returned as its errno
  // error ("open <file>: ..."; IsNotExist for a missing one), a file that does not parse, an
  // encrypted key or a key that does not match the certificate as an Errc::kInvalid error
  // starting with "tls: " that names the file and the fault.
  // A failed TLS handshake is reported to the diagnostic sink, never returned. Blocks the calling
  // thread.
  [[nodiscard]] base::Result<void> Serve(const std::shared_ptr<Listener>& l, const TLSFiles* tls);

  // The outcome of reloading one TLS listener's pair: true when a new pair is in use, false when
  // the files were unchanged, or Serve's error for a pair that did not load (the old one stays).
  struct TlsReload {
    std::string addr;  // ListenerAddr
    base::Result<bool> result;
  };
  // Reads the certificate chain and key of every listener serving TLS again. New handshakes use
  // a new pair; open connections keep theirs; session tickets issued before still resume. Any
  // thread; returns one entry per TLS listener (none before Serve has loaded a pair).
  [[nodiscard]] std::vector<TlsReload> ReloadTls();

  // Graceful shutdown: closes every listener, closes idle connections, and waits until every
  // connection has finished its in-flight requests and closed. HTTP/2 connections get GOAWAY and
  // close once their open streams have ended (at once when they have none). Returns the stop
  // signal's error (deadline) when it ends first; busy connections are then left behind.
  [[nodiscard]] base::Result<void> Shutdown(const base::Stop& stop);

  // The counts of every I/O thread added up (see stats.h). Thread-safe; reads only, so calling it
  // costs the I/O threads nothing.
  httpd::Stats Stats() const;

  struct Impl;  // defined by the server's own source

 private:
  std::unique_ptr<Impl> impl_;
};

// The local address of a listener as host:port, an IPv6 host in brackets ("[::]:8080").
std::string ListenerAddr(const Listener& l);

// The error Serve returns after a graceful shutdown.
base::Error ServerClosedError();

}  // namespace hopgate::httpd
