#pragma once
// rmap: the redirect map shared by server, reload, snapshot and store.
// A Map is built by one thread, then published through a Holder as shared_ptr<const Map> and never
// modified again, so any thread may read a published map without locks.
//
// A map is a persistent structure: its codes are spread by hash over shards of several hundred
// entries, reached through a two-level table. A shard is one block of pages (rmap/pages.h): a
// head, an open-addressing index of (hash tag, record offset) words, and the records themselves.
// Derive makes a map that shares every shard with its source; a change to the derived map copies
// only the shard (and the group of shard references) it touches. A lookup is one hash, a read of
// the table (small enough to stay in cache), one index line and the record.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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

class Patch;

// The whole redirect table read at one version. Codes are request paths ("/abc"), compared exactly.
// Memory: the texts' bytes plus about 35 bytes per entry (51 with an expiry): one record head
// beside its texts (aligned to 8 bytes), about 13 bytes of index, and a few bytes of shard
// bookkeeping and page rounding; 16 bytes more per entry in a map that a whole-table pass made
// (the order of its rows, see Patch).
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
  // The change log's mark of Version (MAP_CHANGE_LOG), which proves that the log's history at
  // Version is the one this map was read from; 0 when not known.
  int64_t LogStamp = 0;

  // Whether the map has a table at all. A map without one (as decoded from a snapshot that wrote
  // none) behaves as an empty table; the distinction survives a snapshot round trip. Put creates it.
  bool HasTable() const { return has_table_; }
  void MakeTable() { has_table_ = true; }

  size_t size() const { return size_; }
  // Sizes an empty map for about n entries holding about `text_bytes` bytes of texts (codes
  // included) in all, so that building it moves nothing; ignored once it holds entries.
  void Reserve(size_t n, size_t text_bytes = 0);
  // Stores a copy of `e` under `code`, replacing any entry already there.
  void Put(std::string_view code, const Entry& e);
  // Removes the entry under `code`; returns whether there was one.
  bool Erase(std::string_view code);
  // The entry stored under `code`, or nullopt.
  std::optional<Entry> Find(std::string_view code) const;
  // Calls f(code, entry) for every entry, in no particular order.
  template <class F>
  void ForEach(F&& f) const {
    using Fn = std::remove_reference_t<F>;
    walk([](void* ctx, std::string_view code, const Entry& e) { (*static_cast<Fn*>(ctx))(code, e); },
         const_cast<void*>(static_cast<const void*>(std::addressof(f))));
  }

  // A map with this one's version, stamp and entries that shares all of its storage: Put and Erase
  // on the result copy only the shards they touch. REQUIRES: nobody changes this map afterwards
  // (a published map never changes).
  Map Derive() const;
  // Gives back the room that building left (growth slack, replaced records). Call when done
  // changing the map; a map that skips it is only larger. A finished map may still be changed
  // (before it is published) and finished again.
  void Finish();

  // Bytes held for the map's entries (records, indexes, shard tables, its rows' order), for
  // benchmarks. Storage shared with other maps counts in full. Not while a Patch on this map runs
  // on another thread (it frees the order as it goes).
  size_t MemoryBytes() const;

 private:
  friend class Patch;
  // One row of the whole-table pass that made this map: its code's hash and its print (see
  // Patch). The map keeps them in the order the rows came (Order), 16 bytes a row.
  struct Place {
    uint64_t hash;
    uint64_t print;
  };
  struct Order;
  struct Shard;
  struct Group;
  struct Ref;
  struct Probe;

  void walk(void (*fn)(void*, std::string_view, const Entry&), void* ctx) const;
  size_t shardIndex(uint64_t hash) const;
  const Ref* refAt(size_t index) const;
  Probe probe(const Ref& r, std::string_view code, uint64_t hash) const;
  // The shard at `index`, this map's own (copied when shared), with room for one more entry of
  // `bytes`; a copy leaves out the record at `skip` (an offset, or kNone).
  Ref& writableShard(size_t index, size_t bytes, uint32_t skip);
  void putHashed(std::string_view code, uint64_t hash, const Entry& e);
  bool eraseHashed(std::string_view code, uint64_t hash);
  void layOut(size_t expected, size_t text_bytes);
  void reshard(size_t expected);
  void release();

  std::vector<Group*> groups_;  // each holds a reference; empty until the first Put
  unsigned shard_bits_ = 0;  // 1 << shard_bits_ shards
  unsigned group_bits_ = 0;  // 1 << group_bits_ shards per group
  size_t size_ = 0;
  size_t per_shard_hint_ = 0;        // entries to size a new shard for
  size_t per_shard_bytes_hint_ = 0;  // record bytes to size a new shard for
  uint64_t token_;  // marks the groups and shards this map made and may change in place
  std::vector<Ref*> open_;  // shards this map made or copied, for Finish
  bool has_table_ = false;
  // Set by the whole-table pass that made the map; Put and Erase drop it, as it no longer
  // describes the map.
  std::shared_ptr<const Order> order_;
};

// The codes in which a map differs from the one it was derived from.
struct Delta {
  bool all = false;  // too many to list, or built from nothing: take every code as changed
  std::vector<std::string> codes;
};

// A map read from the database: the product of a reload pass.
struct Loaded {
  Map map;
  Delta delta;        // how map differs from the map the pass started from
  int64_t rows = 0;   // rows read
  // Incremental reads only: false when the change log could not prove that it holds every change
  // since the held map (map is then empty and only `version` is set).
  bool covered = true;
  int64_t version = 0;  // the database's version the read saw
};

// Builds the next map from a base map and rows: a row equal to the base's entry copies nothing,
// so a pass over a whole table that changed little shares nearly all storage with the base and
// holds little more memory than the base itself. Not thread-safe. REQUIRES: `base`, when given,
// outlives the Patch and does not change.
//
// A whole-table pass remembers the order its rows came in, with a keyed 64-bit print of each row
// (code and entry), in the map it makes. The next whole-table pass on that map compares each row
// with the print of the row expected at that place, reading the two in step, and looks a row up
// in the base map's index (a random read of a map of hundreds of MB) only when they differ: a
// table that changed little is compared at the speed of a sequential read. The database returns
// the rows of an unchanged table in much the same order each time; where it does not (a scan that
// starts elsewhere, rows moved by updates), the pass finds its place again within a few dozen
// rows. The print is SipHash-1-3 under a key drawn at start-up, so no one can make a changed row
// print like the one it replaces; a random match is 1 in 2^64 per changed row. One pass follows a
// map's order, and frees it as it goes, so that a pass holds about one order, not two: a second
// pass on the same map (at the same time, or after the first gave up) looks every row up.
class Patch {
 public:
  enum class Rows {
    kWholeTable,  // Put names every code there is: base codes no Put named are gone
    kChanges,     // Put and Erase name what changed; the rest of base stays
  };
  // `base` may be null (every row is new). A delta listing more than `max_listed` codes gives
  // up the list (Delta::all). `expected` sizes a map built without a base. Without `keep_order`
  // a whole-table pass leaves no row order in its map (for callers whose next pass will not be a
  // whole-table one); it still follows the base's.
  Patch(const Map* base, Rows rows, size_t max_listed, size_t expected = 0, bool keep_order = true);

  // The row for `code` as the database has it now.
  void Put(std::string_view code, const Entry& e);
  // A hint for a caller that knows its coming rows: starts loading what Put will read of the base
  // map, so that the memory latency of the rows ahead overlaps. Called once every kBurst Puts with
  // the codes of the kBurst rows that start 2 * kBurst Puts on (fewer at the end of what the
  // caller can see): the index lines of `codes` are requested now, and the records of the codes
  // of the call before, whose index lines are at hand by then. The requests of a call are issued
  // back to back: a request that misses the TLB holds up the instructions behind it until its
  // page is found, so requests spread one per row would each stall alone. Changes nothing; any
  // calls are correct, only their timing matters.
  static constexpr int kBurst = 16;
  void Prefetch(std::span<const std::string_view> codes);
  // `code` has no row any more.
  void Erase(std::string_view code);
  // Rows so far that matched the base's row order and so skipped the base's index.
  size_t RowsInOrder() const { return in_order_; }
  // The map. For kWholeTable every code of the base that no Put named is erased. The result has
  // the base's Version and LogStamp (0 without a base) and a table; `delta` (when not null)
  // receives the codes it differs in from the base.
  Map Finish(Delta* delta);

 private:
  void note(std::string_view code);
  // The record that base_ holds for `hash` (the first whose tag matches), or null.
  const char* recordOf(uint64_t hash) const;
  // Whether the row (hash, print) is the one base_'s order expects at or just after the cursor, or
  // at one of its anchors; if so marks its place and moves the cursor past it.
  bool inOrder(uint64_t hash, uint64_t print);
  void markPlace(size_t k);
  // Erases from next_ the codes of base_'s order whose place no row matched and whose record no
  // Put named.
  void eraseUnmatched();
  // The place in `ref`'s index of the word for `hash` whose record prints as `print`.
  static std::optional<uint32_t> wordOf(const Map::Ref& ref, uint64_t hash, uint64_t print);

  const Map* const base_;
  const Rows rows_;
  Map next_;
  const size_t max_listed_;
  Delta delta_;
  // kWholeTable: one bit per index word of every base shard, set for the entries a Put named;
  // shard i's bits start at seen_at_[i].
  std::vector<uint64_t> seen_;
  std::vector<size_t> seen_at_;
  // Prefetch: the hashes of the codes of the last call, whose records the next call requests.
  uint64_t pending_[kBurst] = {};
  size_t pending_n_ = 0;
  // kWholeTable: the row order of base_ that this Patch took (null when it has none, or another
  // took it) and frees as it goes, and the order of the map being made.
  Map::Order* order_ = nullptr;
  std::shared_ptr<Map::Order> next_order_;
  std::vector<uint64_t> placed_;  // one bit per place of order_, set when a row matched it
  std::vector<Map::Place> leftover_;  // places of freed blocks that no row matched
  size_t cursor_ = 0;             // the place of order_ the next row is expected at
  bool in_step_ = false;          // the last row matched its place: Prefetch has nothing to do
  size_t in_order_ = 0;
  // Every kAnchorEvery-th place of order_, by its print (open addressing), made on first need.
  std::vector<uint64_t> anchors_;
  std::string scratch_;  // a row encoded as a record, for its print
};

// One atomically replaced reference to the current Map. Thread-safe; readers never wait on a
// reload: Current is one atomic load. A map that a publication replaces is retired: it is freed
// by the publishing side (Reclaim) once no reader holds it, so a request thread never pays for
// freeing a map.
class Holder {
 public:
  // The held map, or nullptr before the first Store.
  std::shared_ptr<const Map> Current() const { return map_.load(std::memory_order_acquire); }
  // Publishes m unconditionally. REQUIRES: m != nullptr and nobody modifies *m after this call.
  void Store(std::shared_ptr<const Map> m);
  // Publishes m only when the holder is empty or holds a map of a lower Version (or, with
  // `or_equal`, of the same Version); returns whether it did. Concurrent callers never replace a
  // newer map with an older one.
  bool StoreIfNewer(std::shared_ptr<const Map> m, bool or_equal = false);
  // The held map's Version; 0 when empty.
  int64_t Version() const;
  // Frees the retired maps that no reader holds any more, waiting up to `patience` for readers
  // to let go; returns how many are still held (freed by a later call).
  size_t Reclaim(std::chrono::nanoseconds patience = std::chrono::nanoseconds::zero());

 private:
  void retire(std::shared_ptr<const Map> old);

  std::atomic<std::shared_ptr<const Map>> map_;
  std::mutex retired_mu_;  // guards retired_
  std::vector<std::shared_ptr<const Map>> retired_;
};

std::unique_ptr<Holder> NewHolder();

}  // namespace hopgate::rmap
