#include "rmap/rmap.h"

#include <cstring>
#include <functional>

#include <boost/unordered/unordered_flat_set.hpp>

namespace hopgate::rmap {
namespace {

// Expiry packed into 16 bytes: the zone lives in the top bits of the nanoseconds.
constexpr uint32_t kZoneShift = 30;
constexpr uint32_t kNanosMask = (1u << kZoneShift) - 1;
constexpr uint32_t kNoExpiry = 3;

// One entry: its texts stored back to back (code, target, fallback, tracking) in the arena.
struct Rec {
  const char* text;
  uint32_t code_len;
  uint32_t target_len;
  uint32_t fallback_len;
  uint32_t tracking_len;
  int64_t exp_sec;
  uint32_t exp_nanos_zone;
  int32_t exp_offset;

  std::string_view Code() const { return {text, code_len}; }
};
static_assert(sizeof(Rec) == 40);

// Chunked text storage: pointers stay valid as it grows.
class Arena {
 public:
  const char* Copy(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    const size_t n = a.size() + b.size() + c.size() + d.size();
    char* p = Alloc(n);
    char* q = p;
    for (std::string_view s : {a, b, c, d}) {
      if (!s.empty()) std::memcpy(q, s.data(), s.size());
      q += s.size();
    }
    return p;
  }
  size_t Bytes() const { return bytes_; }

 private:
  static constexpr size_t kChunk = 256 * 1024;
  char* Alloc(size_t n) {
    if (n > kChunk / 4) {
      chunks_.emplace_back(new char[n]);
      bytes_ += n;
      return chunks_.back().get();
    }
    if (n > left_) {
      // The current chunk's tail stays unused; keep it the current one for big texts above.
      chunks_.emplace_back(new char[kChunk]);
      bytes_ += kChunk;
      cur_ = chunks_.back().get();
      left_ = kChunk;
    }
    char* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
  }
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t bytes_ = 0;
};

}  // namespace

struct Map::Impl {
  struct Hash {
    using is_transparent = void;
    const std::vector<Rec>* recs;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    size_t operator()(uint32_t i) const { return (*this)((*recs)[i].Code()); }
  };
  struct Eq {
    using is_transparent = void;
    const std::vector<Rec>* recs;
    std::string_view Key(uint32_t i) const { return (*recs)[i].Code(); }
    std::string_view Key(std::string_view s) const { return s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return Key(a) == Key(b); }
  };

  Impl() : index(0, Hash{&recs}, Eq{&recs}) {}

  Arena arena;
  std::vector<Rec> recs;
  boost::unordered_flat_set<uint32_t, Hash, Eq> index;
};

Map::Map() : impl_(std::make_unique<Impl>()) {}
Map::~Map() = default;
Map::Map(Map&&) noexcept = default;
Map& Map::operator=(Map&&) noexcept = default;

size_t Map::size() const { return impl_->recs.size(); }

void Map::Reserve(size_t n) {
  impl_->recs.reserve(n);
  impl_->index.reserve(n);
}

void Map::Put(std::string_view code, const Entry& e) {
  has_table_ = true;
  Impl& m = *impl_;
  Rec r;
  r.text = m.arena.Copy(code, e.Target, e.Fallback, e.Tracking);
  r.code_len = static_cast<uint32_t>(code.size());
  r.target_len = static_cast<uint32_t>(e.Target.size());
  r.fallback_len = static_cast<uint32_t>(e.Fallback.size());
  r.tracking_len = static_cast<uint32_t>(e.Tracking.size());
  if (e.ExpiresAt) {
    r.exp_sec = e.ExpiresAt->Unix();
    r.exp_nanos_zone = static_cast<uint32_t>(e.ExpiresAt->Nanos()) |
                       (static_cast<uint32_t>(e.ExpiresAt->zone()) << kZoneShift);
    r.exp_offset = e.ExpiresAt->zone() == base::Instant::Zone::kFixed ? e.ExpiresAt->Offset() : 0;
  } else {
    r.exp_sec = 0;
    r.exp_nanos_zone = kNoExpiry << kZoneShift;
    r.exp_offset = 0;
  }
  // One probe: the record goes in first, so that the index can hash and compare the new slot by
  // its code; when the code is already there, the old slot takes the record and the new one goes.
  m.recs.push_back(r);
  const auto [it, inserted] = m.index.insert(static_cast<uint32_t>(m.recs.size() - 1));
  if (!inserted) {
    m.recs[*it] = r;
    m.recs.pop_back();
  }
}

Entry Map::At(size_t i, std::string_view& code) const {
  const Rec& r = impl_->recs[i];
  code = r.Code();
  Entry e;
  const char* p = r.text + r.code_len;
  e.Target = {p, r.target_len};
  p += r.target_len;
  e.Fallback = {p, r.fallback_len};
  p += r.fallback_len;
  e.Tracking = {p, r.tracking_len};
  const uint32_t zone = r.exp_nanos_zone >> kZoneShift;
  if (zone != kNoExpiry) {
    e.ExpiresAt = base::Instant::FromUnix(r.exp_sec, static_cast<int32_t>(r.exp_nanos_zone & kNanosMask),
                                          static_cast<base::Instant::Zone>(zone), r.exp_offset);
  }
  return e;
}

std::optional<Entry> Map::Find(std::string_view code) const {
  auto it = impl_->index.find(code);
  if (it == impl_->index.end()) return std::nullopt;
  std::string_view c;
  return At(*it, c);
}

size_t Map::MemoryBytes() const {
  const Impl& m = *impl_;
  // unordered_flat_set: one slot per bucket plus one metadata byte per slot (groups of 15 + 1).
  return m.arena.Bytes() + m.recs.capacity() * sizeof(Rec) +
         m.index.bucket_count() * (sizeof(uint32_t) + 1);
}

void Holder::Store(std::shared_ptr<const Map> m) {
  map_.store(std::move(m), std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

bool Holder::StoreIfNewer(std::shared_ptr<const Map> m) {
  std::shared_ptr<const Map> held = map_.load(std::memory_order_acquire);
  for (;;) {
    if (held && held->Version >= m->Version) return false;
    if (map_.compare_exchange_weak(held, m, std::memory_order_acq_rel, std::memory_order_acquire)) {
      generation_.fetch_add(1, std::memory_order_acq_rel);
      return true;
    }
  }
}

int64_t Holder::Version() const {
  auto m = Current();
  return m ? m->Version : 0;
}

std::unique_ptr<Holder> NewHolder() { return std::make_unique<Holder>(); }

}  // namespace hopgate::rmap
