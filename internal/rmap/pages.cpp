#include "rmap/pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <new>

namespace hopgate::rmap {
namespace {

// Address space is reserved this much at a time. Reserving costs nothing until a page is touched
// (MAP_NORESERVE), and one mapping per region keeps the process's mapping count small however
// many blocks there are.
constexpr size_t kRegion = size_t{256} << 20;

}  // namespace

Pages& Pages::Default() {
  // Never destroyed: maps held by static objects may be freed after it would be.
  static Pages* const heap = new Pages();
  return *heap;
}

void Pages::addFree(char* p, size_t pages) {
  auto next = free_by_addr_.find(p + pages * kPage);
  if (next != free_by_addr_.end()) {
    pages += next->second;
    takeFree(next);
  }
  auto after = free_by_addr_.lower_bound(p);
  if (after != free_by_addr_.begin()) {
    auto prev = std::prev(after);
    if (prev->first + prev->second * kPage == p) {
      p = prev->first;
      pages += prev->second;
      takeFree(prev);
    }
  }
  free_by_addr_.emplace(p, pages);
  free_by_size_.emplace(pages, p);
}

void Pages::takeFree(std::map<char*, size_t>::iterator it) {
  free_by_size_.erase(Run{it->second, it->first});
  free_by_addr_.erase(it);
}

void* Pages::Allocate(size_t bytes) {
  const size_t pages = std::max<size_t>(1, Round(bytes) / kPage);
  std::lock_guard lock(mu_);
  auto fit = free_by_size_.lower_bound(Run{pages, nullptr});
  if (fit == free_by_size_.end()) {
    const size_t len = std::max(kRegion, pages * kPage);
    void* r = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) throw std::bad_alloc();
    addFree(static_cast<char*>(r), len / kPage);
    fit = free_by_size_.lower_bound(Run{pages, nullptr});
  }
  const auto [have, p] = *fit;
  takeFree(free_by_addr_.find(p));
  if (have > pages) addFree(p + pages * kPage, have - pages);
  in_use_ += pages * kPage;
  return p;
}

void Pages::Free(void* p, size_t bytes) {
  const size_t len = std::max(kPage, Round(bytes));
  // Before the pages are on the free list: once there, another thread may take and fill them.
  madvise(p, len, MADV_DONTNEED);
  std::lock_guard lock(mu_);
  addFree(static_cast<char*>(p), len / kPage);
  in_use_ -= len;
}

void Pages::Shrink(void* p, size_t bytes, size_t keep) {
  const size_t have = std::max(kPage, Round(bytes));
  const size_t want = std::max(kPage, Round(keep));
  if (want >= have) return;
  char* tail = static_cast<char*>(p) + want;
  madvise(tail, have - want, MADV_DONTNEED);
  std::lock_guard lock(mu_);
  addFree(tail, (have - want) / kPage);
  in_use_ -= have - want;
}

bool Pages::GrowInPlace(void* p, size_t bytes, size_t want) {
  const size_t have = std::max(kPage, Round(bytes));
  const size_t need = Round(want);
  if (need <= have) return true;
  std::lock_guard lock(mu_);
  auto next = free_by_addr_.find(static_cast<char*>(p) + have);
  const size_t more = (need - have) / kPage;
  if (next == free_by_addr_.end() || next->second < more) return false;
  const auto [start, pages] = *next;
  takeFree(next);
  if (pages > more) addFree(start + more * kPage, pages - more);
  in_use_ += need - have;
  return true;
}

size_t Pages::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

}  // namespace hopgate::rmap
