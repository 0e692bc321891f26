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
