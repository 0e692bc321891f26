#pragma once
// httpd: the HTTP server. One Server serves every listener with N I/O threads, each with its own
// event loop. Every I/O thread accepts for itself on a listening socket of its own for each
// listener (SO_REUSEPORT: the kernel spreads connections over them, and a new connection wakes one
// thread, not all); a new connection stays on the thread that accepted it unless that thread holds
// more connections than the least busy one by more than one, and then moves there. A connection
// lives on one thread, so nothing on its path takes a lock. Connections are accepted and served
// through a per-thread io_uring where the kernel allows it (epoll otherwise): plain ones read from
// it, TLS ones wait on it for readiness.
// HTTP/1.0 and 1.1 with persistent connections and pipelining on every listener; on a TLS listener
// (TLS 1.2 and 1.3, session resumption) ALPN chooses HTTP/2 ("h2", preferred) or HTTP/1.1, and a
// plain HTTP request gets a fixed 400 answer; failed handshakes are reported to the diagnostic
// sink at a bounded rate. Request bodies are read and discarded. Every time and size limit a
// client meets is in options.h, with its reason.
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
#include "httpd/options.h"
#include "httpd/stats.h"

namespace hopgate::httpd {

class Listener;
struct ServerState;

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

  // The outcome of reloading one TLS listener's files: for the pair (`result`) and the ticket key
  // file (`tickets`) each, true when new contents are in use, false when they were unchanged (or
  // there is no ticket key file), or Serve's error for contents that did not load (the old ones
  // stay).
  struct TlsReload {
    std::string addr;  // ListenerAddr
    base::Result<bool> result;
    base::Result<bool> tickets;
  };
  // Reads the certificate chain and key, and the ticket key file, of every listener serving TLS
  // again. New handshakes use a new pair; open connections keep theirs; session tickets issued
  // before still resume unless the ticket key file changed. Any thread; returns one entry per TLS
  // listener (none before Serve has loaded a pair).
  [[nodiscard]] std::vector<TlsReload> ReloadTls();

  // Graceful shutdown: closes every listener, closes idle connections, and waits until every
  // connection has finished its in-flight requests and closed. HTTP/2 connections get GOAWAY and
  // close once their open streams have ended (at once when they have none). Returns the stop
  // signal's error (deadline) when it ends first; busy connections are then left behind.
  [[nodiscard]] base::Result<void> Shutdown(const base::Stop& stop);

  // The counts of every I/O thread added up, and the earliest expiry of the certificates the TLS
  // listeners serve (see stats.h). Thread-safe; reads only, so calling it costs the I/O threads
  // nothing.
  httpd::Stats Stats() const;

 private:
  std::unique_ptr<ServerState> state_;
};

// The local address of a listener as host:port, an IPv6 host in brackets ("[::]:8080").
std::string ListenerAddr(const Listener& l);

// What Serve would find wrong with `files` (the same errors), without a listener: reads and loads
// them, and lets go of them.
[[nodiscard]] base::Result<void> CheckTlsFiles(const TLSFiles& files);
// What Serve would find wrong with a ticket key file alone (TLSFiles::ticket_key_file).
[[nodiscard]] base::Result<void> CheckTicketKeyFile(const std::string& path);

// The error Serve returns after a graceful shutdown.
base::Error ServerClosedError();

}  // namespace hopgate::httpd
