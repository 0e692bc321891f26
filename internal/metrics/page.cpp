/*
 * Serves the metrics page and the status document from one snapshot type, Reading. Serve picks the
 * document by path; readStatus gathers what both need, and Read adds the server, spool, skip and
 * process figures that only the metrics page shows. Exposition turns the snapshot into metric
 * families for the Prometheus serializer, while StatusJson writes its JSON by hand. Both
 * formatters work from the snapshot alone and do not go back to the live sources. The buffer, the
 * HTTP server and the unrecorded counter are optional sources, and their figures keep the
 * snapshot's initial values when the pointer is null.
 */
#include "metrics/page.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "httpd/server.h"

namespace hopgate::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

constexpr std::string_view kStatusClasses[httpd::kStatusClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Indexed by the numeric value of PassOutcome, so the order here must follow the enum; reordering
// either one would put figures under the wrong label.
constexpr std::string_view kOutcomes[kPassOutcomes] = {"loaded", "skipped", "failed"};
constexpr std::string_view kSkipReasons[tracking::kSkipReasons] = {"agent", "head", "no_agent"};

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Appends one sample to f. The type given to the family decides which member is filled, and the
// serializer reads the member that matches that type. Values are doubles, so integers above 2^53
// (9007199254740992) can lose their lowest digits. Histograms do not fit this helper and are built
// by hand in families.
void add(MetricFamily& f, double v, Labels labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f.type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(std::move(m));
}

// One family holding one sample.
MetricFamily single(std::string name, std::string help, MetricType type, double v) {
  // Type and value meet here: add looks at the type that family has just stored.
  MetricFamily f = family(std::move(name), std::move(help), type);
  add(f, v);
  return f;
}

// Builds the families in the order they appear on the page. A family with several samples is
// filled first and moved into out afterwards, so it must not be touched after its push_back.
std::vector<MetricFamily> families(const Reading& s) {
  constexpr MetricType kCounter = MetricType::Counter, kGauge = MetricType::Gauge;
  std::vector<MetricFamily> out;

  MetricFamily build = family("hopgate_build_info", "The service's version, as a label; always 1.", kGauge);
  // The version travels as a label because a sample's value can only be a number.
  add(build, 1, {{"version", std::string(s.version)}});
  out.push_back(std::move(build));

  MetricFamily req = family("hopgate_http_requests_total",
                            "Requests answered on the redirect listeners, by protocol and status class.", kCounter);
  // Writes a sample for every pair of protocol and status class, zeros included, so the series
  // exist from the first scrape and not just after the first such request.
  for (size_t p = 0; p < httpd::kProtocols; ++p) {
    for (size_t k = 0; k < httpd::kStatusClasses; ++k) {
      add(req, static_cast<double>(s.http.requests[p][k]),
          {{"protocol", std::string(httpd::ProtocolName(static_cast<httpd::Protocol>(p)))},
           {"status_class", std::string(kStatusClasses[k])}});
    }
  }
  out.push_back(std::move(req));
  out.push_back(single("hopgate_http_not_found_total", "Requests answered 404 on the redirect listeners.", kCounter,
                       static_cast<double>(s.http.not_found)));
  out.push_back(single("hopgate_http_open_connections", "Connections open on the redirect listeners.", kGauge,
                       static_cast<double>(s.http.open_connections)));
  out.push_back(single("hopgate_tls_handshake_failures_total",
                       "TLS connections that ended before their handshake completed.", kCounter,
                       static_cast<double>(s.http.tls_handshake_failures)));

  out.push_back(single("hopgate_map_version", "Version of the map served; 0 before one is held.", kGauge,
                       static_cast<double>(s.map_version)));
  out.push_back(single("hopgate_map_entries", "Codes in the map served.", kGauge, static_cast<double>(s.map_entries)));
  out.push_back(single("hopgate_reload_seconds_since_success",
                       "Seconds since the last successful reload pass, or since the start before the first.",
                       kGauge, s.seconds_since_success));
  // Left out until a pass has read a version; a 0 here would look like a real version.
  if (s.db.database_version) {
    out.push_back(single("hopgate_database_version", "The database's version as a reload pass last read it.",
                         kGauge, static_cast<double>(*s.db.database_version)));
  }
  // Can grow while the age since the last success stays small: Figures::Pass counts a skipped pass
  // as a success, but moves this time only when the pass reports matched.
  out.push_back(single("hopgate_map_seconds_since_match",
                       "Seconds since a reload pass last found the map at the database's version, or since the "
                       "start.",
                       kGauge, s.seconds_since_match));

  MetricFamily pass = family("hopgate_reload_pass_duration_seconds", "Reload passes by outcome, and their duration.",
                             MetricType::Histogram);
  // Emits a histogram for each outcome, including those that have not occurred yet.
  for (size_t o = 0; o < kPassOutcomes; ++o) {
    const Figures::PassFigures& pf = s.db.passes[o];
    ClientMetric m;
    m.label = {{"outcome", std::string(kOutcomes[o])}};
    m.histogram.sample_count = pf.count;
    m.histogram.sample_sum = pf.seconds;
    // Prometheus expects each bucket to include all smaller ones, while Figures counts each pass
    // in one bucket. The running sum converts them: stored counts 2, 0, 1 are written as 2, 2, 3.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < pf.buckets.size(); ++b) {
      cumulative += pf.buckets[b];
      // The last index lies past kPassBuckets and gets the bound +Inf. Its cumulative count equals
      // sample_count, because Figures::Pass raises count and one bucket together under its lock.
      m.histogram.bucket.push_back(
          {cumulative, b < kPassBuckets.size() ? kPassBuckets[b] : std::numeric_limits<double>::infinity()});
    }
    pass.metric.push_back(std::move(m));
  }
  out.push_back(std::move(pass));

  MetricFamily kinds = family("hopgate_reload_maps_total",
                              "Reload passes that published a map, by how they read it: full or incremental.",
                              kCounter);
  MetricFamily read = family("hopgate_reload_rows_total", "Rows read by the passes that published a map, by kind.",
                             kCounter);
  // One loop fills both families, so maps and rows carry the same kind labels and can be divided
  // to get rows per published map.
  for (size_t k = 0; k < kPassKinds; ++k) {
    const std::string kind = k == static_cast<size_t>(PassKind::kFull) ? "full" : "incremental";
    add(kinds, static_cast<double>(s.db.loaded_by_kind[k]), {{"kind", kind}});
    add(read, static_cast<double>(s.db.rows_by_kind[k]), {{"kind", kind}});
  }
  out.push_back(std::move(kinds));
  out.push_back(std::move(read));

  out.push_back(single("hopgate_notifications_total", "Change notifications received.", kCounter,
                       static_cast<double>(s.db.notifications)));
  out.push_back(single("hopgate_change_feed_subscribed", "1 while the change feed listens for notifications.",
                       kGauge, s.db.subscribed ? 1 : 0));
  out.push_back(single("hopgate_database_reachable", "1 when the database answered at the last contact.", kGauge,
                       s.db.reachable ? 1 : 0));
  out.push_back(single("hopgate_degraded", "1 in degraded mode: no database, nothing reloaded or tracked.", kGauge,
                       s.degraded ? 1 : 0));

  // The two outcomes share one family, so summing over the label gives the number of flushes
  // reported.
  MetricFamily flushes = family("hopgate_flushes_total", "Periodic flushes of clicks, by outcome.", kCounter);
  add(flushes, static_cast<double>(s.db.flushes_ok), {{"outcome", "ok"}});
  add(flushes, static_cast<double>(s.db.flushes_failed), {{"outcome", "failed"}});
  out.push_back(std::move(flushes));
  // A gauge, not a counter: the pending amount falls when clicks are written.
  out.push_back(single("hopgate_clicks_pending", "Counted clicks not yet written to the database.", kGauge,
                       static_cast<double>(s.pending.counts)));
  out.push_back(single("hopgate_events_pending", "Click events kept in memory, not yet written.", kGauge,
                       static_cast<double>(s.pending.events)));
  out.push_back(single("hopgate_clicks_unrecorded_total",
                       "Clicks of tracked codes not recorded: degraded mode, no database to write them to.",
                       kCounter, static_cast<double>(s.unrecorded)));
  MetricFamily skipped = family("hopgate_clicks_skipped_total",
                                "Redirects of tracked codes not recorded as no person's click, by reason.", kCounter);
  // The reason names are looked up by position, so kSkipReasons in this file must keep the order
  // in which the skip figures are indexed.
  for (size_t r = 0; r < tracking::kSkipReasons; ++r) {
    add(skipped, static_cast<double>(s.skipped[r]), {{"reason", std::string(kSkipReasons[r])}});
  }
  out.push_back(std::move(skipped));
  MetricFamily rows = family("hopgate_rows_written_total", "Rows written to the database, by table.", kCounter);
  add(rows, static_cast<double>(s.db.rows_counters), {{"table", "click_counters"}});
  add(rows, static_cast<double>(s.db.rows_events), {{"table", "click_events"}});
  out.push_back(std::move(rows));

  out.push_back(single("hopgate_spool_bytes", "Size of the spool file of refused events.", kGauge,
                       static_cast<double>(s.spool_bytes)));
  out.push_back(single("hopgate_spool_lines_drained_total", "Spooled events written to the database.", kCounter,
                       static_cast<double>(s.db.lines_drained)));
  out.push_back(single("hopgate_events_dropped_total", "Click events lost: refused by the spool (full or unwritable).",
                       kCounter, static_cast<double>(s.spool_dropped)));
  // Zero means there is no expiry to show. Written out, it would read as a certificate that
  // expired in 1970.
  if (s.http.tls_not_after != 0) {
    out.push_back(single("hopgate_tls_cert_expiry_timestamp_seconds",
                         "When the certificate served expires (the earliest of the TLS listeners'), in seconds "
                         "since the epoch.",
                         kGauge, static_cast<double>(s.http.tls_not_after)));
  }

  // Either all the process figures appear or none do: the optional is empty when reading them
  // failed.
  if (s.process) {
    const Process& p = *s.process;
    out.push_back(single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", kCounter,
                         p.cpu_seconds));
    out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.", kGauge,
                         static_cast<double>(p.resident_bytes)));
    out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.", kGauge,
                         static_cast<double>(p.virtual_bytes)));
    out.push_back(single("process_open_fds", "Number of open file descriptors.", kGauge,
                         static_cast<double>(p.open_fds)));
    out.push_back(single("process_max_fds", "Maximum number of open file descriptors.", kGauge,
                         static_cast<double>(p.max_fds)));
    out.push_back(single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                         kGauge, p.start_time_seconds));
  }
  return out;
}

void appendInt(std::string& out, int64_t v) { out += std::to_string(v); }

// A time that is not set yet becomes the bare word null, without quotes, so readers can tell "not
// yet" from a real time.
void appendTime(std::string& out, const std::optional<base::Instant>& t) {
  if (!t) {
    out += "null";
    return;
  }
  out += '"';
  t->AppendRFC3339(out);  // digits, '-', ':', 'T', '.', 'Z' and '+': nothing to escape
  out += '"';
}

}  // namespace

// Gives an empty string when building or serializing throws a standard exception, so that
// exception does not reach the request handler.
std::string Exposition(const Reading& s) {
  try {
    return prometheus::TextSerializer().Serialize(families(s));
  } catch (const std::exception&) {
    // The serializer writes into a string stream; only running out of memory can throw.
    return {};
  }
}

// Writes the keys in a fixed order, ending with a newline. Apart from the version and the times,
// the values are integers, booleans or null, which need no quoting or escaping.
std::string StatusJson(const Reading& s) {
  std::string out = "{\"version\":\"";
  for (const char c : s.version) {
    // Fixed at build time; a character that would need escaping is left out rather than escaped.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  out += "\",\"degraded\":";
  out += s.degraded ? "true" : "false";
  out += ",\"map_version\":";
  // appendInt returns void, and both arms of a conditional must agree in type, hence the cast on
  // the other arm. Null marks that no map is held, which a 0 could not tell apart from a version.
  s.map_held ? appendInt(out, s.map_version) : void(out += "null");
  out += ",\"map_entries\":";
  s.map_held ? appendInt(out, s.map_entries) : void(out += "null");
  out += ",\"last_successful_pass\":";
  appendTime(out, s.db.last_success);
  out += ",\"last_pass_attempt\":";
  appendTime(out, s.db.last_attempt);
  out += ",\"database_reachable\":";
  out += s.db.reachable ? "true" : "false";
  out += ",\"change_feed_subscribed\":";
  out += s.db.subscribed ? "true" : "false";
  out += ",\"spool_bytes\":";
  appendInt(out, s.spool_bytes);
  out += ",\"pending_counts\":";
  appendInt(out, s.pending.counts);
  out += ",\"pending_events\":";
  appendInt(out, s.pending.events);
  out += "}\n";
  return out;
}

// Completes the snapshot for the metrics page. The status document skips this step and so avoids
// reading the process figures it would not show.
Reading Page::Read() const {
  Reading s = readStatus();
  if (src_.http != nullptr) s.http = src_.http->Stats();
  s.spool_dropped = src_.spool.Dropped();
  if (src_.buffer != nullptr) s.skipped = src_.buffer->Skips();
  // The condition holds only for a successful result; on failure s.process stays empty and
  // families leaves that group out.
  if (base::Result<Process> p = ReadProcess()) s.process = *p;
  return s;
}

Reading Page::readStatus() const {
  Reading s;
  s.version = src_.version;
  // Degraded mode is defined by the absence of a tracking buffer, so the pending figures below are
  // not filled in that mode.
  s.degraded = src_.buffer == nullptr;
  // The shared pointer keeps this one map alive for the block, so version and entry count belong
  // together even if a newer map is published meanwhile.
  if (const std::shared_ptr<const rmap::Map> m = src_.holder.Current()) {
    s.map_held = true;
    s.map_version = m->Version;
    s.map_entries = static_cast<int64_t>(m->size());
  }
  s.db = src_.figures.Read();
  // Read after the figures were copied: the steady clock does not go back, so the times in the
  // copy cannot lie after now and give negative ages.
  const auto now = Figures::Clock::now();
  // Before the first success the age runs from the start. Started at 100 s and read at 160 s, it
  // is 60; with a success at 150 s it is 10.
  s.seconds_since_success =
      std::chrono::duration<double>(now - s.db.last_success_at.value_or(src_.started)).count();
  s.seconds_since_match = std::chrono::duration<double>(now - s.db.last_match_at.value_or(src_.started)).count();
  if (src_.buffer != nullptr) s.pending = src_.buffer->Pending();
  if (src_.unrecorded != nullptr) s.unrecorded = src_.unrecorded->Count();
  s.spool_bytes = src_.spool.Bytes();
  return s;
}

// Paths are compared exactly, and a known path with a method other than GET or HEAD falls through
// to the same 404 as an unknown path. HEAD is handled like GET here, body included.
void Page::Serve(const httpd::Request& req, httpd::Response& resp) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (get && req.path == "/metrics") {
    resp.status = 200;
    // 0.0.4 is the version of the Prometheus text format, not of this service, and scrapers use it
    // to choose their parser.
    resp.AddHeader("Content-Type", "text/plain; version=0.0.4");
    resp.body = Exposition(Read());
    return;
  }
  if (get && req.path == "/status") {
    resp.status = 200;
    resp.AddHeader("Content-Type", "application/json");
    resp.body = StatusJson(readStatus());
    return;
  }
  httpd::WriteError(resp, 404, "404 page not found");
}

}  // namespace hopgate::metrics
