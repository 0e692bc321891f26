#include "rmap/rmap.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "rmap/pages.h"

namespace hopgate::rmap {
namespace {

// One entry is one record in its shard's block, 8-byte aligned: a Head, then an Expiry when the
// entry has one, then its texts back to back (code, target, fallback, tracking). A lookup reads
// one index line and then one record, whose code and target sit next to its head.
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

// Layout: a new map gets between kShardTarget and 2 * kShardTarget entries per shard (a block is
// whole pages, and larger shards lose a smaller share to their last page's rounding); one that
// grows past 1 << kShardMostBits per shard on average is laid out again. A change copies one
// shard (some 60 KiB at 600 entries of 100 bytes) and one group of 1 << kGroupBits shard
// references (2 KiB, one page with its head), plus the map's table of groups (1 KiB at 10M
// codes). Lookups read the table and the groups' references, 256 KiB at 10M codes, which mostly
// stay in the second-level cache.
constexpr size_t kShardTarget = 512;
constexpr unsigned kShardMostBits = 11;
constexpr unsigned kMaxShardBits = 24;
constexpr unsigned kGroupBits = 7;

// A shard's index is open addressing with linear probing over 64-bit words: the low half is the
// entry's tag (the low 32 bits of its hash, with the lowest bit set, so that 0 marks an empty word),
// the high half its record's offset in 8-byte units. The home of a tag is its share of the index
// (a multiply and shift, so any index size works). Indexes are sized for a load of 7/10 and never
// filled beyond 4/5: a miss probes about six words, mostly within one cache line.
constexpr uint32_t kNone = UINT32_MAX;  // no record offset

uint64_t HashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }
uint32_t TagOf(uint64_t h) { return static_cast<uint32_t>(h) | 1; }
uint32_t HomeOf(uint32_t tag, uint32_t words) { return static_cast<uint32_t>((uint64_t{tag} * words) >> 32); }
uint64_t Word(uint32_t tag, size_t at) { return static_cast<uint64_t>(at) << 32 | tag; }
uint32_t TagOfWord(uint64_t w) { return static_cast<uint32_t>(w); }
uint32_t AtOfWord(uint64_t w) { return static_cast<uint32_t>(w >> 32); }

bool Crowded(size_t count, uint32_t words) { return count * 5 > uint64_t{words} * 4; }
uint32_t WordsFor(size_t count) {
  const size_t w = std::max<size_t>(8, count * 10 / 7 + 1);
  if (w > UINT32_MAX / 2) throw std::length_error("redirect map shard too large");
  return static_cast<uint32_t>(w);
}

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

// A record's bytes without the alignment after its texts.
size_t RawSize(const char* rec) {
  const Head* h = HeadOf(rec);
  return sizeof(Head) + (HasExpiry(h) ? sizeof(Expiry) : 0) + size_t{h->code_len} + h->target_len +
         h->fallback_len + (h->tracking_len & ~kHasExpiry);
}

size_t RecordSize(const char* rec) { return Align8(RawSize(rec)); }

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

// SipHash-1-3 of n bytes under the process's key. A row's print is that of its record's bytes
// (head, expiry, texts), which say every field and its length.
uint64_t Print(const char* p, size_t n) {
  static const std::array<uint64_t, 2> key = [] {
    std::random_device rd;
    std::array<uint64_t, 2> k{};
    for (uint64_t& w : k) w = uint64_t{rd()} << 32 | rd();
    return k;
  }();
  uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL, v1 = key[1] ^ 0x646f72616e646f6dULL;
  uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL, v3 = key[1] ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  auto absorb = [&](uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  const char* end = p + (n & ~size_t{7});
  for (; p != end; p += 8) {
    uint64_t m;
    std::memcpy(&m, p, 8);  // little-endian on every target we build for
    absorb(m);
  }
  uint64_t last = uint64_t{n} << 56;
  for (size_t k = 0; k < (n & 7); ++k) last |= uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  absorb(last);
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t NewToken() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Places a word in an index that does not hold its entry yet.
void PlaceWord(uint64_t* words, uint32_t n, uint64_t w) {
  uint32_t p = HomeOf(TagOfWord(w), n);
  while (words[p] != 0) {
    if (++p == n) p = 0;
  }
  words[p] = w;
}

// Empties the word at `hole` and shifts the words of its probe run that may move back, so that no
// run is ever broken by an empty word (no tombstones).
void RemoveAt(uint64_t* words, uint32_t n, uint32_t hole) {
  uint32_t j = hole;
  for (;;) {
    if (++j == n) j = 0;
    if (words[j] == 0) break;
    const uint32_t home = HomeOf(TagOfWord(words[j]), n);
    // The word stays when its home lies in the cyclic range (hole, j].
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      words[hole] = words[j];
      hole = j;
    }
  }
  words[hole] = 0;
}

}  // namespace

// One shard: this head, the index words, then the records back to back, in one block of pages.
// A shard is changed only by the map whose token it carries, and only before that map is
// published; others share it by reference count.
struct Map::Shard {
  std::atomic<uint32_t> refs;
  uint32_t words;  // index size
  uint32_t count;  // entries
  uint32_t open = 0;  // 1 while listed in its map's open_ (for Finish)
  uint64_t owner;
  size_t bytes;  // the block's size
  size_t used = 0;  // record bytes written
  size_t live = 0;  // bytes of the records the index points to
  uint64_t pad[2] = {};

  uint64_t* Words() { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* Words() const { return reinterpret_cast<const uint64_t*>(this + 1); }
  char* Recs() { return reinterpret_cast<char*>(Words() + words); }
  const char* Recs() const { return reinterpret_cast<const char*>(Words() + words); }
  const char* Rec(uint64_t word) const { return Recs() + size_t{AtOfWord(word)} * 8; }
  size_t Room() const { return bytes - sizeof(Shard) - size_t{words} * 8 - used; }

  // A new shard with `words` index words and room for `room` bytes of records (more when the
  // block's last page has it). REQUIRES: the block is fresh (zero).
  static Shard* New(uint32_t words, size_t room, uint64_t owner) {
    static_assert(sizeof(Shard) == 64, "the index starts on a cache line");
    const size_t bytes = Pages::Round(sizeof(Shard) + size_t{words} * 8 + room);
    return new (Pages::Default().Allocate(bytes)) Shard(words, owner, bytes);
  }
  // A compact copy of `src` owned by `owner`, with `words` index words and room for `room` more
  // bytes of records, without the record at offset `skip`.
  static Shard* Copy(const Shard& src, uint32_t words, size_t room, uint64_t owner, uint32_t skip) {
    const size_t drop = skip == kNone ? 0 : RecordSize(src.Recs() + size_t{skip} * 8);
    Shard* s = New(words, src.live - drop + room, owner);
    const uint64_t* from = src.Words();
    uint64_t* to = s->Words();
    char* out = s->Recs();
    size_t off = 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < src.words; ++i) {
      const uint64_t w = from[i];
      if (w == 0 || AtOfWord(w) == skip) continue;
      const char* rec = src.Rec(w);
      const size_t n = RecordSize(rec);
      std::memcpy(out + off, rec, n);
      PlaceWord(to, words, Word(TagOfWord(w), off / 8));
      off += n;
      ++count;
    }
    s->count = count;
    s->used = s->live = off;
    return s;
  }
  static void Release(Shard* s) {
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Pages::Default().Free(s, s->bytes);
  }

 private:
  Shard(uint32_t w, uint64_t o, size_t b) : refs(1), words(w), count(0), owner(o), bytes(b) {}
};

// A row order: places in blocks of whole pages (rmap/pages.h), so that it grows without copying
// and each block goes back to the system as soon as it is freed. The pass that follows an order
// takes it (`taken`, one pass only) and, as it moves past a block, hands the block on to the order
// it makes (`spare`): a table's pass then holds about one order, not two, and writes the new one
// into pages it already has.
struct Map::Order {
  using Place = Map::Place;
  static constexpr size_t kPerBlock = size_t{1} << 16;  // 1 MiB
  static constexpr size_t kBlockBytes = kPerBlock * sizeof(Place);

  std::vector<Place*> blocks;  // null once freed or handed on
  std::vector<Place*> spare;   // blocks handed on by the order before, used before new ones
  size_t size = 0;
  mutable std::atomic<bool> taken{false};

  Order() = default;
  Order(const Order&) = delete;
  Order& operator=(const Order&) = delete;
  ~Order() {
    for (Place* b : blocks) Free(b);
    FreeSpare();
  }

  void Push(Place p) {
    if (size % kPerBlock == 0) {
      if (spare.empty()) {
        blocks.push_back(static_cast<Place*>(Pages::Default().Allocate(kBlockBytes)));
      } else {
        blocks.push_back(spare.back());
        spare.pop_back();
      }
    }
    blocks.back()[size % kPerBlock] = p;
    ++size;
  }
  // The place k, or null when its block is freed.
  const Place* At(size_t k) const {
    const Place* b = blocks[k / kPerBlock];
    return b == nullptr ? nullptr : b + k % kPerBlock;
  }
  // Block b, taken out of the order (null when it is gone already).
  Place* Take(size_t b) { return std::exchange(blocks[b], nullptr); }
  static void Free(Place* b) {
    if (b != nullptr) Pages::Default().Free(b, kBlockBytes);
  }
  void FreeSpare() {
    for (Place* b : spare) Free(b);
    spare.clear();
  }
  size_t Bytes() const {
    size_t n = spare.size() * kBlockBytes;
    for (const Place* b : blocks) n += b == nullptr ? 0 : kBlockBytes;
    return n;
  }
};

// A reference to a shard, with its index size, so that a lookup goes from here straight to the
// index line it needs without reading the shard's head.
struct Map::Ref {
  Shard* shard;
  uint32_t words;
  uint32_t unused;
};

// 1 << group_bits_ shard references, shared by maps like shards are.
struct Map::Group {
  std::atomic<uint32_t> refs;
  uint32_t n;
  uint64_t owner;

  Ref* At(size_t i) { return reinterpret_cast<Ref*>(this + 1) + i; }
  const Ref* At(size_t i) const { return reinterpret_cast<const Ref*>(this + 1) + i; }
  static size_t Bytes(uint32_t n) { return sizeof(Group) + size_t{n} * sizeof(Ref); }

  static Group* New(uint32_t n, uint64_t owner) {
    static_assert(sizeof(Group) == 16 && sizeof(Ref) == 16);
    return new (Pages::Default().Allocate(Bytes(n))) Group(n, owner);  // fresh: every Ref is null
  }
  // A copy owned by `owner` that shares every shard.
  static Group* Copy(const Group& src, uint64_t owner) {
    Group* g = New(src.n, owner);
    std::memcpy(static_cast<void*>(g->At(0)), src.At(0), size_t{src.n} * sizeof(Ref));
    for (uint32_t i = 0; i < src.n; ++i) {
      if (Shard* s = src.At(i)->shard) s->refs.fetch_add(1, std::memory_order_relaxed);
    }
    return g;
  }
  static void Release(Group* g) {
    if (g->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (uint32_t i = 0; i < g->n; ++i) {
      if (Shard* s = g->At(i)->shard) Shard::Release(s);
    }
    Pages::Default().Free(g, Bytes(g->n));
  }

 private:
  Group(uint32_t count, uint64_t o) : refs(1), n(count), owner(o) {}
};

// Where a code is in a shard's index: the word that holds it, or the empty word that ends its run.
struct Map::Probe {
  uint32_t pos;
  bool found;
};

Map::Map() : token_(NewToken()) {}
Map::~Map() { release(); }

Map::Map(Map&& o) noexcept
    : Version(o.Version),
      LogStamp(o.LogStamp),
      groups_(std::move(o.groups_)),
      shard_bits_(o.shard_bits_),
      group_bits_(o.group_bits_),
      size_(std::exchange(o.size_, 0)),
      per_shard_hint_(o.per_shard_hint_),
      per_shard_bytes_hint_(o.per_shard_bytes_hint_),
      token_(o.token_),
      open_(std::move(o.open_)),
      has_table_(o.has_table_),
      order_(std::move(o.order_)) {
  o.groups_.clear();
  o.open_.clear();
}

Map& Map::operator=(Map&& o) noexcept {
  if (this == &o) return *this;
  release();
  Version = o.Version;
  LogStamp = o.LogStamp;
  groups_ = std::move(o.groups_);
  o.groups_.clear();
  shard_bits_ = o.shard_bits_;
  group_bits_ = o.group_bits_;
  size_ = std::exchange(o.size_, 0);
  per_shard_hint_ = o.per_shard_hint_;
  per_shard_bytes_hint_ = o.per_shard_bytes_hint_;
  token_ = o.token_;
  open_ = std::move(o.open_);
  o.open_.clear();
  has_table_ = o.has_table_;
  order_ = std::move(o.order_);
  return *this;
}

void Map::release() {
  for (Group* g : groups_) {
    if (g != nullptr) Group::Release(g);
  }
  groups_.clear();
  open_.clear();
}

void Map::layOut(size_t expected, size_t text_bytes) {
  release();
  const size_t shards = std::bit_floor(std::max<size_t>(1, expected / kShardTarget));
  shard_bits_ = std::min<unsigned>(static_cast<unsigned>(std::countr_zero(shards)), kMaxShardBits);
  group_bits_ = std::min(shard_bits_, kGroupBits);
  groups_.assign(size_t{1} << (shard_bits_ - group_bits_), nullptr);
  // A shard's entries vary around the mean by about its square root: the first shards are sized
  // for three times that more, so that hardly any grows while the map is built, and Finish gives
  // the room left back.
  const size_t mean = expected >> shard_bits_;
  const double spread = 1 + 3 / std::sqrt(static_cast<double>(std::max<size_t>(mean, 1)));
  per_shard_hint_ = mean == 0 ? 0 : static_cast<size_t>(static_cast<double>(mean) * spread) + 1;
  // Records: the texts, a head, and alignment (4 bytes on average).
  per_shard_bytes_hint_ = text_bytes == 0 ? 0
      : static_cast<size_t>(static_cast<double>((text_bytes + expected * (sizeof(Head) + 4)) >> shard_bits_) * spread);
}

void Map::Reserve(size_t n, size_t text_bytes) {
  if (size_ == 0) layOut(n, text_bytes);
}

size_t Map::shardIndex(uint64_t hash) const {
  return shard_bits_ == 0 ? 0 : static_cast<size_t>(hash >> (64 - shard_bits_));
}

const Map::Ref* Map::refAt(size_t i) const {
  if (groups_.empty()) return nullptr;
  const Group* g = groups_[i >> group_bits_];
  if (g == nullptr) return nullptr;
  const Ref* r = g->At(i & ((size_t{1} << group_bits_) - 1));
  return r->shard == nullptr ? nullptr : r;
}

Map::Probe Map::probe(const Ref& r, std::string_view code, uint64_t hash) const {
  const uint64_t* words = r.shard->Words();
  const uint32_t tag = TagOf(hash);
  for (uint32_t p = HomeOf(tag, r.words);;) {
    const uint64_t w = words[p];
    if (w == 0) return {p, false};
    if (TagOfWord(w) == tag && CodeOf(r.shard->Rec(w)) == code) return {p, true};
    if (++p == r.words) p = 0;
  }
}

Map::Ref& Map::writableShard(size_t i, size_t bytes, uint32_t skip) {
  Group*& g = groups_[i >> group_bits_];
  if (g == nullptr) {
    g = Group::New(1u << group_bits_, token_);
  } else if (g->owner != token_) {
    Group* mine = Group::Copy(*g, token_);
    Group::Release(g);
    g = mine;
  }
  Ref& r = *g->At(i & ((size_t{1} << group_bits_) - 1));
  Shard* s = r.shard;
  // Entries the shard holds once the caller is done: one more, unless a record is left out.
  const size_t count = s == nullptr ? 1 : s->count + (skip == kNone ? 1 : 0);
  if (s == nullptr) {
    s = Shard::New(WordsFor(std::max(per_shard_hint_, count)), std::max(per_shard_bytes_hint_, bytes), token_);
  } else if (s->owner != token_) {
    // Sized exactly: a stream of changes copies a shard per change, and each copy fits the pages
    // that the copy before it gave back.
    Shard* mine = Shard::Copy(*s, WordsFor(count), bytes, token_, skip);
    Shard::Release(s);
    s = mine;
  } else if (Crowded(count, s->words) || bytes > s->Room()) {
    const size_t block = sizeof(Shard) + size_t{s->words} * 8;
    if (!Crowded(count, s->words) &&
        Pages::Default().GrowInPlace(s, s->bytes, block + std::max(s->used + bytes, 2 * (s->bytes - block)))) {
      s->bytes = Pages::Round(block + std::max(s->used + bytes, 2 * (s->bytes - block)));
    } else {
      const uint32_t words = Crowded(count, s->words) ? WordsFor(count * 2) : s->words;
      Shard* grown = Shard::Copy(*s, words, std::max(bytes, s->live), token_, skip);
      grown->open = s->open;
      Shard::Release(s);
      s = grown;
    }
  }
  // Listed once, also when it was finished before: Finish trims what it gets or wastes from here.
  if (s->open == 0) {
    s->open = 1;
    open_.push_back(&r);
  }
  r.shard = s;
  r.words = s->words;
  return r;
}

void Map::putHashed(std::string_view code, uint64_t hash, const Entry& e) {
  has_table_ = true;
  order_.reset();
  if (groups_.empty()) layOut(0, 0);
  const size_t n = RecordSize(code, e);
  const size_t i = shardIndex(hash);
  uint32_t skip = kNone;
  if (const Ref* r = refAt(i)) {
    if (const Probe q = probe(*r, code, hash); q.found) skip = AtOfWord(r->shard->Words()[q.pos]);
  }
  const bool existed = skip != kNone;
  Ref& r = writableShard(i, n, skip);
  Shard& s = *r.shard;
  // Found again only in a shard that was not copied: the old record's bytes then stay unused
  // until Finish.
  const Probe q = probe(r, code, hash);
  if (s.used / 8 + n / 8 > UINT32_MAX) throw std::length_error("redirect map shard too large");
  WriteRecord(s.Recs() + s.used, code, e);
  if (q.found) {
    s.live -= RecordSize(s.Rec(s.Words()[q.pos]));
  } else {
    ++s.count;
  }
  s.Words()[q.pos] = Word(TagOf(hash), s.used / 8);
  s.used += n;
  s.live += n;
  if (!existed) ++size_;
  if (size_ > (size_t{1} << (shard_bits_ + kShardMostBits)) && shard_bits_ < kMaxShardBits) reshard(size_);
}

void Map::reshard(size_t expected) {
  Map next;
  next.token_ = token_;  // its shards become this map's own
  size_t text = 0;
  ForEach([&](std::string_view code, const Entry& e) {
    text += code.size() + e.Target.size() + e.Fallback.size() + e.Tracking.size();
  });
  next.layOut(expected, text);
  ForEach([&](std::string_view code, const Entry& e) { next.putHashed(code, HashOf(code), e); });
  release();
  groups_ = std::move(next.groups_);
  next.groups_.clear();
  shard_bits_ = next.shard_bits_;
  group_bits_ = next.group_bits_;
  per_shard_hint_ = next.per_shard_hint_;
  per_shard_bytes_hint_ = next.per_shard_bytes_hint_;
  open_ = std::move(next.open_);
  next.open_.clear();
}

void Map::Put(std::string_view code, const Entry& e) { putHashed(code, HashOf(code), e); }

bool Map::eraseHashed(std::string_view code, uint64_t hash) {
  order_.reset();
  const size_t i = shardIndex(hash);
  const Ref* r = refAt(i);
  if (r == nullptr) return false;
  const Probe q = probe(*r, code, hash);
  if (!q.found) return false;
  // A copy leaves the record out; a shard of our own loses it here.
  Ref& w = writableShard(i, 0, AtOfWord(r->shard->Words()[q.pos]));
  Shard& s = *w.shard;
  if (const Probe again = probe(w, code, hash); again.found) {
    s.live -= RecordSize(s.Rec(s.Words()[again.pos]));
    RemoveAt(s.Words(), s.words, again.pos);
    --s.count;
  }
  --size_;
  return true;
}

bool Map::Erase(std::string_view code) { return eraseHashed(code, HashOf(code)); }

std::optional<Entry> Map::Find(std::string_view code) const {
  if (groups_.empty()) return std::nullopt;
  const uint64_t h = HashOf(code);
  const size_t i = shardIndex(h);
  const Group* g = groups_[i >> group_bits_];
  if (g == nullptr) return std::nullopt;
  const Ref& r = *g->At(i & ((size_t{1} << group_bits_) - 1));
  if (r.shard == nullptr) return std::nullopt;
  // From the reference straight to the index line: the shard's head is not read.
  const uint64_t* words = r.shard->Words();
  const char* recs = reinterpret_cast<const char*>(words + r.words);
  const uint32_t tag = TagOf(h);
  for (uint32_t p = HomeOf(tag, r.words);;) {
    const uint64_t w = words[p];
    if (w == 0) return std::nullopt;
    if (TagOfWord(w) == tag) {
      const char* rec = recs + size_t{AtOfWord(w)} * 8;
      if (CodeOf(rec) == code) return EntryOf(rec);
    }
    if (++p == r.words) p = 0;
  }
}

void Map::walk(void (*fn)(void*, std::string_view, const Entry&), void* ctx) const {
  for (const Group* g : groups_) {
    if (g == nullptr) continue;
    for (uint32_t k = 0; k < g->n; ++k) {
      const Shard* s = g->At(k)->shard;
      if (s == nullptr) continue;
      if (s->used == s->live) {
        // Every record is live: read them in the order they lie.
        for (size_t off = 0; off < s->used;) {
          const char* rec = s->Recs() + off;
          fn(ctx, CodeOf(rec), EntryOf(rec));
          off += RecordSize(rec);
        }
        continue;
      }
      const uint64_t* words = s->Words();
      for (uint32_t p = 0; p < s->words; ++p) {
        if (words[p] == 0) continue;
        const char* rec = s->Rec(words[p]);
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
  for (Group* g : m.groups_) {
    if (g != nullptr) g->refs.fetch_add(1, std::memory_order_relaxed);
  }
  m.shard_bits_ = shard_bits_;
  m.group_bits_ = group_bits_;
  m.size_ = size_;
  m.per_shard_hint_ = std::min<size_t>(size_ >> shard_bits_, kShardTarget) + 4;
  m.has_table_ = has_table_;
  return m;
}

void Map::Finish() {
  for (Ref* r : open_) {
    Shard* s = r->shard;
    s->open = 0;
    if (s->used != s->live) {
      // Replaced records: copy the live ones into a block of their size.
      r->shard = Shard::Copy(*s, s->words, 0, token_, kNone);
      Shard::Release(s);
    } else if (s->Room() >= Pages::kPage) {
      const size_t keep = sizeof(Shard) + size_t{s->words} * 8 + s->used;
      Pages::Default().Shrink(s, s->bytes, keep);
      s->bytes = Pages::Round(keep);
    }
  }
  open_.clear();
}

size_t Map::MemoryBytes() const {
  size_t n = groups_.capacity() * sizeof(Group*);
  if (order_) n += order_->Bytes();
  for (const Group* g : groups_) {
    if (g == nullptr) continue;
    n += Pages::Round(Group::Bytes(g->n));
    for (uint32_t k = 0; k < g->n; ++k) {
      if (const Shard* s = g->At(k)->shard) n += s->bytes;
    }
  }
  return n;
}

// ---- Patch ----

namespace {
// Rows of a pass out of step with the base's order are looked for this many places on from the
// cursor (rows deleted or moved away in between), then among the anchors.
constexpr size_t kLookAhead = 4;
constexpr size_t kAnchorEvery = 64;
}  // namespace

Patch::Patch(const Map* base, Rows rows, size_t max_listed, size_t expected, bool keep_order)
    : base_(base), rows_(rows), next_(base != nullptr ? base->Derive() : Map()), max_listed_(max_listed) {
  if (rows_ == Rows::kWholeTable) {
    if (keep_order) next_order_ = std::make_shared<Map::Order>();
    // Only one pass may follow (and free) an order; another at the same time looks rows up.
    if (base_ != nullptr && base_->order_ && !base_->order_->taken.exchange(true, std::memory_order_acq_rel)) {
      order_ = const_cast<Map::Order*>(base_->order_.get());
      placed_.assign((order_->size + 63) / 64, 0);
    }
  }
  if (base_ == nullptr) {
    next_.Reserve(expected);
    delta_.all = true;
  } else if (rows_ == Rows::kWholeTable && !base_->groups_.empty()) {
    const size_t shards = size_t{1} << base_->shard_bits_;
    seen_at_.resize(shards);
    size_t bits = 0;
    for (size_t i = 0; i < shards; ++i) {
      seen_at_[i] = bits;
      if (const Map::Ref* r = base_->refAt(i)) bits += (r->words + 63) & ~size_t{63};
    }
    seen_.assign(bits / 64, 0);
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
  const uint64_t h = HashOf(code);
  if (next_order_ || order_ != nullptr) {
    const size_t n = RecordSize(code, e);
    if (scratch_.size() < n) scratch_.resize(std::max(n, 2 * scratch_.size()));
    WriteRecord(scratch_.data(), code, e);
    const uint64_t print = Print(scratch_.data(), RawSize(scratch_.data()));
    if (next_order_) next_order_->Push({h, print});
    // The row the base's order expects: the base holds it as it is.
    if (order_ != nullptr && inOrder(h, print)) return;
  }
  if (base_ != nullptr) {
    const size_t i = base_->shardIndex(h);
    if (const Map::Ref* r = base_->refAt(i)) {
      const Map::Probe q = base_->probe(*r, code, h);
      if (q.found) {
        if (rows_ == Rows::kWholeTable) {
          const size_t bit = seen_at_[i] + q.pos;
          seen_[bit / 64] |= uint64_t{1} << (bit % 64);
        }
        if (SameRecord(r->shard->Rec(r->shard->Words()[q.pos]), e)) return;
      }
    }
  }
  next_.putHashed(code, h, e);
  note(code);
}

void Patch::markPlace(size_t k) {
  placed_[k / 64] |= uint64_t{1} << (k % 64);
  // Stepping from the last place matched into the next block: the one before is behind. Its
  // places no row matched go on to Finish in `leftover_`, and the block goes back.
  const size_t b = k / Map::Order::kPerBlock;
  if (cursor_ > 0 && k >= cursor_ && k - cursor_ < kLookAhead && (cursor_ - 1) / Map::Order::kPerBlock + 1 == b &&
      order_->blocks[b - 1] != nullptr) {
    const size_t from = (b - 1) * Map::Order::kPerBlock;
    for (size_t j = from; j < k; ++j) {
      if ((placed_[j / 64] >> (j % 64) & 1) == 0) leftover_.push_back(*order_->At(j));
    }
    Map::Place* block = order_->Take(b - 1);
    if (next_order_) {
      next_order_->spare.push_back(block);
    } else {
      Map::Order::Free(block);
    }
  }
  cursor_ = k + 1;
  ++in_order_;
  in_step_ = true;
}

bool Patch::inOrder(uint64_t hash, uint64_t print) {
  auto placed = [&](size_t k) { return (placed_[k / 64] >> (k % 64) & 1) != 0; };
  const size_t end = std::min(order_->size, cursor_ + kLookAhead);
  for (size_t k = cursor_; k < end; ++k) {
    const Map::Place* at = order_->At(k);
    if (at != nullptr && at->print == print && at->hash == hash && !placed(k)) {
      markPlace(k);
      return true;
    }
  }
  in_step_ = false;
  if (anchors_.empty()) {
    // Open addressing over place + 1 (0: empty), at most half full, keyed by the print.
    const size_t n = (order_->size + kAnchorEvery - 1) / kAnchorEvery;
    anchors_.assign(std::bit_ceil(std::max<size_t>(2, 2 * n)), 0);
    const size_t mask = anchors_.size() - 1;
    for (size_t k = 0; k < order_->size; k += kAnchorEvery) {
      const Map::Place* at = order_->At(k);
      if (at == nullptr) continue;
      size_t p = at->print & mask;
      while (anchors_[p] != 0) p = (p + 1) & mask;
      anchors_[p] = k + 1;
    }
  }
  const size_t mask = anchors_.size() - 1;
  for (size_t p = print & mask; anchors_[p] != 0; p = (p + 1) & mask) {
    const size_t k = anchors_[p] - 1;
    // A place whose block is freed is never matched: Finish takes it from leftover_.
    const Map::Place* at = order_->At(k);
    if (at != nullptr && at->print == print && at->hash == hash) {
      if (placed(k)) return false;
      markPlace(k);
      return true;
    }
  }
  return false;
}

std::optional<uint32_t> Patch::wordOf(const Map::Ref& r, uint64_t hash, uint64_t print) {
  const uint64_t* words = r.shard->Words();
  const uint32_t tag = TagOf(hash);
  for (uint32_t p = HomeOf(tag, r.words);;) {
    const uint64_t w = words[p];
    if (w == 0) return std::nullopt;
    if (TagOfWord(w) == tag) {
      const char* rec = r.shard->Rec(w);
      if (Print(rec, RawSize(rec)) == print) return p;
    }
    if (++p == r.words) p = 0;
  }
}

void Patch::eraseUnmatched() {
  // No row came in these places: their codes are gone from the table unless a row out of order
  // named them.
  auto gone = [&](const Map::Place& at) {
    const size_t i = base_->shardIndex(at.hash);
    const Map::Ref* r = base_->refAt(i);
    if (r == nullptr) return;
    const std::optional<uint32_t> p = wordOf(*r, at.hash, at.print);
    if (!p) return;
    const size_t bit = seen_at_[i] + *p;
    if ((seen_[bit / 64] >> (bit % 64) & 1) != 0) return;
    const std::string_view code = CodeOf(r->shard->Rec(r->shard->Words()[*p]));
    if (next_.Erase(code)) note(code);
  };
  for (const Map::Place& at : leftover_) gone(at);
  for (size_t k = 0; k < order_->size; ++k) {
    if (k % 64 == 0 && placed_[k / 64] == ~uint64_t{0}) {
      k += 63;
      continue;
    }
    if ((placed_[k / 64] >> (k % 64) & 1) != 0) continue;
    if (const Map::Place* at = order_->At(k)) gone(*at);
  }
}

void Patch::Prefetch(std::span<const std::string_view> codes) {
  if (base_ == nullptr) return;
  if (in_step_) {
    // Rows in step with the base's order do not read the base's index.
    pending_n_ = 0;
    return;
  }
  // Addresses first, then the requests in a tight loop, so that they are all under way at once.
  const void* at[3 * kBurst];
  size_t n = 0;
  for (size_t k = 0; k < pending_n_; ++k) {
    // Put reads the record's head, code and texts: most often two cache lines. (The second
    // address may lie past the block; a prefetch never faults.)
    if (const char* rec = recordOf(pending_[k])) {
      at[n++] = rec;
      at[n++] = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(rec) + 64);
    }
  }
  pending_n_ = std::min(codes.size(), size_t{kBurst});
  for (size_t k = 0; k < pending_n_; ++k) {
    const uint64_t h = HashOf(codes[k]);
    pending_[k] = h;
    if (const Map::Ref* r = base_->refAt(base_->shardIndex(h))) at[n++] = r->shard->Words() + HomeOf(TagOf(h), r->words);
  }
  for (size_t k = 0; k < n; ++k) __builtin_prefetch(at[k]);
}

const char* Patch::recordOf(uint64_t hash) const {
  const Map::Ref* r = base_->refAt(base_->shardIndex(hash));
  if (r == nullptr) return nullptr;
  const uint64_t* words = r->shard->Words();
  const uint32_t tag = TagOf(hash);
  // The first match of the tag is the record nearly always; a miss stops at an empty word.
  for (uint32_t p = HomeOf(tag, r->words);;) {
    const uint64_t w = words[p];
    if (w == 0) return nullptr;
    if (TagOfWord(w) == tag) return r->shard->Rec(w);
    if (++p == r->words) p = 0;
  }
}

void Patch::Erase(std::string_view code) {
  if (next_.Erase(code)) note(code);
}

Map Patch::Finish(Delta* delta) {
  if (rows_ == Rows::kWholeTable && base_ != nullptr && order_ != nullptr) {
    eraseUnmatched();
  } else if (rows_ == Rows::kWholeTable && base_ != nullptr) {
    for (size_t i = 0; i < seen_at_.size(); ++i) {
      const Map::Ref* r = base_->refAt(i);
      if (r == nullptr || r->shard->count == 0) continue;
      const uint64_t* bits = seen_.data() + seen_at_[i] / 64;
      const size_t nbits = (r->words + 63) / 64;
      size_t seen = 0;
      for (size_t k = 0; k < nbits; ++k) seen += static_cast<size_t>(std::popcount(bits[k]));
      if (seen == r->shard->count) continue;
      // Walking the base's index while erasing from next_ is safe: base_ never changes, and the
      // codes point into its records.
      const uint64_t* words = r->shard->Words();
      for (uint32_t p = 0; p < r->words; ++p) {
        if (words[p] == 0 || (bits[p / 64] >> (p % 64) & 1) != 0) continue;
        const std::string_view code = CodeOf(r->shard->Rec(words[p]));
        next_.Erase(code);
        note(code);
      }
    }
  }
  next_.MakeTable();
  next_.Finish();
  if (next_order_) {
    next_order_->FreeSpare();
    next_.order_ = std::move(next_order_);
  }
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
