#include "config/config.h"

#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "flags/flagset.h"

namespace hopgate::config {
namespace {

using namespace std::chrono_literals;

// White space as Unicode defines it (the ASCII controls \t \n \v \f \r, the space, NEL, NBSP and
// the other Unicode spaces and separators), so that a value pasted with a no-break space still
// trims.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// s without leading and trailing white space. Bytes that are not valid UTF-8 are never space.
std::string trimSpace(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    if (!(r.valid && isSpace(r.value))) {
      if (begin == s.size()) begin = i;
      end = i + r.size;
    }
    i += r.size;
  }
  if (begin >= end) return "";
  return std::string(s.substr(begin, end - begin));
}

// An environment value as set, white space included; unset reads as empty.
std::string asIs(const Getenv& getenv, const std::string& name) {
  return getenv(name).value_or("");
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string env(const std::string& name, const std::string& def, const Getenv& getenv) {
  const std::optional<std::string> v = getenv(name);
  if (!v) return def;
  std::string trimmed = trimSpace(*v);
  if (trimmed.empty()) return def;
  return trimmed;
}

base::Result<void> Config::Validate() const {
  if (PGConnURI.empty())
    return std::unexpected(base::MakeError(base::Errc::kInvalid, "PG_CONN_URI is required"));
  if (SnapshotPath.empty())
    return std::unexpected(base::MakeError(base::Errc::kInvalid, "snapshot path is required"));
  if (Port.empty())
    return std::unexpected(base::MakeError(base::Errc::kInvalid, "port is required"));
  return {};
}

LoadResult Load(const std::vector<std::string>& args, const Getenv& getenv, int out_fd) {
  Config c;
  std::string bindAddress;
  flags::FlagSet fs("redirector", out_fd);

  fs.StringVar(&c.Port, "port", env("PORT", "8080", getenv), "non-TLS port");
  fs.StringVar(&c.TLSPort, "tls-port", env("TLS_PORT", "8443", getenv), "TLS port");
  fs.BoolVar(&c.TLSEnabled, "tls-enabled", getenv("TLS_ENABLED") == "true", "enable TLS");
  fs.StringVar(&c.CertFile, "cert-file", asIs(getenv, "TLS_CERT_FILE"), "TLS cert file");
  fs.StringVar(&c.KeyFile, "key-file", asIs(getenv, "TLS_KEY_FILE"), "TLS key file");
  // The connection string may hold a password: registered with no default so that the usage text
  // never shows it, and only then given the environment's value.
  fs.StringVar(&c.PGConnURI, "pg-conn-uri", "", "local PostgreSQL URI");
  c.PGConnURI = asIs(getenv, "PG_CONN_URI");
  fs.StringVar(&c.SnapshotPath, "snapshot-path", env("SNAPSHOT_PATH", kDefaultSnapshotPath, getenv),
               "last-good snapshot path");
  fs.StringVar(&c.SpoolPath, "spool-path", env("SPOOL_PATH", kDefaultSpoolPath, getenv),
               "click spool path");
  fs.StringVar(&c.GlobalFallback, "global-fallback", asIs(getenv, "GLOBAL_FALLBACK"),
               "fallback URL for expired links without one");
  fs.StringVar(&c.TrustedProxies, "trusted-proxies", asIs(getenv, "TRUSTED_PROXIES"),
               "comma-separated CIDRs whose X-Forwarded-For is believed (empty = always use the "
               "peer address)");
  fs.StringVar(&bindAddress, "bind-address", asIs(getenv, "BIND_ADDRESS"),
               "bind address (repeatable via args)");
  fs.DurationVar(&c.ReconcileEvery, "reconcile-every", 1h, "safety-net reconcile interval");
  fs.DurationVar(&c.CounterFlushEvery, "counter-flush-every", 1min, "counter flush window");
  fs.IntVar(&c.EventBatchSize, "event-batch-size", 500, "full-tracking event flush batch size");

  if (auto parsed = fs.Parse(args); !parsed) return {std::nullopt, std::move(parsed.error())};

  // Positional arguments are the bind addresses and win over the flag and the variable; an empty
  // one, like an empty list, means all interfaces.
  if (!fs.Args().empty()) {
    c.BindAddrs = fs.Args();
  } else if (!bindAddress.empty()) {
    c.BindAddrs = {bindAddress};
  } else {
    c.BindAddrs = {""};
  }

  LoadResult result;
  if (auto valid = c.Validate(); !valid) result.err = std::move(valid.error());
  result.config = std::move(c);
  return result;
}

}  // namespace hopgate::config
