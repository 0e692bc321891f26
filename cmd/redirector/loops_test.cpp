#include "redirector/loops.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hopgate::redirector {
namespace {

using namespace std::chrono_literals;

class CountingSource : public reload::Source {
 public:
  base::Result<rmap::Loaded> LoadMap(const base::Stop&, const rmap::Map*, size_t) override {
    rmap::Loaded l;
    l.map.Version = ++version_;
    return l;
  }
  base::Result<int64_t> Version(const base::Stop&) override {
    std::lock_guard lock(mu_);
    ++passes_;
    pass_times_.push_back(base::Stop::Clock::now());
    return version_ + 1;
  }
  int passes() {
    std::lock_guard lock(mu_);
    return passes_;
  }
  base::Stop::Clock::time_point last_pass() {
    std::lock_guard lock(mu_);
    return pass_times_.back();
  }

 private:
  std::mutex mu_;
  int passes_ = 0;
  int64_t version_ = 0;
  std::vector<base::Stop::Clock::time_point> pass_times_;
};

// A debouncer running on a thread of its own over a counting source, until the test ends it.
struct Debouncer {
  Debouncer() : r(src, holder, nullptr, log), t([this] { debounceReload(stop, q, done, r, log); }) {}
  ~Debouncer() {
    done.Cancel();
    if (t.joinable()) t.join();
    stop.Cancel();
  }
  // The subscription ends: the debouncer returns.
  void End() {
    done.Cancel();
    t.join();
  }

  CountingSource src;
  rmap::Holder holder;
  logging::Logger log{-1};
  reload::Reloader r;
  base::Stop stop = base::Stop::NewRoot();
  base::Stop done = base::Stop::NewRoot();
  NotifyQueue q;
  std::thread t;
};

TEST(DebounceTest, BurstGivesOnePassAfterTheLastValue) {
  Debouncer d;
  // Ten entries 50 ms apart: well inside the 300 ms window, so they form one burst.
  base::Stop::Clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(d.q.Put(d.stop));
    last = base::Stop::Clock::now();
    d.stop.WaitFor(50ms);
  }
  for (int i = 0; i < 200 && d.src.passes() == 0; ++i) d.stop.WaitFor(10ms);
  ASSERT_EQ(d.src.passes(), 1);
  EXPECT_GE(d.src.last_pass() - last, 300ms);
  EXPECT_EQ(d.holder.Version(), 1);
  // The subscription ends with an entry pending: its pass is dropped.
  ASSERT_TRUE(d.q.Put(d.stop));
  d.End();
  EXPECT_EQ(d.src.passes(), 1);
}

// Edits that keep coming less than 300 ms apart still get a pass: at the latest 2 s after the
// first entry that waits for one.
TEST(DebounceTest, SteadyStreamStillGetsPasses) {
  Debouncer d;
  // 25 entries 200 ms apart: five seconds in which the 300 ms window never closes.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(d.q.Put(d.stop));
    d.stop.WaitFor(200ms);
  }
  EXPECT_GE(d.src.passes(), 2);
}

TEST(NotifyQueueTest, PutWaitsForRoomUntilStopped) {
  NotifyQueue q;
  base::Stop stop = base::Stop::NewRoot();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(q.Put(stop));
  std::thread t([&] { stop.WaitFor(50ms), stop.Cancel(); });
  EXPECT_FALSE(q.Put(stop));  // full: waits, then the stop ends the wait
  t.join();
  q.TakeOne();
  EXPECT_TRUE(q.Put(base::Stop::NewRoot()));
}

}  // namespace
}  // namespace hopgate::redirector
