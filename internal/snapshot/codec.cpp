#include "snapshot/codec.h"

#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

namespace hopgate::snapshot {
namespace {

using base::Instant;

constexpr unsigned char kDefinitionBytes[] = {
    // Map record, id 64: Version (2), Entries (67).
    0x29, 0x7F, 0x03, 0x01, 0x01, 0x03, 0x4D, 0x61, 0x70, 0x01, 0xFF, 0x80, 0x00, 0x01, 0x02, 0x01,
    0x07, 0x56, 0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E, 0x01, 0x04, 0x00, 0x01, 0x07, 0x45, 0x6E, 0x74,
    0x72, 0x69, 0x65, 0x73, 0x01, 0xFF, 0x86, 0x00, 0x00, 0x00,
    // Table type, id 67: text keys, Entry elements.
    0x26, 0xFF, 0x85, 0x04, 0x01, 0x01, 0x15, 0x6D, 0x61, 0x70, 0x5B, 0x73, 0x74, 0x72, 0x69, 0x6E,
    0x67, 0x5D, 0x72, 0x6D, 0x61, 0x70, 0x2E, 0x45, 0x6E, 0x74, 0x72, 0x79, 0x01, 0xFF, 0x86, 0x00,
    0x01, 0x0C, 0x01, 0xFF, 0x82, 0x00, 0x00,
    // Entry record, id 65: Target (6), ExpiresAt (66), Fallback (6), Tracking (6).
    0x40, 0xFF, 0x81, 0x03, 0x01, 0x02, 0xFF, 0x82, 0x00, 0x01, 0x04, 0x01, 0x06, 0x54, 0x61, 0x72,
    0x67, 0x65, 0x74, 0x01, 0x0C, 0x00, 0x01, 0x09, 0x45, 0x78, 0x70, 0x69, 0x72, 0x65, 0x73, 0x41,
    0x74, 0x01, 0xFF, 0x84, 0x00, 0x01, 0x08, 0x46, 0x61, 0x6C, 0x6C, 0x62, 0x61, 0x63, 0x6B, 0x01,
    0x0C, 0x00, 0x01, 0x08, 0x54, 0x72, 0x61, 0x63, 0x6B, 0x69, 0x6E, 0x67, 0x01, 0x0C, 0x00, 0x00,
    0x00,
    // Self-encoded instant, id 66 (its common part names id 68, which nothing defines).
    0x0A, 0xFF, 0x83, 0x05, 0x01, 0x02, 0xFF, 0x88, 0x00, 0x00, 0x00,
};
static_assert(sizeof kDefinitionBytes == 157);

// Seconds from 0001-01-01T00:00:00Z, the instant form's epoch, to the Unix epoch.
constexpr int64_t kUnixFromYearOne = 62135596800;

constexpr int64_t kIntType = 2;
constexpr int64_t kTextType = 6;
constexpr int64_t kFirstDefinedId = 64;
// Values nest only through types that a hostile stream may define recursively; this bounds the
// stack. The Map itself needs a depth of 3.
constexpr int kMaxDepth = 64;

// ---- encoding ----

size_t UintLen(uint64_t v) {
  return v < 128 ? 1 : 1 + 8 - static_cast<size_t>(__builtin_clzll(v)) / 8;
}
uint64_t ZigZag(int64_t v) {
  return v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
}
size_t TextLen(std::string_view s) { return UintLen(s.size()) + s.size(); }

char* PutUint(char* p, uint64_t v) {
  if (v < 128) {
    *p++ = static_cast<char>(v);
    return p;
  }
  const int n = 8 - __builtin_clzll(v) / 8;
  *p++ = static_cast<char>(-n);
  for (int i = n - 1; i >= 0; --i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}
char* PutText(char* p, std::string_view s) {
  p = PutUint(p, s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}
char* PutBig(char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}

struct InstantForm {
  char bytes[16];
  uint8_t size;
};

// The instant form of t. An instant held in UTC carries the mark -1; any other zone its offset at
// that instant, with the seconds part (form version 2) when it has one.
std::optional<InstantForm> EncodeInstant(const Instant& t) {
  int64_t sec;
  if (__builtin_add_overflow(t.Unix(), kUnixFromYearOne, &sec)) return std::nullopt;
  int32_t minutes = -1;
  int32_t seconds = 0;
  if (t.zone() != Instant::Zone::kUTC) {
    const int32_t off = t.Offset();
    minutes = off / 60;
    seconds = off % 60;
    if (minutes < -32768 || minutes > 32767 || minutes == -1) return std::nullopt;
  }
  InstantForm f{};
  f.size = seconds != 0 ? 16 : 15;
  char* p = f.bytes;
  *p++ = static_cast<char>(seconds != 0 ? 2 : 1);
  p = PutBig(p, static_cast<uint64_t>(sec), 8);
  p = PutBig(p, static_cast<uint32_t>(t.Nanos()), 4);
  p = PutBig(p, static_cast<uint16_t>(static_cast<int16_t>(minutes)), 2);
  if (seconds != 0) *p = static_cast<char>(static_cast<int8_t>(seconds));
  return f;
}

// Bytes of an Entry record, zero fields left out. False when its expiry has no instant form.
bool EntryLen(const rmap::Entry& e, uint64_t& n) {
  n = 1;  // the closing 0
  if (!e.Target.empty()) n += 1 + TextLen(e.Target);
  if (e.ExpiresAt) {
    auto f = EncodeInstant(*e.ExpiresAt);
    if (!f) return false;
    n += 1 + 1 + f->size;
  }
  if (!e.Fallback.empty()) n += 1 + TextLen(e.Fallback);
  if (!e.Tracking.empty()) n += 1 + TextLen(e.Tracking);
  return true;
}

// REQUIRES: EntryLen(e) succeeded.
char* PutEntry(char* p, const rmap::Entry& e) {
  int prev = -1;
  auto field = [&](int n) {
    *p++ = static_cast<char>(n - prev);
    prev = n;
  };
  if (!e.Target.empty()) {
    field(0);
    p = PutText(p, e.Target);
  }
  if (e.ExpiresAt) {
    field(1);
    const InstantForm form = *EncodeInstant(*e.ExpiresAt);
    p = PutText(p, {form.bytes, form.size});
  }
  if (!e.Fallback.empty()) {
    field(2);
    p = PutText(p, e.Fallback);
  }
  if (!e.Tracking.empty()) {
    field(3);
    p = PutText(p, e.Tracking);
  }
  *p++ = 0;
  return p;
}

// Gathers output into pieces of about kPiece bytes for `out`; a single item larger than that
// goes out in a piece of its own.
class Pieces {
 public:
  explicit Pieces(const ValueSink& out) : out_(out) { buf_.resize(kPiece); }
  // Room for n bytes; advance with Done(end of what was written).
  char* Room(size_t n) {
    if (used_ + n > buf_.size()) flush();
    if (n > buf_.size()) buf_.resize(n);
    return buf_.data() + used_;
  }
  void Done(char* end) { used_ = static_cast<size_t>(end - buf_.data()); }
  base::Result<void> Finish() {
    flush();
    if (err_) return base::unexpected(std::move(*err_));
    return {};
  }

 private:
  static constexpr size_t kPiece = 1 << 20;
  void flush() {
    if (used_ > 0 && !err_) {  // after an error the rest is dropped
      if (base::Result<void> r = out_(std::string_view(buf_.data(), used_)); !r) err_ = std::move(r.error());
    }
    used_ = 0;
  }
  const ValueSink& out_;
  std::string buf_;
  size_t used_ = 0;
  std::optional<base::Error> err_;
};

base::Result<void> WriteValueImpl(const rmap::Map& m, const ValueSink& out, uint64_t limit) {
  // Pass one sizes the body exactly (and checks every expiry), so that the length prefix can be
  // written first and a message over the limit is refused before anything is written; pass two
  // streams the message out. The map is immutable, so both passes walk it in the same order.
  uint64_t body = 2;  // type id 64
  if (m.Version != 0) body += 1 + UintLen(ZigZag(m.Version));
  if (m.HasTable()) body += 1 + UintLen(m.size());
  std::optional<std::string> bad_code;
  if (m.HasTable()) {
    m.ForEach([&](std::string_view code, const rmap::Entry& e) {
      if (bad_code) return;
      uint64_t n = 0;
      if (!EntryLen(e, n)) bad_code.emplace(code);
      body += TextLen(code) + n;
    });
  }
  body += 1;  // the Map record's closing 0
  if (bad_code) {
    return base::unexpected(base::MakeError(
        base::Errc::kInvalid, "expiry of \"" + *bad_code + "\": zone offset or seconds out of range"));
  }
  if (body >= limit) {
    return base::unexpected(base::MakeError(
        base::Errc::kInvalid, "value message of " + std::to_string(body) + " bytes is too large"));
  }
  Pieces w(out);
  char* p = w.Room(32);
  p = PutUint(p, body);
  *p++ = static_cast<char>(0xFF);
  *p++ = static_cast<char>(0x80);
  int prev = -1;
  if (m.Version != 0) {
    *p++ = 1;
    p = PutUint(p, ZigZag(m.Version));
    prev = 0;
  }
  if (m.HasTable()) {
    *p++ = static_cast<char>(1 - prev);
    p = PutUint(p, m.size());
  }
  w.Done(p);
  if (m.HasTable()) {
    m.ForEach([&](std::string_view code, const rmap::Entry& e) {
      uint64_t n = 0;
      (void)EntryLen(e, n);
      char* q = w.Room(TextLen(code) + n);
      q = PutText(q, code);
      w.Done(PutEntry(q, e));
    });
  }
  char* end = w.Room(1);
  *end = 0;
  w.Done(end + 1);
  return w.Finish();
}

// ---- decoding ----

enum class Form : uint8_t { kArray, kSlice, kRecord, kMap, kSelf };

struct FieldDef {
  std::string_view name;
  int64_t type = 0;
};

struct TypeDef {
  Form form = Form::kRecord;
  std::vector<FieldDef> fields;  // record form
  int64_t key = 0;               // map form
  int64_t elem = 0;              // map, slice and array forms
  int64_t len = 0;               // array form
};

// What a field of a decoded record feeds.
enum class Slot : uint8_t { kSkip, kVersion, kEntries, kTarget, kExpiresAt, kFallback, kTracking };

struct Plan {
  Slot slot;
  int64_t type;
};

class Decoder {
 public:
  explicit Decoder(std::string_view s)
      : begin_(reinterpret_cast<const uint8_t*>(s.data())), p_(begin_), end_(begin_ + s.size()) {}

  base::Result<rmap::Map> Run() {
    rmap::Map m;
    if (!readStream(m)) return base::unexpected(base::MakeError(base::Errc::kCorrupt, std::move(err_)));
    m.Finish();  // the room the reservation left over goes back
    return m;
  }

 private:
  bool fail(std::string_view what) {
    err_.assign(what);
    err_.append(" at byte ");
    err_.append(std::to_string(p_ - begin_));
    return false;
  }
  bool truncated() { return fail("unexpected end of data"); }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  bool readUint(uint64_t& v) {
    if (p_ == end_) return truncated();
    const uint8_t b = *p_;
    if (b < 128) {
      ++p_;
      v = b;
      return true;
    }
    const unsigned n = 256u - b;
    if (n > 8) return fail("bad unsigned integer length byte");
    if (left() - 1 < n) return truncated();
    ++p_;
    v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | *p_++;
    return true;
  }
  bool readInt(int64_t& v) {
    uint64_t u = 0;
    if (!readUint(u)) return false;
    v = static_cast<int64_t>((u & 1) ? ~(u >> 1) : (u >> 1));
    return true;
  }
  bool readBytes(std::string_view& s) {
    uint64_t n = 0;
    if (!readUint(n)) return false;
    if (n > left()) return truncated();
    s = {reinterpret_cast<const char*>(p_), static_cast<size_t>(n)};
    p_ += n;
    return true;
  }
  // A text stored in the Map, whose lengths are 32-bit.
  bool readText(std::string_view& s) {
    if (!readBytes(s)) return false;
    if (s.size() > UINT32_MAX) return fail("text too long");
    return true;
  }

  // Reads one record of a type with `nfields` fields: deltas, each followed by the field's value,
  // which field(number) consumes; a 0 delta closes it.
  template <class F>
  bool readRecord(uint64_t nfields, F&& field) {
    uint64_t next = 0;  // the lowest field number the next delta may name
    for (;;) {
      uint64_t delta = 0;
      if (!readUint(delta)) return false;
      if (delta == 0) return true;
      if (delta > nfields - next) return fail("field number out of range");
      const uint64_t f = next + delta - 1;
      next = f + 1;
      if (!field(f)) return false;
    }
  }

  const TypeDef* find(int64_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }

  bool readStream(rmap::Map& m) {
    if (p_ == end_) return fail("empty stream");
    for (;;) {
      if (p_ == end_) return fail("stream ends before the value message");
      uint64_t len = 0;
      if (!readUint(len)) return false;
      if (len == 0) return fail("empty message");
      if (len > left()) return fail("message longer than the data left");
      const uint8_t* const outer = end_;
      end_ = p_ + len;
      int64_t id = 0;
      if (!readInt(id)) return false;
      if (id == 0) return fail("type id 0");
      const bool value = id > 0;
      if (value ? !readValue(id, m) : !readDefinition(id)) return false;
      if (p_ != end_) return fail("message has bytes after its content");
      end_ = outer;
      if (value) return true;  // bytes after the value message are not read
    }
  }

  bool readCommon() {
    std::string_view name;
    int64_t id = 0;
    return readRecord(2, [&](uint64_t f) { return f == 0 ? readBytes(name) : readInt(id); });
  }

  bool readFieldList(std::vector<FieldDef>& out) {
    uint64_t n = 0;
    if (!readUint(n)) return false;
    // Each field takes at least four bytes (a delta, a name of one byte or more, the closing 0).
    if (n > left() / 4) return fail("field count exceeds the data left");
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      FieldDef fd;
      if (!readRecord(2, [&](uint64_t f) { return f == 0 ? readBytes(fd.name) : readInt(fd.type); })) {
        return false;
      }
      if (fd.name.empty()) return fail("field without a name");
      out.push_back(fd);
    }
    return true;
  }

  // Body of a definition message after its negated id.
  bool readDefinition(int64_t negated) {
    if (negated == INT64_MIN || -negated < kFirstDefinedId) return fail("type id below 64 defined");
    const int64_t id = -negated;
    if (types_.contains(id)) return fail("type defined twice");
    TypeDef t;
    int forms = 0;
    const bool ok = readRecord(7, [&](uint64_t form) {
      if (++forms > 1) return fail("definition with more than one form");
      switch (form) {
        case 0:
          t.form = Form::kArray;
          return readRecord(3, [&](uint64_t f) {
            return f == 0 ? readCommon() : f == 1 ? readInt(t.elem) : readInt(t.len);
          });
        case 1:
          t.form = Form::kSlice;
          return readRecord(2, [&](uint64_t f) { return f == 0 ? readCommon() : readInt(t.elem); });
        case 2:
          t.form = Form::kRecord;
          return readRecord(2, [&](uint64_t f) { return f == 0 ? readCommon() : readFieldList(t.fields); });
        case 3:
          t.form = Form::kMap;
          return readRecord(3, [&](uint64_t f) {
            return f == 0 ? readCommon() : f == 1 ? readInt(t.key) : readInt(t.elem);
          });
        default:  // the three self-encoding forms are read alike
          t.form = Form::kSelf;
          return readRecord(1, [&](uint64_t) { return readCommon(); });
      }
    });
    if (!ok) return false;
    if (forms == 0) return fail("definition without a form");
    types_.emplace(id, std::move(t));
    return true;
  }

  // Skips one value of any type this reader can describe.
  bool skip(int64_t type, int depth) {
    if (depth > kMaxDepth) return fail("values nested too deeply");
    uint64_t u = 0;
    std::string_view s;
    switch (type) {
      case 1: case 2: case 3: case 4:  // bool, int, uint, float
        return readUint(u);
      case 5: case 6:  // byte string, text
        return readBytes(s);
      case 7:  // complex
        return readUint(u) && readUint(u);
      default:
        break;
    }
    const TypeDef* t = find(type);
    if (t == nullptr) return fail("value of an undefined type");
    uint64_t n = 0;
    switch (t->form) {
      case Form::kRecord:
        return readRecord(t->fields.size(),
                      [&](uint64_t f) { return skip(t->fields[f].type, depth + 1); });
      case Form::kSelf:
        return readBytes(s);
      case Form::kMap:
        if (!readUint(n)) return false;
        if (n > left() / 2) return fail("count exceeds the data left");
        for (uint64_t i = 0; i < n; ++i) {
          if (!skip(t->key, depth + 1) || !skip(t->elem, depth + 1)) return false;
        }
        return true;
      case Form::kSlice:
      case Form::kArray:
        if (!readUint(n)) return false;
        if (t->form == Form::kArray && n != static_cast<uint64_t>(t->len)) {
          return fail("array of the wrong length");
        }
        if (n > left()) return fail("count exceeds the data left");
        for (uint64_t i = 0; i < n; ++i) {
          if (!skip(t->elem, depth + 1)) return false;
        }
        return true;
    }
    return fail("unknown form");
  }

  // The value message's body after its type id: the Map record.
  bool readValue(int64_t id, rmap::Map& m) {
    const TypeDef* t = find(id);
    if (t == nullptr) return fail("value of an undefined type");
    if (t->form != Form::kRecord) return fail("value is not a record");
    std::vector<Plan> plan;
    plan.reserve(t->fields.size());
    for (const FieldDef& f : t->fields) {
      Slot slot = Slot::kSkip;
      if (f.name == "Version") {
        if (f.type != kIntType) return fail("field Version is not a signed integer");
        slot = Slot::kVersion;
      } else if (f.name == "Entries") {
        const TypeDef* mt = find(f.type);
        if (mt == nullptr || mt->form != Form::kMap || mt->key != kTextType) {
          return fail("field Entries is not a table with text keys");
        }
        const TypeDef* et = find(mt->elem);
        if (et == nullptr || et->form != Form::kRecord) {
          return fail("field Entries does not hold records");
        }
        slot = Slot::kEntries;
      }
      plan.push_back({slot, f.type});
    }
    return readRecord(plan.size(), [&](uint64_t f) {
      switch (plan[f].slot) {
        case Slot::kVersion:
          return readInt(m.Version);
        case Slot::kEntries:
          return readEntries(*find(plan[f].type), m);
        default:
          return skip(plan[f].type, 1);
      }
    });
  }

  bool readEntries(const TypeDef& table, rmap::Map& m) {
    const TypeDef& et = *find(table.elem);
    std::vector<Plan> plan;
    plan.reserve(et.fields.size());
    for (const FieldDef& f : et.fields) {
      Slot slot = Slot::kSkip;
      if (f.name == "Target" || f.name == "Fallback" || f.name == "Tracking") {
        if (f.type != kTextType) return fail("entry field " + std::string(f.name) + " is not text");
        slot = f.name == "Target" ? Slot::kTarget
               : f.name == "Fallback" ? Slot::kFallback
                                      : Slot::kTracking;
      } else if (f.name == "ExpiresAt") {
        const TypeDef* xt = find(f.type);
        if (xt == nullptr || xt->form != Form::kSelf) {
          return fail("entry field ExpiresAt is not self-encoded");
        }
        slot = Slot::kExpiresAt;
      }
      plan.push_back({slot, f.type});
    }
    uint64_t n = 0;
    if (!readUint(n)) return false;
    // A pair takes at least two bytes: an empty code and an empty record.
    if (n > left() / 2) return fail("table count exceeds the data left");
    m.MakeTable();
    // Real entries are far larger than 16 bytes; a hostile count cannot make the reservation
    // outgrow the data. The texts take a little less than the data left, so the map's shards are
    // made large enough for them at once instead of growing by copies.
    m.Reserve(static_cast<size_t>(std::min<uint64_t>(n, left() / 16)), left());
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view code;
      if (!readText(code)) return false;
      rmap::Entry e;
      const bool ok = readRecord(plan.size(), [&](uint64_t f) {
        switch (plan[f].slot) {
          case Slot::kTarget: return readText(e.Target);
          case Slot::kFallback: return readText(e.Fallback);
          case Slot::kTracking: return readText(e.Tracking);
          case Slot::kExpiresAt: return readExpiry(e.ExpiresAt);
          default: return skip(plan[f].type, 2);
        }
      });
      if (!ok) return false;
      m.Put(code, e);
    }
    return true;
  }

  bool readExpiry(std::optional<Instant>& out) {
    const uint8_t* const at = p_;
    std::string_view s;
    if (!readBytes(s)) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    if (!((s.size() == 15 && b[0] == 1) || (s.size() == 16 && b[0] == 2))) {
      p_ = at;
      return fail("bad instant form");
    }
    auto big = [&](int from, int n) {
      uint64_t v = 0;
      for (int i = from; i < from + n; ++i) v = v << 8 | b[i];
      return v;
    };
    const auto sec = static_cast<int64_t>(big(1, 8));
    const auto nsec = static_cast<uint32_t>(big(9, 4));
    const auto minutes = static_cast<int16_t>(big(13, 2));
    int64_t unix;
    if (nsec > 999999999 || __builtin_sub_overflow(sec, kUnixFromYearOne, &unix)) {
      p_ = at;
      return fail("instant out of range");
    }
    if (minutes == -1) {
      out = Instant::FromUnix(unix, static_cast<int32_t>(nsec), Instant::Zone::kUTC);
      return true;
    }
    const int32_t off = minutes * 60 + (b[0] == 2 ? static_cast<int8_t>(b[15]) : 0);
    const Instant local = Instant::FromUnix(unix, static_cast<int32_t>(nsec), Instant::Zone::kLocal);
    out = local.Offset() == off ? local : local.In(Instant::Zone::kFixed, off);
    return true;
  }

  const uint8_t* const begin_;
  const uint8_t* p_;
  const uint8_t* end_;  // end of the current message, or of the stream between messages
  std::string err_;
  std::unordered_map<int64_t, TypeDef> types_;
};

}  // namespace

std::string_view Definitions() {
  return {reinterpret_cast<const char*>(kDefinitionBytes), sizeof kDefinitionBytes};
}

base::Result<void> WriteValue(const rmap::Map& m, const ValueSink& out, uint64_t limit) {
  try {
    return WriteValueImpl(m, out, limit);
  } catch (const std::bad_alloc&) {
    return base::unexpected(base::MakeError(base::Errc::kInvalid, "out of memory"));
  } catch (const std::exception& e) {
    return base::unexpected(base::MakeError(base::Errc::kInvalid, e.what()));
  }
}

base::Result<std::string> EncodeValue(const rmap::Map& m, uint64_t limit) {
  std::string out;
  HG_RETURN_IF_ERROR(WriteValue(m, [&](std::string_view piece) -> base::Result<void> {
    out.append(piece);
    return {};
  }, limit));
  return out;
}

base::Result<rmap::Map> Decode(std::string_view stream) {
  try {
    return Decoder(stream).Run();
  } catch (const std::bad_alloc&) {
    return base::unexpected(base::MakeError(base::Errc::kCorrupt, "out of memory"));
  } catch (const std::exception& e) {
    return base::unexpected(base::MakeError(base::Errc::kCorrupt, e.what()));
  }
}

}  // namespace hopgate::snapshot
