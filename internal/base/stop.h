#pragma once
// base: the stop signal. A shared cancellation state with an optional deadline; a signal derived
// from another ends when its parent does. Every database operation and background loop takes one.
// Copies of a Stop share one state. Thread-safe.
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace hopgate::base {

class Stop {
 public:
  using Clock = std::chrono::steady_clock;

  // A root signal with no deadline; it ends only when Cancel is called.
  static Stop NewRoot();

  // A signal that ends when this one ends, when Cancel is called on it, or at `deadline`
  // (the earlier of it and this signal's own deadline).
  Stop WithDeadline(Clock::time_point deadline) const;
  Stop WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  // A signal that ends when this one ends or when Cancel is called on it.
  Stop Child() const;

  // Gives the signal: it and every signal derived from it end with the "cancelled" error.
  // Giving it again has no effect.
  void Cancel() const;
  // Ends the signal as its deadline would: it and every signal derived from it end with the
  // deadline error. For limits that are not a fixed instant (no progress for a while).
  void Expire() const;

  // True once the signal has ended: cancelled, its parent ended, or its deadline passed.
  bool Done() const;
  // The reason the signal ended (kind kCancelled or kDeadline), or nullopt while it has not.
  std::optional<Error> Err() const;
  // Err(), or the cancellation error when the signal has not ended (for callers that were woken
  // by the signal and must return an error).
  Error ErrOrCancelled() const;
  std::optional<Clock::time_point> Deadline() const;

  // An eventfd that becomes readable (and stays so) once the signal ends by cancellation.
  // A deadline alone does not make it readable: waiters use Poll or WaitFor, which honour it.
  int Fd() const;

  // Blocks until the signal ends or `d` has passed. Returns true when the signal ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until the signal ends.
  void Wait() const;

  // poll(2) over `fds` plus this signal. Returns the number of ready descriptors (0 on timeout,
  // timeout_ms < 0 meaning none), or the signal's error when it ended first (deadline included),
  // or an errno error when poll fails. EINTR is retried.
  Result<int> Poll(pollfd* fds, size_t n, int timeout_ms = -1) const;

  struct State;

 private:
  explicit Stop(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The errors that a Stop ends with.
Error CancelledError();
Error DeadlineError();

}  // namespace hopgate::base
