#pragma once
// metrics: the figures the database side reports about itself, for the metrics page and the
// status document. The reloader, the loops and the flush report outcomes through the narrow calls
// below as they happen; a scrape reads them all at once (Read). Nothing here is on the request
// path, and no call does I/O.
//
// Thread-safe: every call may come from any thread. One lock guards the figures; it is held only
// to copy or add numbers.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/instant.h"

namespace hopgate::metrics {

enum class PassOutcome { kLoaded, kSkipped, kFailed };
inline constexpr size_t kPassOutcomes = 3;

// Upper bounds, in seconds, of the buckets of pass durations; a last bucket holds the rest.
inline constexpr std::array<double, 12> kPassBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,   1,    2.5,   5,    10,  30};

enum class Table { kClickCounters, kClickEvents };

// How a pass that published a map read it: the whole table, or the change log's rows since the
// held map (MAP_CHANGE_LOG).
enum class PassKind { kFull, kIncremental };
inline constexpr size_t kPassKinds = 2;

// The end of an outage, as the figures see it happen.
struct Recovery {
  enum class Kind {
    kReachable,   // the database answered after it had not
    kSubscribed,  // the change feed listens again after its subscription ended
    kDrained,     // a drain wrote `lines` spooled events to the database
  };
  Kind kind;
  std::chrono::nanoseconds after{};  // since the outage began (kReachable, kSubscribed)
  int64_t lines = 0;                 // kDrained
};
// Called on the reporting thread, without the figures' lock held; must not call back into them.
using OnRecovery = std::function<void(const Recovery&)>;

class Figures {
 public:
  using Clock = std::chrono::steady_clock;

  // `on_recovery`, when not empty, hears each Recovery as it happens.
  explicit Figures(OnRecovery on_recovery = {}) : on_recovery_(std::move(on_recovery)) {}

  // One reload pass ended with `outcome` after `took`. Loaded and skipped passes are successful.
  // `database`: the newest version the pass read from the database, when it read one; `matched`:
  // whether the pass left the held map at that version (it loaded it, or found the map there).
  void Pass(PassOutcome outcome, std::chrono::nanoseconds took, std::optional<int64_t> database = std::nullopt,
            bool matched = false);
  // A pass of `kind` published a map after reading `rows` rows.
  void Loaded(PassKind kind, int64_t rows);
  // The outcome of a call to the database (`err` null for success): whether the database
  // answered. Answered: success, or any error the server sent. Not answered: a connection problem
  // (Errc::kUnavailable) or a deadline that passed. A cancelled call tells nothing.
  void Contact(const base::Error* err);
  // A change notification arrived.
  void Notification();
  // The change feed's subscription started listening (true) or ended (false).
  void Subscribed(bool on);
  // A flush of the tracking buffer ended.
  void Flushed(bool ok);
  // `rows` rows were written to `table`.
  void Written(Table table, int64_t rows);
  // A drain wrote `lines` events from the spool to the database and emptied it.
  void Drained(int64_t lines);

  struct PassFigures {
    uint64_t count = 0;
    double seconds = 0;  // summed durations
    // Passes per bucket (not cumulative); the last one past kPassBuckets' last bound.
    std::array<uint64_t, kPassBuckets.size() + 1> buckets{};
  };
  // Everything at one moment.
  struct Reading {
    std::array<PassFigures, kPassOutcomes> passes{};  // indexed by PassOutcome
    std::optional<base::Instant> last_success;       // wall clock, of the last successful pass
    std::optional<Clock::time_point> last_success_at;  // the same on the steady clock
    std::optional<base::Instant> last_attempt;       // of the last pass, whatever its outcome
    std::optional<int64_t> database_version;         // as the last pass that read it found it
    std::optional<Clock::time_point> last_match_at;  // when a pass last found the map matching it
    std::array<uint64_t, kPassKinds> loaded_by_kind{};  // indexed by PassKind
    std::array<int64_t, kPassKinds> rows_by_kind{};
    uint64_t notifications = 0;
    bool subscribed = false;
    bool reachable = false;  // false until the database first answers
    uint64_t flushes_ok = 0;
    uint64_t flushes_failed = 0;
    int64_t rows_counters = 0;
    int64_t rows_events = 0;
    int64_t lines_drained = 0;
  };
  Reading Read() const;

 private:
  void recovered(const std::optional<Recovery>& r) {
    if (r && on_recovery_) on_recovery_(*r);
  }

  const OnRecovery on_recovery_;
  mutable std::mutex mu_;  // guards r_ and the two below
  Reading r_;
  std::optional<Clock::time_point> unreachable_since_;  // since the database last did not answer
  std::optional<Clock::time_point> unsubscribed_since_;  // since a subscription last ended
};

}  // namespace hopgate::metrics
