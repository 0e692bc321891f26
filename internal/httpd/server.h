#pragma once
// httpd: the HTTP server. One Server serves every listener with N I/O threads, each with its own
// event loop. Every I/O thread accepts for itself on its own duplicate of each listening socket; a
// new connection stays on the thread that accepted it unless that thread holds more connections
// than the least busy one by more than one, and then moves there. A connection lives on one thread,
// so nothing on its path takes a lock. Plain connections are read, written and accepted through a
// per-thread io_uring where the kernel allows it (epoll otherwise); TLS connections use epoll.
// HTTP/1.0 and 1.1 with persistent connections and pipelining on every listener; on a TLS listener
// (TLS 1.2 and 1.3, session resumption) ALPN chooses HTTP/2 ("h2", preferred) or HTTP/1.1, and a
// plain HTTP request gets a fixed 400 answer. Request bodies are read and discarded; header blocks
// (HTTP/1) and header lists (HTTP/2) are limited to 1 MiB (431 beyond); no time limits. Asio,
// Beast, OpenSSL and nghttp2 stay inside this module's own .cpp files and private headers.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop.h"
#include "httpd/http.h"

namespace hopgate::httpd {

class Listener;

// The certificate chain (PEM, leaf first) and key (PEM) of a TLS listener.
struct TLSFiles {
  std::string cert_file;
  std::string key_file;
};

class Server {
 public:
  // `handler` must outlive the server. threads <= 0 means the number in the environment variable
  // HOPGATE_IO_THREADS (1 to 256) when set, else one per hardware thread.
  explicit Server(Handler& handler, int threads = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a TCP listener on `addr` ("host:port", "[v6]:port", ":port" for all interfaces, empty
  // port for any free port). A host name is resolved, preferring IPv4.
  [[nodiscard]] base::Result<std::shared_ptr<Listener>> Listen(std::string_view addr);

  // Serves on `l` until the server shuts down, which gives the kServerClosed error, or until
  // serving fails. With `tls` the certificate chain (PEM, leaf first) and key (PEM) are read here,
  // once, before the first accept; a file that cannot be opened is returned as its errno error
  // ("open <file>: ..."; IsNotExist for a missing one), a file that does not parse or a key that
  // does not match the certificate as an Errc::kInvalid error starting with "tls: ".
  // A failed TLS handshake is reported with Diag, never returned. Blocks the calling thread.
  [[nodiscard]] base::Result<void> Serve(const std::shared_ptr<Listener>& l, const TLSFiles* tls);

  // Graceful shutdown: closes every listener, closes idle connections, and waits until every
  // connection has finished its in-flight requests and closed. HTTP/2 connections get GOAWAY and
  // close once their open streams have ended (at once when they have none). Returns the stop signal's error
  // (deadline) when it ends first; busy connections are then left behind.
  [[nodiscard]] base::Result<void> Shutdown(const base::Stop& stop);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The local address of a listener as host:port, an IPv6 host in brackets ("[::]:8080").
std::string ListenerAddr(const Listener& l);

// The error Serve returns after a graceful shutdown.
base::Error ServerClosedError();

// Writes one diagnostic line of the HTTP layer to standard error: the local date and time as
// "YYYY/MM/DD hh:mm:ss ", then `msg`, then a line feed. Not a JSON record.
void Diag(std::string_view msg);

}  // namespace hopgate::httpd
