#pragma once
// store: the service's only door to PostgreSQL. A Store owns a connection pool made from the
// configured connection string and offers the operations the service needs: the schema, the
// change counter, the whole redirect table as an rmap::Map, the daily click counters, the click
// events, and a LISTEN subscription for the change feed.
//
// Thread-safe: any operation may run on several threads at once; each borrows its own pooled
// connection for its duration. Errors from the database client are returned unchanged: kind
// kUnavailable for connection problems, kGeneric for the server's errors ("ERROR: ... (SQLSTATE
// nnnnn)"), the stop's error (kCancelled / kDeadline) when the stop ends first. The store logs
// nothing itself.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "pg/pool.h"
#include "rmap/rmap.h"
#include "tracking/hit.h"
#include "tracking/sink.h"

namespace hopgate::store {

// The schema: four tables, the change-counting trigger function and its trigger. Sent whole as
// one simple query; applying it again to a database that has it changes no data.
extern const std::string_view kSchema;

// The change log (MAP_CHANGE_LOG), applied after kSchema, never inside it: a table with one row per
// version, which the database fills in the transaction of every changing statement on
// redirections (its codes, old and new, from transition tables; NULL codes for a TRUNCATE, which
// also bumps the version), and triggers that fire after the version bump. Applying it again
// changes no data.
extern const std::string_view kChangeLogSchema;

// The notification channel that the trigger announces each new version on.
inline constexpr std::string_view kChannel = "redirections_changed";

// The service adapts it to the reloader's Source and the tracking buffer's Sink.
class Store {
 public:
  ~Store();  // closes the pool (see Close)
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Sends kSchema as one simple query: it takes effect whole or not at all.
  [[nodiscard]] base::Result<void> ApplySchema(const base::Stop& stop);
  // The change counter. A missing meta row is an error ("no rows in result set").
  [[nodiscard]] base::Result<int64_t> Version(const base::Stop& stop);
  // The version, then every row of redirections, as a Map carrying that version (so never newer
  // than its rows). Expiry instants are held in the local zone; a NULL expiry means none. A row
  // whose expiry is infinity or -infinity fails the whole load.
  [[nodiscard]] base::Result<rmap::Map> LoadMap(const base::Stop& stop);
  // The same read, built on `base` (may be null): rows equal to the base's entries share its
  // storage, and the delta lists the codes that differ, up to `max_listed`. With `stamp` (the
  // change log is on) the map's LogStamp is the log's mark of the version read, 0 when the log
  // has none or is missing.
  [[nodiscard]] base::Result<rmap::Loaded> LoadMap(const base::Stop& stop, const rmap::Map* base,
                                                   size_t max_listed, bool stamp);
  // The change log's rows since `held`, in one statement (one snapshot of the database): the
  // version, whether the log proves it holds every change in (held.Version, version] (the log's
  // mark of held.Version equals held.LogStamp, one listed row per version), and then the current
  // row of every code changed in between, applied to held. Not covered: a log without the
  // marks, pruned past held, reset, of another database, or a TRUNCATE in between; also an
  // error whose SQLSTATE says the log's objects are missing. Errors: the database's otherwise.
  [[nodiscard]] base::Result<rmap::Loaded> LoadChanges(const base::Stop& stop, const rmap::Map& held,
                                                       size_t max_listed);
  // Applies kChangeLogSchema (one simple query).
  [[nodiscard]] base::Result<void> ApplyChangeLog(const base::Stop& stop);
  // Deletes the change log's rows older than `keep_for`, or beyond the newest `keep_most`; the
  // newest row always stays. One instance at a time: an instance that finds another pruning
  // (an advisory lock) deletes nothing. Returns the rows deleted.
  [[nodiscard]] base::Result<int64_t> PruneChangeLog(const base::Stop& stop, std::chrono::seconds keep_for,
                                                     int64_t keep_most);

  // Grows whenever the database answers a map read (the version, rows as they stream in): a
  // watcher can tell a slow read that makes progress from one that waits on nothing.
  uint64_t Progress() const { return progress_.load(std::memory_order_relaxed); }
  // Adds each count to the code's row for the database's CURRENT_DATE, in one round trip and one
  // transaction. An empty table sends nothing.
  [[nodiscard]] base::Result<void> FlushCounters(const base::Stop& stop, const tracking::Counters& counters);
  // Inserts one click_events row per hit, in order, in one round trip and one transaction: a
  // rejected row leaves none written. IP: inet when it is an IPv4 dotted quad or IPv6 text, else
  // NULL; an empty Country is NULL; empty UserAgent and Referrer stay empty texts. An empty list
  // sends nothing.
  [[nodiscard]] base::Result<void> InsertEvents(const base::Stop& stop,
                                                const std::vector<tracking::Hit>& hits);
  // Borrows a dedicated connection and runs "LISTEN redirections_changed" on it. The connection
  // is held until the subscription is destroyed; Close waits for that.
  [[nodiscard]] base::Result<std::unique_ptr<pg::Subscription>> Subscribe(const base::Stop& stop);

  // Closes the pool: refuses further operations, closes idle connections and waits until every
  // borrowed connection (subscriptions included) has come back. Idempotent.
  // REQUIRES: every holder of a subscription has been stopped first.
  void Close();

  // The underlying pool, for tests and benchmarks that inspect it or prepare the database.
  pg::Pool& pool() { return *pool_; }

 private:
  friend base::Result<std::unique_ptr<Store>> New(const base::Stop&, std::string_view, pg::NoticeSink);
  explicit Store(std::unique_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  std::unique_ptr<pg::Pool> pool_;
  // Rows of the last LoadMap: a sizing hint for the next map, nothing more.
  std::atomic<size_t> size_hint_{0};
  std::atomic<uint64_t> progress_{0};
};

// Creates the pool from `conn_string` without connecting; fails only for an unusable string
// (kInvalid, password masked). `stop` bounds the pool's background opening of its minimum
// connections. What the database and the client library have to say besides results goes to
// `notices` (see pg::Pool::New); the store itself still logs nothing.
[[nodiscard]] base::Result<std::unique_ptr<Store>> New(const base::Stop& stop, std::string_view conn_string,
                                                       pg::NoticeSink notices = {});

// The version in a change notification's payload: leading white space (line breaks included)
// skipped, then one integer as base/number.h reads it (an optional sign; decimal, 0b/0o/0x digits
// or a leading 0 and octal digits; single underscores between digits), and whatever follows the
// integer ignored. nullopt when no such integer starts the payload or it does not fit 64 bits.
std::optional<int64_t> ParsePayload(std::string_view payload);

}  // namespace hopgate::store
