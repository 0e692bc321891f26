#include "rmap/rmap.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace hopgate::rmap {
namespace {

using base::Instant;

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
  const uint64_t g = h->Generation();
  h->Store(MapAt(2));
  EXPECT_EQ(h->Version(), 2);
  EXPECT_GT(h->Generation(), g);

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

}  // namespace
}  // namespace hopgate::rmap
