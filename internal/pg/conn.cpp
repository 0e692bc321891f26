#include "pg/conn.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

namespace hopgate::pg {
namespace {

std::string trimmed(const char* s) {
  std::string out = s != nullptr ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

// Notices would otherwise go to standard error, which belongs to the structured log. Those below
// WARNING ("relation already exists, skipping" at every schema step) are not worth a record.
void receiveNotice(void* arg, const PGresult* r) {
  const auto* sink = static_cast<const NoticeSink*>(arg);
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sink == nullptr || sev == nullptr || std::string_view(sev) != "WARNING") return;
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  (*sink)(Notice{sev, trimmed(msg != nullptr ? msg : PQresultErrorMessage(r)), ""});
}

}  // namespace

base::Error ResultError(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev == nullptr) sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (msg == nullptr) {
    std::string t = trimmed(PQresultErrorMessage(r));
    if (t.empty()) t = std::string("unexpected result ") + PQresStatus(PQresultStatus(r));
    return base::MakeError(std::move(t));
  }
  std::string text = sev != nullptr ? sev : "ERROR";
  text += ": ";
  text += msg;
  if (code != nullptr) {
    text += " (SQLSTATE ";
    text += code;
    text += ")";
  }
  return base::MakeError(std::move(text));
}

// libpq enforces connect_timeout only in its blocking connect; ours polls, so it applies it here
// (whole seconds, values below 2 raised to 2 as libpq does). Without one, a server that accepts
// the connection and never answers would hold every caller for as long as the kernel keeps the
// socket, so an absent (or 0) setting means kDefaultConnectTimeout, not "no limit".
static std::chrono::seconds connectTimeout(PGconn* c) {
  std::chrono::seconds out = kDefaultConnectTimeout;
  PQconninfoOption* opts = PQconninfo(c);
  if (opts == nullptr) return out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
    char* end = nullptr;
    long v = std::strtol(o->val, &end, 10);
    if (end != o->val && *end == '\0' && v > 0) out = std::chrono::seconds(std::max(v, 2L));
  }
  PQconninfoFree(opts);
  return out;
}

PGconn* StartConnect(const std::string& conninfo, const char* sslmode, bool skip_passfile) {
  // The string goes in as dbname, which libpq expands (expand_dbname) into its settings; the
  // overrides come after it, so they win. A blank string is left out: libpq would take it for a
  // database name, and it means "all from the defaults".
  const bool blank = conninfo.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
  const char* keys[4];
  const char* vals[4];
  int n = 0;
  if (!blank) {
    keys[n] = "dbname";
    vals[n++] = conninfo.c_str();
  }
  if (sslmode != nullptr) {
    keys[n] = "sslmode";
    vals[n++] = sslmode;
  }
  if (skip_passfile) {
    // A path under a file, which cannot exist: libpq finds no file and says nothing.
    keys[n] = "passfile";
    vals[n++] = "/dev/null/none";
  }
  keys[n] = vals[n] = nullptr;
  return PQconnectStartParams(keys, vals, 1);
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const base::Stop& caller_stop, const std::string& conninfo,
                                               const NoticeSink* notices, bool skip_passfile) {
  if (auto e = caller_stop.Err()) return base::unexpected(*e);
  PGconn* raw = StartConnect(conninfo, nullptr, skip_passfile);
  if (raw == nullptr) return base::unexpected(base::MakeError(base::Errc::kUnavailable, "out of memory"));
  std::unique_ptr<Conn> c(new Conn(raw));
  PQsetNoticeReceiver(raw, receiveNotice, const_cast<NoticeSink*>(notices));
  if (PQstatus(raw) == CONNECTION_BAD) return base::unexpected(c->Fail());
  const base::Stop stop = caller_stop.WithTimeout(connectTimeout(raw));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return base::unexpected(c->Fail());
    auto w = c->wait(stop, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, /*in_command=*/false);
    if (!w) {
      if (!caller_stop.Done()) return base::unexpected(base::MakeError(base::Errc::kUnavailable, "timeout expired"));
      return base::unexpected(w.error());
    }
    st = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) return base::unexpected(c->Fail());
  c->created = c->last_used = c->expires = Clock::now();
  return c;
}

Conn::~Conn() { PQfinish(c_); }

bool Conn::Reusable() const {
  return !broken_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_IDLE &&
         PQpipelineStatus(c_) == PQ_PIPELINE_OFF && !PQisBusy(c_);
}

base::Error Conn::Fail(std::string_view fallback) {
  broken_ = true;
  std::string text = trimmed(PQerrorMessage(c_));
  if (text.empty()) text = std::string(fallback);
  return base::MakeError(base::Errc::kUnavailable, std::move(text));
}

base::Result<short> Conn::wait(const base::Stop& stop, short events, bool in_command) {
  int fd = PQsocket(c_);
  if (fd < 0) return base::unexpected(Fail("connection has no socket"));
  pollfd p{fd, events, 0};
  auto r = stop.Poll(&p, 1);
  if (!r) {
    // Whatever was in flight is now in an unknown state: the connection is not used again. The
    // server would otherwise go on with the command (a lock wait, a long scan) until it notices
    // the closed socket, holding what it has taken.
    broken_ = true;
    if (in_command) cancelCommand();
    return base::unexpected(r.error());
  }
  return p.revents;
}

namespace {

// Cancel requests whose thread has not finished yet. A server that accepts the request's
// connection and never closes it keeps such a thread for good; past this many, no more are sent.
constexpr int kMaxCancelsInFlight = 4;
std::atomic<int> cancels_in_flight{0};

}  // namespace

void Conn::cancelCommand() {
  if (cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancels_in_flight.fetch_sub(1);
    return;
  }
  PGcancel* cancel = PQgetCancel(c_);
  if (cancel == nullptr) {
    cancels_in_flight.fetch_sub(1);
    return;
  }
  // PQcancel blocks until the server has taken the request and closed its connection, which a
  // hung server may never do, and the caller is on its way out (a stop signal or a deadline):
  // the request goes from a thread of its own that nobody waits for. The PGcancel copy does not
  // refer to this connection, which is closed meanwhile.
  std::thread([cancel] {
    char err[256];
    (void)PQcancel(cancel, err, sizeof err);
    PQfreeCancel(cancel);
    cancels_in_flight.fetch_sub(1);
  }).detach();
}

base::Result<void> Conn::Flush(const base::Stop& stop) { return flush(stop, /*cancel=*/true); }

base::Result<void> Conn::flush(const base::Stop& stop, bool cancel) {
  for (;;) {
    int r = PQflush(c_);
    if (r == 0) return {};
    if (r < 0) return base::unexpected(Fail("could not send data to server"));
    auto ev = wait(stop, POLLIN | POLLOUT, /*in_command=*/cancel);
    if (!ev) return base::unexpected(ev.error());
    // Take in what the server sent so it is never blocked writing to us while we write to it.
    if ((*ev & (POLLIN | POLLHUP | POLLERR)) && !PQconsumeInput(c_)) return base::unexpected(Fail());
  }
}

base::Result<ResultPtr> Conn::Next(const base::Stop& stop) { return next(stop, /*cancel=*/true); }

base::Result<ResultPtr> Conn::next(const base::Stop& stop, bool cancel) {
  HG_RETURN_IF_ERROR(flush(stop, cancel));
  while (PQisBusy(c_)) {
    auto ev = wait(stop, POLLIN, /*in_command=*/cancel);
    if (!ev) return base::unexpected(ev.error());
    if (!PQconsumeInput(c_)) return base::unexpected(Fail());
  }
  ResultPtr r(PQgetResult(c_));
  if (r == nullptr && PQstatus(c_) == CONNECTION_BAD) return base::unexpected(Fail());
  if (r != nullptr && PQresultStatus(r.get()) == PGRES_FATAL_ERROR && PQstatus(c_) == CONNECTION_BAD) {
    // libpq reports a lost connection as a result too; it is not the server's answer.
    broken_ = true;
    return base::unexpected(base::MakeError(base::Errc::kUnavailable, trimmed(PQresultErrorMessage(r.get()))));
  }
  return r;
}

base::Result<void> Conn::Exec(const base::Stop& stop, std::string_view sql) {
  return exec(stop, sql, /*cancel=*/true);
}

base::Result<void> Conn::exec(const base::Stop& stop, std::string_view sql, bool cancel) {
  if (auto e = stop.Err()) return base::unexpected(*e);
  std::string text(sql);
  if (!PQsendQuery(c_, text.c_str())) return base::unexpected(Fail());
  std::optional<base::Error> first;
  for (;;) {
    auto r = next(stop, cancel);
    if (!r) return base::unexpected(r.error());
    if (*r == nullptr) break;
    switch (PQresultStatus(r->get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        broken_ = true;
        return base::unexpected(base::MakeError("COPY is not supported here"));
      default:
        if (!first) first = ResultError(r->get());
    }
  }
  if (first) return base::unexpected(*first);
  return {};
}

// An empty query holds nothing on the server, so a ping that times out has nothing worth a cancel
// request. One would cost more than it saves: against a server that does not answer, PQcancel's
// own blocking connect can hang and keep one of the few cancel threads for good.
base::Result<void> Conn::Ping(const base::Stop& stop) { return exec(stop, "", /*cancel=*/false); }

base::Result<Notification> Conn::WaitNotification(const base::Stop& stop) {
  for (;;) {
    if (PGnotify* n = PQnotifies(c_)) {
      Notification out{n->relname != nullptr ? n->relname : "", n->extra != nullptr ? n->extra : "",
                       n->be_pid};
      PQfreemem(n);
      return out;
    }
    if (PQstatus(c_) == CONNECTION_BAD) return base::unexpected(Fail());
    // Between notifications no command runs: there is nothing to cancel.
    auto ev = wait(stop, POLLIN, /*in_command=*/false);
    if (!ev) return base::unexpected(ev.error());
    if (!PQconsumeInput(c_)) return base::unexpected(Fail());
  }
}

}  // namespace hopgate::pg
