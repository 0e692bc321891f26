/*
 * Checks the snapshot codec against exact bytes, in both directions. Small builder functions
 * assemble streams by hand from numbers, texts and type definitions, so expected bytes and
 * hand-made inputs do not come from the encoder under test. The value tests encode a map, put the
 * definitions in front and decode the result, comparing maps through their dumps. The instant
 * tests fix TZ first, because the zone an expiry reads back with depends on the local offset. The
 * last two tests feed Decode streams that only follow the definitions they carry, then malformed
 * ones that must end in kCorrupt.
 */
#include "snapshot/codec.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/test_util.h"

namespace hopgate::snapshot {
namespace {

using base::Instant;
using testutil::Dump;
using testutil::Hex;
using Zone = Instant::Zone;

// ---- a minimal independent stream builder, for streams the writer never makes ----

std::string U(uint64_t v) {
  if (v < 128) return std::string(1, static_cast<char>(v));
  std::string b;
  // Prepending the lowest byte each time leaves the bytes in big-endian order without leading
  // zeros: 70000 becomes 01 11 70.
  for (; v != 0; v >>= 8) b.insert(b.begin(), static_cast<char>(v & 0xFF));
  // The byte count goes first, negated, so it is FF for one byte down to F8 for eight and cannot
  // be mistaken for a one-byte value below 80. 128 encodes as FF 80, and 70000 as FD 01 11 70.
  return static_cast<char>(-static_cast<int>(b.size())) + b;
}
std::string I(int64_t v) {
  // The sign moves to the low bit, and a negative number is complemented rather than negated, so
  // INT64_MIN needs no special case. 64 gives 128 (FF 80), -64 gives 127 (7F) and -1 gives 1.
  return U(v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1);
}
std::string T(std::string_view s) { return U(s.size()) + std::string(s); }
std::string Msg(const std::string& body) { return U(body.size()) + body; }
// A record is a run of field deltas, each followed by its value, and a delta of zero closes it.
// The count constructor is needed because a plain "\0" literal would give an empty string. This
// must stay above the definition constants below, whose initializers read it through the builders.
const std::string kEnd(1, '\0');

std::string Common(std::string_view name, int64_t id) {
  // Deltas count from the previous field, starting one before the first. With a name, the name and
  // the id each advance by 1; an empty name is left out, as empty fields are, and the id advances
  // by 2. For id 65 without a name the result is 02 FF 82 00.
  return (name.empty() ? U(2) : U(1) + T(name) + U(1)) + I(id) + kEnd;
}
std::string RecordDef(int64_t id, const std::vector<std::pair<std::string, int64_t>>& fields,
                      std::string_view name = "") {
  std::string list = U(fields.size());
  for (const auto& [n, t] : fields) list += U(1) + T(n) + U(1) + I(t) + kEnd;
  // A message that starts with a negative id defines that type; a value message starts with the
  // positive id. The delta after it selects the form, here the third. Of the two closing zeros,
  // the first ends the form and the second ends the definition around it.
  return Msg(I(-id) + U(3) + U(1) + Common(name, id) + U(1) + list + kEnd + kEnd);
}
std::string MapDef(int64_t id, int64_t key, int64_t elem, std::string_view name = "") {
  // Same frame as a record definition, but delta 4 selects the table form, whose fields after the
  // common part are the key type and the element type.
  return Msg(I(-id) + U(4) + U(1) + Common(name, id) + U(1) + I(key) + U(1) + I(elem) + kEnd + kEnd);
}
// `common_id` is separate from `id` because the writer's instant definition carries 68 inside a
// message that defines 66. Values refer to the type by the id of the message. `form` is counted
// from zero, so the default 4 is written as delta 5.
std::string SelfDef(int64_t id, int64_t common_id, int form = 4) {
  return Msg(I(-id) + U(form + 1) + U(1) + Common("", common_id) + kEnd + kEnd);
}
std::string SliceDef(int64_t id, int64_t elem) {
  return Msg(I(-id) + U(2) + U(1) + Common("", id) + U(1) + I(elem) + kEnd + kEnd);
}
std::string ArrayDef(int64_t id, int64_t elem, int64_t len) {
  // An array definition uses the first form and adds the length as a signed number after the
  // element type.
  return Msg(I(-id) + U(1) + U(1) + Common("", id) + U(1) + I(elem) + U(1) + I(len) + kEnd + kEnd);
}

// Type 2 is a signed integer and 6 a text; both are predefined and need no definition message. 67
// and 65 refer to the definitions below, which may arrive later in the stream.
const std::string kMapDef =
    RecordDef(64, {{"Version", 2}, {"Entries", 67}}, "Map");
const std::string kTableDef = MapDef(67, 6, 65, "map[string]rmap.Entry");
const std::string kEntryDef =
    RecordDef(65, {{"Target", 6}, {"ExpiresAt", 66}, {"Fallback", 6}, {"Tracking", 6}});
const std::string kInstantDef = SelfDef(66, 68);

// 2030-01-01T00:00:00Z and its instant form's bytes before the offset.
constexpr int64_t k2030 = 1893456000;
// Version byte 01, then eight bytes of seconds and four of nanoseconds, big-endian. Seconds count
// from year 1, 62135596800 before the Unix epoch: 1893456000 + 62135596800 = 64029052800 = 0E E8
// 6D CF 80. The tests append two bytes of offset minutes, and form 2 adds one byte of leftover
// seconds.
const std::string kForm2030 = "01 00 00 00 0E E8 6D CF 80 00 00 00 00";

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library takes up the changed variable here. TZ belongs to the whole process, so tests
    // using this class must not run beside other threads that read the environment or local time.
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ means the system's default zone, which differs from an empty value, so the two
    // are restored differently.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(DefinitionsTest, AreTheFixedBytesAndMatchAnIndependentBuild) {
  EXPECT_EQ(Definitions(),
            Hex("29 7F 03 01 01 03 4D 61 70 01 FF 80 00 01 02 01 07 56 65 72 73 69 6F 6E 01 04 00 "
                "01 07 45 6E 74 72 69 65 73 01 FF 86 00 00 00"
                "26 FF 85 04 01 01 15 6D 61 70 5B 73 74 72 69 6E 67 5D 72 6D 61 70 2E 45 6E 74 72 "
                "79 01 FF 86 00 01 0C 01 FF 82 00 00"
                "40 FF 81 03 01 02 FF 82 00 01 04 01 06 54 61 72 67 65 74 01 0C 00 01 09 45 78 70 "
                "69 72 65 73 41 74 01 FF 84 00 01 08 46 61 6C 6C 62 61 63 6B 01 0C 00 01 08 54 72 "
                "61 63 6B 69 6E 67 01 0C 00 00 00"
                "0A FF 83 05 01 02 FF 88 00 00 00"));
  // The four messages take 42, 39, 65 and 11 bytes, each one more than its length byte.
  EXPECT_EQ(Definitions().size(), 157u);
  EXPECT_EQ(Definitions(), kMapDef + kTableDef + kEntryDef + kInstantDef);
}

// `table` keeps a map without a table apart from one with an empty table. The two encode
// differently: the first omits the Entries field, the second writes it with count 0.
rmap::Map MakeMap(int64_t version, bool table,
                  const std::vector<std::pair<std::string, rmap::Entry>>& entries = {}) {
  rmap::Map m;
  m.Version = version;
  if (table) m.MakeTable();
  for (const auto& [code, e] : entries) m.Put(code, e);
  return m;
}

// Each case: a map, the exact value message it encodes to, and that the message decodes back.
TEST(ValueTest, WorkedExamplesEncodeExactlyAndDecodeBack) {
  struct Case {
    const char* name;
    rmap::Map map;
    std::string hex;
  };
  // Zero and empty fields are omitted and the next delta grows to cover them. In the version 7
  // case, 01 0E is Version, 01 01 is Entries with one pair, 02 2F 61 is the code, 01 02 2F 74 is
  // Target, and 03 04 jumps over ExpiresAt and Fallback to a four-byte Tracking. The two zeros
  // close the entry and the map.
  Case cases[] = {
      {"version 0, empty table", MakeMap(0, true), "05 FF 80 02 00 00"},
      {"version 0, no table", MakeMap(0, false), "03 FF 80 00"},
      {"version 7, target and tracking",
       MakeMap(7, true, {{"/a", {"/t", std::nullopt, "", "full"}}}),
       "15 FF 80 01 0E 01 01 02 2F 61 01 02 2F 74 03 04 66 75 6C 6C 00 00"},
      {"expiry held in UTC",
       MakeMap(0, true, {{"/b", {"/t", Instant::FromUnix(k2030, 0, Zone::kUTC), "", "counter"}}}),
       "27 FF 80 02 01 02 2F 62 01 02 2F 74 01 0F " + kForm2030 + " FF FF 02 07 63 6F 75 6E 74 65 72 00 00"},
      {"only a target", MakeMap(0, true, {{"/c", {"/t", std::nullopt, "", ""}}}),
       "0D FF 80 02 01 02 2F 63 01 02 2F 74 00 00"},
      {"every field empty, empty code", MakeMap(0, true, {{"", {}}}), "07 FF 80 02 01 00 00 00"},
      {"only a fallback, negative version", MakeMap(-1, true, {{"/d", {"", std::nullopt, "/f", ""}}}),
       "0F FF 80 01 01 01 01 02 2F 64 03 02 2F 66 00 00"},
      {"version 64 takes two bytes", MakeMap(64, false), "06 FF 80 01 FF 80 00"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = EncodeValue(c.map);
    ASSERT_TRUE(enc) << enc.error().text;
    EXPECT_EQ(testutil::ToHex(*enc), testutil::ToHex(Hex(c.hex)));
    auto dec = Decode(std::string(Definitions()) + *enc);
    ASSERT_TRUE(dec) << dec.error().text;
    EXPECT_EQ(Dump(*dec), Dump(c.map));
  }
}

TEST(ValueTest, RoundTripsLongTextsExtremeVersionsAndManyEntries) {
  // 128 is the shortest length that no longer fits in one byte, and 70000 needs three bytes after
  // its count.
  const std::string long128(128, 'a'), long70k(70000, 'b');
  // The extremes fill all eight bytes of an integer, while -64 is the lowest version that still
  // fits in one byte.
  for (int64_t version : {INT64_MIN, INT64_MAX, int64_t{-64}, int64_t{1} << 40}) {
    rmap::Map m = MakeMap(version, true);
    // This instant is second 0 of the encoded form, with the largest nanosecond value.
    m.Put(long128, {long70k, Instant::FromUnix(-62135596800, 999999999, Zone::kUTC), long128, "full"});
    for (int i = 0; i < 300; ++i) {
      // The moduli 2 and 3 combine an empty or set Fallback with both Tracking texts.
      m.Put("/" + std::to_string(i), {"https://example.com/" + std::to_string(i), std::nullopt,
                                      i % 2 ? "/fb" : "", i % 3 ? "counter" : "none"});
    }
    SCOPED_TRACE(version);
    auto enc = EncodeValue(m);
    ASSERT_TRUE(enc) << enc.error().text;
    auto dec = Decode(std::string(Definitions()) + *enc);
    ASSERT_TRUE(dec) << dec.error().text;
    EXPECT_EQ(Dump(*dec), Dump(m));
  }
}

// The instant form of one expiry, and what it reads back as.
TEST(InstantFormTest, OffsetsEncodeAndDecode) {
  // POSIX counts TZ offsets westward, hence the minus sign for a zone east of UTC.
  ScopedTZ tz("XST-5:30");  // the local zone is UTC+05:30 all year
  struct Case {
    const char* name;
    Instant at;
    std::string form;     // the instant form's bytes
    Zone back;            // zone read back
    int32_t back_offset;  // its offset
  };
  // Minutes -1 (FF FF) are the UTC mark; other offsets are split by truncation toward zero, and a
  // remainder in seconds calls for form 2. -1172 seconds gives -19 minutes (FF ED) and -32 seconds
  // (E0). An offset equal to the local one, here 330 minutes (01 4A), reads back as kLocal, so a
  // fixed +05:30 does not keep its zone kind. substr(2) drops the two hex digits of the version so
  // that another can be put in front.
  const Case cases[] = {
      {"UTC mark", Instant::FromUnix(k2030, 0, Zone::kUTC), "01" + kForm2030.substr(2) + " FF FF",
       Zone::kUTC, 0},
      {"fixed +05:30 equals the local offset", Instant::FromUnix(k2030, 0, Zone::kFixed, 19800),
       kForm2030 + " 01 4A", Zone::kLocal, 19800},
      {"local +05:30", Instant::FromUnix(k2030, 0, Zone::kLocal), kForm2030 + " 01 4A", Zone::kLocal,
       19800},
      {"fixed +00:19:32 needs form 2", Instant::FromUnix(k2030, 0, Zone::kFixed, 19 * 60 + 32),
       "02" + kForm2030.substr(2) + " 00 13 20", Zone::kFixed, 19 * 60 + 32},
      {"fixed -00:19:32", Instant::FromUnix(k2030, 0, Zone::kFixed, -(19 * 60 + 32)),
       "02" + kForm2030.substr(2) + " FF ED E0", Zone::kFixed, -(19 * 60 + 32)},
      {"fixed -00:00:30 has minutes 0", Instant::FromUnix(k2030, 0, Zone::kFixed, -30),
       "02" + kForm2030.substr(2) + " 00 00 E2", Zone::kFixed, -30},
      {"fixed 0 is not the UTC mark", Instant::FromUnix(k2030, 0, Zone::kFixed, 0),
       kForm2030 + " 00 00", Zone::kFixed, 0},
      {"largest minutes", Instant::FromUnix(k2030, 0, Zone::kFixed, 32767 * 60),
       kForm2030 + " 7F FF", Zone::kFixed, 32767 * 60},
      {"smallest minutes", Instant::FromUnix(k2030, 0, Zone::kFixed, -32768 * 60),
       kForm2030 + " 80 00", Zone::kFixed, -32768 * 60},
      {"nanoseconds", Instant::FromUnix(k2030, 123456789, Zone::kUTC),
       "01 00 00 00 0E E8 6D CF 80 07 5B CD 15 FF FF", Zone::kUTC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rmap::Map m = MakeMap(0, true, {{"/x", {"", c.at, "", ""}}});
    auto enc = EncodeValue(m);
    ASSERT_TRUE(enc) << enc.error().text;
    const std::string form = Hex(c.form);
    // The prefix is type id 64, delta 2 to Entries, one pair, the code "/x", and delta 2 past the
    // empty Target to ExpiresAt.
    EXPECT_EQ(testutil::ToHex(*enc),
              testutil::ToHex(Msg("\xFF\x80\x02\x01\x02/x\x02" + U(form.size()) + form + kEnd + kEnd)));
    auto dec = Decode(std::string(Definitions()) + *enc);
    ASSERT_TRUE(dec) << dec.error().text;
    const Instant got = *dec->Find("/x")->ExpiresAt;
    // Equality has to ignore the zone, since the fixed +05:30 case comes back as kLocal; zone and
    // offset are therefore checked separately.
    EXPECT_EQ(got, c.at);
    EXPECT_EQ(got.zone(), c.back);
    EXPECT_EQ(got.Offset(), c.back_offset);
  }
}

TEST(InstantFormTest, LocalZoneOfUTCWritesZeroNotTheMark) {
  ScopedTZ tz("UTC0");
  rmap::Map m = MakeMap(0, true, {{"/x", {"", Instant::FromUnix(k2030, 0, Zone::kLocal), "", ""}}});
  auto enc = EncodeValue(m);
  ASSERT_TRUE(enc) << enc.error().text;
  EXPECT_NE(enc->find(Hex(kForm2030 + " 00 00")), std::string::npos);
  auto dec = Decode(std::string(Definitions()) + *enc);
  ASSERT_TRUE(dec) << dec.error().text;
  // The same bytes 00 00 read back as kFixed in the test above, where the local offset is not
  // zero.
  EXPECT_EQ(dec->Find("/x")->ExpiresAt->zone(), Zone::kLocal);
}

TEST(EncodeTest, RefusesOffsetsOutsideTheFormAndOversizedMessages) {
  struct Case {
    const char* name;
    Instant at;
  };
  // -60 and -119 seconds both truncate to minute -1 and would read back as UTC. The last case
  // overflows when the distance from year 1 to the Unix epoch is added to INT64_MAX.
  const Case cases[] = {
      {"-00:01 reads as the UTC mark", Instant::FromUnix(k2030, 0, Zone::kFixed, -60)},
      {"-00:01:59 truncates to -1 minute", Instant::FromUnix(k2030, 0, Zone::kFixed, -119)},
      {"minutes above int16", Instant::FromUnix(k2030, 0, Zone::kFixed, 32768 * 60)},
      {"minutes below int16", Instant::FromUnix(k2030, 0, Zone::kFixed, -32769 * 60)},
      {"seconds overflow", Instant::FromUnix(INT64_MAX, 0, Zone::kUTC)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid entry beside the bad one shows that the error names the code at fault.
    rmap::Map m = MakeMap(0, true, {{"/ok", {"/t", std::nullopt, "", ""}}, {"/bad", {"/t", c.at, "", ""}}});
    auto enc = EncodeValue(m);
    ASSERT_FALSE(enc);
    EXPECT_TRUE(base::Is(enc.error(), base::Errc::kInvalid));
    EXPECT_NE(enc.error().text.find("/bad"), std::string::npos) << enc.error().text;
  }
  // The limit applies to the body: 0x15 bytes for this map.
  rmap::Map m = MakeMap(7, true, {{"/a", {"/t", std::nullopt, "", "full"}}});
  // The limit is exclusive: a body of 21 bytes is refused at 21 and accepted at 22.
  EXPECT_FALSE(EncodeValue(m, 0x15));
  EXPECT_TRUE(EncodeValue(m, 0x16));
}

// Streams the writer never makes but a reader that follows the definitions must take.
TEST(DecodeTest, FollowsTheDefinitionsInTheStream) {
  const std::string standard_value =
      Hex("15 FF 80 01 0E 01 01 02 2F 61 01 02 2F 74 03 04 66 75 6C 6C 00 00");
  const std::string expected = Dump(MakeMap(7, true, {{"/a", {"/t", std::nullopt, "", "full"}}}));
  struct Case {
    const char* name;
    std::string stream;
  };
  // Ids 100 (Map), 90 (table), 80 (Entry), 70 (instant); fields in another order and unknown ones.
  const std::string renumbered_defs =
      SelfDef(70, 71, 6) + SliceDef(72, 6) + ArrayDef(73, 2, 2) + MapDef(74, 6, 2) +
      RecordDef(75, {{"N", 2}, {"S", 72}}) +
      RecordDef(80, {{"Tracking", 6}, {"Note", 6}, {"Target", 6}, {"ExpiresAt", 70}, {"Tags", 72}}) +
      MapDef(90, 6, 80) +
      RecordDef(100, {{"Extra", 75}, {"Entries", 90}, {"Arr", 73}, {"Version", 2}, {"M", 74},
                      {"Bin", 70}, {"C", 7}, {"Pad", 5}});
  // Fields carry no length of their own, so the reader can pass an unknown one only by walking its
  // type. Each kind is therefore placed before or between the fields that matter; one misjudged
  // size would shift what follows. Within the entry, deltas of 1 reach Tracking, Note and Target,
  // and delta 2 passes the absent ExpiresAt to Tags. Bin holds text that is no valid instant, so
  // skipping must not parse it.
  const std::string renumbered_value = Msg(
      I(100) +
      U(1) + U(1) + I(5) + U(1) + U(2) + T("x") + T("y") + kEnd +  // Extra {N: 5, S: [x y]}
      U(1) + U(1) +                                                // Entries: one pair
      T("/a") + U(1) + T("full") + U(1) + T("note") + U(1) + T("/t") + U(2) + U(1) + T("z") + kEnd +
      U(1) + U(2) + I(1) + I(2) +                                  // Arr [1 2]
      U(1) + I(7) +                                                // Version 7
      U(1) + U(1) + T("k") + I(3) +                                // M {k: 3}
      U(1) + T("opaque") +                                         // Bin
      U(1) + U(1) + U(2) +                                         // C
      U(1) + T("\x01\x02") + kEnd);
  // In the last case FE 00 0E is 14 in two bytes, thus Version 7, and F8 with eight bytes is a
  // pair count of 1.
  const Case cases[] = {
      {"definitions in reverse order",
       kInstantDef + kEntryDef + kTableDef + kMapDef + standard_value},
      {"trailing bytes after the value", std::string(Definitions()) + standard_value + "garbage\xFF"},
      {"renumbered ids, reordered and unknown fields", renumbered_defs + renumbered_value},
      {"integers with leading zero bytes",
       std::string(Definitions()) +
           Msg(Hex("FF 80 01 FE 00 0E 01 F8 00 00 00 00 00 00 00 01 02 2F 61 01 02 2F 74 03 04 66 75 "
                   "6C 6C 00 00"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = Decode(c.stream);
    ASSERT_TRUE(dec) << dec.error().text;
    EXPECT_EQ(Dump(*dec), expected);
  }
}

TEST(DecodeTest, RejectsMalformedAndHostileStreams) {
  const std::string defs(Definitions());
  const std::string v = Hex("15 FF 80 01 0E 01 01 02 2F 61 01 02 2F 74 03 04 66 75 6C 6C 00 00");
  auto with_expiry = [&](const std::string& form) {
    // The message around the expiry is well formed, so a refusal can only come from `form`.
    return defs + Msg(I(64) + U(2) + U(1) + T("/x") + U(2) + T(form) + kEnd + kEnd);
  };
  const std::string form15 = Hex(kForm2030 + " FF FF");
  // Type 70 has a field of its own type, so a few bytes can describe nesting of any depth.
  std::string nested = RecordDef(70, {{"X", 70}}) +
                       RecordDef(64, {{"Version", 2}, {"Entries", 67}, {"Deep", 70}}) + kTableDef +
                       kEntryDef + kInstantDef;
  std::string deep_value = I(64) + U(3);
  // Delta 3 above enters Deep, and each 1 enters X one level further down. That opens 102 records
  // including the map, and the 102 zeros close them, so depth is the only reason to refuse this
  // value.
  for (int i = 0; i < 100; ++i) deep_value += U(1);
  deep_value += std::string(102, '\0');
  struct Case {
    const char* name;
    std::string stream;
  };
  // Several cases differ from a valid stream in one detail. With a count one beyond the pairs, the
  // map's closing zero is taken as an empty code and the message then ends. The byte 80 would
  // announce a 128-byte integer. F8 10 and seven zeros is 2^60, which must fail without a matching
  // allocation. substr(42) removes the writer's Map definition, which the case replaces with its
  // own.
  const Case cases[] = {
      {"empty", ""},
      {"definitions only", defs},
      {"length claims 2^60 bytes", defs + Hex("F8 10 00 00 00 00 00 00 00") + v},
      {"length byte 80", defs + Hex("80") + v},
      {"empty message", defs + Hex("00") + v},
      {"table count 2^40", defs + Msg(I(64) + U(2) + U(uint64_t{1} << 40) + kEnd)},
      {"table count one beyond the pairs", defs + Msg(I(64) + U(2) + U(2) + T("/a") + kEnd + kEnd)},
      {"text longer than its message", defs + Msg(I(64) + U(2) + U(1) + U(100) + "/a" + kEnd + kEnd)},
      {"value of an undefined type", defs + Msg(I(70) + kEnd)},
      {"value type id 0", defs + Msg(I(0) + kEnd)},
      {"value of a predefined type", defs + Msg(I(6) + T("x"))},
      {"value of a table type", defs + Msg(I(67) + U(0))},
      {"definition repeated", defs + kMapDef + v},
      {"definition below 64", RecordDef(63, {{"Version", 2}}) + defs + v},
      {"negated id overflows", defs + Msg(I(INT64_MIN) + kEnd)},
      {"definition with two forms", Msg(I(-80) + U(3) + U(1) + Common("", 80) + kEnd + U(2) + U(1) +
                                        Common("", 80) + kEnd + kEnd) + defs + v},
      {"definition without a form", Msg(I(-80) + kEnd) + defs + v},
      {"definition form number 7", Msg(I(-80) + U(8) + kEnd + kEnd) + defs + v},
      {"field without a name", RecordDef(80, {{"", 2}}) + defs + v},
      {"definition with extra bytes", Msg(I(-80) + U(2) + U(1) + Common("", 80) + U(1) + I(6) +
                                          kEnd + kEnd + "x") + defs + v},
      {"value with extra bytes", defs + Msg(I(64) + kEnd + kEnd)},
      {"value field number out of range", defs + Msg(I(64) + U(3) + kEnd)},
      {"entry field number out of range", defs + Msg(I(64) + U(2) + U(1) + T("/a") + U(5) + kEnd + kEnd)},
      {"Version as text",
       RecordDef(64, {{"Version", 6}, {"Entries", 67}}) + kTableDef + kEntryDef + kInstantDef + v},
      {"Entries with integer keys",
       kMapDef + MapDef(67, 2, 65) + kEntryDef + kInstantDef + v},
      {"Entries holding texts", kMapDef + MapDef(67, 6, 6) + kInstantDef + v},
      {"Entries of an undefined type", kMapDef + kEntryDef + kInstantDef + v},
      {"Entries as a record", kMapDef + RecordDef(67, {{"A", 2}}) + kEntryDef + kInstantDef + v},
      {"Target as integer",
       kMapDef + kTableDef + RecordDef(65, {{"Target", 2}}) + kInstantDef + v},
      {"ExpiresAt as text",
       kMapDef + kTableDef + RecordDef(65, {{"Target", 6}, {"ExpiresAt", 6}}) + v},
      {"unknown field of an undefined type",
       RecordDef(64, {{"Version", 2}, {"Other", 99}}) + defs.substr(42) + Msg(I(64) + U(2) + U(0) + kEnd)},
      {"instant form version 3", with_expiry("\x03" + form15.substr(1))},
      {"instant form version 0", with_expiry(std::string(1, '\0') + form15.substr(1))},
      {"form 1 with 16 bytes", with_expiry(form15 + "x")},
      {"form 2 with 15 bytes", with_expiry("\x02" + form15.substr(1))},
      {"empty instant", with_expiry("")},
      {"nanoseconds of 10^9", with_expiry(Hex("01 00 00 00 0E E8 6D CF 80 3B 9A CA 00 FF FF"))},
      {"seconds before the Unix range", with_expiry(Hex("01 80 00 00 00 00 00 00 00 00 00 00 00 FF FF"))},
      {"values nested beyond the limit", nested + Msg(deep_value)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = Decode(c.stream);
    ASSERT_FALSE(dec);
    EXPECT_TRUE(base::Is(dec.error(), base::Errc::kCorrupt)) << dec.error().text;
    EXPECT_FALSE(dec.error().text.empty());
  }
  // The same nesting within the limit is skipped.
  std::string shallow = I(64) + U(3);
  for (int i = 0; i < 10; ++i) shallow += U(1);
  shallow += std::string(12, '\0');
  auto ok = Decode(nested + Msg(shallow));
  ASSERT_TRUE(ok) << ok.error().text;
  // Delta 3 passes over Entries, so the decoded map has no table at all rather than an empty one.
  EXPECT_FALSE(ok->HasTable());
}

}  // namespace
}  // namespace hopgate::snapshot
