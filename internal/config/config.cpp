#include "config/config.h"

#include <charconv>
#include <cstdlib>

#include "base/text.h"
#include "flags/flagset.h"
#include "netaddr/netaddr.h"

namespace hopgate::config {
namespace {

using namespace std::chrono_literals;

// An environment value as set, white space included; unset reads as empty.
std::string asIs(const Getenv& getenv, const std::string& name) {
  return getenv(name).value_or("");
}

// An extension's boolean: unset or empty is off; otherwise exactly "true" or "false". Stricter than
// TLS_ENABLED, so that "True" or "1" does not quietly leave a privacy setting off.
base::Result<bool> extensionBool(const Getenv& getenv, const std::string& name) {
  const std::string v = asIs(getenv, name);
  if (v.empty() || v == "false") return false;
  if (v == "true") return true;
  return base::unexpected(base::MakeError(base::Errc::kInvalid, name + " must be \"true\" or \"false\""));
}

base::Error extensionError(std::string_view name, const std::string& value, std::string_view why) {
  return base::MakeError(base::Errc::kInvalid, std::string(name) + " " + base::Quote(value) + ": " + std::string(why));
}

// An HTTP field name: one or more token characters.
bool isFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An absolute http or https URL with a host. Unknown codes are sent there, so it must lead away
// from this service's paths: a relative target ("/home") that is itself no code would answer
// every unknown code with a redirect to another unknown code, round and round.
bool isAbsoluteWebURL(std::string_view u) {
  for (const char c : u) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const size_t sep = u.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(u.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = u.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

base::Result<Extensions> parseExtensions(const Getenv& getenv) {
  Extensions x;
  x.MetricsAddr = asIs(getenv, "METRICS_ADDR");
  if (!x.MetricsAddr.empty()) {
    std::string_view why;
    const std::optional<netaddr::HostPort> hp = netaddr::SplitHostPort(x.MetricsAddr, &why);
    if (hp && !netaddr::ParsePort(hp->port)) why = "invalid port";
    if (!hp || !why.empty()) return base::unexpected(extensionError("METRICS_ADDR", x.MetricsAddr, why));
  }
  HG_ASSIGN_OR_RETURN(x.TrackingSkipBots, extensionBool(getenv, "TRACKING_SKIP_BOTS"));
  HG_ASSIGN_OR_RETURN(x.TrackingAnonymizeIP, extensionBool(getenv, "TRACKING_ANONYMIZE_IP"));
  x.TrackingCountryHeader = asIs(getenv, "TRACKING_COUNTRY_HEADER");
  if (!x.TrackingCountryHeader.empty() && !isFieldName(x.TrackingCountryHeader)) {
    return base::unexpected(extensionError("TRACKING_COUNTRY_HEADER", x.TrackingCountryHeader, "not a header name"));
  }
  x.NotFoundFallback = asIs(getenv, "NOT_FOUND_FALLBACK");
  if (!x.NotFoundFallback.empty() && !isAbsoluteWebURL(x.NotFoundFallback)) {
    return base::unexpected(
        extensionError("NOT_FOUND_FALLBACK", x.NotFoundFallback, "not an absolute http or https URL"));
  }
  HG_ASSIGN_OR_RETURN(x.QueryPassthrough, extensionBool(getenv, "QUERY_PASSTHROUGH"));
  HG_ASSIGN_OR_RETURN(x.MapChangeLog, extensionBool(getenv, "MAP_CHANGE_LOG"));
  if (const std::optional<std::string> v = getenv("HOPGATE_IO_THREADS")) {
    int n = 0;
    const char* end = v->data() + v->size();
    if (auto [p, ec] = std::from_chars(v->data(), end, n); ec == std::errc() && p == end && n >= 1 && n <= 256) {
      x.IOThreads = n;
    }
  }
  x.IOUring = getenv("HOPGATE_IO_URING") != "0";
  return x;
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
  std::string trimmed(base::TrimSpace(*v));
  if (trimmed.empty()) return def;
  return trimmed;
}

base::Result<void> Config::Validate() const {
  if (PGConnURI.empty())
    return base::unexpected(base::MakeError(base::Errc::kInvalid, "PG_CONN_URI is required"));
  if (SnapshotPath.empty())
    return base::unexpected(base::MakeError(base::Errc::kInvalid, "snapshot path is required"));
  if (Port.empty())
    return base::unexpected(base::MakeError(base::Errc::kInvalid, "port is required"));
  return {};
}

base::Result<Config> Parse(const std::vector<std::string>& args, const Getenv& getenv, int out_fd) {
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

  HG_RETURN_IF_ERROR(fs.Parse(args));

  // Positional arguments are the bind addresses and win over the flag and the variable; an empty
  // one, like an empty list, means all interfaces.
  if (!fs.Args().empty()) {
    c.BindAddrs = fs.Args();
  } else if (!bindAddress.empty()) {
    c.BindAddrs = {bindAddress};
  } else {
    c.BindAddrs = {""};
  }

  HG_ASSIGN_OR_RETURN(c.Ext, parseExtensions(getenv));
  return c;
}

base::Result<Config> Load(const std::vector<std::string>& args, const Getenv& getenv, int out_fd) {
  HG_ASSIGN_OR_RETURN(Config c, Parse(args, getenv, out_fd));
  HG_RETURN_IF_ERROR(c.Validate());
  return c;
}

}  // namespace hopgate::config
