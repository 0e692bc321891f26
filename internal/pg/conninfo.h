#pragma once
// pg: connection strings. A string is a libpq connection string in either form (a URI beginning
// "postgres://" or "postgresql://", or keyword=value pairs) that may also carry the pool's own
// pool_* settings. ParseConnString takes those out and validates them before libpq sees the rest,
// and no error it returns shows a password in the clear. Pure functions; thread-safe.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hopgate::pg {

using Duration = std::chrono::nanoseconds;

// The pool's settings. Zero durations for jitter and ping timeout mean "none".
struct PoolConfig {
  int max_conns = 4;        // > 0; default max(4, hardware threads)
  int min_conns = 0;        // kept open, opened in the background
  int min_idle_conns = 0;   // idle connections kept open
  Duration max_conn_lifetime = std::chrono::hours(1);
  Duration max_conn_idle_time = std::chrono::minutes(30);
  Duration health_check_period = std::chrono::minutes(1);
  Duration max_conn_lifetime_jitter{0};
  Duration ping_timeout{0};
};

struct ConnString {
  PoolConfig pool;
  // The string with the pool_* keys removed, otherwise as given (same form), for libpq.
  std::string libpq;
  // The string as given, with its passwords masked (MaskPassword), for error texts.
  std::string masked;
  // The passwords the string as given carries (Secrets), for Scrub.
  std::vector<std::string> secrets;
  // The password file libpq reads before each connection (the string's passfile, else
  // PGPASSFILE, else ~/.pgpass); empty when the string or PGPASSWORD gives a password, so that
  // libpq reads none.
  std::string passfile;
};

// Splits and validates `s`: the pool_* keys are removed and parsed, the rest must be accepted by
// libpq's own parser (PQconninfoParse). Errors have kind kInvalid and read
// `cannot parse "<masked string>": <reason>`.
[[nodiscard]] base::Result<ConnString> ParseConnString(std::string_view s);

// Resolves what libpq would take from outside the string before connecting with `cs`: the
// connection service file (a service= key or PGSERVICE) and the defaults from the environment.
// Opens no connection. Error kind kInvalid `cannot parse "<cs.masked>": <libpq's reason>` (such
// as `definition of service "x" not found`) when they cannot be resolved.
[[nodiscard]] base::Result<void> CheckServices(const ConnString& cs);

// Why libpq ignores the password file `passfile` when it exists: it is not a plain file, or group
// or other users may access it (libpq's own words: "has group or world access; permissions
// should be u=rw (0600) or less"). nullopt when libpq would read it, or there is none.
std::optional<std::string> PassfileProblem(const std::string& passfile);

// `s` with every password it carries (URI user info, password= in either form) replaced by
// "xxxxx". Best effort on malformed input: text that cannot be tokenised is kept only up to the
// first doubt.
std::string MaskPassword(std::string_view s);

// The password texts `s` carries, raw and percent-decoded, for scrubbing messages that may echo
// them.
std::vector<std::string> Secrets(std::string_view s);

// `msg` with every occurrence of each of `secrets` replaced by "xxxxx".
std::string Scrub(std::string msg, const std::vector<std::string>& secrets);

}  // namespace hopgate::pg
