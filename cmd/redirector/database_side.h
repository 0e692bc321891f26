#pragma once
// The service's database side: the spool, the store, the tracking buffer, the reloader and the
// three background loops. One object starts them in their fixed order and stops them in one
// destructor, so the teardown does not depend on how the caller declares its locals.
//
// Without a store (a connection string the client rejects) only the spool exists: the degraded
// mode, with no buffer, no reloader and no loops; the clicks the front hands over are counted and
// dropped (tracking::Unrecorded).
#include <memory>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "config/config.h"
#include "logging/logger.h"
#include "metrics/figures.h"
#include "reload/reload.h"
#include "rmap/rmap.h"
#include "snapshot/journal.h"
#include "spool/spool.h"
#include "store/store.h"
#include "tracking/buffer.h"
#include "tracking/unrecorded.h"

namespace hopgate::redirector {

class DatabaseSide {
 public:
  // Starts the database side, in this order: opens the spool at SpoolPath (capped at 64 MiB);
  // creates the store from PGConnURI, or logs WARN "pg pool init failed; serving from snapshot
  // only" and stops there. With a store: applies the schema (WARN "apply schema" on failure),
  // creates the buffer and the reloader (which writes each map it publishes to SnapshotPath), runs
  // one reload pass (WARN "initial reload" on failure), and starts the change feed, the reconcile
  // loop and the flush loop on threads of their own. The schema step fails after 10 seconds at
  // most; the initial pass once the database has given nothing for 10 seconds (a connection, an
  // answer, rows), however long it streams rows. With MAP_CHANGE_LOG the change log's schema
  // follows the schema (WARN "apply change log" on failure), passes are incremental, each
  // published map goes to the journal beside the snapshot (written whole at the end), and a
  // fourth loop prunes the change log. With a store, counts a previous stop could not write (the
  // counts file beside the spool) are added back to the buffer before anything is served, and
  // the file removed. Never fails. Every database call, pass, flush, drain and notification is
  // reported to `figures`.
  // REQUIRES: `cfg`, `holder`, `log` and `figures` outlive this object; `root` is the service's
  // root stop signal, which bounds all database work and ends the loops.
  DatabaseSide(const config::Config& cfg, const base::Stop& root, rmap::Holder& holder,
               logging::Logger& log, metrics::Figures& figures);

  // The closes, in this order: gives the root stop signal (the loops end and the change feed
  // gives its connection back), waits for the loops, writes the snapshot whole when its journal
  // holds changes (MAP_CHANGE_LOG), closes the store's pool (which waits for
  // every borrowed connection), reports the spool's drops not yet reported (WARN "spool"), saves
  // the counts the final flushes could not write to the counts file, and closes the spool.
  ~DatabaseSide();

  DatabaseSide(const DatabaseSide&) = delete;
  DatabaseSide& operator=(const DatabaseSide&) = delete;

  // The tracking buffer; null in degraded mode.
  tracking::Buffer* buffer() const { return buffer_.get(); }
  // Where the front hands its hits: the buffer, or in degraded mode the counter of clicks lost.
  tracking::Recorder* recorder() const {
    return buffer_ ? static_cast<tracking::Recorder*>(buffer_.get()) : unrecorded_.get();
  }
  // The counter of clicks lost in degraded mode; null with a store.
  const tracking::Unrecorded* unrecorded() const { return unrecorded_.get(); }
  // The reloader; null in degraded mode.
  reload::Reloader* reloader() const { return reloader_.get(); }
  // The spool; exists in every mode.
  const spool::Spool& spool() const { return *spool_; }

 private:
  // Counts a previous stop saved go back into the buffer (INFO "pending counts restored"); an
  // unreadable file is renamed aside (WARN "pending counts unreadable").
  void restorePendingCounts();
  // Counts still in the buffer at the end were refused by the final flushes: they are saved for
  // the next start (WARN "pending counts saved", or "pending counts lost" when that fails).
  void savePendingCounts();
  struct Tally {
    long long codes = 0;
    long long clicks = 0;
  };
  static Tally tally(const tracking::Counters& counts);

  const base::Stop root_;
  logging::Logger& log_;
  const std::string counts_path_;
  std::unique_ptr<spool::Spool> spool_;
  std::unique_ptr<tracking::Unrecorded> unrecorded_;  // in degraded mode only
  std::unique_ptr<store::Store> store_;           // null in degraded mode, as is everything below
  std::unique_ptr<reload::Source> source_;        // the store, as the reloader sees it
  std::unique_ptr<tracking::Sink> sink_;          // the store, as the buffer and the drain see it
  std::unique_ptr<tracking::Buffer> buffer_;
  std::unique_ptr<snapshot::Keeper> keeper_;  // MAP_CHANGE_LOG: the snapshot and its journal
  std::unique_ptr<reload::Reloader> reloader_;
  std::vector<std::jthread> loops_;
};

}  // namespace hopgate::redirector
