#include "tracking/buffer.h"

#include <string_view>
#include <utility>

namespace hopgate::tracking {

Buffer::Buffer(Sink& sink, Spooler* spooler, int64_t batch_size)
    : sink_(sink), sp_(spooler), batch_size_(batch_size) {}

void Buffer::Record(Hit hit) {
  const std::string_view mode = hit.Mode;
  if (mode == "none") return;
  const bool keep = mode == "full";
  // `hit` is ours: the counter key is moved out of it when the code is new and the event is not
  // kept, and the event itself is moved into the list. A known code costs no allocation. The hit's
  // leftovers are freed after the lock is released.
  std::lock_guard lock(mu_);
  if (auto it = counters_.find(hit.Code); it != counters_.end()) {
    ++it->second;
  } else if (keep) {
    counters_.emplace(hit.Code, 1);
  } else {
    counters_.emplace(std::move(hit.Code), 1);
  }
  if (keep) events_.push_back(std::move(hit));
}

base::Result<void> Buffer::Flush(const base::Stop& stop) {
  Counters counters;
  // The next collection gets room for as many events as the last one held, allocated here rather
  // than by a growing list under the lock, where each regrowth would move every event so far while
  // request threads wait.
  std::vector<Hit> events;
  events.reserve(events_hint_.load(std::memory_order_relaxed));
  {
    std::lock_guard lock(mu_);
    counters.swap(counters_);
    events.swap(events_);
  }
  events_hint_.store(events.size(), std::memory_order_relaxed);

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
  std::lock_guard lock(mu_);
  while (!counters.empty()) {
    auto ins = counters_.insert(counters.extract(counters.begin()));
    if (!ins.inserted) ins.position->second += ins.node.mapped();
  }
  return r;
}

std::unique_ptr<Buffer> NewBuffer(Sink& sink, Spooler* spooler, int64_t batch_size) {
  return std::make_unique<Buffer>(sink, spooler, batch_size);
}

}  // namespace hopgate::tracking
