#include "rmap/pages.h"

#include <cstring>

#include <gtest/gtest.h>

namespace hopgate::rmap {
namespace {

constexpr size_t kPage = Pages::kPage;

bool AllZero(const void* p, size_t n) {
  const auto* c = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (c[i] != 0) return false;
  }
  return true;
}

// Blocks are whole pages, read as zero even when they reuse pages given back, and the bytes in
// use follow every allocation, shrink, growth and free.
TEST(PagesTest, BlocksAreZeroPagesAndAccounted) {
  Pages heap;
  char* a = static_cast<char*>(heap.Allocate(1));
  char* b = static_cast<char*>(heap.Allocate(kPage + 1));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % kPage, 0u);
  EXPECT_EQ(heap.InUse(), 3 * kPage);
  std::memset(a, 0xab, kPage);
  std::memset(b, 0xcd, 2 * kPage);
  heap.Free(a, 1);
  char* again = static_cast<char*>(heap.Allocate(kPage));
  EXPECT_TRUE(AllZero(again, kPage));

  heap.Shrink(b, 2 * kPage, 10);  // keeps one page, and its bytes
  EXPECT_EQ(heap.InUse(), 2 * kPage);
  EXPECT_EQ(static_cast<unsigned char>(b[kPage - 1]), 0xcd);
  heap.Free(again, kPage);
  heap.Free(b, kPage);
  EXPECT_EQ(heap.InUse(), 0u);
}

// Freed neighbours merge: a block may grow into the free pages right after it, and a larger block
// fits where smaller ones were given back.
TEST(PagesTest, FreeRunsMergeForGrowthAndReuse) {
  Pages heap;
  char* a = static_cast<char*>(heap.Allocate(kPage));
  char* b = static_cast<char*>(heap.Allocate(kPage));
  char* c = static_cast<char*>(heap.Allocate(kPage));
  char* d = static_cast<char*>(heap.Allocate(kPage));  // keeps c's neighbours apart from the rest
  ASSERT_EQ(b, a + kPage);
  ASSERT_EQ(c, b + kPage);
  EXPECT_FALSE(heap.GrowInPlace(a, kPage, 2 * kPage));  // b is in use
  heap.Free(c, kPage);
  heap.Free(b, kPage);
  EXPECT_TRUE(heap.GrowInPlace(a, kPage, 3 * kPage));  // into b and c, merged
  EXPECT_EQ(heap.InUse(), 4 * kPage);
  a[3 * kPage - 1] = 1;
  EXPECT_FALSE(heap.GrowInPlace(a, 3 * kPage, 4 * kPage));  // d is in use
  heap.Free(a, 3 * kPage);
  EXPECT_EQ(heap.Allocate(3 * kPage), a);  // the smallest run that fits: where a was
  heap.Free(a, 3 * kPage);
  heap.Free(d, kPage);
  EXPECT_EQ(heap.InUse(), 0u);
}

}  // namespace
}  // namespace hopgate::rmap
