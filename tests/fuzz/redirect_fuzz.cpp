// Fuzzes the router and the redirect decision with arbitrary map contents. Input lines: method,
// request-target, X-Forwarded-For, User-Agent, Referer, global fallback, then one map entry per
// line as "code<TAB>target<TAB>fallback<TAB>tracking<TAB>expired" (expired: "1" for an expiry in
// the past, "0" for one in the future, absent for none). Every answer must have a known status
// and header values free of CR and LF (no header injection), whatever the map holds, from a server
// as specified and from one with every extension on (the query carried over to the target, a
// not-found fallback, the peer trusted and the Referer line taken for its country header too).
#include <cstdlib>
#include <memory>
#include <string>

#include "base/instant.h"
#include "fuzz_util.h"
#include "httpd/http.h"
#include "rmap/rmap.h"
#include "server/server.h"

namespace {

namespace httpd = hopgate::httpd;
using hopgate::base::Instant;

class CountingRecorder : public hopgate::tracking::Recorder {
 public:
  void Record(hopgate::tracking::Hit hit) override {
    ++hits;
    if (!hit.Country.empty() && hit.Country.size() != 2) std::abort();
  }
  void Skipped(hopgate::tracking::SkipReason) override { ++hits; }
  size_t hits = 0;
};

const Instant kNow = Instant::FromUnix(1800000000, 0, Instant::Zone::kUTC);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using hopgate::fuzz::Next;
  std::string_view in = hopgate::fuzz::AsText(data, size);
  httpd::Request req;
  req.method = Next(in, '\n');
  req.target = Next(in, '\n');
  req.x_forwarded_for = Next(in, '\n');
  req.user_agent = Next(in, '\n');
  req.referer = Next(in, '\n');
  const std::string global(Next(in, '\n'));
  req.peer = "10.0.0.1:4000";
  req.extra_header = req.referer;
  if (!httpd::SplitTarget(req.method, req.target, req.path, req.query)) return 0;

  auto m = std::make_shared<hopgate::rmap::Map>();
  m->Version = 1;
  while (!in.empty()) {
    std::string_view line = Next(in, '\n');
    hopgate::rmap::Entry e;
    const std::string_view code = Next(line, '\t');
    e.Target = Next(line, '\t');
    e.Fallback = Next(line, '\t');
    e.Tracking = Next(line, '\t');
    if (line == "1") e.ExpiresAt = Instant::FromUnix(1700000000, 0, Instant::Zone::kUTC);
    if (line == "0") e.ExpiresAt = Instant::FromUnix(1900000000, 0, Instant::Zone::kUTC);
    m->Put(code, e);
  }
  hopgate::rmap::Holder holder;
  holder.Store(std::move(m));
  CountingRecorder rec;
  auto trusted = hopgate::server::ParseTrustedProxies("10.0.0.0/8");
  if (!trusted) std::abort();
  const std::unique_ptr<hopgate::server::Server> servers[] = {
      hopgate::server::New({.holder = holder, .rec = &rec, .globalFallback = global, .now = [] { return kNow; }}),
      hopgate::server::New({.holder = holder,
                            .rec = &rec,
                            .globalFallback = global,
                            .trusted = *trusted,
                            .now = [] { return kNow; },
                            .skipAutomated = true,
                            .anonymizeIP = true,
                            .notFoundFallback = "https://home.example/?from=short",
                            .queryPassthrough = true}),
  };
  for (const auto& srv : servers) {
    // The same request twice on one reused response, as a keep-alive connection does.
    httpd::Response resp;
    for (int round = 0; round < 2; ++round) {
      resp.Reset();
      srv->Handler().Serve(req, resp);
      if (httpd::StatusText(resp.status).empty()) std::abort();
      for (size_t i = 0; i < resp.header_count(); ++i) {
        const std::string_view v = resp.header_value(i);
        if (v.find_first_of("\r\n") != std::string_view::npos) std::abort();
      }
      if (resp.status == 302 && resp.Header("Location").empty()) std::abort();
    }
    if (rec.hits % 2 != 0) std::abort();
  }
  return 0;
}
