#pragma once
// rmap pages: where the map's shards and groups live. Blocks are runs of whole pages carved from
// large reserved regions of address space. A block given back is returned to the system at once
// (madvise), so the memory of a replaced map leaves the process as soon as it is freed, whichever
// thread built it, and no heap-wide trim is ever needed; the address space stays reserved for
// later blocks. Every page a block gets reads as zero until it is written.
//
// Thread-safe: one mutex, held for bookkeeping only (never across a copy). Blocks are made and
// freed by the threads that build and retire maps, never by request threads.
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace hopgate::rmap {

class Pages {
 public:
  static constexpr size_t kPage = 4096;

  // The one heap of the process's maps.
  static Pages& Default();

  Pages() = default;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // Bytes rounded up to whole pages.
  static size_t Round(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

  // A block of Round(bytes) bytes, page-aligned and zero. Throws std::bad_alloc when no address
  // space is left.
  void* Allocate(size_t bytes);
  // Gives back a block of `bytes` (its size as allocated, or as last shrunk or grown).
  void Free(void* p, size_t bytes);
  // Keeps the first Round(keep) bytes of a block of `bytes` and gives the rest back.
  void Shrink(void* p, size_t bytes, size_t keep);
  // Grows a block of `bytes` to Round(want) bytes when the pages right after it are free; false
  // (and nothing changes) otherwise.
  bool GrowInPlace(void* p, size_t bytes, size_t want);

  // Bytes of blocks handed out and not given back.
  size_t InUse() const;

 private:
  using Run = std::pair<size_t, char*>;  // (pages, start)
  void addFree(char* p, size_t pages);    // mu_ held
  void takeFree(std::map<char*, size_t>::iterator it);  // mu_ held

  mutable std::mutex mu_;  // guards the three below
  std::map<char*, size_t> free_by_addr_;  // start -> pages
  std::set<Run> free_by_size_;            // best fit: the smallest run that is large enough
  size_t in_use_ = 0;
};

}  // namespace hopgate::rmap
