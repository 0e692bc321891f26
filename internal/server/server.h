#pragma once
// server: the HTTP front. Routes /health, /ready and every other path (a short code) to the
// redirect decision, which reads the current Map from the Holder with one atomic load and answers
// 302, 404 or the fallback chain, then hands a Hit to the Recorder for tracked codes.
// Fields are set before Handler() is first used and only read afterwards, so Serve runs
// concurrently on every I/O thread without locks.
#include <functional>
#include <memory>
#include <string>

#include "base/instant.h"
#include "httpd/http.h"
#include "rmap/rmap.h"
#include "server/client_ip.h"
#include "tracking/hit.h"

namespace hopgate::server {

class Server {
 public:
  using Clock = std::function<base::Instant()>;

  // `holder` must outlive the server; `rec` may be null (nothing is tracked).
  Server(const rmap::Holder& holder, tracking::Recorder* rec, std::string globalFallback);

  // Stores the trusted proxy prefixes. REQUIRES: called before Handler() is used.
  void SetTrustedProxies(TrustedProxies trusted) { trusted_ = std::move(trusted); }
  // Replaces the wall clock (tests). REQUIRES: called before Handler() is used.
  void SetClock(Clock now) { now_ = std::move(now); }

  // The router: the one request handler given to the HTTP server.
  httpd::Handler& Handler() { return router_; }

  // The client address of a request, or "" when the peer address cannot be parsed.
  std::string clientIP(const httpd::Request& req) const;
  bool isTrusted(const netaddr::Addr& a) const { return server::isTrusted(trusted_, a); }

 private:
  class Router : public httpd::Handler {
   public:
    explicit Router(Server& s) : s_(s) {}
    void Serve(const httpd::Request& req, httpd::Response& resp) override;

   private:
    Server& s_;
  };

  void redirect(const httpd::Request& req, httpd::Response& resp, std::string_view key) const;

  const rmap::Holder& holder_;
  tracking::Recorder* const rec_;
  const std::string globalFallback_;
  Clock now_;
  TrustedProxies trusted_;
  Router router_{*this};
};

std::unique_ptr<Server> New(const rmap::Holder& holder, tracking::Recorder* rec,
                            std::string globalFallback);

// The two response forms, shared by the router and the redirect decision.
// Redirect: Location (resolved against the request path, non-ASCII and CR/LF %-escaped),
// Content-Type for GET and HEAD, the HTML body for GET only.
void WriteRedirect(const httpd::Request& req, httpd::Response& resp, std::string_view target,
                   int status);
// Error: text/plain, nosniff, the message and a line feed.
void WriteError(httpd::Response& resp, int status, std::string_view msg);

}  // namespace hopgate::server
