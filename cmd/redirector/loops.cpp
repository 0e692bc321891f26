#include "redirector/loops.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace hopgate::redirector {
namespace {

using namespace std::chrono_literals;
using Clock = base::Stop::Clock;

constexpr auto kDebounce = 300ms;
constexpr auto kReconnectDelay = 1s;
constexpr auto kFlushDeadline = 10s;
constexpr size_t kQueueCapacity = 16;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Waits for one subscription's notifications and puts their values into q; returns the error
// that ended it (the stop signal's when stopped).
base::Result<void> Listen(const base::Stop& stop, store::Store& st, NotifyQueue& q) {
  auto sub = st.Subscribe(stop);
  if (!sub) return base::unexpected(std::move(sub.error()));
  for (;;) {
    auto n = (*sub)->Wait(stop);
    if (!n) return base::unexpected(std::move(n.error()));
    const std::optional<int64_t> v = ParsePayload(n->Payload);
    if (!v) continue;  // not a version: no reload scheduled
    if (!q.Put(stop, *v)) return base::unexpected(stop.ErrOrCancelled());
  }
}

}  // namespace

NotifyQueue::NotifyQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

NotifyQueue::~NotifyQueue() { close(fd_); }

bool NotifyQueue::Put(const base::Stop& stop, int64_t v) {
  std::unique_lock lock(mu_);
  while (q_.size() >= kQueueCapacity) {
    // The stop signal has no condition variable of its own; look at it between short waits.
    if (stop.Done()) return false;
    room_.wait_for(lock, 50ms);
  }
  q_.push_back(v);
  uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
  return true;
}

void NotifyQueue::TakeOne() {
  uint64_t v;
  if (read(fd_, &v, sizeof v) != sizeof v) return;
  std::lock_guard lock(mu_);
  if (!q_.empty()) q_.pop_front();
  room_.notify_one();
}

void debounceReload(const base::Stop& stop, NotifyQueue& q, const base::Stop& done,
                    reload::Reloader& r, logging::Logger& log) {
  std::optional<Clock::time_point> timer;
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
      timer = Clock::now() + kDebounce;
      continue;
    }
    if (timer && Clock::now() >= *timer) {
      timer.reset();
      base::Result<bool> res = r.Once(stop);
      if (!res && !stop.Done()) log.Warn("reload", {{"err", res.error()}});
    }
  }
}

std::optional<int64_t> ParsePayload(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  bool prefixed = false;
  if (i < s.size() && s[i] == '0') {
    if (i + 1 < s.size()) {
      const char p = s[i + 1];
      if (p == 'x' || p == 'X') base = 16, prefixed = true;
      else if (p == 'o' || p == 'O') base = 8, prefixed = true;
      else if (p == 'b' || p == 'B') base = 2, prefixed = true;
      else base = 8;  // a leading 0: octal, the 0 itself counting as a digit
    }
    if (prefixed) i += 2;
  }
  // The number's text: digits of the base and underscores.
  const size_t start = i;
  while (i < s.size() && (s[i] == '_' || DigitValue(s[i]) < base)) ++i;
  std::string_view num = s.substr(start, i - start);
  // Underscores only between digits, or right after a base prefix.
  char prev = prefixed ? '0' : '_';
  bool any = false;
  for (char c : num) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
    } else {
      any = true;
    }
    prev = c;
  }
  if (!any || prev == '_') return std::nullopt;
  if (!prefixed && num.size() > 0 && num[0] == '_') return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : num) {
    if (c == '_') continue;
    const uint64_t d = static_cast<uint64_t>(DigitValue(c));
    if (v > (limit - d) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + d;
  }
  if (neg) return v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

void listenLoop(const base::Stop& stop, store::Store& st, reload::Reloader& r, logging::Logger& log) {
  for (;;) {
    if (stop.Done()) return;
    NotifyQueue q;
    base::Stop done = base::Stop::NewRoot();
    std::thread listener([&] {
      base::Result<void> res = Listen(stop, st, q);
      if (!res && !stop.Done()) log.Warn("listen", {{"err", res.error()}});
      done.Cancel();
    });
    debounceReload(stop, q, done, r, log);
    listener.join();
    if (stop.Done() || stop.WaitFor(kReconnectDelay)) return;
  }
}

void reconcileLoop(const base::Stop& stop, reload::Reloader& r, std::chrono::nanoseconds interval,
                   logging::Logger& log) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::hours(1);
  RunTicker(stop, interval, [&] {
    base::Result<bool> res = r.Once(stop);
    if (!res && !stop.Done()) log.Warn("reconcile", {{"err", res.error()}});
  });
}

void flushLoop(const base::Stop& stop, tracking::Buffer& buf, spool::Spool* sp, tracking::Sink& sink,
               std::chrono::nanoseconds interval, logging::Logger& log) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(60);
  RunTicker(stop, interval, [&] {
    const base::Stop tick = stop.WithTimeout(kFlushDeadline);
    if (base::Result<void> f = buf.Flush(tick); !f) {
      log.Warn("flush", {{"err", f.error()}});
      return;
    }
    if (sp == nullptr) return;
    base::Result<void> d = sp->Drain([&](std::vector<tracking::Hit>& hits) {
      return sink.InsertEvents(tick, hits);
    });
    if (!d) log.Warn("spool drain", {{"err", d.error()}});
  });
}

}  // namespace hopgate::redirector
