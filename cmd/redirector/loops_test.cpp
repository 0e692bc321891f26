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
  base::Result<rmap::Map> LoadMap(const base::Stop&) override {
    rmap::Map m;
    m.Version = ++version_;
    return m;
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

TEST(DebounceTest, BurstGivesOnePassAfterTheLastValue) {
  CountingSource src;
  rmap::Holder holder;
  logging::Logger log(-1);
  reload::Reloader r(src, holder, nullptr, log);
  base::Stop stop = base::Stop::NewRoot();
  base::Stop done = base::Stop::NewRoot();
  NotifyQueue q;
  std::thread t([&] { debounceReload(stop, q, done, r, log); });
  // Ten values 50 ms apart: well inside the 300 ms window, so they form one burst.
  base::Stop::Clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(q.Put(stop, i));
    last = base::Stop::Clock::now();
    stop.WaitFor(50ms);
  }
  for (int i = 0; i < 200 && src.passes() == 0; ++i) stop.WaitFor(10ms);
  ASSERT_EQ(src.passes(), 1);
  EXPECT_GE(src.last_pass() - last, 300ms);
  EXPECT_EQ(holder.Version(), 1);
  // The subscription ends with a value pending: its pass is dropped.
  ASSERT_TRUE(q.Put(stop, 11));
  done.Cancel();
  t.join();
  EXPECT_EQ(src.passes(), 1);
  stop.Cancel();
}

// Edits that keep coming less than 300 ms apart still get a pass: at the latest 2 s after the
// first value that waits for one.
TEST(DebounceTest, SteadyStreamStillGetsPasses) {
  CountingSource src;
  rmap::Holder holder;
  logging::Logger log(-1);
  reload::Reloader r(src, holder, nullptr, log);
  base::Stop stop = base::Stop::NewRoot();
  base::Stop done = base::Stop::NewRoot();
  NotifyQueue q;
  std::thread t([&] { debounceReload(stop, q, done, r, log); });
  // 25 values 200 ms apart: five seconds in which the 300 ms window never closes.
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(q.Put(stop, i));
    stop.WaitFor(200ms);
  }
  EXPECT_GE(src.passes(), 2);
  done.Cancel();
  t.join();
  stop.Cancel();
}

TEST(NotifyQueueTest, PutWaitsForRoomUntilStopped) {
  NotifyQueue q;
  base::Stop stop = base::Stop::NewRoot();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(q.Put(stop, i));
  std::thread t([&] { stop.WaitFor(50ms), stop.Cancel(); });
  EXPECT_FALSE(q.Put(stop, 16));  // full: waits, then the stop ends the wait
  t.join();
  q.TakeOne();
  EXPECT_TRUE(q.Put(base::Stop::NewRoot(), 16));
}

}  // namespace
}  // namespace hopgate::redirector
