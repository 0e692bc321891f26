#pragma once
// reload: one pass that brings the served map up to date with the database. A pass reads the
// source's version and, only when it is ahead of the held map (or nothing is held), reads the
// table, publishes the new map and hands it to the persist hook. Passes may run concurrently on
// several threads: the Holder's compare-and-swap makes sure a pass never replaces a newer map with
// an older one, so passes do not lock each other out. The one thing a Reloader remembers is which
// database version it last reported as behind, and when it last logged a pass, under a lock of
// its own taken only for that.
//
// Full passes read the whole table but build the new map on the held one, so that rows that did
// not change share its storage. With incremental passes on (MAP_CHANGE_LOG), a pass first asks
// the source for the changes since the held map, and reads the whole table only when the change
// log cannot prove that it holds them all.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/stop.h"
#include "logging/logger.h"
#include "rmap/rmap.h"

namespace hopgate::reload {

// Where maps come from (the Store in the service). Safe for concurrent use.
class Source {
 public:
  virtual ~Source() = default;
  // The whole table with the version it was read at, built on `base` (may be null); the delta
  // lists up to `max_listed` codes in which the map differs from base.
  [[nodiscard]] virtual base::Result<rmap::Loaded> LoadMap(const base::Stop& stop, const rmap::Map* base,
                                                           size_t max_listed) = 0;
  // The current change counter.
  [[nodiscard]] virtual base::Result<int64_t> Version(const base::Stop& stop) = 0;
  // The changes since `held` (see rmap::Loaded::covered). A source without a change log never
  // covers a gap: this default reads the version only.
  [[nodiscard]] virtual base::Result<rmap::Loaded> LoadChanges(const base::Stop& stop, const rmap::Map& held,
                                                               size_t max_listed);
};

// Writes a newly published map somewhere durable: `m`, which differs from the map of version
// `from` (the one the pass started from; 0 when none was held) in `delta`. May be empty.
using Persist = std::function<base::Result<void>(const std::shared_ptr<const rmap::Map>& m, int64_t from,
                                                 const rmap::Delta& delta)>;

enum class Outcome { kLoaded, kSkipped, kFailed };
enum class Kind { kFull, kIncremental };

// What one pass did, for the service's figures.
struct PassReport {
  Outcome outcome = Outcome::kFailed;
  Kind kind = Kind::kFull;       // how a loaded pass read the table
  int64_t rows = 0;              // rows read
  int64_t version = 0;           // the published map's version (loaded passes)
  std::chrono::nanoseconds took{};
  // The newest version the pass read from the source, when it read one, and whether the pass
  // left the held map at it (published it, or found the map there). A source behind the held map
  // (a database restored from an older copy) never matches it.
  std::optional<int64_t> database;
  bool matched = false;
};

struct Options {
  // Incremental passes (MAP_CHANGE_LOG). Also logs INFO "map updated" for each pass that
  // published a map, with `kind`, `rows`, `version`, `us` (its duration in microseconds) and
  // `unlogged` (passes since the last record that were not logged): at most one record a second.
  bool incremental = false;
  // Called after each pass but one its stop signal cancelled. May be empty.
  std::function<void(const PassReport&)> report;
};

class Reloader {
 public:
  // `src`, `holder` and `log` must outlive the Reloader.
  Reloader(Source& src, rmap::Holder& holder, Persist persist, logging::Logger& log, Options opts = {})
      : src_(src), holder_(holder), persist_(std::move(persist)), log_(log), opts_(std::move(opts)) {}

  // One pass. Returns whether a new map was published, or the source's error unchanged (the held
  // map is then untouched). A pass that finds the source not ahead, or whose loaded map is not
  // newer than the one held when it publishes, changes nothing and persists nothing. A failed
  // persist is logged as WARN "snapshot persist failed" and does not fail the pass. A source whose
  // version is behind the held map's (a database restored from an older copy, or recreated) is
  // logged as WARN "database version behind" with `held` and `database`, once for each version
  // the source has while it stays behind. `full` makes the pass read the whole table even when
  // the change log could give the changes (the reconcile's safety net).
  [[nodiscard]] base::Result<bool> Once(const base::Stop& stop, bool full = false);

 private:
  base::Result<bool> pass(const base::Stop& stop, bool full, PassReport& rep);
  base::Result<bool> publish(std::shared_ptr<const rmap::Map> held, rmap::Loaded loaded, bool or_equal,
                             PassReport& rep);
  void catchUp(const base::Stop& stop, rmap::Loaded& l);
  void reportBehind(std::optional<int64_t> held, int64_t db);
  void logPass(const PassReport& rep);

  Source& src_;
  rmap::Holder& holder_;
  const Persist persist_;
  logging::Logger& log_;
  const Options opts_;

  std::mutex mu_;  // guards the three below
  std::optional<int64_t> behind_reported_;  // the source's version last reported as behind
  std::chrono::steady_clock::time_point last_logged_{};
  int64_t unlogged_ = 0;
};

std::unique_ptr<Reloader> NewReloader(Source& src, rmap::Holder& holder, Persist persist,
                                      logging::Logger& log, Options opts = {});

}  // namespace hopgate::reload
