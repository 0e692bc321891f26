#include "tracking/buffer.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace hopgate::tracking {

Buffer::Buffer(Sink& sink, Spooler* spooler, int64_t batch_size)
    : sink_(sink), sp_(spooler), batch_size_(batch_size) {}

namespace {

constexpr size_t kChunk = 64 * 1024;

}  // namespace

void Buffer::Events::Add(const Hit& hit) {
  const std::string* texts[6] = {&hit.Code, &hit.Mode, &hit.IP, &hit.UserAgent, &hit.Referrer, &hit.Country};
  size_t n = 0;
  for (const std::string* t : texts) n += t->size();
  if (n > left) {
    // The tail of the last chunk stays unused; texts longer than a chunk get one of their own.
    const size_t size = std::max(n, kChunk);
    chunks.push_back(std::make_unique_for_overwrite<char[]>(size));
    cur = chunks.back().get();
    left = size;
  }
  Event& e = list.emplace_back();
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
  // A known code costs no allocation; a new one takes the hit's code as its key, after a kept
  // event has copied its texts. The hit's strings are freed here, after the lock is released.
  std::lock_guard lock(mu_);
  if (keep) events_.Add(hit);
  if (auto it = counters_.find(hit.Code); it != counters_.end()) {
    ++it->second;
  } else {
    counters_.emplace(std::move(hit.Code), 1);
  }
}

std::vector<Hit> Buffer::ToHits(const Events& events) {
  std::vector<Hit> hits(events.list.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    const Event& e = events.list[i];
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
  Counters counters;
  // The next collection gets room for as many events as the last one held, allocated here rather
  // than by a growing list under the lock, where each regrowth would move every event so far while
  // request threads wait.
  Events taken;
  taken.list.reserve(events_hint_.load(std::memory_order_relaxed));
  {
    std::lock_guard lock(mu_);
    counters.swap(counters_);
    taken.swap(events_);
  }
  events_hint_.store(taken.list.size(), std::memory_order_relaxed);
  const std::vector<Hit> events = ToHits(taken);
  taken = Events();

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
