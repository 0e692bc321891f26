#include "tracking/unrecorded.h"

namespace hopgate::tracking {

void Unrecorded::Record(Hit) {
  // Threads are dealt shards in turn, as the buffer's counters are, so that request threads do not
  // share one counter's cache line.
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  shards_[mine].n.fetch_add(1, std::memory_order_relaxed);
}

int64_t Unrecorded::Count() const {
  int64_t total = 0;
  for (const Shard& s : shards_) total += s.n.load(std::memory_order_relaxed);
  return total;
}

}  // namespace hopgate::tracking
