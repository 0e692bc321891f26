#pragma once
// snapshot: the journal beside the snapshot file (MAP_CHANGE_LOG). Each published change is
// appended to it and flushed to disk (by the keeper's own thread, a moment later), so a change costs disk writes in proportion to its rows,
// not to the size of the map; the snapshot itself is rewritten whole only now and then.
//
// Journal file (SnapshotPath + ".journal", mode 0600), native byte order, one host's own:
//   header:  "HGJRNL01", base version (i64), base stamp (i64), CRC-32C of those 24 bytes (u32),
//            4 zero bytes. The snapshot the journal was started for: its version and log stamp.
//   records: body length (u32), CRC-32C of the body (u32), body: from version (i64), to version
//            (i64), log stamp of `to` (i64), count (u32), then per code: kind (u8: 0 gone, 1 row),
//            code (u32 length, bytes) and for a row its Entry: target, fallback, tracking (u32
//            length, bytes each), expiry flag (u8) and when set seconds (i64), nanoseconds
//            (i32), zone (u8), fixed offset (i32).
// A record holds the rows at version `to` of every code that changed after `from`, so applying
// it to any map of a version in [from, to) gives the map at `to`. Restore applies records in
// order of `to`, each whose `from` the map has reached; records at or below the map's version
// are skipped, a gap ends the replay, and a torn or damaged record ends the file.
//
// Thread-safe: Record may run on several threads; one background thread rewrites the snapshot.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "logging/logger.h"
#include "rmap/rmap.h"

namespace hopgate::snapshot {

std::string JournalPath(const std::string& snapshot_path);

struct Restored {
  rmap::Map map;
  int replayed = 0;  // journal records applied
};

// Load (snapshot.h) of `path`, then the journal beside it replayed onto the map. The map's
// LogStamp is the last applied record's, or the header's when the journal was started for this
// very version, else 0. A missing, damaged or foreign journal replays nothing. Errors: Load's.
[[nodiscard]] base::Result<Restored> Restore(const std::string& path);

// Keeps the map of a running service on disk: the snapshot at `path` plus its journal.
class Keeper {
 public:
  // `held`: the map being served at start-up (restored, or null), whose journal is continued.
  // `log` receives WARN "snapshot persist failed" for a background rewrite that fails.
  // `min_bound`: the journal's bound for a small snapshot.
  Keeper(std::string path, std::shared_ptr<const rmap::Map> held, logging::Logger& log,
         uint64_t min_bound = uint64_t{8} << 20);
  // Close.
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Persists `m`, just published, which differs from the map of version `from` in `delta`: one
  // journal record appended; the keeper's thread flushes it to disk (fdatasync) right after,
  // together with any others written meanwhile, so the caller does not wait for the disk. A
  // delta without a list (Delta::all), or a journal that could not be appended to or flushed,
  // makes a full snapshot write instead, right here, which restarts the journal. A journal grown past its bound (half the snapshot's size, at
  // least min_bound) has the snapshot rewritten in the background; meanwhile records go on.
  [[nodiscard]] base::Result<void> Record(std::shared_ptr<const rmap::Map> m, int64_t from,
                                          const rmap::Delta& delta);

  // Clean shutdown: waits for a background rewrite, then writes the snapshot of the last
  // recorded map when the journal holds records, so the next start reads no journal. Idempotent.
  void Close();

  // Blocks until every record is flushed and no background rewrite is wanted or under way (for
  // tests).
  void WaitIdle();

  // Bytes in the journal now, header included (for tests).
  uint64_t JournalBytes() const;

 private:
  [[nodiscard]] base::Result<void> append(const std::string& record);
  // Flushes the journal to disk; called on the keeper's thread with mu_ held (released meanwhile).
  void syncJournal(std::unique_lock<std::mutex>& lock);
  [[nodiscard]] base::Result<void> writeFull(const std::shared_ptr<const rmap::Map>& m);
  [[nodiscard]] base::Result<void> restartJournal(const rmap::Map& written);
  void background();

  const std::string path_;
  const std::string journal_path_;
  logging::Logger& log_;
  const uint64_t min_bound_;

  std::mutex full_mu_;  // serialises full writes (snapshot write + journal restart)

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::UniqueFd fd_;            // the journal, open for appending; invalid when it must restart
  uint64_t bytes_ = 0;           // journal size
  uint64_t records_ = 0;         // records since its header
  uint64_t bound_ = 0;           // rewrite the snapshot past this many journal bytes
  int sync_writes_ = 0;          // full writes under way in Record: appends wait for them
  bool rewrite_wanted_ = false;  // the background thread is to rewrite the snapshot
  bool rewriting_ = false;       // it is doing so
  bool sync_wanted_ = false;     // records were written that are not flushed yet
  std::shared_ptr<const rmap::Map> latest_;   // the last recorded map
  bool closing_ = false;
  bool closed_ = false;

  std::thread writer_;
};

}  // namespace hopgate::snapshot
