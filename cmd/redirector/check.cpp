#include "redirector/check.h"

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "base/file.h"
#include "base/text.h"
#include "httpd/server.h"
#include "netaddr/netaddr.h"
#include "pg/conninfo.h"
#include "redirector/service.h"
#include "server/client_ip.h"

namespace hopgate::redirector {
namespace {

using config::Problem;

// The number a listener's port stands for: its digits (the listen-address rule has checked their
// range), or the system's entry for a service name. nullopt for a name the system does not know.
std::optional<int> portNumber(const std::string& port) {
  if (const std::optional<uint16_t> n = netaddr::ParsePort(port)) return *n;
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

std::string errnoText(int err) { return std::strerror(err); }

// Whether a host stands for every interface, as the listener takes it.
bool wildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

class Checker {
 public:
  explicit Checker(std::vector<Problem>& out) : out_(out) {}

  void add(std::string setting, std::string text) { out_.push_back({std::move(setting), std::move(text)}); }

  // The port the listeners use: a number or a known service; empty (TLS_PORT only) for a free one.
  std::optional<int> listenPort(const std::string& setting, const std::string& port) {
    if (port.empty()) return std::nullopt;
    std::string why;
    if (!netaddr::ParseListenAddr(":" + port, &why)) {
      add(setting, setting + " " + base::Quote(port) + ": " + why);
      return std::nullopt;
    }
    const std::optional<int> n = portNumber(port);
    if (!n) add(setting, setting + " " + base::Quote(port) + ": not a number nor a service name this system knows");
    return n;
  }

  // Each bind address as a listener takes it: the listen-address rule, a host name the resolver
  // knows, no address twice (the second listener could not open).
  void bindAddresses(const std::vector<std::string>& binds) {
    std::set<std::string> seen;
    for (const std::string& b : binds) {
      std::string why;
      const std::optional<netaddr::ListenAddr> la = netaddr::ParseListenAddr(netaddr::JoinHostPort(b, "0"), &why);
      if (!la) {
        add("BIND_ADDRESS", "bind address " + base::Quote(b) + ": " + why);
        continue;
      }
      if (!seen.insert(b).second) {
        add("BIND_ADDRESS", "bind address " + base::Quote(b) + " is given twice: the second listener cannot open");
        continue;
      }
      if (la->all_interfaces || netaddr::ParseAddr(la->host, netaddr::Zone::kDrop)) continue;
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_PASSIVE;
      addrinfo* res = nullptr;
      const int rc = getaddrinfo(la->host.c_str(), nullptr, &hints, &res);
      if (res != nullptr) freeaddrinfo(res);
      if (rc != 0) add("BIND_ADDRESS", "bind address " + base::Quote(b) + ": lookup: " + gai_strerror(rc));
    }
  }

  void tls(const config::Config& c) {
    if (c.CertFile.empty()) add("TLS_CERT_FILE", "TLS_CERT_FILE is required with TLS_ENABLED");
    if (c.KeyFile.empty()) add("TLS_KEY_FILE", "TLS_KEY_FILE is required with TLS_ENABLED");
    if (!c.CertFile.empty() && !c.KeyFile.empty()) {
      if (base::Result<void> r = httpd::CheckTlsFiles({c.CertFile, c.KeyFile}); !r) {
        // The text names the file at fault; a key that does not fit its certificate is the key's.
        const bool key = r.error().text.find(c.KeyFile) != std::string::npos;
        add(key ? "TLS_KEY_FILE" : "TLS_CERT_FILE", r.error().text);
      }
    }
    if (!c.Ext.TLSTicketKeyFile.empty()) {
      if (base::Result<void> r = httpd::CheckTicketKeyFile(c.Ext.TLSTicketKeyFile); !r) {
        add("TLS_TICKET_KEY_FILE", r.error().text);
      }
    }
  }

  // METRICS_ADDR (already in the listen-address rule's form) must not take a port a redirect
  // listener takes on an address both would bind.
  void metrics(const config::Config& c, std::optional<int> serving) {
    const std::optional<netaddr::ListenAddr> la = netaddr::ParseListenAddr(c.Ext.MetricsAddr);
    if (!la) return;
    const std::optional<int> port = portNumber(la->port);
    if (!port) {
      add("METRICS_ADDR", "METRICS_ADDR " + base::Quote(c.Ext.MetricsAddr) +
                              ": the port is not a number nor a service name this system knows");
      return;
    }
    if (*port == 0 || serving != port) return;
    for (const std::string& b : c.BindAddrs) {
      if (wildcard(b) || wildcard(la->host) || b == la->host) {
        add("METRICS_ADDR", "METRICS_ADDR " + base::Quote(c.Ext.MetricsAddr) + ": port " + std::to_string(*port) +
                                " is the redirect listeners' port on bind address " + base::Quote(b));
        return;
      }
    }
  }

  // The snapshot's directory is created when missing: the nearest one that exists must let this
  // process create in it.
  void snapshotDir(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      add("SNAPSHOT_PATH", "snapshot path " + path + " is a directory");
      return;
    }
    std::string dir = base::DirOf(path);
    while (::stat(dir.c_str(), &st) != 0 && errno == ENOENT && base::DirOf(dir) != dir) dir = base::DirOf(dir);
    writableDir("SNAPSHOT_PATH", dir);
  }

  // The spool's directory is never created: it must exist. A spool file already there is appended to.
  void spool(const std::string& path) {
    if (path.empty()) return;
    if (!writableDir("SPOOL_PATH", base::DirOf(path))) return;
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
      add("SPOOL_PATH", "spool file " + path + ": " + errnoText(errno));
    }
  }

  void connString(const std::string& uri) {
    if (uri.empty()) return;  // config::Inspect has said so
    base::Result<pg::ConnString> cs = pg::ParseConnString(uri);
    if (cs) {
      if (base::Result<void> r = pg::CheckServices(*cs); !r) cs = base::unexpected(std::move(r.error()));
    }
    if (!cs) {
      add("PG_CONN_URI", "PG_CONN_URI: " + cs.error().text);
      return;
    }
    if (const std::optional<std::string> why = pg::PassfileProblem(cs->passfile)) {
      add("PGPASSFILE", "password file " + cs->passfile + " " + *why);
    }
  }

 private:
  bool writableDir(const std::string& setting, const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      add(setting, "directory " + dir + ": " + errnoText(errno));
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      add(setting, dir + " is not a directory");
      return false;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      add(setting, "directory " + dir + ": cannot create files in it: " + errnoText(errno));
      return false;
    }
    return true;
  }

  std::vector<Problem>& out_;
};

}  // namespace

std::vector<Problem> CheckConfig(const std::vector<std::string>& args, const config::Getenv& getenv) {
  config::Inspection in = config::Inspect(args, getenv);
  if (!in.cfg) return std::move(in.problems);
  const config::Config& c = *in.cfg;
  Checker check(in.problems);
  const std::optional<int> serving =
      c.TLSEnabled ? check.listenPort("TLS_PORT", c.TLSPort) : check.listenPort("PORT", c.Port);
  check.bindAddresses(c.BindAddrs);
  if (c.TLSEnabled) check.tls(c);
  if (base::Result<server::TrustedProxies> t = server::ParseTrustedProxies(c.TrustedProxies); !t) {
    check.add("TRUSTED_PROXIES", "trusted-proxies: " + t.error().text);
  }
  if (!c.Ext.MetricsAddr.empty()) check.metrics(c, serving);
  if (!c.SnapshotPath.empty()) check.snapshotDir(c.SnapshotPath);
  check.spool(c.SpoolPath);
  check.connString(c.PGConnURI);
  return std::move(in.problems);
}

int RunConfigCheck(const std::vector<std::string>& args, const config::Getenv& getenv, int fd) {
  const std::vector<Problem> problems = CheckConfig(args, getenv);
  std::string out;
  for (const Problem& p : problems) {
    // Most texts name their setting already; those that do not get it in front.
    if (!p.text.starts_with(p.setting)) out.append(p.setting).append(": ");
    out.append(p.text).push_back('\n');
  }
  for (size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return problems.empty() ? kExitStopped : kExitBadConfig;
}

}  // namespace hopgate::redirector
