#include "rmap/rmap.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include <boost/unordered/unordered_flat_set.hpp>

namespace hopgate::rmap {
namespace {

// One entry is one record in its shard's block, 8-byte aligned: a Head, then an Expiry when the
// entry has one, then its texts back to back (code, target, fallback, tracking). A lookup reads
// the index group and then one record, whose code and target sit next to its head.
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

// Layout: a new map gets about kShardTarget entries per shard; one that grows past kShardMost per
// shard on average is laid out again. Small shards keep the copy a change makes small (a few
// hundred records), the second level keeps the table of shard pointers a change copies small.
constexpr size_t kShardTarget = 128;
constexpr unsigned kShardMostBits = 10;
constexpr unsigned kMaxShardBits = 22;

size_t HashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

const Head* HeadOf(const char* rec) { return reinterpret_cast<const Head*>(rec); }
bool HasExpiry(const Head* h) { return (h->tracking_len & kHasExpiry) != 0; }
const char* Texts(const char* rec) {
  return rec + sizeof(Head) + (HasExpiry(HeadOf(rec)) ? sizeof(Expiry) : 0);
}
std::string_view CodeOf(const char* rec) { return {Texts(rec), HeadOf(rec)->code_len}; }

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

size_t RecordSize(std::string_view code, const Entry& e) {
  return Align8(sizeof(Head) + (e.ExpiresAt ? sizeof(Expiry) : 0) + code.size() + e.Target.size() +
                e.Fallback.size() + e.Tracking.size());
}

size_t RecordSize(const char* rec) {
  const Head* h = HeadOf(rec);
  return Align8(sizeof(Head) + (HasExpiry(h) ? sizeof(Expiry) : 0) + size_t{h->code_len} + h->target_len +
                h->fallback_len + (h->tracking_len & ~kHasExpiry));
}

Expiry Pack(const base::Instant& t) {
  Expiry x;
  x.sec = t.Unix();
  x.nanos_zone = static_cast<uint32_t>(t.Nanos()) | (static_cast<uint32_t>(t.zone()) << kZoneShift);
  x.offset = t.zone() == base::Instant::Zone::kFixed ? t.Offset() : 0;
  return x;
}

void WriteRecord(char* p, std::string_view code, const Entry& e) {
  if (code.size() > UINT32_MAX || e.Target.size() > UINT32_MAX || e.Fallback.size() > UINT32_MAX ||
      e.Tracking.size() >= kHasExpiry) {
    throw std::length_error("redirect text too long");
  }
  const Head h{static_cast<uint32_t>(code.size()), static_cast<uint32_t>(e.Target.size()),
               static_cast<uint32_t>(e.Fallback.size()),
               static_cast<uint32_t>(e.Tracking.size()) | (e.ExpiresAt ? kHasExpiry : 0)};
  std::memcpy(p, &h, sizeof h);
  char* q = p + sizeof h;
  if (e.ExpiresAt) {
    const Expiry x = Pack(*e.ExpiresAt);
    std::memcpy(q, &x, sizeof x);
    q += sizeof x;
  }
  for (std::string_view t : {code, e.Target, e.Fallback, e.Tracking}) {
    if (!t.empty()) std::memcpy(q, t.data(), t.size());
    q += t.size();
  }
}

Entry EntryOf(const char* rec) {
  const Head* h = HeadOf(rec);
  Entry e;
  const char* p = Texts(rec) + h->code_len;
  e.Target = {p, h->target_len};
  p += h->target_len;
  e.Fallback = {p, h->fallback_len};
  p += h->fallback_len;
  e.Tracking = {p, h->tracking_len & ~kHasExpiry};
  if (HasExpiry(h)) {
    Expiry x;
    std::memcpy(&x, rec + sizeof(Head), sizeof x);
    e.ExpiresAt = base::Instant::FromUnix(x.sec, static_cast<int32_t>(x.nanos_zone & kNanosMask),
                                          static_cast<base::Instant::Zone>(x.nanos_zone >> kZoneShift),
                                          x.offset);
  }
  return e;
}

// Whether the record holds exactly `e` (the expiry's instant and the zone it is held in alike):
// a record that compares equal is the one Put would write.
bool SameRecord(const char* rec, const Entry& e) {
  const Head* h = HeadOf(rec);
  if (h->target_len != e.Target.size() || h->fallback_len != e.Fallback.size() ||
      (h->tracking_len & ~kHasExpiry) != e.Tracking.size() || HasExpiry(h) != e.ExpiresAt.has_value()) {
    return false;
  }
  if (e.ExpiresAt) {
    const Expiry want = Pack(*e.ExpiresAt);
    if (std::memcmp(rec + sizeof(Head), &want, sizeof want) != 0) return false;
  }
  const char* p = Texts(rec) + h->code_len;
  for (std::string_view t : {e.Target, e.Fallback, e.Tracking}) {
    if (!t.empty() && std::memcmp(p, t.data(), t.size()) != 0) return false;
    p += t.size();
  }
  return true;
}

uint64_t NewToken() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// One shard: records back to back in one block, and a flat index of their places. The index holds
// offsets, not pointers, so the block may grow by reallocation while the map is built. A shard
// is changed only by the map whose token it carries, and only before that map is published.
struct Map::Shard {
  struct Key {
    std::string_view code;
    size_t hash;
  };
  // A record's place in 8-byte units. Replacing the record of a code keeps the slot's hash and
  // equality, hence `mutable`.
  struct Slot {
    mutable uint32_t at;
  };
  struct Hash {
    using is_transparent = void;
    const Shard* s;
    size_t operator()(const Slot& x) const { return HashOf(CodeOf(s->Rec(x.at))); }
    size_t operator()(const Key& k) const { return k.hash; }
  };
  struct Eq {
    using is_transparent = void;
    const Shard* s;
    std::string_view key(const Slot& x) const { return CodeOf(s->Rec(x.at)); }
    static std::string_view key(const Key& k) { return k.code; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return key(a) == key(b); }
  };

  explicit Shard(uint64_t o) : owner(o), index(0, Hash{this}, Eq{this}) {}
  ~Shard() { std::free(block); }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  const char* Rec(uint32_t at) const { return block + size_t{at} * 8; }

  void Grow(size_t need) {
    size_t c = cap == 0 ? need : std::max(cap * 2, need);
    if (c / 8 > UINT32_MAX) throw std::length_error("redirect map shard too large");
    char* b = static_cast<char*>(std::realloc(block, c));
    if (b == nullptr) throw std::bad_alloc();
    block = b;
    cap = c;
  }
  // Room for a record of n bytes (a multiple of 8) at the end; its place.
  uint32_t Append(size_t n) {
    if (used + n > cap) Grow(used + n);
    const auto at = static_cast<uint32_t>(used / 8);
    used += n;
    return at;
  }

  // A copy of `src` owned by `o`, compact, with room for `extra` more bytes of records. Sized
  // exactly: the copy usually lands in the hole that an earlier copy of a shard of about the same
  // size left, so a stream of changes does not spread the heap with holes no copy fits.
  static std::shared_ptr<Shard> Clone(const Shard& src, uint64_t o, size_t extra) {
    auto s = std::make_shared<Shard>(o);
    s->index.reserve(src.index.size() + 1);
    s->Grow(std::max<size_t>(src.live + extra, 8));
    for (const Slot& x : src.index) {
      const char* rec = src.Rec(x.at);
      const size_t n = RecordSize(rec);
      const uint32_t at = s->Append(n);
      std::memcpy(s->block + size_t{at} * 8, rec, n);
      s->index.insert(Slot{at});
    }
    s->live = src.live;
    return s;
  }

  // Drops replaced records and growth slack: the block shrinks to the live records.
  void Compact() {
    if (used == live) {
      if (cap > used && used > 0) {
        if (char* b = static_cast<char*>(std::realloc(block, used))) {
          block = b;
          cap = used;
        }
      }
      return;
    }
    char* b = static_cast<char*>(std::malloc(std::max<size_t>(live, 8)));
    if (b == nullptr) return;  // keep the slack rather than fail
    size_t off = 0;
    // Offsets change but codes do not, so the index stays valid with its slots rewritten.
    for (const Slot& x : index) {
      const char* rec = Rec(x.at);
      const size_t n = RecordSize(rec);
      std::memcpy(b + off, rec, n);
      x.at = static_cast<uint32_t>(off / 8);
      off += n;
    }
    std::free(block);
    block = b;
    used = cap = live;
  }

  const uint64_t owner;
  char* block = nullptr;
  size_t used = 0;  // bytes of records written
  size_t cap = 0;
  size_t live = 0;  // bytes of the records the index points to
  boost::unordered_flat_set<Slot, Hash, Eq> index;
};

struct Map::Group {
  Group(uint64_t o, size_t n) : owner(o), shards(n) {}
  const uint64_t owner;
  std::vector<std::shared_ptr<Shard>> shards;
};

Map::Map() : token_(NewToken()) {}
Map::~Map() = default;
Map::Map(Map&&) noexcept = default;
Map& Map::operator=(Map&&) noexcept = default;

void Map::layOut(size_t expected) {
  const size_t shards = std::bit_ceil(std::max<size_t>(1, expected / kShardTarget));
  shard_bits_ = std::min<unsigned>(static_cast<unsigned>(std::countr_zero(shards)), kMaxShardBits);
  group_bits_ = (shard_bits_ + 1) / 2;
  groups_.assign(size_t{1} << (shard_bits_ - group_bits_), nullptr);
  per_shard_hint_ = expected >> shard_bits_;
  per_shard_hint_ += per_shard_hint_ / 4;
}

void Map::Reserve(size_t n) {
  if (size_ == 0) layOut(n);
}

size_t Map::shardIndex(size_t hash) const {
  return shard_bits_ == 0 ? 0 : static_cast<size_t>(static_cast<uint64_t>(hash) >> (64 - shard_bits_));
}

const Map::Shard* Map::shardAt(size_t i) const {
  if (groups_.empty()) return nullptr;
  const Group* g = groups_[i >> group_bits_].get();
  return g == nullptr ? nullptr : g->shards[i & ((size_t{1} << group_bits_) - 1)].get();
}

Map::Shard& Map::writableShard(size_t i, size_t extra) {
  std::shared_ptr<Group>& g = groups_[i >> group_bits_];
  if (!g) {
    g = std::make_shared<Group>(token_, size_t{1} << group_bits_);
  } else if (g->owner != token_) {
    auto mine = std::make_shared<Group>(token_, 0);
    mine->shards = g->shards;
    g = std::move(mine);
  }
  std::shared_ptr<Shard>& s = g->shards[i & ((size_t{1} << group_bits_) - 1)];
  if (!s) {
    s = std::make_shared<Shard>(token_);
    s->index.reserve(per_shard_hint_);
    open_.push_back(s.get());
  } else if (s->owner != token_) {
    s = Shard::Clone(*s, token_, extra);
    open_.push_back(s.get());
  }
  return *s;
}

void Map::putHashed(std::string_view code, size_t hash, const Entry& e) {
  has_table_ = true;
  if (groups_.empty()) layOut(0);
  const size_t n = RecordSize(code, e);
  Shard& s = writableShard(shardIndex(hash), n);
  const uint32_t at = s.Append(n);
  WriteRecord(s.block + size_t{at} * 8, code, e);
  // One probe: the record is written first, so that the index hashes and compares the new slot by
  // its code; when the code is already there, the old slot takes the new record (the old record's
  // bytes stay unused until Finish).
  const auto [it, inserted] = s.index.insert(Shard::Slot{at});
  if (!inserted) {
    s.live -= RecordSize(s.Rec(it->at));
    it->at = at;
  } else {
    ++size_;
  }
  s.live += n;
  if (size_ > (size_t{1} << (shard_bits_ + kShardMostBits)) && shard_bits_ < kMaxShardBits) reshard(size_);
}

void Map::reshard(size_t expected) {
  Map next;
  next.token_ = token_;  // its shards become this map's own
  next.layOut(expected);
  ForEach([&](std::string_view code, const Entry& e) { next.putHashed(code, HashOf(code), e); });
  groups_ = std::move(next.groups_);
  shard_bits_ = next.shard_bits_;
  group_bits_ = next.group_bits_;
  per_shard_hint_ = next.per_shard_hint_;
  open_ = std::move(next.open_);
}

void Map::Put(std::string_view code, const Entry& e) { putHashed(code, HashOf(code), e); }

bool Map::Erase(std::string_view code) {
  const size_t h = HashOf(code);
  const size_t i = shardIndex(h);
  const Shard* s = shardAt(i);
  if (s == nullptr || !s->index.contains(Shard::Key{code, h})) return false;
  Shard& w = writableShard(i, 0);
  const auto it = w.index.find(Shard::Key{code, h});
  w.live -= RecordSize(w.Rec(it->at));
  w.index.erase(it);
  --size_;
  return true;
}

std::optional<Entry> Map::Find(std::string_view code) const {
  const size_t h = HashOf(code);
  const Shard* s = shardAt(shardIndex(h));
  if (s == nullptr) return std::nullopt;
  const auto it = s->index.find(Shard::Key{code, h});
  if (it == s->index.end()) return std::nullopt;
  return EntryOf(s->Rec(it->at));
}

void Map::walk(void (*fn)(void*, std::string_view, const Entry&), void* ctx) const {
  for (const auto& g : groups_) {
    if (!g) continue;
    for (const auto& s : g->shards) {
      if (!s) continue;
      for (const Shard::Slot& x : s->index) {
        const char* rec = s->Rec(x.at);
        fn(ctx, CodeOf(rec), EntryOf(rec));
      }
    }
  }
}

Map Map::Derive() const {
  Map m;
  m.Version = Version;
  m.LogStamp = LogStamp;
  m.groups_ = groups_;
  m.shard_bits_ = shard_bits_;
  m.group_bits_ = group_bits_;
  m.size_ = size_;
  m.per_shard_hint_ = std::min<size_t>(size_ >> shard_bits_, kShardTarget) + 4;
  m.has_table_ = has_table_;
  return m;
}

void Map::Finish() {
  for (Shard* s : open_) s->Compact();
  open_.clear();
}

size_t Map::MemoryBytes() const {
  size_t n = groups_.capacity() * sizeof(std::shared_ptr<Group>);
  for (const auto& g : groups_) {
    if (!g) continue;
    n += sizeof(Group) + g->shards.capacity() * sizeof(std::shared_ptr<Shard>);
    for (const auto& s : g->shards) {
      // unordered_flat_set: one slot per bucket plus one metadata byte per slot (groups of 15 + 1).
      if (s) n += sizeof(Shard) + s->cap + s->index.bucket_count() * (sizeof(Shard::Slot) + 1);
    }
  }
  return n;
}

// ---- Patch ----

Patch::Patch(const Map* base, Rows rows, size_t max_listed, size_t expected)
    : base_(base), rows_(rows), next_(base != nullptr ? base->Derive() : Map()), max_listed_(max_listed) {
  if (base_ == nullptr) {
    next_.Reserve(expected);
    delta_.all = true;
  } else if (rows_ == Rows::kWholeTable && !base_->groups_.empty()) {
    seen_.resize(size_t{1} << base_->shard_bits_);
  }
}

void Patch::note(std::string_view code) {
  if (delta_.all) return;
  if (delta_.codes.size() >= max_listed_) {
    delta_.all = true;
    delta_.codes = {};
    return;
  }
  delta_.codes.emplace_back(code);
}

void Patch::Put(std::string_view code, const Entry& e) {
  const size_t h = HashOf(code);
  if (base_ != nullptr) {
    const size_t i = base_->shardIndex(h);
    if (const Map::Shard* s = base_->shardAt(i)) {
      const auto it = s->index.find(Map::Shard::Key{code, h});
      if (it != s->index.end()) {
        if (rows_ == Rows::kWholeTable) {
          std::vector<uint64_t>& bits = seen_[i];
          if (bits.empty()) bits.resize((s->used / 8 + 63) / 64);
          bits[it->at / 64] |= uint64_t{1} << (it->at % 64);
        }
        if (SameRecord(s->Rec(it->at), e)) return;
      }
    }
  }
  next_.putHashed(code, h, e);
  note(code);
}

void Patch::Erase(std::string_view code) {
  if (next_.Erase(code)) note(code);
}

Map Patch::Finish(Delta* delta) {
  if (rows_ == Rows::kWholeTable && base_ != nullptr) {
    for (size_t i = 0; i < seen_.size(); ++i) {
      const Map::Shard* s = base_->shardAt(i);
      if (s == nullptr || s->index.empty()) continue;
      const std::vector<uint64_t>& bits = seen_[i];
      size_t seen = 0;
      for (uint64_t w : bits) seen += static_cast<size_t>(std::popcount(w));
      if (seen == s->index.size()) continue;
      // Walking the base's index while erasing from next_ is safe: base_ never changes, and the
      // codes point into its records.
      for (const Map::Shard::Slot& x : s->index) {
        if (!bits.empty() && (bits[x.at / 64] >> (x.at % 64) & 1) != 0) continue;
        const std::string_view code = CodeOf(s->Rec(x.at));
        next_.Erase(code);
        note(code);
      }
    }
  }
  next_.MakeTable();
  next_.Finish();
  if (delta != nullptr) *delta = std::move(delta_);
  return std::move(next_);
}

// ---- Holder ----

void Holder::Store(std::shared_ptr<const Map> m) {
  std::shared_ptr<const Map> old = map_.exchange(m, std::memory_order_acq_rel);
  if (old != m) retire(std::move(old));
}

bool Holder::StoreIfNewer(std::shared_ptr<const Map> m, bool or_equal) {
  std::shared_ptr<const Map> held = map_.load(std::memory_order_acquire);
  for (;;) {
    if (held && (held->Version > m->Version || (held->Version == m->Version && !or_equal))) return false;
    if (held == m) return true;
    if (map_.compare_exchange_weak(held, m, std::memory_order_acq_rel, std::memory_order_acquire)) {
      retire(std::move(held));
      return true;
    }
  }
}

int64_t Holder::Version() const {
  auto m = Current();
  return m ? m->Version : 0;
}

void Holder::retire(std::shared_ptr<const Map> old) {
  if (!old) return;
  std::lock_guard lock(retired_mu_);
  retired_.push_back(std::move(old));
}

size_t Holder::Reclaim(std::chrono::nanoseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::vector<std::shared_ptr<const Map>> unused;
    size_t left;
    {
      std::lock_guard lock(retired_mu_);
      // A retired map is out of map_, so no reader can take a new reference to it: a count of one
      // (ours) stays one.
      std::erase_if(retired_, [&](std::shared_ptr<const Map>& m) {
        if (m.use_count() != 1) return false;
        unused.push_back(std::move(m));
        return true;
      });
      left = retired_.size();
    }
    // The readers' last accesses happen before their releases, which we have seen.
    std::atomic_thread_fence(std::memory_order_acquire);
    unused.clear();  // freed here, outside the lock
    if (left == 0 || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::unique_ptr<Holder> NewHolder() { return std::make_unique<Holder>(); }

}  // namespace hopgate::rmap
