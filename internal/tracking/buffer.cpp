#include "tracking/buffer.h"

#include <atomic>
#include <cstring>
#include <string_view>
#include <utility>

namespace hopgate::tracking {

Buffer::Buffer(Sink& sink, Spooler* spooler) : sink_(sink), sp_(spooler) {}

namespace {

// Appends an array of `n` to `into`, the last of `spare` when there is one, and returns it.
template <class T>
T* Reuse(std::vector<std::unique_ptr<T[]>>& into, std::vector<std::unique_ptr<T[]>>& spare, size_t n) {
  if (spare.empty()) {
    into.push_back(std::make_unique_for_overwrite<T[]>(n));
  } else {
    into.push_back(std::move(spare.back()));
    spare.pop_back();
  }
  return into.back().get();
}

}  // namespace

void Buffer::Events::Add(const Hit& hit, Storage& spare) {
  const std::string* texts[6] = {&hit.Code, &hit.Mode, &hit.IP, &hit.UserAgent, &hit.Referrer, &hit.Country};
  size_t n = 0;
  for (const std::string* t : texts) n += t->size();
  if (n > left) {
    // The tail of the last chunk stays unused; a text set longer than a chunk gets its own.
    if (n > kChunk) {
      oversize.push_back(std::make_unique_for_overwrite<char[]>(n));
      cur = oversize.back().get();
      left = n;
    } else {
      cur = Reuse(store.chunks, spare.chunks, kChunk);
      left = kChunk;
    }
  }
  if (count % kEventBlock == 0) Reuse(store.blocks, spare.blocks, kEventBlock);
  Event& e = store.blocks.back()[count % kEventBlock];
  ++count;
  e.text = cur;
  e.time = hit.Time;
  for (size_t f = 0; f < 6; ++f) {
    const std::string& t = *texts[f];
    if (!t.empty()) std::memcpy(cur, t.data(), t.size());
    cur += t.size();
    e.len[f] = static_cast<uint32_t>(t.size());
  }
  left -= n;
}

void Buffer::Record(Hit hit) {
  const std::string_view mode = hit.Mode;
  if (mode == "none") return;
  const bool keep = mode == "full";
  if (keep) {
    std::lock_guard lock(mu_);
    events_.Add(hit, spare_);
    event_count_.store(static_cast<int64_t>(events_.count), std::memory_order_relaxed);
  }
  // A known code costs no allocation; a new one takes the hit's code as its key, after a kept
  // event has copied its texts. The hit's strings are freed here, after the lock is released.
  Shard& sh = myShard();
  std::lock_guard lock(sh.mu);
  if (auto it = sh.counters.find(hit.Code); it != sh.counters.end()) {
    ++it->second;
  } else {
    sh.counters.emplace(std::move(hit.Code), 1);
  }
  sh.total.store(sh.total.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Buffer::Skipped(SkipReason why) {
  myShard().skipped[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
}

std::array<uint64_t, kSkipReasons> Buffer::Skips() const {
  std::array<uint64_t, kSkipReasons> out{};
  for (const Shard& sh : shards_) {
    for (size_t r = 0; r < kSkipReasons; ++r) out[r] += sh.skipped[r].load(std::memory_order_relaxed);
  }
  return out;
}

Buffer::Backlog Buffer::Pending() const {
  Backlog b;
  for (const Shard& sh : shards_) b.counts += sh.total.load(std::memory_order_relaxed);
  b.events = event_count_.load(std::memory_order_relaxed);
  return b;
}

Buffer::Shard& Buffer::myShard() {
  // Threads are dealt shards in turn, so the first kShards threads each count alone.
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[mine];
}

namespace {

// Adds every count of `from` into `into`, moving nodes so that nothing is allocated.
void AddInto(Counters& into, Counters& from) {
  if (into.empty()) {
    into.swap(from);
    return;
  }
  while (!from.empty()) {
    auto ins = into.insert(from.extract(from.begin()));
    if (!ins.inserted) ins.position->second += ins.node.mapped();
  }
}

}  // namespace

std::vector<Hit> Buffer::toHits(const Events& events) {
  std::vector<Hit> hits(events.count);
  for (size_t i = 0; i < hits.size(); ++i) {
    const Event& e = events.at(i);
    Hit& h = hits[i];
    const char* p = e.text;
    std::string* fields[6] = {&h.Code, &h.Mode, &h.IP, &h.UserAgent, &h.Referrer, &h.Country};
    for (size_t f = 0; f < 6; ++f) {
      fields[f]->assign(p, e.len[f]);
      p += e.len[f];
    }
    h.Time = e.time;
  }
  return hits;
}

base::Result<void> Buffer::Flush(const base::Stop& stop) {
  Counters counters = TakeCounters();
  Events taken;
  {
    std::lock_guard lock(mu_);
    std::swap(taken, events_);
    event_count_.store(0, std::memory_order_relaxed);
  }
  const std::vector<Hit> events = toHits(taken);
  if (taken.count > 0) {
    // The taken storage becomes the spare: as much as the last interval needed. Whatever of the
    // old spare the new collection did not use is freed here, outside the lock, so memory held
    // follows the traffic down after a burst.
    Storage used = std::move(taken.store);
    {
      std::lock_guard lock(mu_);
      std::swap(spare_, used);
    }
  }

  if (!events.empty()) {
    // The insert's outcome never decides the result: refused events are the spool's to keep.
    if (auto r = sink_.InsertEvents(stop, events); !r && sp_ != nullptr) {
      for (const Hit& e : events) (void)sp_->Append(e);
    }
  }

  auto r = sink_.FlushCounters(stop, counters);
  if (r) return r;

  // Add, never overwrite: the current table may hold counts recorded since the swap, or counts put
  // back by an overlapping flush. Moving the nodes keeps allocation out of the lock.
  int64_t back = 0;
  for (const auto& [code, n] : counters) back += n;
  Shard& sh = myShard();
  std::lock_guard lock(sh.mu);
  AddInto(sh.counters, counters);
  sh.total.store(sh.total.load(std::memory_order_relaxed) + back, std::memory_order_relaxed);
  return r;
}

Counters Buffer::TakeCounters() {
  Counters out;
  for (Shard& sh : shards_) {
    Counters part;
    {
      std::lock_guard lock(sh.mu);
      part.swap(sh.counters);
      sh.total.store(0, std::memory_order_relaxed);
    }
    AddInto(out, part);
  }
  return out;
}

void Buffer::AddCounters(Counters counts) {
  int64_t added = 0;
  std::erase_if(counts, [&](const auto& kv) {
    if (kv.second <= 0) return true;
    added += kv.second;
    return false;
  });
  Shard& sh = myShard();
  std::lock_guard lock(sh.mu);
  AddInto(sh.counters, counts);
  sh.total.store(sh.total.load(std::memory_order_relaxed) + added, std::memory_order_relaxed);
}

std::unique_ptr<Buffer> NewBuffer(Sink& sink, Spooler* spooler) {
  return std::make_unique<Buffer>(sink, spooler);
}

}  // namespace hopgate::tracking
