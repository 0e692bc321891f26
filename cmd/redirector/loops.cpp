#include "redirector/loops.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>

namespace hopgate::redirector {
namespace {

using namespace std::chrono_literals;
using Clock = base::Stop::Clock;

constexpr auto kReconnectDelay = 1s;
constexpr auto kDefaultReconcileEvery = 1h;  // for a zero or negative interval
constexpr auto kDefaultFlushEvery = 60s;     // for a zero or negative interval
constexpr auto kFlushDeadline = 10s;
// The change log keeps what an instance that was away for a while needs to catch up without a
// full pass, and no more than a bounded number of rows whatever the rate of changes.
constexpr auto kPruneEvery = 5min;
constexpr auto kPruneDeadline = 60s;
constexpr auto kLogKeepFor = std::chrono::seconds(3600);
constexpr int64_t kLogKeepMost = 1000000;
constexpr size_t kQueueCapacity = 16;
// How often a Put waiting for room looks at the stop signal.
constexpr auto kStopCheckEvery = 50ms;

// Waits for one subscription's notifications and puts an entry into q for each one that carries a
// version; returns the error that ended it (the stop signal's when stopped).
base::Result<void> Listen(const base::Stop& stop, store::Store& st, NotifyQueue& q, metrics::Figures& figures) {
  base::Result<std::unique_ptr<pg::Subscription>> sub = st.Subscribe(stop);
  ReportContact(figures, sub);
  if (!sub) return base::unexpected(std::move(sub.error()));
  figures.Subscribed(true);
  struct Unsubscribed {
    metrics::Figures& f;
    ~Unsubscribed() { f.Subscribed(false); }
  } unsubscribed{figures};
  // Changes committed while no subscription listened sent notifications nobody received: one
  // pass right after every subscription catches them (a version query when nothing changed).
  if (!q.Put(stop)) return base::unexpected(stop.ErrOrCancelled());
  for (;;) {
    base::Result<pg::Notification> n = (*sub)->Wait(stop);
    if (!n) {
      ReportContact(figures, n);
      return base::unexpected(std::move(n.error()));
    }
    figures.Notification();
    if (!store::ParsePayload(n->Payload)) continue;  // not a version: no reload scheduled
    if (!q.Put(stop)) return base::unexpected(stop.ErrOrCancelled());
  }
}

}  // namespace

NotifyQueue::NotifyQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

bool NotifyQueue::Put(const base::Stop& stop) {
  std::unique_lock lock(mu_);
  while (queued_ >= kQueueCapacity) {
    // The stop signal has no condition variable of its own; look at it between short waits.
    if (stop.Done()) return false;
    room_.wait_for(lock, kStopCheckEvery);
  }
  ++queued_;
  uint64_t one = 1;
  (void)!write(fd_.Get(), &one, sizeof one);
  return true;
}

void NotifyQueue::TakeOne() {
  uint64_t v;
  if (read(fd_.Get(), &v, sizeof v) != sizeof v) return;
  std::lock_guard lock(mu_);
  if (queued_ > 0) --queued_;
  room_.notify_one();
}

void debounceReload(const base::Stop& stop, NotifyQueue& q, const base::Stop& done,
                    reload::Reloader& r, logging::Logger& log, const DebounceTimes& times) {
  std::optional<Clock::time_point> timer;
  std::optional<Clock::time_point> first;  // the first notification still waiting for its pass
  for (;;) {
    int timeout = -1;
    if (timer) {
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*timer - Clock::now()).count()));
    }
    pollfd fds[2] = {{q.Fd(), POLLIN, 0}, {done.Fd(), POLLIN, 0}};
    base::Result<int> ready = stop.Poll(fds, 2, timeout);
    if (!ready) return;
    if (fds[1].revents != 0) return;  // the subscription ended; a pending pass is dropped
    if (fds[0].revents != 0) {
      q.TakeOne();
      const Clock::time_point now = Clock::now();
      if (!first) first = now;
      timer = std::min(now + times.quiet, *first + times.most);
      continue;
    }
    if (timer && Clock::now() >= *timer) {
      timer.reset();
      first.reset();
      base::Result<bool> res = r.Once(stop);
      if (!res && !stop.Done()) log.Warn("reload", {{"err", res.error()}});
    }
  }
}

void listenLoop(const base::Stop& stop, store::Store& st, reload::Reloader& r, logging::Logger& log,
                metrics::Figures& figures, const DebounceTimes& times) {
  for (;;) {
    if (stop.Done()) return;
    NotifyQueue q;
    base::Stop done = base::Stop::NewRoot();
    std::thread listener([&] {
      base::Result<void> res = Listen(stop, st, q, figures);
      if (!res && !stop.Done()) log.Warn("listen", {{"err", res.error()}});
      done.Cancel();
    });
    debounceReload(stop, q, done, r, log, times);
    listener.join();
    if (stop.Done() || stop.WaitFor(kReconnectDelay)) return;
  }
}

void reconcileLoop(const base::Stop& stop, reload::Reloader& r, std::chrono::nanoseconds interval,
                   logging::Logger& log) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultReconcileEvery;
  RunTicker(stop, interval, [&] {
    base::Result<bool> res = r.Once(stop, /*full=*/true);
    if (!res && !stop.Done()) log.Warn("reconcile", {{"err", res.error()}});
  });
}

void pruneLoop(const base::Stop& stop, store::Store& st, logging::Logger& log) {
  auto prune = [&] {
    base::Result<int64_t> n = st.PruneChangeLog(stop.WithTimeout(kPruneDeadline), kLogKeepFor, kLogKeepMost);
    if (!n && !stop.Done()) log.Warn("change log prune", {{"err", n.error()}});
  };
  prune();
  RunTicker(stop, kPruneEvery, prune);
}

void flushLoop(const base::Stop& stop, tracking::Buffer& buf, spool::Spool& sp, tracking::Sink& sink,
               std::chrono::nanoseconds interval, logging::Logger& log, metrics::Figures& figures) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultFlushEvery;
  RunTicker(stop, interval, [&] {
    const base::Stop tick = stop.WithTimeout(kFlushDeadline);
    base::Result<void> f = buf.Flush(tick);
    figures.Flushed(f.has_value());
    if (!f) {
      log.Warn("flush", {{"err", f.error()}});
    } else {
      int64_t lines = 0;
      base::Result<void> d = sp.Drain([&](std::vector<tracking::Hit>& hits) {
        lines = static_cast<int64_t>(hits.size());
        return sink.InsertEvents(tick, hits);
      });
      if (!d) {
        log.Warn("spool drain", {{"err", d.error()}});
      } else if (lines > 0) {
        figures.Drained(lines);
      }
    }
    ReportSpoolDrops(sp, log);
  });
}

void ReportSpoolDrops(spool::Spool& sp, logging::Logger& log) {
  if (const int64_t n = sp.TakeDropped(); n > 0) log.Warn("spool", {{"dropped", static_cast<long long>(n)}});
}

}  // namespace hopgate::redirector
