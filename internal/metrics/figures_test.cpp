#include "metrics/figures.h"

#include <vector>

#include <gtest/gtest.h>

namespace hopgate::metrics {
namespace {

using namespace std::chrono_literals;

// Whether the database answered is told by the kind of the error a call ended with.
TEST(FiguresTest, ContactTellsWhetherTheDatabaseAnswered) {
  struct Case {
    const char* name;
    std::optional<base::Errc> err;  // none: success
    bool before;
    bool want;
  } cases[] = {
      {"success", std::nullopt, false, true},
      {"a server error is an answer", base::Errc::kGeneric, false, true},
      {"connection problem", base::Errc::kUnavailable, true, false},
      {"deadline passed", base::Errc::kDeadline, true, false},
      {"cancelled tells nothing (was up)", base::Errc::kCancelled, true, true},
      {"cancelled tells nothing (was down)", base::Errc::kCancelled, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Figures f;
    EXPECT_FALSE(f.Read().reachable);  // unknown until the first answer
    const base::Error down = base::MakeError(base::Errc::kUnavailable, "connection refused");
    f.Contact(c.before ? nullptr : &down);
    ASSERT_EQ(f.Read().reachable, c.before);
    if (c.err) {
      const base::Error e = base::Wrap("outer", base::MakeError(*c.err, "inner"));  // kinds survive wrapping
      f.Contact(&e);
    } else {
      f.Contact(nullptr);
    }
    EXPECT_EQ(f.Read().reachable, c.want);
  }
}

// An outage's end is heard once: the database answering after it did not (at the start too),
// the change feed listening again after a subscription ended (not its first), a drain.
TEST(FiguresTest, RecoveriesAreHeardOnce) {
  std::vector<Recovery::Kind> heard;
  Figures f([&](const Recovery& r) { heard.push_back(r.kind); });
  const base::Error down = base::MakeError(base::Errc::kUnavailable, "connection refused");
  const base::Error refused = base::MakeError(base::Errc::kGeneric, "ERROR: permission denied");
  f.Subscribed(true);  // the first subscription
  f.Contact(nullptr);
  f.Contact(&refused);  // an answer all the same
  EXPECT_TRUE(heard.empty());
  f.Contact(&down);
  f.Contact(&down);
  f.Subscribed(false);
  f.Contact(nullptr);
  f.Contact(nullptr);
  f.Subscribed(true);
  f.Subscribed(true);
  f.Drained(3);
  EXPECT_EQ(heard, (std::vector<Recovery::Kind>{Recovery::Kind::kReachable, Recovery::Kind::kSubscribed,
                                                Recovery::Kind::kDrained}));
}

// A duration falls in the first bucket whose bound is not below it (bounds are inclusive, as
// Prometheus' "le" says), and past the last bound in the extra bucket.
TEST(FiguresTest, PassDurationsFallInTheirBuckets) {
  struct Case {
    std::chrono::nanoseconds took;
    size_t bucket;
  } cases[] = {
      {0ns, 0}, {5ms, 0}, {5ms + 1ns, 1}, {1s, 7}, {30s, 11}, {30s + 1ns, 12}, {1h, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.took.count());
    Figures f;
    f.Pass(PassOutcome::kSkipped, c.took);
    const Figures::Reading r = f.Read();
    const Figures::PassFigures& p = r.passes[static_cast<size_t>(PassOutcome::kSkipped)];
    EXPECT_EQ(p.count, 1u);
    EXPECT_DOUBLE_EQ(p.seconds, std::chrono::duration<double>(c.took).count());
    for (size_t b = 0; b < p.buckets.size(); ++b) EXPECT_EQ(p.buckets[b], b == c.bucket ? 1u : 0u) << b;
  }
}

}  // namespace
}  // namespace hopgate::metrics
