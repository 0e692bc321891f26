#include "config/config.h"

#include <charconv>
#include <cstdlib>

#include "base/duration.h"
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
bool extensionBool(const Getenv& getenv, const std::string& name, std::vector<Problem>& problems) {
  const std::string v = asIs(getenv, name);
  if (v.empty() || v == "false") return false;
  if (v == "true") return true;
  problems.push_back({name, name + " must be \"true\" or \"false\""});
  return false;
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

// A text extension whose value `ok` refuses is a problem ("<NAME> "<value>": <why>"), and off.
std::string checkedText(const Getenv& getenv, const std::string& name, bool (*ok)(std::string_view),
                        std::string_view why, std::vector<Problem>& problems) {
  std::string v = asIs(getenv, name);
  if (v.empty() || ok(v)) return v;
  problems.push_back({name, name + " " + base::Quote(v) + ": " + std::string(why)});
  return "";
}

// Every extension's variable; a value one does not take is a problem, and leaves it off.
Extensions parseExtensions(const Getenv& getenv, std::vector<Problem>& problems) {
  Extensions x;
  x.MetricsAddr = asIs(getenv, "METRICS_ADDR");
  if (std::string why; !x.MetricsAddr.empty() && !netaddr::ParseListenAddr(x.MetricsAddr, &why)) {
    problems.push_back({"METRICS_ADDR", "METRICS_ADDR " + base::Quote(x.MetricsAddr) + ": " + why});
    x.MetricsAddr.clear();
  }
  x.TrackingSkipBots = extensionBool(getenv, "TRACKING_SKIP_BOTS", problems);
  x.TrackingAnonymizeIP = extensionBool(getenv, "TRACKING_ANONYMIZE_IP", problems);
  x.TrackingCountryHeader =
      checkedText(getenv, "TRACKING_COUNTRY_HEADER", isFieldName, "not a header name", problems);
  x.NotFoundFallback =
      checkedText(getenv, "NOT_FOUND_FALLBACK", isAbsoluteWebURL, "not an absolute http or https URL", problems);
  x.QueryPassthrough = extensionBool(getenv, "QUERY_PASSTHROUGH", problems);
  x.MapChangeLog = extensionBool(getenv, "MAP_CHANGE_LOG", problems);
  if (const std::optional<std::string> v = getenv("HOPGATE_IO_THREADS")) {
    int n = 0;
    const char* end = v->data() + v->size();
    if (auto [p, ec] = std::from_chars(v->data(), end, n); ec == std::errc() && p == end && n >= 1 && n <= 256) {
      x.IOThreads = n;
    }
  }
  x.IOUring = getenv("HOPGATE_IO_URING") != "0";
  if (const std::string v = asIs(getenv, "SHUTDOWN_DRAIN"); !v.empty()) {
    const base::Result<std::chrono::nanoseconds> d = base::ParseDuration(v);
    if (!d || *d < std::chrono::nanoseconds::zero()) {
      problems.push_back({"SHUTDOWN_DRAIN", "SHUTDOWN_DRAIN " + base::Quote(v) +
                                                ": not a duration of 0 or more (such as 10s or 1m30s)"});
    } else {
      x.ShutdownDrain = *d;
    }
  }
  x.TLSTicketKeyFile = asIs(getenv, "TLS_TICKET_KEY_FILE");
  x.LogPipeline = extensionBool(getenv, "LOG_PIPELINE", problems);
  // CHECK_CONFIG's value is read by main (CheckRequested); one it does not take is refused here.
  (void)extensionBool(getenv, "CHECK_CONFIG", problems);
  return x;
}

// The command line and the variables of the specified settings, without the extensions.
base::Result<Config> parseSettings(const std::vector<std::string>& args, const Getenv& getenv, int out_fd) {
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
  return c;
}

// The three required settings, each that is missing, in Validate's order.
std::vector<Problem> missingSettings(const Config& c) {
  std::vector<Problem> out;
  if (c.PGConnURI.empty()) out.push_back({"PG_CONN_URI", "PG_CONN_URI is required"});
  if (c.SnapshotPath.empty()) out.push_back({"SNAPSHOT_PATH", "snapshot path is required"});
  if (c.Port.empty()) out.push_back({"PORT", "port is required"});
  return out;
}

base::Error invalid(const Problem& p) { return base::MakeError(base::Errc::kInvalid, p.text); }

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
  const std::vector<Problem> missing = missingSettings(*this);
  if (!missing.empty()) return base::unexpected(invalid(missing.front()));
  return {};
}

base::Result<Config> Parse(const std::vector<std::string>& args, const Getenv& getenv, int out_fd) {
  HG_ASSIGN_OR_RETURN(Config c, parseSettings(args, getenv, out_fd));
  std::vector<Problem> problems;
  c.Ext = parseExtensions(getenv, problems);
  if (!problems.empty()) return base::unexpected(invalid(problems.front()));
  return c;
}

base::Result<Config> Load(const std::vector<std::string>& args, const Getenv& getenv, int out_fd) {
  HG_ASSIGN_OR_RETURN(Config c, Parse(args, getenv, out_fd));
  HG_RETURN_IF_ERROR(c.Validate());
  return c;
}

Inspection Inspect(const std::vector<std::string>& args, const Getenv& getenv) {
  Inspection out;
  base::Result<Config> c = parseSettings(args, getenv, -1);
  if (!c) {
    out.problems.push_back({"flags", c.error().text});
    return out;
  }
  c->Ext = parseExtensions(getenv, out.problems);
  for (Problem& p : missingSettings(*c)) out.problems.push_back(std::move(p));
  out.cfg = std::move(*c);
  return out;
}

bool CheckRequested(const Getenv& getenv) { return getenv("CHECK_CONFIG") == "true"; }

}  // namespace hopgate::config
