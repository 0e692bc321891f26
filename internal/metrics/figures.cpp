#include "metrics/figures.h"

#include <algorithm>

namespace hopgate::metrics {

void Figures::Pass(PassOutcome outcome, std::chrono::nanoseconds took) {
  const double secs = std::chrono::duration<double>(took).count();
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
}

void Figures::Loaded(PassKind kind, int64_t rows) {
  std::lock_guard lock(mu_);
  ++r_.loaded_by_kind[static_cast<size_t>(kind)];
  r_.rows_by_kind[static_cast<size_t>(kind)] += rows;
}

void Figures::Contact(const base::Error* err) {
  bool answered = true;
  if (err != nullptr) {
    if (base::Is(*err, base::Errc::kCancelled)) return;
    answered = !base::Is(*err, base::Errc::kUnavailable) && !base::Is(*err, base::Errc::kDeadline);
  }
  std::lock_guard lock(mu_);
  r_.reachable = answered;
}

void Figures::Notification() {
  std::lock_guard lock(mu_);
  ++r_.notifications;
}

void Figures::Subscribed(bool on) {
  std::lock_guard lock(mu_);
  r_.subscribed = on;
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
  std::lock_guard lock(mu_);
  r_.lines_drained += lines;
}

Figures::Reading Figures::Read() const {
  std::lock_guard lock(mu_);
  return r_;
}

}  // namespace hopgate::metrics
