#pragma once
// pg: what runs on a borrowed connection: a row cursor, a pipeline batch and a LISTEN
// subscription. Each holds its Lease until it is closed or destroyed, on every path. Each object
// is used by one thread at a time.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "pg/conn.h"
#include "pg/lease.h"

namespace hopgate::pg {

enum class Format : int { kText = 0, kBinary = 1 };

// A row cursor over one query's result that never holds the whole result in memory. Two ways
// of reading:
//  - single-row mode: libpq hands over one row at a time;
//  - chunked: the query runs as a server-side cursor inside a read-only transaction, fetched
//    `chunk` rows at a time, with the next FETCH already requested (pipeline mode) while the
//    current chunk is read, so the server keeps producing. One result per chunk instead of one
//    per row saves most of libpq's per-row allocation.
// The connection goes back to the pool once the last row has been read; closing early discards
// the connection (its unread rows are in flight).
class Rows {
 public:
  Rows(Lease lease, base::Stop stop, int chunk = 0, Format format = Format::kText)
      : lease_(std::move(lease)), stop_(std::move(stop)), chunk_(chunk), format_(format) {}
  Rows(Rows&&) = default;
  Rows& operator=(Rows&&) = default;
  ~Rows() { Close(); }

  // Advances to the next row: true when there is one, false after the last. Errors: the server's
  // (kGeneric), the connection's (kUnavailable), the stop's. After false or an error the cursor
  // is closed and Next keeps returning false.
  [[nodiscard]] base::Result<bool> Next();

  // Columns of the current row. REQUIRES: the last Next returned true; 0 <= col < Columns().
  int Columns() const { return cols_; }
  bool IsNull(int col) const { return PQgetisnull(res_.get(), idx_, col) != 0; }
  // The column's bytes, valid until the next call of Next or Close.
  std::string_view Bytes(int col) const {
    return {PQgetvalue(res_.get(), idx_, col), static_cast<size_t>(PQgetlength(res_.get(), idx_, col))};
  }
  Oid Type(int col) const { return types_[static_cast<size_t>(col)]; }
  // Rows after the current one that are already in memory (the rest of a chunk; always 0 in
  // single-row mode), and the bytes of one of them, k rows on (1 <= k <= Ahead()), with the
  // same lifetime as Bytes. For a reader that wants to look ahead, e.g. to prefetch.
  int Ahead() const { return rows_ - idx_ - 1; }
  std::string_view BytesAhead(int k, int col) const {
    return {PQgetvalue(res_.get(), idx_ + k, col), static_cast<size_t>(PQgetlength(res_.get(), idx_ + k, col))};
  }

  void Close();

 private:
  friend class Pool;
  [[nodiscard]] base::Result<bool> nextSingle();
  [[nodiscard]] base::Result<bool> nextChunk();
  [[nodiscard]] base::Result<void> sendFetch();
  [[nodiscard]] base::Result<void> finishChunked();
  base::Result<bool> fail(base::Error e);
  // Makes r the current result, at its first row, with what every row of it shares.
  void take(ResultPtr r);

  Lease lease_;
  base::Stop stop_;
  int chunk_;             // rows per FETCH; 0 for single-row mode
  Format format_;
  ResultPtr res_;         // the current row's result
  int idx_ = 0;           // the current row within res_
  // Of res_, read once per result rather than once per row and column: its rows, its columns and
  // their types.
  int rows_ = 0;
  int cols_ = 0;
  std::vector<Oid> types_;
  int in_flight_ = 0;     // FETCHes sent and not yet read
  bool last_sent_ = false;  // a FETCH came back short: no more are sent
  bool done_ = false;
};

// A text-format argument; nullopt is SQL NULL.
using Arg = std::optional<std::string_view>;

// Statements with their arguments, queued for one pipeline round trip. The arguments are copied.
class Batch {
 public:
  void Queue(std::string_view sql, std::initializer_list<Arg> args);
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  friend class Pool;
  struct Item {
    uint32_t sql;          // index into sqls_
    uint32_t first_arg;    // index into args_
    uint32_t nargs;
  };
  struct ArgRef {
    int64_t offset;  // into bytes_ (NUL-terminated), or -1 for NULL
  };
  std::vector<std::string> sqls_;
  std::vector<Item> items_;
  std::vector<ArgRef> args_;
  std::string bytes_;
};

// The results of a sent batch, one per queued statement, in queue order. The batch ran as one
// implicit transaction: after an error no later statement took effect. Close (or destruction)
// reads whatever is left and gives the connection back.
class BatchResults {
 public:
  // `preparing`: (statement text, name) of the Prepare requests queued ahead of the statements.
  BatchResults(Lease lease, base::Stop stop, std::vector<std::pair<std::string, std::string>> preparing,
               size_t n)
      : lease_(std::move(lease)), stop_(std::move(stop)), preparing_(std::move(preparing)), left_(n) {}
  BatchResults(BatchResults&&) = default;
  BatchResults& operator=(BatchResults&&) = default;
  ~BatchResults() { (void)Close(); }

  // The next statement's outcome: its server error, the connection's error or the stop's.
  // REQUIRES: called at most once per queued statement.
  [[nodiscard]] base::Result<void> Next();
  // Drains the remaining results up to the synchronisation point and gives the connection back
  // (discarded when the drain fails). Returns the first error met while draining.
  base::Result<void> Close();

 private:
  [[nodiscard]] base::Result<void> readPrepares();
  [[nodiscard]] base::Result<void> readOne();

  Lease lease_;
  base::Stop stop_;
  std::vector<std::pair<std::string, std::string>> preparing_;  // their results come first
  size_t left_;
  bool prepared_read_ = false;
};

// A connection that has run a LISTEN statement and waits for notifications on it. Destroying
// the subscription gives the connection back to be closed (it still listens, and an unread
// notification queue must not travel to the next borrower).
class Subscription {
 public:
  explicit Subscription(Lease lease) : lease_(std::move(lease)) {}
  ~Subscription();

  // Blocks until a notification arrives (those received while the LISTEN ran come first), the
  // connection fails (kUnavailable), or the stop ends (its error).
  [[nodiscard]] base::Result<Notification> Wait(const base::Stop& stop);

 private:
  Lease lease_;
};

}  // namespace hopgate::pg
