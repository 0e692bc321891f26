#pragma once
// The service's background loops. Each runs on a thread of its own until the root stop signal and
// logs its failures at WARN; none ends the process. A failure of the change feed, a reload or a
// reconcile is not logged once the stop signal has been given (it is the stop itself); a flush's
// is, since its clicks stay behind.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/fd.h"
#include "base/stop.h"
#include "logging/logger.h"
#include "metrics/figures.h"
#include "reload/reload.h"
#include "spool/spool.h"
#include "store/store.h"
#include "tracking/buffer.h"
#include "tracking/sink.h"

namespace hopgate::redirector {

// The bounded queue (16 entries) from a subscription's notification listener to its debouncer.
// An entry says only that a reload pass is due; it carries nothing. Fd() is readable while an
// entry is queued. Thread-safe.
class NotifyQueue {
 public:
  NotifyQueue();

  // Waits for room, then adds an entry. False when the stop signal ended the wait.
  bool Put(const base::Stop& stop);
  // Removes one entry, if any.
  void TakeOne();
  int Fd() const { return fd_.Get(); }

 private:
  const base::UniqueFd fd_;
  std::mutex mu_;  // guards queued_
  std::condition_variable room_;
  size_t queued_ = 0;
};

// How long debounceReload waits: `quiet` after the last entry of a burst, but no longer than
// `most` after its first entry, so that a steady stream of edits does not postpone every reload.
// Other times are for tests.
struct DebounceTimes {
  std::chrono::milliseconds quiet{300};
  std::chrono::milliseconds most{2000};
};

// Runs a reload pass when a burst of entries taken from `q` has waited as `times` says, until
// `done` (the subscription ended: a pending pass is dropped) or `stop`.
void debounceReload(const base::Stop& stop, NotifyQueue& q, const base::Stop& done,
                    reload::Reloader& r, logging::Logger& log, const DebounceTimes& times = {});
// Incremental passes (MAP_CHANGE_LOG) read only what a burst changed, so they run at once: every
// notification that waits meanwhile is taken into the same pass.
inline constexpr DebounceTimes kIncrementalDebounce{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

// Runs change-feed subscriptions until `stop`: each one listens on the store and runs
// debounceReload, and schedules one pass as soon as it listens (notifications sent while no
// subscription listened are lost); after a failed subscription it waits 1 second and opens a new
// one. Reports to `figures` whether a subscription listens, each notification, and whether the
// database answered the subscription's calls.
void listenLoop(const base::Stop& stop, store::Store& st, reload::Reloader& r, logging::Logger& log,
                metrics::Figures& figures, const DebounceTimes& times = {});

// Runs a reload pass once every `interval` (one hour when zero or negative) until `stop`; ticks
// that fall due while a pass runs do not pile up. Its passes read the whole table when the
// database is ahead, change log or not: the safety net does not trust the log.
void reconcileLoop(const base::Stop& stop, reload::Reloader& r, std::chrono::nanoseconds interval,
                   logging::Logger& log);

// MAP_CHANGE_LOG: prunes the change log (Store::PruneChangeLog: rows older than an hour, or
// beyond the newest million) once at the start and every 5 minutes until `stop`; a failure is
// logged as WARN "change log prune" with `err`.
void pruneLoop(const base::Stop& stop, store::Store& st, logging::Logger& log);

// Every `interval` (60 seconds when zero or negative) flushes the buffer and, when that succeeded,
// drains the spool into the sink, under one 10-second deadline per tick; then reports the
// spool's drops (ReportSpoolDrops). Reports each flush's outcome and the lines of each successful
// drain to `figures`.
void flushLoop(const base::Stop& stop, tracking::Buffer& buf, spool::Spool& sp, tracking::Sink& sink,
               std::chrono::nanoseconds interval, logging::Logger& log, metrics::Figures& figures);

// Reports to `figures` whether the database answered a call that ended with `r` (see
// metrics::Figures::Contact).
template <class T>
void ReportContact(metrics::Figures& figures, const base::Result<T>& r) {
  figures.Contact(r ? nullptr : &r.error());
}

// Logs WARN "spool" with `dropped`, the number of events the spool refused since the last such
// record, when there are any.
void ReportSpoolDrops(spool::Spool& sp, logging::Logger& log);

// Calls tick() at start + k*interval until `stop`; a tick that falls due while tick() runs is kept
// (one at most) and the others are dropped.
template <class F>
void RunTicker(const base::Stop& stop, std::chrono::nanoseconds interval, F&& tick) {
  using Clock = base::Stop::Clock;
  const auto iv = std::chrono::duration_cast<Clock::duration>(interval);
  Clock::time_point next = Clock::now() + iv;
  for (;;) {
    if (stop.WaitUntil(next)) return;
    tick();
    next += iv;
    const Clock::time_point now = Clock::now();
    if (now >= next) next += ((now - next) / iv) * iv;  // keep only the latest tick that fell due
  }
}

}  // namespace hopgate::redirector
