#pragma once
// metrics: the operator's pages, served on a listener of their own (METRICS_ADDR), apart from the
// redirect listeners: GET (or HEAD) /metrics answers the Prometheus text exposition format 0.0.4,
// GET (or HEAD) /status a small JSON document; anything else 404. Every figure is read when a page
// is asked for: the redirect server's request counts (httpd::Server::Stats), the held map, the
// tracking buffer's backlog, the spool, the database side's Figures and this process. A scrape
// takes no lock that a request takes and waits on no I/O.
//
// The metrics, all labels bounded (never a short code, a path, an address or a user agent):
//   hopgate_build_info{version}                        1
//   hopgate_http_requests_total{protocol,status_class}  requests answered; protocol "1.0", "1.1",
//                                                       "2"; status_class "1xx" to "5xx"
//   hopgate_http_not_found_total                       of those, answered 404
//   hopgate_http_open_connections                      connections open now
//   hopgate_tls_handshake_failures_total               TLS connections that ended before the
//                                                       handshake completed
//   hopgate_map_version, hopgate_map_entries           the held map (0 and 0 before one is held)
//   hopgate_reload_seconds_since_success               since the last successful reload pass, or
//                                                       since the start while none has succeeded
//   hopgate_database_version                           the database's version as a pass last read it
//                                                       (absent before one has)
//   hopgate_map_seconds_since_match                    since a pass last found the map at the
//                                                       database's version, or since the start
//   hopgate_reload_pass_duration_seconds{outcome}      histogram of passes; outcome "loaded",
//                                                       "skipped" or "failed"
//   hopgate_notifications_total                        change notifications received
//   hopgate_change_feed_subscribed                     1 while the change feed listens
//   hopgate_database_reachable                         1 when the database answered at the last
//                                                       contact
//   hopgate_degraded                                   1 without a store (unusable PG_CONN_URI)
//   hopgate_flushes_total{outcome}                     flushes of clicks; outcome "ok" or "failed"
//   hopgate_clicks_pending, hopgate_events_pending     counted clicks and kept events not written
//   hopgate_clicks_unrecorded_total                    clicks of tracked codes not recorded in
//                                                       degraded mode
//   hopgate_clicks_skipped_total{reason}               redirects of tracked codes left out as no
//                                                       person's click (TRACKING_SKIP_BOTS); reason
//                                                       "agent", "head" or "no_agent"
//   hopgate_rows_written_total{table}                  "click_counters" or "click_events"
//   hopgate_spool_bytes                                the spool file's size
//   hopgate_spool_lines_drained_total                  spooled events written to the database
//   hopgate_events_dropped_total                       events the spool refused (lost)
//   hopgate_tls_cert_expiry_timestamp_seconds          when the served certificate expires (the
//                                                       earliest of the TLS listeners'; absent
//                                                       without TLS)
//   process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
//   process_open_fds, process_max_fds, process_start_time_seconds
//
// The status document: {"version", "degraded", "map_version", "map_entries" (both null before a
// map is held), "last_successful_pass", "last_pass_attempt" (RFC 3339 text, or null before the
// first), "database_reachable", "change_feed_subscribed", "spool_bytes", "pending_counts",
// "pending_events"}.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "httpd/stats.h"
#include "metrics/figures.h"
#include "metrics/process.h"
#include "rmap/rmap.h"
#include "spool/spool.h"
#include "tracking/buffer.h"
#include "tracking/unrecorded.h"

namespace hopgate::httpd {
class Server;
}

namespace hopgate::metrics {

// Where the pages' figures come from. Everything must outlive the Page.
struct Sources {
  std::string_view version;        // the service's version
  const httpd::Server* http;       // the redirect server
  const rmap::Holder& holder;
  const tracking::Buffer* buffer;  // null in degraded mode
  const tracking::Unrecorded* unrecorded;  // in degraded mode only, else null
  const spool::Spool& spool;
  const Figures& figures;
  std::chrono::steady_clock::time_point started;  // when the service started
};

// Every figure at one moment.
struct Reading {
  std::string_view version;
  bool degraded = false;
  httpd::Stats http;
  bool map_held = false;
  int64_t map_version = 0;
  int64_t map_entries = 0;
  double seconds_since_success = 0;
  double seconds_since_match = 0;
  Figures::Reading db;
  tracking::Buffer::Backlog pending;
  int64_t unrecorded = 0;
  std::array<uint64_t, tracking::kSkipReasons> skipped{};  // by tracking::SkipReason
  int64_t spool_bytes = 0;
  int64_t spool_dropped = 0;
  std::optional<Process> process;  // none when /proc cannot be read
};

// The snapshot in the text exposition format, through prometheus-cpp's serializer.
std::string Exposition(const Reading& s);
// The snapshot as the status document, one line of JSON.
std::string StatusJson(const Reading& s);

class Page final : public httpd::Handler {
 public:
  explicit Page(Sources src) : src_(src) {}
  void Serve(const httpd::Request& req, httpd::Response& resp) override;
  // Reads every figure now.
  Reading Read() const;

 private:
  // Reads the figures the status document shows, and leaves the rest (the process's, the HTTP
  // servers' counts, the spool's drops) at zero.
  Reading readStatus() const;

  const Sources src_;
};

}  // namespace hopgate::metrics
