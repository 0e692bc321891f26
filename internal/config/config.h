#pragma once
// config: the service's settings, read once at start-up from the environment and the command line
// (a flag overrides its environment variable, which overrides the built-in default). After Load
// returns nothing changes a Config, so any thread may read it without locking.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hopgate::config {

inline constexpr char kDefaultSnapshotPath[] = "/var/lib/hopgate/map.snap";
inline constexpr char kDefaultSpoolPath[] = "/var/lib/hopgate/spool.jsonl";

// Settings beyond the command line: environment variables only, so that the flags and their usage
// text stay as they are. Unset (or empty), each leaves the service exactly as it is without it.
struct Extensions {
  // METRICS_ADDR: host:port of a plain-HTTP listener for /metrics and /status; empty for none.
  // Checked by the listen-address rule every listener follows (netaddr::ParseListenAddr).
  std::string MetricsAddr;
  // TRACKING_SKIP_BOTS: redirects of crawlers, link previews and HEAD requests are not recorded.
  bool TrackingSkipBots = false;
  // TRACKING_ANONYMIZE_IP: the address stored with an event is cut to its /24 (IPv4) or /48.
  bool TrackingAnonymizeIP = false;
  // TRACKING_COUNTRY_HEADER: the name of the request header in which a trusted proxy in front
  // (a CDN's edge) gives the visitor's country ("CF-IPCountry"); empty for none.
  std::string TrackingCountryHeader;
  // NOT_FOUND_FALLBACK: redirect target for codes that are not in the map; empty: 404.
  std::string NotFoundFallback;
  // QUERY_PASSTHROUGH: the request's query string is carried over to the target of a redirect.
  bool QueryPassthrough = false;
  // MAP_CHANGE_LOG: a change log in the database beside the schema; passes read only the rows
  // changed since the held map, and changes go to a journal beside the snapshot file.
  bool MapChangeLog = false;
  // Two tuning knobs of the HTTP server, for tests and side-by-side benchmarks, lenient as they
  // always were: HOPGATE_IO_THREADS, the I/O thread count, 1 to 256 (0, the default, for one per
  // hardware thread; any other value is ignored), and HOPGATE_IO_URING, "0" to keep
  // connections (plain and TLS) on epoll instead of io_uring.
  int IOThreads = 0;
  bool IOUring = true;
  // SHUTDOWN_DRAIN: how long, after SIGINT or SIGTERM, /ready answers 503 while every listener
  // keeps serving, before the shutdown begins; a duration of 0 or more. 0: no drain.
  std::chrono::nanoseconds ShutdownDrain{0};
  // TLS_TICKET_KEY_FILE: a secret file from which every instance derives the same session ticket
  // keys; empty for keys of this process alone.
  std::string TLSTicketKeyFile;
  // LOG_PIPELINE: log records for a log pipeline: outage warnings at most once per kind in 30
  // seconds with a count of those left out, a record when an outage ends, and ERROR "serve"
  // naming the address a listener bound or tried.
  bool LogPipeline = false;

  bool operator==(const Extensions&) const = default;
};

struct Config {
  // Addresses to listen on, one listener each, without port; never empty after Load. The empty
  // text means all interfaces.
  std::vector<std::string> BindAddrs;
  std::string Port;      // plain HTTP listeners
  std::string TLSPort;   // TLS listeners
  bool TLSEnabled = false;
  std::string CertFile;
  std::string KeyFile;
  std::string PGConnURI;  // a secret: never log or print it
  std::string SnapshotPath;
  std::string SpoolPath;
  std::string GlobalFallback;   // empty for none
  std::string TrustedProxies;   // as written by the operator; run parses it once at start
  std::chrono::nanoseconds ReconcileEvery{};
  std::chrono::nanoseconds CounterFlushEvery{};
  int64_t EventBatchSize = 0;  // parsed and kept, but nothing reads it
  Extensions Ext;

  // The first failed check, in this order: "PG_CONN_URI is required" (PGConnURI empty), "snapshot
  // path is required", "port is required". Kind Errc::kInvalid. Nothing else is checked.
  [[nodiscard]] base::Result<void> Validate() const;

  bool operator==(const Config&) const = default;
};

// Looks up an environment variable: its value, or nullopt when it is unset.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// One thing wrong with the settings: the setting it is about (its environment variable, or
// "flags" for the command line) and the error text Load would give for it.
struct Problem {
  std::string setting;
  std::string text;

  bool operator==(const Problem&) const = default;
};

// The process environment, for Getenv.
std::optional<std::string> ProcessEnv(const std::string& name);

// The variable's value with leading and trailing (Unicode) white space removed, or `def` when it is unset
// or nothing is left.
std::string env(const std::string& name, const std::string& def, const Getenv& getenv = ProcessEnv);

// Builds the Config from the environment (through getenv) and args, the command-line arguments
// after the program's name, without validating it. A parse error's line and the usage text, or for
// -h / -help the usage text alone ("flag: help requested"), are written to out_fd (standard error
// in the service; a negative fd discards them), and the parse error is returned. An extension's
// variable that is set to something it does not take is an error too (kind Errc::kInvalid), the
// first such: a METRICS_ADDR the listen-address rule refuses (`METRICS_ADDR "<value>": <why>`), a
// SHUTDOWN_DRAIN that is not a duration of 0 or more, a boolean other than "true" or "false"
// (`TRACKING_SKIP_BOTS must be "true" or "false"`), a TRACKING_COUNTRY_HEADER that is not an HTTP
// field name (`TRACKING_COUNTRY_HEADER "<value>": not a header name`), a NOT_FOUND_FALLBACK that
// is not an absolute http or https URL with a host and without blanks or control characters
// (`NOT_FOUND_FALLBACK "<value>": not an absolute http or https URL`). Writes no log record.
[[nodiscard]] base::Result<Config> Parse(const std::vector<std::string>& args,
                                         const Getenv& getenv = ProcessEnv, int out_fd = 2);

// Parse, then Validate: the Config, or the first error of either. Every error is meant to be fatal.
[[nodiscard]] base::Result<Config> Load(const std::vector<std::string>& args,
                                        const Getenv& getenv = ProcessEnv, int out_fd = 2);

// Everything Load would refuse, rather than its first error: a command line that does not parse
// (one problem, "flags", and no Config), or else every extension variable that holds what it does
// not take and every required setting left empty, in that order. Writes nothing anywhere.
struct Inspection {
  std::optional<Config> cfg;  // when the command line parsed
  std::vector<Problem> problems;
};
Inspection Inspect(const std::vector<std::string>& args, const Getenv& getenv = ProcessEnv);

// Whether CHECK_CONFIG is "true": the process checks its settings instead of serving. Any other
// value but "false" or empty is refused by Load like every extension's.
bool CheckRequested(const Getenv& getenv = ProcessEnv);

}  // namespace hopgate::config
