#include "rmap/rmap.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace hopgate::rmap {
namespace {

using base::Instant;

// Rows out of step with the last pass's order find it again within this many.
constexpr size_t kAnchorEvery = 64;

TEST(MapTest, PutFindReplaceAndIterate) {
  Map m;
  EXPECT_FALSE(m.HasTable());
  EXPECT_FALSE(m.Find("/a"));
  const std::string big(100000, 'x');
  m.Put("/a", {"/t", Instant::FromUnix(1893456000, 5, Instant::Zone::kUTC), "/fb", "full"});
  m.Put("", {});
  m.Put("/big", {big, std::nullopt, "", "counter"});
  m.Put("/a", {"/t2", std::nullopt, "", "none"});  // replaces
  EXPECT_TRUE(m.HasTable());
  EXPECT_EQ(m.size(), 3u);
  auto a = m.Find("/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Target, "/t2");
  EXPECT_FALSE(a->ExpiresAt);
  EXPECT_EQ(a->Tracking, "none");
  auto empty = m.Find("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Target, "");
  EXPECT_EQ(m.Find("/big")->Target, big);
  EXPECT_FALSE(m.Find("/A"));
  EXPECT_FALSE(m.Find("/a/"));
  size_t n = 0;
  m.ForEach([&](std::string_view code, const Entry& e) {
    ++n;
    EXPECT_EQ(m.Find(code)->Target, e.Target);
  });
  EXPECT_EQ(n, 3u);
}

TEST(MapTest, ExpiryKeepsInstantAndZone) {
  Map m;
  m.Put("/u", {"/t", Instant::FromUnix(1893456000, 999999999, Instant::Zone::kUTC), "", ""});
  m.Put("/f", {"/t", Instant::FromUnix(-62135596800, 0, Instant::Zone::kFixed, -(19 * 60 + 32)), "", ""});
  m.Put("/l", {"/t", Instant::FromUnix(1, 0, Instant::Zone::kLocal), "", ""});
  auto u = *m.Find("/u")->ExpiresAt;
  EXPECT_EQ(u.Unix(), 1893456000);
  EXPECT_EQ(u.Nanos(), 999999999);
  EXPECT_EQ(u.zone(), Instant::Zone::kUTC);
  auto f = *m.Find("/f")->ExpiresAt;
  EXPECT_EQ(f.zone(), Instant::Zone::kFixed);
  EXPECT_EQ(f.Offset(), -(19 * 60 + 32));
  EXPECT_EQ(f.Unix(), -62135596800);
  EXPECT_EQ(m.Find("/l")->ExpiresAt->zone(), Instant::Zone::kLocal);
}

TEST(EntryTest, ResolveIsValidAtExactlyExpiresAt) {
  const Instant at = Instant::FromUnix(1000, 500);
  Entry e{"/t", at, "", "full"};
  EXPECT_FALSE(e.Resolve(at).expired);
  EXPECT_FALSE(e.Resolve(Instant::FromUnix(1000, 499)).expired);
  EXPECT_TRUE(e.Resolve(Instant::FromUnix(1000, 501)).expired);
  EXPECT_EQ(e.Resolve(at).target, "/t");
  Entry forever{"/t", std::nullopt, "", ""};
  EXPECT_FALSE(forever.Resolve(Instant::FromUnix(INT64_MAX / 2, 0)).expired);
}

std::shared_ptr<const Map> MapAt(int64_t v) {
  auto m = std::make_shared<Map>();
  m->Version = v;
  return m;
}

TEST(HolderTest, StoreIfNewerNeverGoesBack) {
  auto h = NewHolder();
  EXPECT_EQ(h->Current(), nullptr);
  EXPECT_EQ(h->Version(), 0);
  EXPECT_TRUE(h->StoreIfNewer(MapAt(-3)));  // an empty holder takes any version
  EXPECT_TRUE(h->StoreIfNewer(MapAt(9)));
  EXPECT_FALSE(h->StoreIfNewer(MapAt(9)));
  EXPECT_FALSE(h->StoreIfNewer(MapAt(8)));
  EXPECT_EQ(h->Version(), 9);
  EXPECT_TRUE(h->StoreIfNewer(MapAt(9), /*or_equal=*/true));
  h->Store(MapAt(2));
  EXPECT_EQ(h->Version(), 2);

  // Racing publishers: the highest version wins.
  auto race = NewHolder();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int v = t; v < 2000; v += 4) race->StoreIfNewer(MapAt(v));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(race->Version(), 1999);
}

// A replaced map is freed by Reclaim once no reader holds it, not by the reader that lets go last.
TEST(HolderTest, ReplacedMapsAreFreedByReclaimOnceReadersLetGo) {
  auto h = NewHolder();
  h->Store(MapAt(1));
  std::weak_ptr<const Map> first = h->Current();
  std::shared_ptr<const Map> reader = h->Current();
  h->Store(MapAt(2));
  EXPECT_EQ(h->Reclaim(), 1u);  // the reader still holds version 1
  reader.reset();
  EXPECT_FALSE(first.expired());  // letting go did not free it
  EXPECT_EQ(h->Reclaim(), 0u);
  EXPECT_TRUE(first.expired());
}

std::string Key(int i) { return "/code-" + std::to_string(i); }
std::string Target(int i, int gen) { return "https://example.com/" + std::to_string(i) + "?g=" + std::to_string(gen); }

// Every entry of `m` equals `want` and nothing else is there.
void ExpectHolds(const Map& m, const std::map<std::string, std::string>& want) {
  EXPECT_EQ(m.size(), want.size());
  size_t n = 0;
  m.ForEach([&](std::string_view code, const Entry& e) {
    ++n;
    auto it = want.find(std::string(code));
    ASSERT_NE(it, want.end()) << code;
    EXPECT_EQ(e.Target, it->second) << code;
  });
  EXPECT_EQ(n, want.size());
  for (const auto& [code, target] : want) {
    auto e = m.Find(code);
    ASSERT_TRUE(e) << code;
    EXPECT_EQ(e->Target, target);
  }
}

// A derived map shares its source's storage, yet changes to it (puts, replacements, erasures,
// growth past a new layout) never show in the source, and Finish keeps every entry.
TEST(MapTest, DerivedMapsChangeWithoutTouchingTheirSource) {
  Map base;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 5000; ++i) {  // several layouts: the map grows past one shard's limit
    base.Put(Key(i), {Target(i, 0), std::nullopt, "", "full"});
    want[Key(i)] = Target(i, 0);
  }
  base.Finish();
  base.Version = 7;
  ExpectHolds(base, want);

  Map next = base.Derive();
  EXPECT_EQ(next.Version, 7);
  std::map<std::string, std::string> want_next = want;
  for (int i = 0; i < 5000; i += 97) {
    next.Put(Key(i), {Target(i, 1), std::nullopt, "", "full"});
    want_next[Key(i)] = Target(i, 1);
  }
  for (int i = 1; i < 5000; i += 101) {
    EXPECT_TRUE(next.Erase(Key(i)));
    want_next.erase(Key(i));
  }
  EXPECT_FALSE(next.Erase("/not-there"));
  next.Put("/new", {"https://example.com/new", std::nullopt, "", "none"});
  want_next["/new"] = "https://example.com/new";
  next.Finish();
  ExpectHolds(next, want_next);
  ExpectHolds(base, want);

  // A derived map that grows by 20 times is laid out again, apart from its source.
  Map big = next.Derive();
  for (int i = 5000; i < 100000; ++i) {
    big.Put(Key(i), {Target(i, 2), std::nullopt, "", "full"});
    want_next[Key(i)] = Target(i, 2);
  }
  big.Finish();
  ExpectHolds(big, want_next);
  ExpectHolds(base, want);
}

// Generations of derived maps under random puts, replacements and erasures (shards emptied and
// filled again, codes put twice before Finish) always hold exactly their own entries, and every
// older generation keeps its own.
TEST(MapTest, RandomChangesAcrossGenerationsMatchAModel) {
  std::mt19937 rng(7);
  std::vector<Map> maps;
  std::vector<std::map<std::string, std::string>> wants;
  maps.emplace_back();
  wants.emplace_back();
  for (int gen = 1; gen <= 12; ++gen) {
    Map next = maps.back().Derive();
    std::map<std::string, std::string> want = wants.back();
    // Early generations mostly grow the map, later ones mostly shrink it.
    const unsigned erase_share = gen < 6 ? 20 : 70;
    for (int k = 0; k < 4000; ++k) {
      const int i = static_cast<int>(rng() % 6000);
      if (rng() % 100 < erase_share) {
        EXPECT_EQ(next.Erase(Key(i)), want.erase(Key(i)) == 1) << Key(i);
      } else {
        const std::string target = Target(i, gen * 10000 + k);
        next.Put(Key(i), {target, std::nullopt, "", "full"});
        want[Key(i)] = target;
      }
    }
    next.Finish();
    maps.push_back(std::move(next));
    wants.push_back(std::move(want));
    for (size_t g = 0; g < maps.size(); ++g) {
      SCOPED_TRACE(g);
      ExpectHolds(maps[g], wants[g]);
      for (int i = 6000; i < 6050; ++i) EXPECT_FALSE(maps[g].Find(Key(i)));
    }
  }
}

// Finish gives back what building left over, also for a map changed again after a Finish (a
// snapshot decoded, then its journal replayed): it ends no larger than one built in one go.
TEST(MapTest, FinishAgainAfterMoreChangesKeepsTheMapCompact) {
  Map once;
  once.Reserve(20000);
  for (int i = 0; i < 20000; ++i) once.Put(Key(i), {Target(i, 1), std::nullopt, "", "full"});
  once.Finish();

  Map twice;
  twice.Reserve(10000);
  for (int i = 0; i < 10000; ++i) twice.Put(Key(i), {Target(i, 0), std::nullopt, "", "full"});
  twice.Finish();
  std::map<std::string, std::string> want;
  for (int i = 0; i < 20000; ++i) {
    twice.Put(Key(i), {Target(i, 1), std::nullopt, "", "full"});  // grows every shard, replaces half
    want[Key(i)] = Target(i, 1);
  }
  twice.Finish();
  ExpectHolds(twice, want);
  // The second one's indexes grew for twice its first size: some slack there, none in records.
  EXPECT_LE(twice.MemoryBytes(), once.MemoryBytes() * 23 / 20);
}

// A pass over the whole table through a Patch gives the table exactly, and the delta names the
// codes that differ from the base (changed in any field, added, or gone), nothing else.
TEST(PatchTest, FullPassGivesTheTableAndItsDelta) {
  const Instant at = Instant::FromUnix(1893456000, 0, Instant::Zone::kLocal);
  Map base;
  for (int i = 0; i < 3000; ++i) {
    const std::string target = Target(i, 0);
    base.Put(Key(i), {target, at, "", "full"});
  }
  base.Version = 4;
  base.LogStamp = 99;
  base.Finish();

  Patch p(&base, Patch::Rows::kWholeTable, 1000);
  std::map<std::string, std::string> want;
  std::set<std::string> changed;
  for (int i = 0; i < 3000; ++i) {
    if (i % Patch::kBurst == 0) {
      // Hints as the store gives them, two bursts ahead; they change nothing. The last bursts
      // are short and name codes the base does not hold.
      std::vector<std::string> keys;
      for (int k = i + 2 * Patch::kBurst; k < std::min(3010, i + 3 * Patch::kBurst); ++k) keys.push_back(Key(k));
      const std::vector<std::string_view> ahead(keys.begin(), keys.end());
      p.Prefetch(ahead);
    }
    if (i % 500 == 1) {
      changed.insert(Key(i));  // gone from the table
      continue;
    }
    const std::string target = Target(i, 0);
    Entry e{target, at, "", "full"};
    if (i % 700 == 2) e.Target = "https://example.com/changed";
    if (i % 700 == 3) e.ExpiresAt = std::nullopt;
    if (i % 700 == 4) e.ExpiresAt = at.In(Instant::Zone::kUTC);  // same instant, other zone
    if (i % 700 == 5) e.Fallback = "https://example.com/fb";
    if (i % 700 == 6) e.Tracking = "none";
    if (i % 700 >= 2 && i % 700 <= 6) changed.insert(Key(i));
    want[Key(i)] = std::string(e.Target);
    p.Put(Key(i), e);
  }
  p.Put("/added", {"https://example.com/added", std::nullopt, "", "full"});
  want["/added"] = "https://example.com/added";
  changed.insert("/added");
  Delta d;
  Map next = p.Finish(&d);
  ExpectHolds(next, want);
  EXPECT_EQ(next.Version, 4);
  EXPECT_EQ(next.LogStamp, 99);
  EXPECT_FALSE(d.all);
  EXPECT_EQ(std::set<std::string>(d.codes.begin(), d.codes.end()), changed);
  EXPECT_EQ(next.Find(Key(4))->ExpiresAt->zone(), Instant::Zone::kUTC);
  EXPECT_EQ(base.size(), 3000u);  // the base is untouched

  // The same rows again: nothing differs, nothing is listed.
  Patch same(&next, Patch::Rows::kWholeTable, 1000);
  next.ForEach([&](std::string_view code, const Entry& e) { same.Put(code, e); });
  Delta none;
  Map again = same.Finish(&none);
  EXPECT_TRUE(none.codes.empty());
  EXPECT_FALSE(none.all);
  ExpectHolds(again, want);
}

// Whole-table passes, each on the map the one before made, with the rows in the order that pass
// read them or out of it: every map holds the table, every delta lists exactly the codes that
// changed, and rows in step with the last pass's order skip the base's index.
TEST(PatchTest, PassesFollowTheLastPassOrder) {
  struct Row {
    std::string code, target;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 5000; ++i) rows.push_back({Key(i), Target(i, 0)});
  auto pass = [](const Map* base, const std::vector<Row>& rows, Delta* d, size_t* in_order) {
    Patch p(base, Patch::Rows::kWholeTable, 100000);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i % Patch::kBurst == 0) {
        std::vector<std::string_view> ahead;
        for (size_t k = i + 2 * Patch::kBurst; k < std::min(rows.size(), i + 3 * Patch::kBurst); ++k) {
          ahead.push_back(rows[k].code);
        }
        p.Prefetch(ahead);
      }
      p.Put(rows[i].code, {rows[i].target, std::nullopt, "", "counter"});
    }
    *in_order = p.RowsInOrder();
    return p.Finish(d);
  };
  Delta d;
  size_t in_order = 0;
  Map m = pass(nullptr, rows, &d, &in_order);

  std::mt19937 rng(7);
  struct Case {
    const char* name;
    std::function<void(std::vector<Row>&, std::set<std::string>&)> edit;
    size_t least_in_order;  // of the rows that did not change
  };
  const Case cases[] = {
      {"unchanged", [](auto&, auto&) {}, 5000},
      {"one row updated, moved to the end",
       [](std::vector<Row>& r, std::set<std::string>& changed) {
         Row row = r[1000];
         row.target += "&new";
         changed.insert(row.code);
         r.erase(r.begin() + 1000);
         r.push_back(row);
       },
       4999},
      {"a run of rows deleted, new rows in their place",
       [](std::vector<Row>& r, std::set<std::string>& changed) {
         for (int k = 2000; k < 2010; ++k) changed.insert(r[k].code);
         r.erase(r.begin() + 2000, r.begin() + 2010);
         for (int k = 0; k < 3; ++k) {
           r.insert(r.begin() + 2000, Row{"/added-" + std::to_string(k), "https://example.com/a"});
           changed.insert(r[2000].code);
         }
       },
       4990 - 2 * kAnchorEvery},
      {"rotated: the scan started elsewhere",
       [](std::vector<Row>& r, std::set<std::string>&) { std::rotate(r.begin(), r.begin() + 1234, r.end()); },
       4980 - 2 * kAnchorEvery},
      {"shuffled, one row changed and one deleted",
       [&rng](std::vector<Row>& r, std::set<std::string>& changed) {
         std::shuffle(r.begin(), r.end(), rng);
         r[10].target += "&new";
         changed.insert(r[10].code);
         changed.insert(r.back().code);
         r.pop_back();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> changed;
    c.edit(rows, changed);
    Map next = pass(&m, rows, &d, &in_order);
    std::map<std::string, std::string> want;
    for (const Row& r : rows) want[r.code] = r.target;
    ExpectHolds(next, want);
    EXPECT_FALSE(d.all);
    EXPECT_EQ(std::set<std::string>(d.codes.begin(), d.codes.end()), changed);
    EXPECT_GE(in_order, c.least_in_order);
    m = std::move(next);
  }

  // A map changed after its pass has no order to follow: the next pass looks every row up.
  m.Put(rows[0].code, {rows[0].target, std::nullopt, "", "counter"});
  Map next = pass(&m, rows, &d, &in_order);
  EXPECT_EQ(in_order, 0u);
  EXPECT_TRUE(d.codes.empty());
  EXPECT_EQ(next.size(), rows.size());

  // A pass that keeps no order still follows its base's; the map it makes has none to follow.
  Patch quiet(&next, Patch::Rows::kWholeTable, 100000, 0, /*keep_order=*/false);
  for (const Row& r : rows) quiet.Put(r.code, {r.target, std::nullopt, "", "counter"});
  EXPECT_EQ(quiet.RowsInOrder(), rows.size());
  const Map unordered = quiet.Finish(&d);
  EXPECT_TRUE(d.codes.empty());
  (void)pass(&unordered, rows, &d, &in_order);
  EXPECT_EQ(in_order, 0u);
}

// A pass follows its base's order once: it frees the order's blocks (of 65,536 places) as it moves
// past them. Rows of a freed block that come later, out of order, are still found; a second pass
// on the same base, or one after a pass that gave up, looks its rows up instead.
TEST(PatchTest, AnOrderIsFollowedOnceAndFreedAsThePassGoes) {
  const int n = 140000;  // three blocks
  std::vector<std::string> codes;
  for (int i = 0; i < n; ++i) codes.push_back(Key(i));
  auto put = [](Patch& p, const std::string& code, int gen) {
    p.Put(code, {"https://example.com/" + code + "?g=" + std::to_string(gen), std::nullopt, "", "full"});
  };
  Patch first(nullptr, Patch::Rows::kWholeTable, 0);
  for (const std::string& c : codes) put(first, c, 0);
  const Map base = first.Finish(nullptr);
  const size_t with_order = base.MemoryBytes();

  // The rows of the first two blocks in order, except one changed and one deleted; then those of
  // the third block; then, out of order, 100 rows of the first block moved there.
  std::vector<std::string> moved(codes.begin() + 1000, codes.begin() + 1100);
  std::vector<std::string> rows(codes.begin(), codes.begin() + 1000);
  rows.insert(rows.end(), codes.begin() + 1100, codes.end());
  rows.erase(rows.begin() + 70000);  // Key(70100), in the second block
  rows.insert(rows.end(), moved.begin(), moved.end());
  Patch p(&base, Patch::Rows::kWholeTable, 100);
  Patch second(&base, Patch::Rows::kWholeTable, 100);  // at the same time: no order to follow
  for (const std::string& c : rows) {
    put(p, c, c == Key(5) ? 1 : 0);
    put(second, c, c == Key(5) ? 1 : 0);
  }
  EXPECT_LT(base.MemoryBytes(), with_order);  // blocks went back as the pass moved on
  EXPECT_GE(p.RowsInOrder(), rows.size() - 1 - moved.size() - kAnchorEvery);
  EXPECT_EQ(second.RowsInOrder(), 0u);
  for (Patch* each : {&p, &second}) {
    Delta d;
    const Map next = each->Finish(&d);
    EXPECT_EQ(next.size(), static_cast<size_t>(n - 1));
    EXPECT_FALSE(next.Find(Key(70100)));
    EXPECT_EQ(next.Find(Key(5))->Target, "https://example.com/" + Key(5) + "?g=1");
    EXPECT_EQ(next.Find(Key(1050))->Target, "https://example.com/" + Key(1050) + "?g=0");
    EXPECT_EQ(std::set<std::string>(d.codes.begin(), d.codes.end()), (std::set<std::string>{Key(5), Key(70100)}));
  }

  // The base's order is spent, whether the pass that took it finished or not: the next pass on
  // the same base looks its rows up.
  Patch again(&base, Patch::Rows::kWholeTable, 100);
  for (const std::string& c : codes) put(again, c, 0);
  EXPECT_EQ(again.RowsInOrder(), 0u);
  Delta d;
  EXPECT_EQ(again.Finish(&d).size(), static_cast<size_t>(n));
  EXPECT_TRUE(d.codes.empty());
}

TEST(PatchTest, ChangesAndLimitsOfTheDelta) {
  Map base;
  for (int i = 0; i < 10; ++i) base.Put(Key(i), {Target(i, 0), std::nullopt, "", "full"});
  base.Finish();

  // Incremental: only the named codes change; an erase of a code the base lacks lists nothing.
  Patch inc(&base, Patch::Rows::kChanges, 2);
  inc.Put(Key(1), {"https://example.com/x", std::nullopt, "", "full"});
  inc.Erase(Key(2));
  inc.Erase("/never");
  Delta d;
  Map next = inc.Finish(&d);
  EXPECT_EQ(next.size(), 9u);
  EXPECT_EQ(next.Find(Key(1))->Target, "https://example.com/x");
  EXPECT_FALSE(next.Find(Key(2)));
  EXPECT_EQ(d.codes, (std::vector<std::string>{Key(1), Key(2)}));

  // Past the limit the delta gives up its list.
  Patch many(&base, Patch::Rows::kChanges, 2);
  for (int i = 0; i < 3; ++i) many.Erase(Key(i));
  Delta all;
  (void)many.Finish(&all);
  EXPECT_TRUE(all.all);
  EXPECT_TRUE(all.codes.empty());

  // Without a base every code is new.
  Patch fresh(nullptr, Patch::Rows::kWholeTable, 100, 5);
  fresh.Put("/a", {"/t", std::nullopt, "", ""});
  Delta from_nothing;
  Map m = fresh.Finish(&from_nothing);
  EXPECT_TRUE(from_nothing.all);
  EXPECT_TRUE(m.HasTable());
  EXPECT_EQ(m.size(), 1u);
}

}  // namespace
}  // namespace hopgate::rmap
