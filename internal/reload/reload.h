#pragma once
// reload: one pass that brings the served map up to date with the database. A pass reads the
// source's version and, only when it is ahead of the held map (or nothing is held), loads the whole
// table, publishes it and hands it to the persist hook. Passes may run concurrently on several
// threads: the Holder's compare-and-swap makes sure a pass never replaces a newer map with an older
// one, so passes do not lock each other out. The one thing a Reloader remembers is which database
// version it last reported as behind, under a lock of its own taken only for that.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/stop.h"
#include "logging/logger.h"
#include "metrics/figures.h"
#include "rmap/rmap.h"

namespace hopgate::reload {

// Where maps come from (the Store in the service). Safe for concurrent use.
class Source {
 public:
  virtual ~Source() = default;
  // The whole table with the version it was read at.
  [[nodiscard]] virtual base::Result<rmap::Map> LoadMap(const base::Stop& stop) = 0;
  // The current change counter.
  [[nodiscard]] virtual base::Result<int64_t> Version(const base::Stop& stop) = 0;
};

// Writes a newly published map somewhere durable; may be empty (nothing is written).
using Persist = std::function<base::Result<void>(const rmap::Map&)>;

class Reloader {
 public:
  // `src`, `holder`, `log` and `figures` (when not null) must outlive the Reloader.
  Reloader(Source& src, rmap::Holder& holder, Persist persist, logging::Logger& log,
           metrics::Figures* figures = nullptr)
      : src_(src), holder_(holder), persist_(std::move(persist)), log_(log), figures_(figures) {}

  // One pass. Returns whether a new map was published, or the source's error unchanged (the held
  // map is then untouched). A pass that finds the source not ahead, or whose loaded map is not
  // newer than the one held when it publishes, changes nothing and persists nothing. A failed
  // persist is logged as WARN "snapshot persist failed" and does not fail the pass. A source whose
  // version is behind the held map's (a database restored from an older copy, or recreated) is
  // logged as WARN "database version behind" with `held` and `database`, once for each version
  // the source has while it stays behind. With figures, each pass reports its outcome (loaded,
  // skipped or failed) and duration there, with the newest version it read from the source and
  // whether it left the held map at that version, except a pass its stop signal cancelled.
  [[nodiscard]] base::Result<bool> Once(const base::Stop& stop);

 private:
  // What a pass learnt of the source, for the figures.
  struct Seen {
    std::optional<int64_t> database;  // the newest version read
    bool matched = false;             // the held map is at that version
  };
  base::Result<bool> pass(const base::Stop& stop, Seen& seen);
  void reportBehind(std::optional<int64_t> held, int64_t db);

  Source& src_;
  rmap::Holder& holder_;
  const Persist persist_;
  logging::Logger& log_;
  metrics::Figures* const figures_;

  std::mutex mu_;  // guards behind_reported_
  std::optional<int64_t> behind_reported_;  // the source's version last reported as behind
};

std::unique_ptr<Reloader> NewReloader(Source& src, rmap::Holder& holder, Persist persist,
                                      logging::Logger& log, metrics::Figures* figures = nullptr);

}  // namespace hopgate::reload
