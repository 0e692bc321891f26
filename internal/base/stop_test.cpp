/*
 * Tests how a Stop signal ends and how the end spreads: it reaches the signals derived from the
 * ended one, but not its parent or a sibling, and Err() then tells a cancel from a deadline. Poll
 * is checked against both causes as well as for a ready descriptor and a plain timeout, which are
 * results and not errors.
 */
#include "base/stop.h"

#include <thread>

#include <gtest/gtest.h>

namespace hopgate::base {
namespace {

using namespace std::chrono_literals;

TEST(StopTest, DerivedSignalsEndWithParent) {
  Stop root = Stop::NewRoot();
  Stop child = root.Child();
  Stop grandchild = child.WithTimeout(1h);
  Stop sibling = root.Child();
  EXPECT_FALSE(grandchild.Done());
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  ASSERT_TRUE(sibling.Err());
  EXPECT_TRUE(IsCancelled(*sibling.Err()));
  EXPECT_FALSE(IsDeadline(*sibling.Err()));
  // A signal derived from an ended one is born ended.
  EXPECT_TRUE(root.Child().Done());
  root.Cancel();  // giving it again changes nothing
}

TEST(StopTest, DeadlineEndsWaitsAndPolls) {
  Stop root = Stop::NewRoot();
  Stop d = root.WithTimeout(50ms);
  // The 50ms deadline falls long before the 10s limit, so true means that the signal ended, not
  // that the wait ran out.
  EXPECT_TRUE(d.WaitFor(10s));
  ASSERT_TRUE(d.Err());
  EXPECT_TRUE(IsDeadline(*d.Err()));
  EXPECT_EQ(d.Err()->text, "context deadline exceeded");
  EXPECT_FALSE(root.Done());
  // A child cannot outlive its parent's deadline.
  Stop p = root.WithTimeout(50ms);
  Stop c = p.WithTimeout(1h);
  pollfd none{};
  auto r = c.Poll(&none, 0, 10000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDeadline(r.error()));
}

TEST(StopTest, CancelWakesWaitersAndPollers) {
  Stop root = Stop::NewRoot();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The cancel may land before or during Poll, and the outcome must be the same. Nothing is
  // written to the pipe, so only the cancel can end this Poll.
  std::thread t([&] { root.Cancel(); });
  pollfd p{fds[0], POLLIN, 0};
  auto r = root.Poll(&p, 1);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCancelled(r.error()));
  EXPECT_TRUE(root.WaitFor(1h));
  close(fds[0]);
  close(fds[1]);
}

TEST(StopTest, PollReportsReadyAndTimeout) {
  Stop root = Stop::NewRoot();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pollfd p{fds[0], POLLIN, 0};
  auto r = root.Poll(&p, 1, 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  r = root.Poll(&p, 1, 10000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_TRUE(p.revents & POLLIN);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace hopgate::base
