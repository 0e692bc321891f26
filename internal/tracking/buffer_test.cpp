#include "tracking/buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace hopgate::tracking {
namespace {

Hit MakeHit(std::string code, std::string mode, std::string ua = "") {
  Hit h;
  h.Code = std::move(code);
  h.Mode = std::move(mode);
  h.UserAgent = std::move(ua);
  return h;
}

base::Error SinkError(std::string text) {
  return base::MakeError(base::Errc::kUnavailable, std::move(text));
}

// Records what reaches it; each operation fails while its `fail_*` flag is set and may run a hook
// in the middle of the call, as a concurrent request or flush would. Safe for concurrent flushes.
class FakeSink : public Sink {
 public:
  base::Result<void> FlushCounters(const base::Stop&, const Counters& counters) override {
    bool fail;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      ++counter_calls;
      fail = fail_counters;
      hook = std::exchange(on_counters, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mu);
    if (fail) return base::unexpected(SinkError("counters refused"));
    for (const auto& [code, n] : counters) stored[code] += n;
    last_counters = counters;
    return {};
  }
  base::Result<void> InsertEvents(const base::Stop&, const std::vector<Hit>& events) override {
    std::lock_guard lock(mu);
    ++insert_calls;
    if (fail_events) return base::unexpected(SinkError("events refused"));
    inserted.insert(inserted.end(), events.begin(), events.end());
    return {};
  }

  std::mutex mu;
  bool fail_counters = false;
  bool fail_events = false;
  std::function<void()> on_counters;  // run once, inside the next FlushCounters call
  int counter_calls = 0;
  int insert_calls = 0;
  std::map<std::string, int64_t> stored;
  Counters last_counters;
  std::vector<Hit> inserted;
};

class FakeSpooler : public Spooler {
 public:
  Appended Append(const Hit& h) override {
    std::lock_guard lock(mu);
    appended.push_back(h);
    return refuse ? Appended::kDropped : Appended::kWritten;
  }
  std::mutex mu;
  bool refuse = false;
  std::vector<Hit> appended;
};

TEST(BufferRecord, ModesAreExactAndCaseSensitive) {
  struct Case {
    std::string mode;
    int64_t counted;
    bool kept;
  } cases[] = {
      {"none", 0, false}, {"counter", 1, false}, {"full", 1, true},
      {"Full", 1, false}, {"NONE", 1, false},    {"", 1, false},
      {"full ", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode \"" + c.mode + "\"");
    FakeSink sink;
    auto b = NewBuffer(sink, nullptr);
    b->Record(MakeHit("/a", c.mode, "ua"));
    ASSERT_TRUE(b->Flush(base::Stop::NewRoot()));
    const int64_t got = sink.stored.count("/a") ? sink.stored["/a"] : 0;
    EXPECT_EQ(got, c.counted);
    EXPECT_EQ(sink.insert_calls, c.kept ? 1 : 0);
    if (c.kept) {
      ASSERT_EQ(sink.inserted.size(), 1u);
      EXPECT_EQ(sink.inserted[0], MakeHit("/a", c.mode, "ua"));
    }
  }
}

// Kept events come back whole and in order: every field, empty and multi-kilobyte texts alike,
// whether a flush's events fit in one block of storage or span many, and across flushes.
TEST(BufferRecord, KeptEventsComeBackWholeAndInOrder) {
  FakeSink sink;
  auto b = NewBuffer(sink, nullptr);
  std::vector<Hit> want;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("flush " + std::to_string(round));
    want.clear();
    for (int i = 0; i < 3000; ++i) {
      Hit h;
      h.Code = "/c" + std::to_string(i % 7);
      h.Mode = "full";
      h.Time = base::Instant::FromUnix(1700000000 + i, i, base::Instant::Zone::kUTC);
      h.IP = i % 3 ? "203.0.113." + std::to_string(i % 250) : "";
      h.UserAgent = std::string(static_cast<size_t>(i % 5 == 0 ? 70000 + i : i % 40), 'a' + static_cast<char>(i % 26));
      h.Referrer = i % 2 ? "https://example.com/" + std::to_string(i) : "";
      h.Country = i % 11 ? "" : "NL";
      want.push_back(h);
      b->Record(std::move(h));
    }
    sink.inserted.clear();
    ASSERT_TRUE(b->Flush(base::Stop::NewRoot()));
    ASSERT_EQ(sink.inserted.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(sink.inserted[i], want[i]) << "event " << i;
    }
  }
}

TEST(BufferFlush, NothingRecordedStillFlushesEmptyCounters) {
  FakeSink sink;
  FakeSpooler sp;
  auto b = NewBuffer(sink, &sp);
  ASSERT_TRUE(b->Flush(base::Stop::NewRoot()));
  EXPECT_EQ(sink.counter_calls, 1);
  EXPECT_TRUE(sink.last_counters.empty());
  EXPECT_EQ(sink.insert_calls, 0);
  EXPECT_TRUE(sp.appended.empty());
}

TEST(BufferFlush, HandsOverEverythingOnceAndStartsAfresh) {
  FakeSink sink;
  auto b = NewBuffer(sink, nullptr);
  b->Record(MakeHit("/a", "full", "1"));
  b->Record(MakeHit("/b", "counter"));
  b->Record(MakeHit("/a", "full", "2"));
  b->Record(MakeHit("/a", "counter"));
  ASSERT_TRUE(b->Flush(base::Stop::NewRoot()));
  EXPECT_EQ(sink.last_counters, (Counters{{"/a", 3}, {"/b", 1}}));
  EXPECT_EQ(sink.inserted,
            (std::vector<Hit>{MakeHit("/a", "full", "1"), MakeHit("/a", "full", "2")}));

  ASSERT_TRUE(b->Flush(base::Stop::NewRoot()));
  EXPECT_TRUE(sink.last_counters.empty());
  EXPECT_EQ(sink.insert_calls, 1);
}

// The outcomes of the two sink calls, with and without a spooler.
TEST(BufferFlush, FailureTable) {
  struct Case {
    const char* name;
    bool fail_events, fail_counters, with_spooler;
    bool want_ok;
    size_t want_spooled;
    int64_t want_left;  // count for /a left in the buffer
  } cases[] = {
      {"all good", false, false, true, true, 0, 0},
      {"events refused, spooled in order", true, false, true, true, 3, 0},
      {"events refused, no spooler: lost", true, false, false, true, 0, 0},
      {"counters refused: put back", false, true, true, false, 0, 3},
      {"both refused", true, true, true, false, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSink sink;
    FakeSpooler sp;
    sp.refuse = true;  // the buffer ignores the spooler's answer
    auto b = NewBuffer(sink, c.with_spooler ? &sp : nullptr);
    const std::vector<Hit> hits = {MakeHit("/a", "full", "1"), MakeHit("/a", "full", "2"),
                                   MakeHit("/a", "full", "3")};
    for (const Hit& h : hits) b->Record(h);
    sink.fail_events = c.fail_events;
    sink.fail_counters = c.fail_counters;

    auto r = b->Flush(base::Stop::NewRoot());
    EXPECT_EQ(r.has_value(), c.want_ok);
    if (!r) {
      // The counters' error, unchanged; never the events' error.
      EXPECT_EQ(r.error().text, "counters refused");
      EXPECT_TRUE(base::Is(r.error(), base::Errc::kUnavailable));
    }
    if (c.want_spooled > 0) {
      EXPECT_EQ(sp.appended, hits);
    } else {
      EXPECT_TRUE(sp.appended.empty());
    }

    // What is left: events are never taken back, counts are.
    sink.fail_events = sink.fail_counters = false;
    sink.inserted.clear();
    ASSERT_TRUE(b->Flush(base::Stop::NewRoot()));
    EXPECT_TRUE(sink.inserted.empty());
    const int64_t left = sink.last_counters.count("/a") ? sink.last_counters["/a"] : 0;
    EXPECT_EQ(left, c.want_left);
  }
}

TEST(BufferFlush, PutBackAddsToWhatWasRecordedMeanwhile) {
  FakeSink sink;
  auto b = NewBuffer(sink, nullptr);
  for (int i = 0; i < 3; ++i) b->Record(MakeHit("/a", "counter"));
  sink.fail_counters = true;
  sink.on_counters = [&] {
    // Requests arriving while the database call runs: the lock must not be held here.
    b->Record(MakeHit("/a", "counter"));
    b->Record(MakeHit("/a", "full"));
    b->Record(MakeHit("/b", "counter"));
  };
  ASSERT_FALSE(b->Flush(base::Stop::NewRoot()));

  sink.fail_counters = false;
  ASSERT_TRUE(b->Flush(base::Stop::NewRoot()));
  EXPECT_EQ(sink.last_counters, (Counters{{"/a", 5}, {"/b", 1}}));
  EXPECT_EQ(sink.inserted.size(), 1u);
}

// Counts a stop could not write leave the buffer whole and come back added to new ones; events
// are not part of it.
TEST(BufferCounters, TakenAndAddedBackWhole) {
  FakeSink sink;
  auto b = NewBuffer(sink, nullptr);
  for (int i = 0; i < 3; ++i) b->Record(MakeHit("/a", "full"));
  std::thread other([&] { b->Record(MakeHit("/b", "counter")); });  // another thread's shard
  other.join();
  EXPECT_EQ(b->TakeCounters(), (Counters{{"/a", 3}, {"/b", 1}}));
  EXPECT_EQ(b->TakeCounters(), Counters{});
  EXPECT_EQ(b->Pending().counts, 0);
  b->Record(MakeHit("/a", "counter"));
  b->AddCounters({{"/a", 5}, {"/c", 2}, {"/zero", 0}, {"/neg", -4}});
  EXPECT_EQ(b->Pending().counts, 8);
  ASSERT_TRUE(b->Flush(base::Stop::NewRoot()));
  EXPECT_EQ(sink.last_counters, (Counters{{"/a", 6}, {"/c", 2}}));
  EXPECT_EQ(sink.inserted.size(), 3u);  // the events went their own way
  EXPECT_EQ(b->Pending().counts, 0);  // a flush wrote them all
}

// Pending shows what a flush would write: counted clicks and kept events, not what a flush under
// way has taken, and again what a failed flush put back.
TEST(BufferFlush, PendingFollowsRecordsFlushesAndPutBacks) {
  using Backlog = Buffer::Backlog;
  auto pending = [](const Buffer& b) { return std::pair{b.Pending().counts, b.Pending().events}; };
  FakeSink sink;
  auto b = NewBuffer(sink, nullptr);
  EXPECT_EQ(pending(*b), (std::pair<int64_t, int64_t>{0, 0}));
  for (const char* mode : {"counter", "counter", "full", "full", "none", "Full"}) b->Record(MakeHit("/a", mode));
  EXPECT_EQ(pending(*b), (std::pair<int64_t, int64_t>{5, 2}));

  sink.fail_counters = true;
  std::pair<int64_t, int64_t> during;
  sink.on_counters = [&] {
    b->Record(MakeHit("/b", "full"));
    during = pending(*b);
  };
  ASSERT_FALSE(b->Flush(base::Stop::NewRoot()));
  EXPECT_EQ(during, (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(pending(*b), (std::pair<int64_t, int64_t>{6, 1}));  // the 5 put back beside the new click

  sink.fail_counters = false;
  ASSERT_TRUE(b->Flush(base::Stop::NewRoot()));
  const Backlog after = b->Pending();
  EXPECT_EQ(after.counts, 0);
  EXPECT_EQ(after.events, 0);
}

// Left-out redirects are counted by reason across threads; they are no clicks, so a flush neither
// writes nor resets them.
TEST(BufferSkips, CountedByReasonFromManyThreadsAndNeverFlushed) {
  FakeSink sink;
  auto b = NewBuffer(sink, nullptr);
  constexpr int kPerThread = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        b->Skipped(i % 4 == 0 ? SkipReason::kHead : i % 4 == 1 ? SkipReason::kNoAgent : SkipReason::kAgent);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::array<uint64_t, kSkipReasons> want = {3 * kPerThread / 2, 3 * kPerThread / 4, 3 * kPerThread / 4};
  EXPECT_EQ(b->Skips(), want);
  EXPECT_EQ(b->Pending().counts, 0);
  ASSERT_TRUE(b->Flush(base::Stop::NewRoot()));
  EXPECT_TRUE(sink.last_counters.empty());
  EXPECT_EQ(b->Skips(), want);
}

// A second flush that runs entirely inside the first one's counter write: the two take disjoint
// collections, and whichever fails adds its counts back without overwriting the other's.
TEST(BufferFlush, OverlappingFlushesNeitherLoseNorDoubleCount) {
  struct Case {
    bool outer_fails, inner_fails;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "outer fails " << c.outer_fails << ", inner fails "
                                    << c.inner_fails);
    FakeSink sink;
    auto b = NewBuffer(sink, nullptr);
    for (int i = 0; i < 3; ++i) b->Record(MakeHit("/a", "counter"));
    sink.fail_counters = c.outer_fails;
    bool inner_ok = false;
    sink.on_counters = [&] {
      b->Record(MakeHit("/a", "counter"));
      b->Record(MakeHit("/a", "counter"));
      std::thread inner([&] {
        {
          std::lock_guard lock(sink.mu);
          sink.fail_counters = c.inner_fails;
        }
        inner_ok = b->Flush(base::Stop::NewRoot()).has_value();
        std::lock_guard lock(sink.mu);
        sink.fail_counters = c.outer_fails;
      });
      inner.join();
    };
    const bool outer_ok = b->Flush(base::Stop::NewRoot()).has_value();
    EXPECT_EQ(outer_ok, !c.outer_fails);
    EXPECT_EQ(inner_ok, !c.inner_fails);

    sink.fail_counters = false;
    ASSERT_TRUE(b->Flush(base::Stop::NewRoot()));
    EXPECT_EQ(sink.stored["/a"], 5);
  }
}

// Recording threads and flushing threads at once, the sink refusing every other call. Every count
// is stored exactly once in the end, and every kept event is either inserted or spooled, once.
// Meant to be run under ThreadSanitizer too.
TEST(BufferConcurrency, RecordAndFlushFromManyThreads) {
  class FlakySink : public FakeSink {
   public:
    base::Result<void> FlushCounters(const base::Stop& s, const Counters& c) override {
      {
        std::lock_guard lock(mu);
        fail_counters = (++calls % 2) == 0;
      }
      return FakeSink::FlushCounters(s, c);
    }
    base::Result<void> InsertEvents(const base::Stop& s, const std::vector<Hit>& e) override {
      {
        std::lock_guard lock(mu);
        fail_events = (++calls % 3) == 0;
      }
      return FakeSink::InsertEvents(s, e);
    }
    int calls = 0;
  };
  FlakySink sink;
  FakeSpooler sp;
  auto b = NewBuffer(sink, &sp);

  constexpr int kPerThread = 20000;
  std::atomic<int> recording{2};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        b->Record(MakeHit(i % 2 ? "/a" : "/b", i % 10 == 0 ? "full" : "counter",
                          std::to_string(t * kPerThread + i)));
      }
      recording.fetch_sub(1);
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (recording.load() > 0) (void)b->Flush(base::Stop::NewRoot());
    });
  }
  for (auto& th : threads) th.join();

  // FlakySink refuses every other counter write; one success takes everything that is left.
  bool flushed = false;
  for (int tries = 0; tries < 10 && !flushed; ++tries) {
    flushed = b->Flush(base::Stop::NewRoot()).has_value();
  }
  ASSERT_TRUE(flushed);
  std::lock_guard lock(sink.mu);
  EXPECT_EQ(sink.stored["/a"], kPerThread);
  EXPECT_EQ(sink.stored["/b"], kPerThread);
  std::set<std::string> seen;
  for (const Hit& h : sink.inserted) EXPECT_TRUE(seen.insert(h.UserAgent).second) << h.UserAgent;
  for (const Hit& h : sp.appended) EXPECT_TRUE(seen.insert(h.UserAgent).second) << h.UserAgent;
  EXPECT_EQ(seen.size(), 2u * kPerThread / 10);
}

}  // namespace
}  // namespace hopgate::tracking
