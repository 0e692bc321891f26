#include "redirector/loops.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testutil.h"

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

// The debouncer's times, shortened for the tests: entries kStep apart are well inside one burst.
constexpr DebounceTimes kTimes{.quiet = 150ms, .most = 400ms};
constexpr auto kStep = 10ms;

// A debouncer running on a thread of its own over a counting source, until the test ends it.
struct Debouncer {
  Debouncer() : r(src, holder, nullptr, log), t([this] { debounceReload(stop, q, done, r, log, kTimes); }) {}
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
  // Ten entries far inside the quiet window, so they form one burst.
  base::Stop::Clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(d.q.Put(d.stop));
    last = base::Stop::Clock::now();
    d.stop.WaitFor(kStep);
  }
  for (int i = 0; i < 200 && d.src.passes() == 0; ++i) d.stop.WaitFor(10ms);
  ASSERT_EQ(d.src.passes(), 1);
  EXPECT_GE(d.src.last_pass() - last, kTimes.quiet);
  EXPECT_EQ(d.holder.Version(), 1);
  // The subscription ends with an entry pending: its pass is dropped.
  ASSERT_TRUE(d.q.Put(d.stop));
  d.End();
  EXPECT_EQ(d.src.passes(), 1);
}

// Edits that keep coming inside the quiet window still get a pass: at the latest `most` after the
// first entry that waits for one.
TEST(DebounceTest, SteadyStreamStillGetsPasses) {
  Debouncer d;
  // Entries a third of the quiet window apart for two and a half times `most`: the window never
  // closes.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(d.q.Put(d.stop));
    d.stop.WaitFor(kTimes.quiet / 3);
  }
  EXPECT_GE(d.src.passes(), 2);
}

// A database that refuses every call while `down`, and keeps the events it is given.
class FlakySink : public tracking::Sink {
 public:
  base::Result<void> FlushCounters(const base::Stop&, const tracking::Counters&) override { return answer(); }
  // The buffer holds no events in the test below, so every call here is a drain's.
  base::Result<void> InsertEvents(const base::Stop&, const std::vector<tracking::Hit>& events) override {
    ++offered;
    HG_RETURN_IF_ERROR(answer());
    inserted += static_cast<int>(events.size());
    return {};
  }
  std::atomic<bool> down{true};
  std::atomic<int> offered{0}, inserted{0};

 private:
  base::Result<void> answer() const {
    if (down.load()) return base::unexpected(base::MakeError(base::Errc::kUnavailable, "down"));
    return {};
  }
};

// Waits (bounded) for `pred`; polls, since the loop under test reports only through its effects.
template <class Pred>
bool WaitUntil(Pred pred) {
  base::Stop wait = base::Stop::NewRoot();
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    wait.WaitFor(5ms);
  }
  return pred();
}

// The flush loop's rules: a flush that fails is logged and leaves the spool alone (its events must
// not reach a database that refuses the counts); once a flush succeeds, the spool drains into the
// sink in the same tick, and the drained lines are counted.
TEST(FlushLoopTest, TheSpoolDrainsOnlyAfterASuccessfulFlush) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("hg_flush_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::unique_ptr<spool::Spool> sp = spool::Open((dir / "spool.jsonl").string(), 1 << 20);
  tracking::Hit hit;
  hit.Code = "/a";
  hit.Mode = "full";
  ASSERT_EQ(sp->Append(hit), tracking::Appended::kWritten);
  FlakySink sink;
  std::unique_ptr<tracking::Buffer> buf = tracking::NewBuffer(sink, sp.get());
  base::testing::Capture out;
  logging::Logger log(out.fd());
  metrics::Figures figures;
  base::Stop stop = base::Stop::NewRoot();
  std::thread loop([&] { flushLoop(stop, *buf, *sp, sink, 20ms, log, figures); });

  EXPECT_TRUE(WaitUntil([&] { return figures.Read().flushes_failed >= 2; }));
  EXPECT_NE(out.Text().find("\"msg\":\"flush\""), std::string::npos) << out.Text();
  EXPECT_EQ(sink.offered.load(), 0) << "the spool was drained after a failed flush";
  EXPECT_EQ(figures.Read().lines_drained, 0);

  sink.down = false;
  EXPECT_TRUE(WaitUntil([&] { return figures.Read().lines_drained == 1; }));
  EXPECT_EQ(sink.inserted.load(), 1);
  EXPECT_GE(figures.Read().flushes_ok, 1u);
  stop.Cancel();
  loop.join();
  std::filesystem::remove_all(dir);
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
