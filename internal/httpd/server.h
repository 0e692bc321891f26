#pragma once
// httpd: the HTTP server. One Server serves every listener: N I/O threads, each with its own event
// loop; each listener accepts on one thread and hands connections to the threads round-robin; a
// connection lives on one thread, so nothing on its path takes a lock. HTTP/1.0 and 1.1 with
// persistent connections and pipelining; request bodies are read and discarded; header blocks are
// limited to 1 MiB (431 beyond); no time limits. Protocol libraries stay inside server.cpp.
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
  // `handler` must outlive the server. threads <= 0 means one per hardware thread.
  explicit Server(Handler& handler, int threads = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a TCP listener on `addr` ("host:port", "[v6]:port", ":port" for all interfaces, empty
  // port for any free port). A host name is resolved, preferring IPv4.
  [[nodiscard]] base::Result<std::shared_ptr<Listener>> Listen(std::string_view addr);

  // Serves on `l` until the server shuts down, which gives the kServerClosed error, or until
  // serving fails. With `tls` the certificate and key are read here, once; an unreadable or
  // mismatched pair is returned as the error. Blocks the calling thread.
  [[nodiscard]] base::Result<void> Serve(const std::shared_ptr<Listener>& l, const TLSFiles* tls);

  // Graceful shutdown: closes every listener, closes idle connections, and waits until every
  // connection has finished its in-flight requests and closed. Returns the stop signal's error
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
