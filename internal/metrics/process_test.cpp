#include "metrics/process.h"

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hopgate::metrics {
namespace {

// The figures are this process's own: descriptors it opens show up one by one, and it started
// before now.
TEST(ProcessTest, ReadsThisProcess) {
  const base::Result<Process> before = ReadProcess();
  ASSERT_TRUE(before) << before.error().text;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const base::Result<Process> after = ReadProcess();
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->open_fds, before->open_fds + 2);
  EXPECT_GE(before->open_fds, 3);  // at least the standard streams
  EXPECT_GT(after->resident_bytes, 0);
  EXPECT_GE(after->virtual_bytes, after->resident_bytes);
  EXPECT_GT(after->max_fds, after->open_fds);
  EXPECT_GE(after->cpu_seconds, before->cpu_seconds);
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_LE(after->start_time_seconds, now + 1);
  EXPECT_GT(after->start_time_seconds, now - 24 * 3600);
}

}  // namespace
}  // namespace hopgate::metrics
