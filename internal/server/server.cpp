#include "server/server.h"

#include "base/text.h"
#include "server/paths.h"
#include "tracking/automated.h"

namespace hopgate::server {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

// True when `p` is already in clean form, so the common request needs no allocation.
bool IsClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t seg = 1;  // start of the current segment
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string_view s = p.substr(seg, i - seg);
    if (s == "." || s == "..") return false;
    if (s.empty() && i < p.size()) return false;  // "//"
    seg = i + 1;
  }
  return true;
}

// When `path` is one segment ("/x"), whether it decodes to `name`.
bool IsSingleSegment(std::string_view path, std::string_view name) {
  if (path.size() < 2 || path[0] != '/') return false;
  std::string_view seg = path.substr(1);
  if (seg.find('/') != std::string_view::npos) return false;
  if (seg == name) return true;
  if (seg.find('%') == std::string_view::npos) return false;
  std::string decoded;
  return base::AppendUnescaped(decoded, seg) && decoded == name;
}

}  // namespace

Server::Server(Options opts)
    : holder_(opts.holder), rec_(opts.rec), globalFallback_(std::move(opts.globalFallback)),
      now_(std::move(opts.now)), trusted_(std::move(opts.trusted)),
      skipAutomated_(opts.skipAutomated), anonymizeIP_(opts.anonymizeIP),
      notFoundFallback_(std::move(opts.notFoundFallback)), queryPassthrough_(opts.queryPassthrough) {}

std::unique_ptr<Server> New(Options opts) { return std::make_unique<Server>(std::move(opts)); }

std::string Server::clientIP(const httpd::Request& req, const std::optional<netaddr::Addr>& peer) const {
  if (!peer) return {};
  const netaddr::Addr a = clientAddr(*peer, req.x_forwarded_for, trusted_);
  return (anonymizeIP_ ? Anonymized(a) : a).String();
}

std::string CountryCode(std::string_view v) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (v.size() != 2 || !letter(v[0]) || !(letter(v[1]) || (v[1] >= '0' && v[1] <= '9'))) return {};
  std::string out(v);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

void WriteRedirect(const httpd::Request& req, httpd::Response& resp, std::string_view target,
                   int status, std::string_view query) {
  // Resolved once per thread into scratch space that keeps its capacity.
  thread_local std::string resolved;
  resolved.clear();
  ResolveTarget(resolved, target, req.path);
  if (!query.empty()) AppendQuery(resolved, query);
  AppendLocationValue(resp.AddHeaderBuffer("Location"), resolved);
  const bool get = req.method == "GET";
  if (get || req.method == "HEAD") resp.AddHeader("Content-Type", "text/html; charset=utf-8");
  resp.status = status;
  if (get) {
    resp.body.append("<a href=\"");
    AppendHTMLEscaped(resp.body, resolved);
    resp.body.append("\">");
    resp.body.append(httpd::StatusText(status));
    resp.body.append("</a>.\n\n");
  }
}


void Server::Router::Serve(const httpd::Request& req, httpd::Response& resp) {
  route(req, resp);
  if (s_.draining_.load(std::memory_order_relaxed)) resp.close = true;
}

void Server::Router::route(const httpd::Request& req, httpd::Response& resp) {
  if (req.target == "*") {
    // OPTIONS * is answered by the HTTP layer itself; any other method is refused here.
    resp.status = 400;
    resp.close = req.version >= 11;
    return;
  }
  std::string_view path = req.path;
  if (req.method != "CONNECT" && !IsClean(path)) {
    std::string to;
    // Browsers read "\" in a path as "/", so a clean path such as "/\evil.example/" would send
    // them to another host ("//evil.example/"); escaped it names the same code and stays local.
    for (const char c : CleanPath(path)) {
      if (c == '\\') {
        to.append("%5c");
      } else {
        to.push_back(c);
      }
    }
    if (!req.query.empty()) {
      to.push_back('?');
      to.append(req.query);
    }
    WriteRedirect(req, resp, to, 307);
    return;
  }
  if (path.empty()) {
    // CONNECT host:port: there is no path to look up.
    WriteError(resp, 404, kNotFound);
    return;
  }
  // The lookup key is the whole decoded path. Scratch space per thread: no allocation when warm.
  thread_local std::string key;
  key.clear();
  if (!base::AppendUnescaped(key, path)) {
    WriteError(resp, 400, "400 Bad Request");
    resp.close = true;
    return;
  }
  if (IsSingleSegment(path, "health")) {
    resp.status = 200;
    return;
  }
  if (IsSingleSegment(path, "ready")) {
    if (s_.draining_.load(std::memory_order_relaxed)) {
      WriteError(resp, 503, "draining");
    } else if (s_.holder_.Current()) {
      resp.status = 200;
    } else {
      WriteError(resp, 503, "no map");
    }
    return;
  }
  s_.redirect(req, resp, key);
}

void Server::redirect(const httpd::Request& req, httpd::Response& resp, std::string_view key) const {
  const std::shared_ptr<const rmap::Map> m = holder_.Current();
  if (!m) return WriteError(resp, 404, kNotFound);
  const std::string_view query = queryPassthrough_ ? req.query : std::string_view();
  const std::optional<rmap::Entry> e = m->Find(key);
  if (!e) {
    if (!notFoundFallback_.empty()) return WriteRedirect(req, resp, notFoundFallback_, 302, query);
    return WriteError(resp, 404, kNotFound);
  }
  const base::Instant now = now_();
  const rmap::Entry::Resolution r = e->Resolve(now);
  if (r.expired) {
    if (!e->Fallback.empty()) return WriteRedirect(req, resp, e->Fallback, 302, query);
    if (!globalFallback_.empty()) return WriteRedirect(req, resp, globalFallback_, 302, query);
    return WriteError(resp, 404, kNotFound);
  }
  WriteRedirect(req, resp, r.target, 302, query);
  if (rec_ == nullptr || e->Tracking == "none") return;
  if (skipAutomated_) {
    if (const std::optional<tracking::SkipReason> why = tracking::Automated(req.method, req.user_agent)) {
      return rec_->Skipped(*why);
    }
  }
  // The response is complete in `resp` before the hit is handed over.
  tracking::Hit hit;
  hit.Code.assign(key);
  hit.Mode.assign(e->Tracking);
  hit.Time = now;
  const std::optional<netaddr::Addr> peer = peerAddr(req.peer);
  hit.IP = clientIP(req, peer);
  hit.UserAgent.assign(req.user_agent);
  hit.Referrer.assign(req.referer);
  // Believed only from a peer trusted for X-Forwarded-For: anyone else could name any country.
  if (!req.extra_header.empty() && peer && isTrusted(trusted_, *peer)) hit.Country = CountryCode(req.extra_header);
  rec_->Record(std::move(hit));
}

}  // namespace hopgate::server
