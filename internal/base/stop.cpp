#include "base/stop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace hopgate::base {

struct Stop::State {
  State() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~State() {
    if (fd >= 0) close(fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Ends this state and its descendants with `e`. Returns false when it had already ended.
  bool End(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return false;
      err = e;
      kids.swap(children);
    }
    cv.notify_all();
    if (fd >= 0) {
      uint64_t one = 1;
      // The counter only has to become non-zero; a failed write leaves it non-zero already.
      (void)!write(fd, &one, sizeof one);
    }
    // Not under our lock: a child takes its own lock, and we never hold two.
    for (auto& w : kids) {
      if (auto k = w.lock()) k->End(e);
    }
    return true;
  }

  // Ends the state with the deadline error when its deadline has passed.
  bool CheckDeadline() {
    if (deadline && Clock::now() >= *deadline) End(DeadlineError());
    std::lock_guard lock(mu);
    return err.has_value();
  }

  const int fd;
  std::optional<Clock::time_point> deadline;  // set before the state is shared
  // State below is protected by mu.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::vector<std::weak_ptr<State>> children;
};

Error CancelledError() { return MakeError(Errc::kCancelled, "context canceled"); }
Error DeadlineError() { return MakeError(Errc::kDeadline, "context deadline exceeded"); }

Stop Stop::NewRoot() { return Stop(std::make_shared<State>()); }

Stop Stop::Child() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(s_->mu);
    if (s_->err) {
      parent_err = s_->err;
    } else {
      // Drop links to children that are gone, so a long-lived parent does not grow without bound.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (parent_err) child->End(*parent_err);
  return Stop(child);
}

Stop Stop::WithDeadline(Clock::time_point deadline) const {
  Stop c = Child();
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

void Stop::Cancel() const { s_->End(CancelledError()); }

void Stop::Expire() const { s_->End(DeadlineError()); }

bool Stop::Done() const { return s_->CheckDeadline(); }

std::optional<Error> Stop::Err() const {
  s_->CheckDeadline();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Error Stop::ErrOrCancelled() const {
  auto e = Err();
  return e ? *e : CancelledError();
}

std::optional<Stop::Clock::time_point> Stop::Deadline() const { return s_->deadline; }

int Stop::Fd() const { return s_->fd; }

bool Stop::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(s_->mu);
  while (!s_->err) {
    Clock::time_point until = t;
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    if (Clock::now() >= until) break;
    s_->cv.wait_until(lock, until);
  }
  if (s_->err) return true;
  lock.unlock();
  return s_->CheckDeadline();
}

bool Stop::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Stop::Wait() const { WaitUntil(Clock::time_point::max()); }

Result<int> Stop::Poll(pollfd* fds, size_t n, int timeout_ms) const {
  std::vector<pollfd> all(fds, fds + n);
  all.push_back(pollfd{s_->fd, POLLIN, 0});
  const auto start = Clock::now();
  for (;;) {
    if (s_->CheckDeadline()) return base::unexpected(ErrOrCancelled());
    const auto now = Clock::now();
    long long wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::milliseconds(timeout_ms) - (now - start);
      wait = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (s_->deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*s_->deadline - now).count();
      left = std::max<long long>(0, left);
      if (wait < 0 || left < wait) wait = left;
    }
    if (wait > INT_MAX) wait = INT_MAX;
    for (auto& p : all) p.revents = 0;
    int r = ::poll(all.data(), all.size(), static_cast<int>(wait));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(ErrnoError(errno, "poll"));
    }
    if (all.back().revents != 0 || s_->CheckDeadline()) return base::unexpected(ErrOrCancelled());
    if (r > 0) {
      for (size_t i = 0; i < n; ++i) fds[i].revents = all[i].revents;
      return r;
    }
    if (timeout_ms >= 0 && Clock::now() - start >= std::chrono::milliseconds(timeout_ms)) return 0;
  }
}

}  // namespace hopgate::base
