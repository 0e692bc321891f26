#pragma once
// server: the HTTP front. Routes /health, /ready and every other path (a short code) to the
// redirect decision, which reads the current Map from the Holder with one atomic load and answers
// 302, 404 or the fallback chain, then hands a Hit to the Recorder for tracked codes.
// A hit's Country comes from Request::extra_header: the service has the HTTP layer read its
// country header (TRACKING_COUNTRY_HEADER) as the extra header, and only when one is set.
// A Server's fields are fixed when it is made, so Serve runs concurrently on every I/O thread
// without locks; the one exception is the drain flag, an atomic that goes on once.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/instant.h"
#include "httpd/http.h"
#include "rmap/rmap.h"
#include "server/client_ip.h"
#include "tracking/hit.h"

namespace hopgate::server {

// The system's wall clock, or a fixed one in tests.
using Clock = std::function<base::Instant()>;

// Everything a Server is made from. Fields in the order they are written with designated
// initializers: New({.holder = h, .rec = buffer, .globalFallback = url, .trusted = proxies}).
struct Options {
  // Where the current Map is read; it may hold no map yet. Must outlive the server.
  const rmap::Holder& holder;
  // Receives tracked hits; null: nothing is tracked. Must outlive the server.
  tracking::Recorder* rec = nullptr;
  // Redirect target for expired entries without a fallback of their own; empty for none.
  std::string globalFallback{};
  // Peers whose "X-Forwarded-For" is believed (ParseTrustedProxies); empty: none.
  TrustedProxies trusted{};
  // Read once per redirect, for the expiry test and the hit's time.
  Clock now = &base::Instant::Now;
  // Requests that are not people's clicks (tracking::Automated) are redirected but not recorded;
  // the recorder is told why (Recorder::Skipped).
  bool skipAutomated = false;
  // A hit's client address is cut to its network (Anonymized) before it is recorded.
  bool anonymizeIP = false;
  // Redirect target for codes that are not in the held map; empty: 404. Not used while no map is
  // held (the code's fate is unknown then), nor for expired codes (the fallback chain).
  std::string notFoundFallback{};
  // The request's query string is carried over to the target of every 302 (AppendQuery).
  bool queryPassthrough = false;
};

class Server {
 public:
  explicit Server(Options opts);

  // The router: the one request handler given to the HTTP server.
  httpd::Handler& Handler() { return router_; }

  // From now on /ready answers 503 "draining", so that load balancers take this instance out,
  // and every answer closes its HTTP/1 connection ("Connection: close"), so that a client's
  // next request opens a new connection, which a balancer sends elsewhere. Everything else is
  // answered as before. Any thread; there is no way back.
  void StartDraining() { draining_.store(true, std::memory_order_relaxed); }

 private:
  class Router : public httpd::Handler {
   public:
    explicit Router(Server& s) : s_(s) {}
    void Serve(const httpd::Request& req, httpd::Response& resp) override;

   private:
    void route(const httpd::Request& req, httpd::Response& resp);
    Server& s_;
  };

  void redirect(const httpd::Request& req, httpd::Response& resp, std::string_view key) const;
  // The client address of a request whose peer address is `peer` (peerAddr of Request::peer), as
  // a hit records it (cut to its network with anonymizeIP), or "" when the peer has none.
  std::string clientIP(const httpd::Request& req, const std::optional<netaddr::Addr>& peer) const;

  const rmap::Holder& holder_;
  tracking::Recorder* const rec_;
  const std::string globalFallback_;
  const Clock now_;
  const TrustedProxies trusted_;
  const bool skipAutomated_;
  const bool anonymizeIP_;
  const std::string notFoundFallback_;
  const bool queryPassthrough_;
  std::atomic<bool> draining_{false};
  Router router_{*this};
};

std::unique_ptr<Server> New(Options opts);

// The two response forms, shared by the router and the redirect decision.
// Redirect: Location (resolved against the request path, `query` carried over by AppendQuery,
// non-ASCII and control bytes %-escaped), Content-Type for GET and HEAD, the HTML body for GET
// only.
void WriteRedirect(const httpd::Request& req, httpd::Response& resp, std::string_view target,
                   int status, std::string_view query = {});

// The country code in the value of an edge's country header: two ASCII characters, a letter and
// then a letter or a digit, upper-cased ("de" gives "DE"; the edges' own codes such as "XX" for
// unknown and "T1" for Tor are kept). Anything else gives "", stored as no country.
std::string CountryCode(std::string_view value);
// Error: httpd::WriteError.
using httpd::WriteError;

}  // namespace hopgate::server
