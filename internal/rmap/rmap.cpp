#include "rmap/rmap.h"

#include <cstring>
#include <functional>

#include <boost/unordered/unordered_flat_set.hpp>

namespace hopgate::rmap {
namespace {

// One entry is one record in the arena, 8-byte aligned: a Head, then an Expiry when the entry has
// one, then its texts back to back (code, target, fallback, tracking). The index holds a pointer to
// the record, so a lookup reads the index group and then one record, whose code and target sit
// next to its head: one dependent memory access per hit instead of two.
struct Head {
  uint32_t code_len;
  uint32_t target_len;
  uint32_t fallback_len;
  uint32_t tracking_len;  // top bit: an Expiry follows the head
};
static_assert(sizeof(Head) == 16);
constexpr uint32_t kHasExpiry = 1u << 31;

// Expiry packed into 16 bytes: the zone lives in the top bits of the nanoseconds.
struct Expiry {
  int64_t sec;
  uint32_t nanos_zone;
  int32_t offset;
};
static_assert(sizeof(Expiry) == 16);
constexpr uint32_t kZoneShift = 30;
constexpr uint32_t kNanosMask = (1u << kZoneShift) - 1;

bool HasExpiry(const Head* h) { return (h->tracking_len & kHasExpiry) != 0; }
const char* Texts(const Head* h) {
  return reinterpret_cast<const char*>(h) + sizeof(Head) + (HasExpiry(h) ? sizeof(Expiry) : 0);
}
std::string_view CodeOf(const Head* h) { return {Texts(h), h->code_len}; }

Entry EntryOf(const Head* h) {
  Entry e;
  const char* p = Texts(h) + h->code_len;
  e.Target = {p, h->target_len};
  p += h->target_len;
  e.Fallback = {p, h->fallback_len};
  p += h->fallback_len;
  e.Tracking = {p, h->tracking_len & ~kHasExpiry};
  if (HasExpiry(h)) {
    Expiry x;
    std::memcpy(&x, reinterpret_cast<const char*>(h) + sizeof(Head), sizeof x);
    e.ExpiresAt = base::Instant::FromUnix(x.sec, static_cast<int32_t>(x.nanos_zone & kNanosMask),
                                          static_cast<base::Instant::Zone>(x.nanos_zone >> kZoneShift),
                                          x.offset);
  }
  return e;
}

// Chunked record storage: records never move as it grows.
class Arena {
 public:
  char* Alloc(size_t n) {
    n = (n + 7) & ~size_t{7};
    if (n > kChunk / 4) {
      chunks_.emplace_back(new char[n]);
      bytes_ += n;
      return chunks_.back().get();
    }
    if (n > left_) {
      // The current chunk's tail stays unused; keep it the current one for big records above.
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
  size_t Bytes() const { return bytes_; }

 private:
  static constexpr size_t kChunk = 256 * 1024;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t bytes_ = 0;
};

// An index slot. The record it points to may be replaced by one with the same code (Put of a known
// code), which keeps the slot's hash and equality, hence `mutable`.
struct Slot {
  mutable const Head* rec;
};

}  // namespace

struct Map::Impl {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    size_t operator()(const Slot& s) const { return (*this)(CodeOf(s.rec)); }
  };
  struct Eq {
    using is_transparent = void;
    static std::string_view Key(const Slot& s) { return CodeOf(s.rec); }
    static std::string_view Key(std::string_view s) { return s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return Key(a) == Key(b); }
  };

  Arena arena;
  boost::unordered_flat_set<Slot, Hash, Eq> index;
};

Map::Map() : impl_(std::make_unique<Impl>()) {}
Map::~Map() = default;
Map::Map(Map&&) noexcept = default;
Map& Map::operator=(Map&&) noexcept = default;

size_t Map::size() const { return impl_->index.size(); }

void Map::Reserve(size_t n) { impl_->index.reserve(n); }

void Map::Put(std::string_view code, const Entry& e) {
  has_table_ = true;
  Impl& m = *impl_;
  const size_t exp = e.ExpiresAt ? sizeof(Expiry) : 0;
  char* p = m.arena.Alloc(sizeof(Head) + exp + code.size() + e.Target.size() + e.Fallback.size() +
                          e.Tracking.size());
  Head h{static_cast<uint32_t>(code.size()), static_cast<uint32_t>(e.Target.size()),
         static_cast<uint32_t>(e.Fallback.size()),
         static_cast<uint32_t>(e.Tracking.size()) | (exp ? kHasExpiry : 0)};
  std::memcpy(p, &h, sizeof h);
  if (exp) {
    Expiry x;
    x.sec = e.ExpiresAt->Unix();
    x.nanos_zone = static_cast<uint32_t>(e.ExpiresAt->Nanos()) |
                   (static_cast<uint32_t>(e.ExpiresAt->zone()) << kZoneShift);
    x.offset = e.ExpiresAt->zone() == base::Instant::Zone::kFixed ? e.ExpiresAt->Offset() : 0;
    std::memcpy(p + sizeof(Head), &x, sizeof x);
  }
  char* q = p + sizeof(Head) + exp;
  for (std::string_view t : {code, e.Target, e.Fallback, e.Tracking}) {
    if (!t.empty()) std::memcpy(q, t.data(), t.size());
    q += t.size();
  }
  // One probe: the record is written first, so that the index hashes and compares the new slot by
  // its code; when the code is already there, the old slot takes the new record (the old record's
  // bytes stay unused in the arena).
  const Head* rec = reinterpret_cast<const Head*>(p);
  const auto [it, inserted] = m.index.insert(Slot{rec});
  if (!inserted) it->rec = rec;
}

void Map::walk(void (*fn)(void*, std::string_view, const Entry&), void* ctx) const {
  for (const Slot& s : impl_->index) fn(ctx, CodeOf(s.rec), EntryOf(s.rec));
}

std::optional<Entry> Map::Find(std::string_view code) const {
  auto it = impl_->index.find(code);
  if (it == impl_->index.end()) return std::nullopt;
  return EntryOf(it->rec);
}

size_t Map::MemoryBytes() const {
  const Impl& m = *impl_;
  // unordered_flat_set: one slot per bucket plus one metadata byte per slot (groups of 15 + 1).
  return m.arena.Bytes() + m.index.bucket_count() * (sizeof(Slot) + 1);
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
