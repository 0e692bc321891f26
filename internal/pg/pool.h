#pragma once
// pg: the connection pool. Connections are opened on demand up to pool_max_conns (pool_min_conns
// are opened in the background after New), reused most-recently-used first, checked with an
// empty query before reuse after more than 1 s idle, and closed past their lifetime (plus jitter)
// or idle time; a background task enforces these every health-check period. A connection is
// discarded, not kept, when it comes back broken, busy, or inside a transaction.
// Thread-safe: any number of threads may acquire and run operations at once.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "pg/conn.h"
#include "pg/conninfo.h"
#include "pg/lease.h"
#include "pg/query.h"

namespace hopgate::pg {

class Pool {
 public:
  // Parses `conn_string` (see ParseConnString), resolves its service (see CheckServices) and
  // creates the pool without connecting. `stop` bounds only the background opening of the minimum
  // connections. Errors: kInvalid, with any password masked. Connection errors of every later
  // operation never show a password the string carries, nor do the notices given to `notices`
  // (when not empty): every connection's WARNING notices, and a password file libpq ignores,
  // reported when a connection is opened and found so (again only after it was fixed meanwhile).
  [[nodiscard]] static base::Result<std::unique_ptr<Pool>> New(const base::Stop& stop, std::string_view conn_string,
                                                               NoticeSink notices = {});
  // Closes the pool (see Close).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Borrows a connection: an idle one, or a new one below the maximum, else waits for one to
  // come back. Errors: the stop's, kUnavailable for a connection that cannot be opened or a
  // closed pool ("closed pool").
  [[nodiscard]] base::Result<Lease> Acquire(const base::Stop& stop);

  // Runs argument-free text by the simple query protocol (several statements allowed, as one
  // implicit transaction); the first server error.
  [[nodiscard]] base::Result<void> Exec(const base::Stop& stop, std::string_view sql);
  // Starts an argument-free query and returns its row cursor, results in `format`.
  [[nodiscard]] base::Result<Rows> Query(const base::Stop& stop, std::string_view sql,
                                         Format format = Format::kText);
  // A query with text-format arguments ($1, $2, ... in `sql`; nullopt is NULL), prepared once per
  // connection and then run by name, so repeated runs skip parsing and planning.
  [[nodiscard]] base::Result<Rows> Query(const base::Stop& stop, std::string_view sql,
                                         std::initializer_list<Arg> args, Format format = Format::kText);
  // The same, read `chunk` rows at a time through a server-side cursor in a read-only
  // transaction (see Rows). REQUIRES: chunk > 0; `sql` is one SELECT.
  [[nodiscard]] base::Result<Rows> QueryChunked(const base::Stop& stop, std::string_view sql, int chunk,
                                                Format format = Format::kText);
  // Sends every statement of `batch` in pipeline mode with one synchronisation point, so the
  // server runs them as one implicit transaction in one round trip. Statements are prepared once
  // per connection. REQUIRES: !batch.empty().
  [[nodiscard]] base::Result<BatchResults> SendBatch(const base::Stop& stop, const Batch& batch);
  // Opens a connection of its own and runs `listen_sql` (argument-free, e.g. "LISTEN chan") on
  // it. The subscription holds that connection for as long as it listens, so it is opened beside
  // the max_conns that every other operation shares, not from them, and closed when the
  // subscription ends; Close waits for it like for a borrowed one.
  [[nodiscard]] base::Result<std::unique_ptr<Subscription>> Listen(const base::Stop& stop,
                                                                   std::string_view listen_sql);

  // Refuses further acquisitions, closes idle connections, stops the background task and waits
  // until every borrowed connection has come back and been closed. Idempotent.
  // REQUIRES: no borrower waits only for a stop signal that Close's caller has not given.
  void Close();

  struct Stats {
    int total = 0;     // open or being opened
    int idle = 0;
    int borrowed = 0;  // includes those being opened or checked for a borrower
    int waiting = 0;   // acquisitions waiting for a connection to come back
    int dedicated = 0;  // subscriptions' connections, open or being opened, beside `total`
  };
  Stats Stat() const;
  const PoolConfig& Config() const { return cfg_; }

 private:
  friend class Lease;
  struct Waiter {
    base::Stop wake;
    bool notified = false;
  };

  Pool(ConnString cs, base::Stop bg, NoticeSink notices);
  void release(std::unique_ptr<Conn> c);
  // Whether libpq is to skip the password file (PassfileProblem), reporting a new problem.
  bool skipPassfile();
  [[nodiscard]] base::Result<std::unique_ptr<Conn>> open(const base::Stop& stop);
  void notifyOneLocked();
  void background();
  void maintain();

  const PoolConfig cfg_;
  const std::string conninfo_;
  const std::vector<std::string> secrets_;  // the passwords the string carries, for Scrub
  const std::string passfile_;  // ConnString::passfile
  const NoticeSink notices_;    // the caller's sink behind Scrub; empty without one
  base::Stop bg_stop_;  // ends the background task's work; cancelled by Close

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable changed_;   // total_ dropped, or closed_ set
  std::deque<std::unique_ptr<Conn>> idle_;  // most recently used at the back
  std::deque<std::shared_ptr<Waiter>> waiters_;
  int total_ = 0;
  int borrowed_ = 0;
  int dedicated_ = 0;
  bool closed_ = false;
  std::mt19937_64 rng_;
  std::optional<std::string> passfile_problem_;  // the last one reported

  std::thread bg_;
};

}  // namespace hopgate::pg
