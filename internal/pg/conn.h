#pragma once
// pg: one libpq connection in non-blocking mode. Every wait (connect, send, read, notification)
// is a poll(2) over the socket and the caller's stop signal, so each step ends at the signal or
// its deadline. Any failure other than a server's error reply (a broken socket, a cancelled wait)
// marks the connection broken: its protocol state is unknown and it must be closed, never reused.
// A Conn is used by one thread at a time.
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/stop.h"

namespace hopgate::pg {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// One notification from LISTEN.
struct Notification {
  std::string Channel;
  std::string Payload;
  int Pid = 0;  // the notifying backend's process id
};

// The error of a failed result: "ERROR: <message> (SQLSTATE <code>)", kind kGeneric.
base::Error ResultError(const PGresult* r);

// Starts a non-blocking connect (PQconnectStartParams) from a libpq connection string in either
// form. A blank string takes every setting from the defaults; it never becomes a database name.
// A non-null `sslmode` overrides the string's own. With `skip_passfile` libpq reads no password
// file: for a file it would ignore anyway (PassfileProblem), whose warning it would otherwise
// print on standard error at every attempt. Returns null only when out of memory; the caller owns
// the result (PQfinish).
PGconn* StartConnect(const std::string& conninfo, const char* sslmode = nullptr, bool skip_passfile = false);

// What a connection has to say besides its results: a server's notice of severity WARNING (those
// of lesser severity, such as the schema's "already exists, skipping", are dropped), or a password
// file libpq ignores (see PassfileProblem).
struct Notice {
  std::string severity;  // "WARNING"
  std::string text;      // the server's message, or why the password file is ignored
  std::string passfile;  // the password file concerned; empty for a server's notice
};
// Receives notices on the thread that uses the connection. Must not block.
using NoticeSink = std::function<void(const Notice&)>;

// The limit on opening a connection when the connection string, the environment and the service
// file set no connect_timeout.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a connection from a libpq connection string (either form; PG* environment variables,
  // the password file and the service file apply as libpq defines), within connect_timeout
  // (kDefaultConnectTimeout when none is set). Errors: kind kUnavailable with libpq's text
  // ("timeout expired" when the limit passes), or the stop's error (kCancelled / kDeadline).
  // The server's WARNING notices go to `notices` when it is given (it must outlive the
  // connection), else nowhere; `skip_passfile` as for StartConnect.
  [[nodiscard]] static base::Result<std::unique_ptr<Conn>> Open(const base::Stop& stop, const std::string& conninfo,
                                                                const NoticeSink* notices = nullptr,
                                                                bool skip_passfile = false);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  PGconn* raw() const { return c_; }

  // Whether the connection may serve another command: not marked broken, status OK, idle
  // outside a transaction, no result pending, not in pipeline mode.
  bool Reusable() const;
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  // Writes all queued output, reading input meanwhile so the server never blocks on us.
  [[nodiscard]] base::Result<void> Flush(const base::Stop& stop);
  // The next result of the command in flight (flushing first), or nullptr when it has no more.
  [[nodiscard]] base::Result<ResultPtr> Next(const base::Stop& stop);
  // Runs argument-free text by the simple query protocol (several statements allowed) and reads
  // every result; returns the first server error.
  [[nodiscard]] base::Result<void> Exec(const base::Stop& stop, std::string_view sql);
  // Blocks until a notification arrives (queued ones first), the connection fails (kUnavailable)
  // or the stop ends.
  [[nodiscard]] base::Result<Notification> WaitNotification(const base::Stop& stop);
  // An empty query by the simple protocol: proves the connection answers. A stop that ends it
  // sends the server no cancel request.
  [[nodiscard]] base::Result<void> Ping(const base::Stop& stop);

  // The error for a failed libpq call: kind kUnavailable with libpq's message. Marks the
  // connection broken.
  base::Error Fail(std::string_view fallback = "connection failed");

  // Names of the statements prepared on this connection, by statement text.
  std::unordered_map<std::string, std::string>& Prepared() { return prepared_; }

  // Pool bookkeeping.
  Clock::time_point created;
  Clock::time_point expires;    // created + lifetime + jitter
  Clock::time_point last_used;
  bool outside_cap = false;     // a subscription's own connection (Pool::Listen)

 private:
  explicit Conn(PGconn* c) : c_(c) {}
  // Waits until the socket is ready for `events`; the revents. When the stop ends the wait
  // while a command is in flight (`in_command`), the server is asked to cancel it.
  [[nodiscard]] base::Result<short> wait(const base::Stop& stop, short events, bool in_command);
  // Flush, Next and Exec, whose waits ask the server to cancel the command (see wait) only with
  // `cancel`.
  [[nodiscard]] base::Result<void> flush(const base::Stop& stop, bool cancel);
  [[nodiscard]] base::Result<ResultPtr> next(const base::Stop& stop, bool cancel);
  [[nodiscard]] base::Result<void> exec(const base::Stop& stop, std::string_view sql, bool cancel);
  // Sends a cancel request for the command in flight, without waiting for it.
  void cancelCommand();

  PGconn* c_;
  bool broken_ = false;
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace hopgate::pg
