/*
 * Stores each entry as one contiguous arena record: a header, an optional expiry, then the code
 * and three texts back to back. Put writes a record and points an index slot at it; Find reaches
 * that slot by the code bytes inside the record and returns views into the arena. Records are
 * never moved or freed singly, so those views last as long as the map, even after their code is
 * put again.
 */
#pragma once
// The redirect map as it was before it became persistent (one flat boost index over record
// pointers into a chunked arena, rebuilt whole on every change), kept as the peer that
// rmap_bench measures lookups against. Same record layout and hash as rmap::Map, so both do the
// same work per lookup but for the structure that leads to the record.
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "rmap/rmap.h"

namespace hopgate::bench {

class FlatMapPeer {
 public:
  void Reserve(size_t n) { index_.reserve(n); }

  void Put(std::string_view code, const rmap::Entry& e) {
    const size_t exp = e.ExpiresAt ? sizeof(Expiry) : 0;
    char* p = alloc(sizeof(Head) + exp + code.size() + e.Target.size() + e.Fallback.size() + e.Tracking.size());
    const Head h{static_cast<uint32_t>(code.size()), static_cast<uint32_t>(e.Target.size()),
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
    // EntryOf walks the texts in this same order. An empty view may hold a null pointer, which
    // memcpy must not get even for zero bytes.
    for (std::string_view t : {code, e.Target, e.Fallback, e.Tracking}) {
      if (!t.empty()) std::memcpy(q, t.data(), t.size());
      q += t.size();
    }
    const auto* rec = reinterpret_cast<const Head*>(p);
    const auto [it, inserted] = index_.insert(Slot{rec});
    // A repeated code takes over the existing slot; the old record stays in the arena and still
    // counts in MemoryBytes.
    if (!inserted) it->rec = rec;
  }

  std::optional<rmap::Entry> Find(std::string_view code) const {
    auto it = index_.find(code);
    if (it == index_.end()) return std::nullopt;
    return EntryOf(it->rec);
  }

  // Counts whole chunks, unused tails included, plus a pointer and about one metadata byte per
  // bucket.
  size_t MemoryBytes() const { return arena_bytes_ + index_.bucket_count() * (sizeof(Slot) + 1); }

 private:
  struct Head {
    uint32_t code_len, target_len, fallback_len, tracking_len;
  };
  struct Expiry {
    int64_t sec;
    uint32_t nanos_zone;
    int32_t offset;
  };
  // Top bit of tracking_len, so a tracking text must be shorter than 2^31 bytes: 0x80000004 means
  // an expiry and 4 bytes.
  static constexpr uint32_t kHasExpiry = 1u << 31;
  // Nanoseconds stay below 10^9, which fits under 2^30, leaving the top two bits for the zone.
  static constexpr uint32_t kZoneShift = 30;
  static constexpr uint32_t kNanosMask = (1u << kZoneShift) - 1;
  static constexpr size_t kChunk = 256 * 1024;

  static bool HasExpiry(const Head* h) { return (h->tracking_len & kHasExpiry) != 0; }
  static const char* Texts(const Head* h) {
    return reinterpret_cast<const char*>(h) + sizeof(Head) + (HasExpiry(h) ? sizeof(Expiry) : 0);
  }
  static std::string_view CodeOf(const Head* h) { return {Texts(h), h->code_len}; }
  static rmap::Entry EntryOf(const Head* h) {
    rmap::Entry e;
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
                                            static_cast<base::Instant::Zone>(x.nanos_zone >> kZoneShift), x.offset);
    }
    return e;
  }

  struct Slot {
    // Set elements are const, so mutable lets Put swap the record; the new one must hold an equal
    // code, or the slot's hash would be wrong.
    mutable const Head* rec;
  };
  struct Hash {
    using is_transparent = void;
    // Both overloads hash the same code bytes, so Find can probe with a plain view and no record.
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

  char* alloc(size_t n) {
    // Rounds up to a multiple of 8, 43 to 48 for instance, so that the next Head is aligned.
    n = (n + 7) & ~size_t{7};
    // Above 64 KiB a record gets its own block, and the current chunk stays in use.
    if (n > kChunk / 4) {
      chunks_.emplace_back(new char[n]);
      arena_bytes_ += n;
      return chunks_.back().get();
    }
    if (n > left_) {
      chunks_.emplace_back(new char[kChunk]);
      arena_bytes_ += kChunk;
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
  size_t arena_bytes_ = 0;
  boost::unordered_flat_set<Slot, Hash, Eq> index_;
};

}  // namespace hopgate::bench
