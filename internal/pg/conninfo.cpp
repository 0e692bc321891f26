#include "pg/conninfo.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <charconv>
#include <limits>
#include <optional>
#include <thread>

#include "base/duration.h"
#include "base/text.h"
#include "pg/conn.h"

namespace hopgate::pg {
namespace {

constexpr std::string_view kMask = "xxxxx";
constexpr std::string_view kJunkAfterPassword =
    "the text after password= does not parse (single-quote a password that holds a blank)";
constexpr std::string_view kNotEncoded = "the password in PG_CONN_URI must be percent-encoded";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isURI(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

// Percent-decodes `s`; malformed escapes are kept as they stand (libpq rejects them later).
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = base::HexDigitValue(s[i + 1]), lo = base::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// One keyword=value pair of the keyword form, with its place in the text.
struct Pair {
  std::string key;
  std::string value;         // unquoted, unescaped
  size_t begin = 0, end = 0;  // the whole "key = value", in the source text
  size_t value_begin = 0, value_end = 0;
};

struct KVScan {
  std::vector<Pair> pairs;
  bool ok = true;
  size_t fail_at = 0;  // where the first malformed pair starts
};

// Tokenises the keyword form the way libpq does: keyword, optional spaces, "=", optional spaces,
// then a bare value (backslash escapes the next character) or a single-quoted one.
KVScan scanKV(std::string_view s) {
  KVScan scan;
  size_t i = 0;
  const size_t n = s.size();
  for (;;) {
    while (i < n && isSpace(s[i])) ++i;
    if (i >= n) break;
    Pair p;
    p.begin = i;
    while (i < n && !isSpace(s[i]) && s[i] != '=') p.key.push_back(s[i++]);
    while (i < n && isSpace(s[i])) ++i;
    if (i >= n || s[i] != '=') {
      scan.ok = false;
      scan.fail_at = p.begin;
      return scan;
    }
    ++i;
    while (i < n && isSpace(s[i])) ++i;
    p.value_begin = i;
    if (i < n && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (s[i] == '\\' && i + 1 < n) {
          p.value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          p.value.push_back(s[i++]);
        }
      }
      if (!closed) {
        scan.ok = false;
        scan.fail_at = p.begin;
        return scan;
      }
    } else {
      while (i < n && !isSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < n) {
          p.value.push_back(s[i + 1]);
          i += 2;
        } else {
          p.value.push_back(s[i++]);
        }
      }
    }
    p.value_end = i;
    p.end = i;
    scan.pairs.push_back(std::move(p));
  }
  return scan;
}

// The parts of the URI form that matter here.
struct URIParts {
  std::string_view head;                 // scheme, user info, hosts, path: all before "?"
  std::optional<std::pair<size_t, size_t>> user_info;  // range in the string, without the "@"
  std::optional<std::pair<size_t, size_t>> password;   // range of the user-info password
  struct Param {
    std::string_view raw;   // "key=value" as written
    std::string key;        // decoded
    std::string_view raw_value;
    std::string value;      // decoded
    bool has_eq = false;
  };
  std::vector<Param> params;
};

// libpq ends the user info at the first "@" before any "/", so a password holding a raw "@" or
// "/" would leave part of itself in the host, port or database name, where libpq's messages quote
// it. Here everything up to the last "@" counts as user info; ParseConnString refuses the string
// unless that is validly percent-encoded.
URIParts scanURI(std::string_view s) {
  URIParts u;
  const size_t start = s.find("://") + 3;
  const size_t last_at = s.rfind('@');
  size_t after_user = start;
  if (last_at != std::string_view::npos && last_at >= start) {
    u.user_info = std::make_pair(start, last_at);
    const size_t colon = s.find(':', start);
    if (colon < last_at) u.password = std::make_pair(colon + 1, last_at);
    after_user = last_at + 1;
  }
  size_t q = s.find('?', after_user);
  u.head = s.substr(0, q == std::string_view::npos ? s.size() : q);
  if (q == std::string_view::npos) return u;
  std::string_view query = s.substr(q + 1);
  while (true) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (!item.empty()) {
      URIParts::Param prm;
      prm.raw = item;
      size_t eq = item.find('=');
      prm.key = percentDecode(item.substr(0, eq));
      if (eq != std::string_view::npos) {
        prm.has_eq = true;
        prm.raw_value = item.substr(eq + 1);
        prm.value = percentDecode(prm.raw_value);
      }
      u.params.push_back(std::move(prm));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return u;
}

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Whether every byte of `s` is one `allowed` admits or part of a %XX escape.
template <class Allowed>
bool validlyEncoded(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) {
        return false;
      }
      i += 2;
      continue;
    }
    if (!allowed(s[i])) return false;
  }
  return true;
}

bool isPoolKey(std::string_view k);

// Whether libpq or the pool knows `k` as a setting.
bool isKnownKey(std::string_view k) {
  static const std::vector<std::string> libpq_keys = [] {
    std::vector<std::string> keys;
    if (PQconninfoOption* opts = PQconndefaults()) {
      for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) keys.emplace_back(o->keyword);
      PQconninfoFree(opts);
    }
    return keys;
  }();
  return isPoolKey(k) || std::find(libpq_keys.begin(), libpq_keys.end(), k) != libpq_keys.end();
}

// Whether libpq reads the URI's passwords as written: a user info of unreserved characters,
// sub-delimiters, ":" and %XX escapes only (so no raw "@", "/", "?", "#", "%", blank or
// non-ASCII byte), a password= query value of query characters and %XX escapes, and no malformed
// query item after a password (the tail of one cut at a raw "&").
bool passwordsEncoded(std::string_view s, const URIParts& u) {
  if (u.user_info) {
    const std::string_view info = s.substr(u.user_info->first, u.user_info->second - u.user_info->first);
    if (!validlyEncoded(info, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
      return false;
    }
  }
  bool after_password = false;
  for (const auto& p : u.params) {
    // After a password a raw "&" may have cut it: what follows must read as a setting.
    if (after_password && (!p.has_eq || !isKnownKey(p.key))) return false;
    if (p.key != "password") continue;
    after_password = true;
    if (!validlyEncoded(p.raw_value, [](char c) {
          return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?';
        })) {
      return false;
    }
  }
  return true;
}

// Whether the keyword form fails to tokenise where the tail may belong to a password: after a
// password pair (an unquoted password with a blank runs into the next "pair"), or in a tail that
// names one.
bool junkAfterPassword(std::string_view s, const KVScan& scan) {
  if (scan.ok) return false;
  const bool after = std::any_of(scan.pairs.begin(), scan.pairs.end(),
                                 [](const Pair& p) { return p.key == "password"; });
  return after || s.substr(scan.fail_at).find("password") != std::string_view::npos;
}

bool isPoolKey(std::string_view k) {
  static constexpr std::string_view keys[] = {
      "pool_max_conns",          "pool_min_conns",           "pool_min_idle_conns",
      "pool_max_conn_lifetime",  "pool_max_conn_idle_time",  "pool_health_check_period",
      "pool_max_conn_lifetime_jitter", "pool_ping_timeout"};
  return std::find(std::begin(keys), std::end(keys), k) != std::end(keys);
}

base::Error invalid(std::string_view masked, std::string_view reason) {
  std::string text = "cannot parse \"";
  text.append(masked);
  text.append("\": ");
  text.append(reason);
  return base::MakeError(base::Errc::kInvalid, std::move(text));
}

// The refusal of `cs` for a reason that may quote part of the string, a password included.
base::Error fail(const ConnString& cs, std::string why) {
  return invalid(cs.masked, Scrub(std::move(why), cs.secrets));
}

// A pool duration: the duration grammar without a sign, so never negative. The reason names the
// value as written.
base::Result<Duration> poolDuration(std::string_view s) {
  const bool has_sign = s.starts_with('+') || s.starts_with('-');
  base::Result<Duration> d = base::ParseDuration(s);
  if (has_sign || !d) {
    return base::unexpected(
        base::MakeError(base::Errc::kInvalid, "invalid duration \"" + std::string(s) + "\""));
  }
  return d;
}

std::optional<int> parseInt(std::string_view v) {
  int out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

// Applies one pool setting. Returns the reason on failure.
std::optional<std::string> applyPoolKey(PoolConfig& cfg, std::string_view key, std::string_view value) {
  auto bad = [&](std::string_view why) {
    std::string r = "invalid ";
    r.append(key);
    r.append(" \"");
    r.append(value);
    r.append("\": ");
    r.append(why);
    return std::optional<std::string>(std::move(r));
  };
  if (key == "pool_max_conns" || key == "pool_min_conns" || key == "pool_min_idle_conns") {
    auto v = parseInt(value);
    if (!v) return bad("not an integer");
    if (key == "pool_max_conns") {
      if (*v < 1) return bad("must be greater than 0");
      cfg.max_conns = *v;
    } else {
      if (*v < 0) return bad("must not be negative");
      (key == "pool_min_conns" ? cfg.min_conns : cfg.min_idle_conns) = *v;
    }
    return std::nullopt;
  }
  auto d = poolDuration(value);
  if (!d) return bad(d.error().text);
  if (key == "pool_max_conn_lifetime") cfg.max_conn_lifetime = *d;
  else if (key == "pool_max_conn_idle_time") cfg.max_conn_idle_time = *d;
  else if (key == "pool_health_check_period") {
    if (d->count() == 0) return bad("must be greater than 0");
    cfg.health_check_period = *d;
  } else if (key == "pool_max_conn_lifetime_jitter") cfg.max_conn_lifetime_jitter = *d;
  else cfg.ping_timeout = *d;
  return std::nullopt;
}

// Adds a password's text as written and, when it differs, as libpq reads it.
void addSecret(std::vector<std::string>& out, std::string_view raw, std::string decoded) {
  if (!raw.empty()) out.emplace_back(raw);
  if (!decoded.empty() && decoded != raw) out.push_back(std::move(decoded));
}

// Longest first, so a secret that contains another is replaced whole.
std::vector<std::string> longestFirst(std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

std::vector<std::string> uriSecrets(std::string_view s, const URIParts& u) {
  std::vector<std::string> out;
  if (u.password) {
    std::string_view raw = s.substr(u.password->first, u.password->second - u.password->first);
    addSecret(out, raw, percentDecode(raw));
  }
  for (const auto& p : u.params) {
    if (p.key == "password") addSecret(out, p.raw_value, p.value);
  }
  return longestFirst(std::move(out));
}

std::vector<std::string> kvSecrets(std::string_view s, const KVScan& scan) {
  std::vector<std::string> out;
  for (const auto& p : scan.pairs) {
    if (p.key == "password") addSecret(out, s.substr(p.value_begin, p.value_end - p.value_begin), p.value);
  }
  // A malformed tail may still hold a password; take it whole as secret.
  if (junkAfterPassword(s, scan)) out.emplace_back(s.substr(scan.fail_at));
  return longestFirst(std::move(out));
}

std::string uriMasked(std::string_view s, const URIParts& u) {
  // Where the encoding went wrong no one can tell where a password given as a parameter ends
  // (one in the user info ends at the last "@", which masking covers).
  if (!passwordsEncoded(s, u) && s.find("password") != std::string_view::npos) {
    return std::string(s.substr(0, s.find("://") + 3)) + std::string(kMask);
  }
  std::string out;
  if (u.password) {
    out.append(s.substr(0, u.password->first));
    out.append(kMask);
    out.append(u.head.substr(u.password->second));
  } else {
    out.append(u.head);
  }
  if (u.head.size() < s.size()) {
    out.push_back('?');
    bool first = true;
    for (const auto& p : u.params) {
      if (!first) out.push_back('&');
      first = false;
      if (p.key == "password") {
        out.append(p.raw.substr(0, p.raw.size() - p.raw_value.size()));
        out.append(kMask);
      } else {
        out.append(p.raw);
      }
    }
  }
  return out;
}

std::string kvMasked(std::string_view s, const KVScan& scan) {
  std::string out;
  size_t at = 0;
  for (const auto& p : scan.pairs) {
    if (p.key != "password") continue;
    out.append(s.substr(at, p.value_begin - at));
    out.append(kMask);
    at = p.value_end;
  }
  size_t keep_to = s.size();
  if (junkAfterPassword(s, scan)) keep_to = scan.fail_at;
  if (at < keep_to) out.append(s.substr(at, keep_to - at));
  if (keep_to < s.size()) out.append(kMask);
  return out;
}

// The password file libpq reads for the parsed options `opts`, as libpq decides it: none when a
// password is given (in the string or PGPASSWORD); else the passfile option, PGPASSFILE, or
// .pgpass in the home directory (HOME, else the user's entry).
std::string passfileOf(const PQconninfoOption* opts) {
  auto given = [&](std::string_view key, const char* env) -> std::string {
    for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (key == o->keyword && o->val != nullptr && o->val[0] != '\0') return o->val;
    }
    const char* v = std::getenv(env);
    return v != nullptr ? v : "";
  };
  if (!given("password", "PGPASSWORD").empty()) return "";
  if (std::string f = given("passfile", "PGPASSFILE"); !f.empty()) return f;
  const char* home = std::getenv("HOME");
  std::string dir = home != nullptr ? home : "";
  if (dir.empty()) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_dir != nullptr) {
      dir = pw.pw_dir;
    }
  }
  return dir.empty() ? "" : dir + "/.pgpass";
}

}  // namespace

std::vector<std::string> Secrets(std::string_view s) {
  return isURI(s) ? uriSecrets(s, scanURI(s)) : kvSecrets(s, scanKV(s));
}

std::string Scrub(std::string msg, const std::vector<std::string>& secrets) {
  for (const auto& sec : secrets) {
    if (sec.empty()) continue;
    for (size_t pos = msg.find(sec); pos != std::string::npos; pos = msg.find(sec, pos + kMask.size())) {
      msg.replace(pos, sec.size(), kMask);
    }
  }
  return msg;
}

std::string MaskPassword(std::string_view s) {
  return isURI(s) ? uriMasked(s, scanURI(s)) : kvMasked(s, scanKV(s));
}

base::Result<ConnString> ParseConnString(std::string_view s) {
  ConnString cs;
  cs.pool.max_conns = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  if (isURI(s)) {
    URIParts u = scanURI(s);
    if (!passwordsEncoded(s, u)) {
      // Neither the string nor libpq's reading of it may be shown: either could hold part of the
      // password wherever the encoding went wrong.
      return base::unexpected(base::MakeError(base::Errc::kInvalid, std::string(kNotEncoded)));
    }
    cs.masked = uriMasked(s, u);
    cs.secrets = uriSecrets(s, u);
    cs.libpq.assign(u.head);
    bool first = true;
    for (const auto& p : u.params) {
      if (isPoolKey(p.key)) {
        if (auto why = applyPoolKey(cs.pool, p.key, p.value)) {
          return base::unexpected(fail(cs, std::move(*why)));
        }
        continue;
      }
      cs.libpq.push_back(first ? '?' : '&');
      first = false;
      cs.libpq.append(p.raw);
    }
  } else {
    KVScan scan = scanKV(s);
    cs.masked = kvMasked(s, scan);
    cs.secrets = kvSecrets(s, scan);
    if (junkAfterPassword(s, scan)) {
      // libpq's message would quote a word of the malformed tail, which may be the rest of an
      // unquoted password.
      return base::unexpected(invalid(cs.masked, kJunkAfterPassword));
    }
    size_t at = 0;
    for (const auto& p : scan.pairs) {
      if (!isPoolKey(p.key)) continue;
      if (auto why = applyPoolKey(cs.pool, p.key, p.value)) {
        return base::unexpected(fail(cs, std::move(*why)));
      }
      cs.libpq.append(s.substr(at, p.begin - at));
      at = p.end;
    }
    // A malformed tail goes to libpq as it stands, for libpq's own message.
    cs.libpq.append(s.substr(at));
  }
  if (cs.pool.min_conns > cs.pool.max_conns) {
    return base::unexpected(invalid(cs.masked, "pool_min_conns must not exceed pool_max_conns"));
  }

  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cs.libpq.c_str(), &err);
  if (opts == nullptr) {
    std::string why = err != nullptr ? err : "out of memory";
    if (err != nullptr) PQfreemem(err);
    while (!why.empty() && isSpace(why.back())) why.pop_back();
    return base::unexpected(fail(cs, std::move(why)));
  }
  cs.passfile = passfileOf(opts);
  PQconninfoFree(opts);
  return cs;
}

std::optional<std::string> PassfileProblem(const std::string& passfile) {
  struct stat st {};
  if (passfile.empty() || ::stat(passfile.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return "is not a plain file";
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return "has group or world access; permissions should be u=rw (0600) or less";
  }
  return std::nullopt;
}

base::Result<void> CheckServices(const ConnString& cs) {
  // libpq reads the service file when a connection starts, before it validates the options and
  // only then opens a socket. An sslmode no libpq accepts stops it right after the service file
  // was read: its refusal of that sslmode means everything before it resolved. The sslmode given
  // here overrides the string's own; nothing of this attempt is kept.
  constexpr const char* kProbe = "hopgate-resolve-only";
  PGconn* c = StartConnect(cs.libpq, kProbe, PassfileProblem(cs.passfile).has_value());
  if (c == nullptr) return base::unexpected(base::MakeError(base::Errc::kInvalid, "out of memory"));
  std::string why = PQerrorMessage(c);
  const bool resolved = PQstatus(c) == CONNECTION_BAD && why.find(kProbe) != std::string::npos;
  PQfinish(c);
  if (resolved) return {};
  while (!why.empty() && isSpace(why.back())) why.pop_back();
  if (why.empty()) why = "cannot resolve the connection settings";
  return base::unexpected(fail(cs, std::move(why)));
}

}  // namespace hopgate::pg
