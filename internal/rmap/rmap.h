#pragma once
// rmap: the redirect map shared by server, reload, snapshot and store.
// A Map is built by one thread, then published through a Holder as shared_ptr<const Map> and never
// modified again, so any thread may read a published map without locks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/instant.h"

namespace hopgate::rmap {

// One redirect. Texts are views into the Map that returned the entry (valid while it lives), or
// into the caller's storage when an Entry is handed to Map::Put.
struct Entry {
  std::string_view Target;
  std::optional<base::Instant> ExpiresAt;
  std::string_view Fallback;
  std::string_view Tracking;  // "none", "counter" or "full"

  struct Resolution {
    std::string_view target;
    bool expired;
  };
  // The entry's Target, and whether the entry has expired at `now`: it has an ExpiresAt and `now`
  // is strictly later. At exactly ExpiresAt the entry is still valid.
  Resolution Resolve(const base::Instant& now) const {
    return {Target, ExpiresAt.has_value() && now > *ExpiresAt};
  }
};

// The whole redirect table read at one version. Codes are request paths ("/abc"), compared exactly.
// Memory: the texts' bytes plus about 30 bytes per entry (46 with an expiry): one record head
// beside its texts, one index slot.
// Not thread-safe while being built; immutable once published.
class Map {
 public:
  Map();
  ~Map();
  Map(Map&&) noexcept;
  Map& operator=(Map&&) noexcept;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The database's change counter when the map was read.
  int64_t Version = 0;

  // Whether the map has a table at all. A map without one (as decoded from a snapshot that wrote
  // none) behaves as an empty table; the distinction survives a snapshot round trip. Put creates it.
  bool HasTable() const { return has_table_; }
  void MakeTable() { has_table_ = true; }

  size_t size() const;
  void Reserve(size_t n);
  // Stores a copy of `e` under `code`, replacing any entry already there.
  void Put(std::string_view code, const Entry& e);
  // The entry stored under `code`, or nullopt.
  std::optional<Entry> Find(std::string_view code) const;
  // Calls f(code, entry) for every entry, in no particular order.
  template <class F>
  void ForEach(F&& f) const {
    using Fn = std::remove_reference_t<F>;
    walk([](void* ctx, std::string_view code, const Entry& e) { (*static_cast<Fn*>(ctx))(code, e); },
         const_cast<void*>(static_cast<const void*>(std::addressof(f))));
  }
  // Bytes held for the map's entries (texts, records and index), for benchmarks.
  size_t MemoryBytes() const;

 private:
  struct Impl;
  void walk(void (*fn)(void*, std::string_view, const Entry&), void* ctx) const;
  std::unique_ptr<Impl> impl_;
  bool has_table_ = false;
};

// One atomically replaced reference to the current Map. Thread-safe; readers never wait on a
// reload: Current is one atomic load.
class Holder {
 public:
  // The held map, or nullptr before the first Store.
  std::shared_ptr<const Map> Current() const { return map_.load(std::memory_order_acquire); }
  // Publishes m unconditionally. REQUIRES: m != nullptr and nobody modifies *m after this call.
  void Store(std::shared_ptr<const Map> m);
  // Publishes m only when the holder is empty or holds a map of a lower Version; returns whether
  // it did. Concurrent callers never replace a newer map with an older one.
  bool StoreIfNewer(std::shared_ptr<const Map> m);
  // The held map's Version; 0 when empty.
  int64_t Version() const;
  // Grows by one on every publication; lets readers cache the current map per thread.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<const Map>> map_;
  std::atomic<uint64_t> generation_{0};
};

std::unique_ptr<Holder> NewHolder();

}  // namespace hopgate::rmap
