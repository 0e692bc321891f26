/*
 * Records what the database side reports and hands out a copy of it all. Each reporting call
 * updates the shared reading under one mutex, and Read copies it under the same mutex, so a reader
 * gets figures from one moment. Contact and Subscribed also remember when an outage began, and
 * turn its end into a Recovery that is delivered after the lock is released.
 */
#include "metrics/figures.h"

#include <algorithm>

namespace hopgate::metrics {

void Figures::Pass(PassOutcome outcome, std::chrono::nanoseconds took, std::optional<int64_t> database,
                   bool matched) {
  const double secs = std::chrono::duration<double>(took).count();
  // lower_bound finds the first bound not below secs: 5 ms gives index 0, 5 ms and 1 ns gives 1,
  // and anything above 30 s gives 12, the extra bucket.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(kPassBuckets.begin(), kPassBuckets.end(), secs) - kPassBuckets.begin());
  const base::Instant now = base::Instant::Now();
  const Clock::time_point at = Clock::now();
  std::lock_guard lock(mu_);
  PassFigures& p = r_.passes[static_cast<size_t>(outcome)];
  ++p.count;
  p.seconds += secs;
  ++p.buckets[bucket];
  r_.last_attempt = now;
  if (outcome != PassOutcome::kFailed) {
    r_.last_success = now;
    r_.last_success_at = at;
  }
  // A pass that read no version leaves the earlier one standing.
  if (database) r_.database_version = database;
  if (matched) r_.last_match_at = at;
}

void Figures::Loaded(PassKind kind, int64_t rows) {
  std::lock_guard lock(mu_);
  ++r_.loaded_by_kind[static_cast<size_t>(kind)];
  r_.rows_by_kind[static_cast<size_t>(kind)] += rows;
}

void Figures::Contact(const base::Error* err) {
  bool answered = true;
  if (err != nullptr) {
    // Returns before any state changes, so a cancelled call neither starts nor ends an outage.
    if (base::Is(*err, base::Errc::kCancelled)) return;
    answered = !base::Is(*err, base::Errc::kUnavailable) && !base::Is(*err, base::Errc::kDeadline);
  }
  const Clock::time_point now = Clock::now();
  std::optional<Recovery> back;
  {
    std::lock_guard lock(mu_);
    r_.reachable = answered;
    if (!answered) {
      // Set by the first failure alone; later failures keep it, so the recovery's duration covers
      // the whole outage.
      if (!unreachable_since_) unreachable_since_ = now;
    } else if (unreachable_since_) {
      back = Recovery{.kind = Recovery::Kind::kReachable, .after = now - *unreachable_since_};
      unreachable_since_.reset();
    }
  }
  // Called outside the locked block, so a slow callback does not hold up other reporters.
  recovered(back);
}

void Figures::Notification() {
  std::lock_guard lock(mu_);
  ++r_.notifications;
}

void Figures::Subscribed(bool on) {
  const Clock::time_point now = Clock::now();
  std::optional<Recovery> back;
  {
    std::lock_guard lock(mu_);
    r_.subscribed = on;
    if (!on) {
      unsubscribed_since_ = now;
    } else if (unsubscribed_since_) {
      // Reached only after an earlier Subscribed(false), so the first subscription is not taken
      // for a recovery.
      back = Recovery{.kind = Recovery::Kind::kSubscribed, .after = now - *unsubscribed_since_};
      unsubscribed_since_.reset();
    }
  }
  recovered(back);
}

void Figures::Flushed(bool ok) {
  std::lock_guard lock(mu_);
  ++(ok ? r_.flushes_ok : r_.flushes_failed);
}

void Figures::Written(Table table, int64_t rows) {
  std::lock_guard lock(mu_);
  (table == Table::kClickCounters ? r_.rows_counters : r_.rows_events) += rows;
}

void Figures::Drained(int64_t lines) {
  {
    std::lock_guard lock(mu_);
    r_.lines_drained += lines;
  }
  recovered(Recovery{.kind = Recovery::Kind::kDrained, .lines = lines});
}

Figures::Reading Figures::Read() const {
  std::lock_guard lock(mu_);
  return r_;
}

}  // namespace hopgate::metrics
