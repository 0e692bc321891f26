#include <gtest/gtest.h>

#include "storetest.h"

namespace hopgate::store {
namespace {

using pgtest::TestStop;

TEST_F(StoreTest, NewDatabaseGetsEveryObjectAtVersionZero) {
  EXPECT_EQ(sql_->One("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
                      "WHERE table_schema = 'public'"),
            "click_counters,click_events,meta,redirections");
  EXPECT_EQ(sql_->One("SELECT count(*) FROM pg_proc WHERE proname = 'hopgate_bump_version'"), "1");
  EXPECT_EQ(sql_->One("SELECT count(*) FROM pg_trigger WHERE tgname = 'trg_redirections_bump'"), "1");
  EXPECT_EQ(sql_->One("SELECT count(*) || ':' || max(version) FROM meta"), "1:0");
  rmap::Map m = load();
  EXPECT_EQ(m.Version, 0);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_TRUE(m.HasTable());
}

TEST_F(StoreTest, ApplyingAgainChangesNothing) {
  sql_->Exec("INSERT INTO redirections(code, target_url) VALUES ('/a', 'https://a.example')");
  sql_->Exec("INSERT INTO click_counters VALUES ('/a', '2026-01-01', 7)");
  ASSERT_EQ(version(), 1);
  auto r = store_->ApplySchema(TestStop());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(version(), 1);
  EXPECT_EQ(sql_->One("SELECT target_url FROM redirections WHERE code = '/a'"), "https://a.example");
  EXPECT_EQ(sql_->One("SELECT count FROM click_counters"), "7");
  EXPECT_EQ(sql_->One("SELECT count(*) FROM pg_trigger WHERE tgname = 'trg_redirections_bump'"), "1");
  // The trigger still counts after being recreated.
  sql_->Exec("DELETE FROM redirections");
  EXPECT_EQ(version(), 2);
}

// Each changing statement bumps the version once and announces the new version; TRUNCATE and a
// rolled-back change do neither. Notifications are checked in order: after a statement that
// must stay silent, the next one received has to be the next bumping statement's.
TEST_F(StoreTest, OneBumpAndNotificationPerChangingStatement) {
  auto sub = store_->Subscribe(TestStop());
  ASSERT_TRUE(sub) << sub.error().text;
  struct Case {
    std::string sql;
    int bump;
  };
  const Case cases[] = {
      {"INSERT INTO redirections(code, target_url) VALUES ('/a','x'),('/b','y'),('/c','z')", 1},
      {"UPDATE redirections SET target_url = 'w'", 1},
      {"UPDATE redirections SET target_url = 'v' WHERE code = '/none'", 1},
      {"DELETE FROM redirections WHERE code = '/none'", 1},
      {"TRUNCATE redirections", 0},
      {"BEGIN; INSERT INTO redirections(code, target_url) VALUES ('/r','x'); ROLLBACK", 0},
      {"BEGIN; INSERT INTO redirections(code, target_url) VALUES ('/d','x'); "
       "DELETE FROM redirections WHERE code = '/d'; COMMIT",
       2},
      {"INSERT INTO meta(id) VALUES (true) ON CONFLICT (id) DO NOTHING", 0},
  };
  int64_t want = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    sql_->Exec(c.sql);
    for (int i = 0; i < c.bump; ++i) {
      ++want;
      auto n = (*sub)->Wait(TestStop());
      ASSERT_TRUE(n) << n.error().text;
      EXPECT_EQ(n->Channel, "redirections_changed");
      EXPECT_EQ(n->Payload, std::to_string(want));
    }
    EXPECT_EQ(version(), want);
  }
}

TEST_F(StoreTest, DatabaseRefusesBadRows) {
  sql_->Exec("INSERT INTO redirections(code, target_url) VALUES ('/d', 'x')");
  EXPECT_EQ(sql_->One("SELECT tracking FROM redirections"), "full");
  const char* refused[] = {
      "INSERT INTO redirections(code, target_url, tracking) VALUES ('/e', 'x', 'bogus')",
      "INSERT INTO redirections(code, target_url, tracking) VALUES ('/e', 'x', 'Full')",
      "INSERT INTO redirections(code) VALUES ('/e')",
      "INSERT INTO meta(id) VALUES (false)",
      "INSERT INTO meta(id) VALUES (true)",
      "INSERT INTO meta DEFAULT VALUES",
  };
  for (const char* s : refused) {
    SCOPED_TRACE(s);
    auto r = sql_->TryExec(s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("SQLSTATE 23"), std::string::npos) << r.error().text;
  }
  EXPECT_EQ(sql_->One("SELECT count(*) FROM meta"), "1");
}

TEST_F(StoreTest, VersionWithoutMetaRowFails) {
  sql_->Exec("DELETE FROM meta");
  auto v = store_->Version(TestStop());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "no rows in result set");
  EXPECT_FALSE(store_->LoadMap(TestStop()));
  ASSERT_TRUE(store_->ApplySchema(TestStop()));
  EXPECT_EQ(version(), 0);
}

TEST_F(StoreTest, CountersAddUp) {
  ASSERT_TRUE(store_->FlushCounters(TestStop(), {}));
  ASSERT_TRUE(store_->FlushCounters(TestStop(), {{"/a", 3}, {"/b", 1}}));
  ASSERT_TRUE(store_->FlushCounters(TestStop(), {{"/a", 2}}));
  auto rows = sql_->Query("SELECT code, count, day = CURRENT_DATE FROM click_counters ORDER BY code");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (pgtest::Row{"/a", "5", "t"}));
  EXPECT_EQ(rows[1], (pgtest::Row{"/b", "1", "t"}));
}

tracking::Hit hit(std::string code, std::string ip, std::string ua = "", std::string ref = "",
                  std::string country = "") {
  return tracking::Hit{std::move(code),
                       "full",
                       base::Instant::FromUnix(1767225600, 123456000),  // 2026-01-01T00:00:00.123456Z
                       std::move(ip),
                       std::move(ua),
                       std::move(ref),
                       std::move(country)};
}

TEST_F(StoreTest, EventsMapArguments) {
  ASSERT_TRUE(store_->InsertEvents(TestStop(), {}));
  const std::vector<tracking::Hit> hits = {
      hit("/a", ""),
      hit("/b", "not-an-ip", "curl/8", "https://ref.example/x?y='z'"),
      hit("/c", "192.0.2.7", "", "", "DE"),
      hit("/d", "2001:db8::1"),
      hit("/e", "192.0.2.07"),
      hit("/f", "10.0.0.1\xff"),
      // Header bytes that are not UTF-8 would make the database refuse the whole batch.
      hit("/g", "", "bad \xff\xc3 ua", "ref\x80"),
  };
  auto r = store_->InsertEvents(TestStop(), hits);
  ASSERT_TRUE(r) << r.error().text;
  auto rows = sql_->Query(
      "SELECT code, host(ip), user_agent, referrer, country_code, "
      "to_char(ts AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') FROM click_events ORDER BY id");
  const std::vector<pgtest::Row> want = {
      {"/a", std::nullopt, "", "", std::nullopt, "2026-01-01 00:00:00.123456"},
      {"/b", std::nullopt, "curl/8", "https://ref.example/x?y='z'", std::nullopt, "2026-01-01 00:00:00.123456"},
      {"/c", "192.0.2.7", "", "", "DE", "2026-01-01 00:00:00.123456"},
      {"/d", "2001:db8::1", "", "", std::nullopt, "2026-01-01 00:00:00.123456"},
      {"/e", std::nullopt, "", "", std::nullopt, "2026-01-01 00:00:00.123456"},
      {"/f", std::nullopt, "", "", std::nullopt, "2026-01-01 00:00:00.123456"},
      {"/g", std::nullopt, "bad \xef\xbf\xbd\xef\xbf\xbd ua", "ref\xef\xbf\xbd", std::nullopt,
       "2026-01-01 00:00:00.123456"},
  };
  EXPECT_EQ(rows, want);
}

TEST_F(StoreTest, OneRejectedEventLeavesNoneWritten) {
  std::vector<tracking::Hit> hits;
  for (int i = 0; i < 100; ++i) hits.push_back(hit("/c" + std::to_string(i), "192.0.2.1", "ua", "", "US"));
  hits[57].Country = "USA";  // does not fit char(2)
  auto r = store_->InsertEvents(TestStop(), hits);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("SQLSTATE 22001"), std::string::npos) << r.error().text;
  EXPECT_EQ(sql_->One("SELECT count(*) FROM click_events"), "0");
  // The same connection serves the next batch.
  hits[57].Country = "US";
  ASSERT_TRUE(store_->InsertEvents(TestStop(), hits));
  EXPECT_EQ(sql_->One("SELECT count(*) FROM click_events"), "100");
  EXPECT_EQ(store_->pool().Stat().borrowed, 0);
}

TEST_F(StoreTest, LoadMapKeepsTextsAndExpiry) {
  const std::string big(100 * 1024, 'x');
  sql_->Exec("SET TIME ZONE 'Asia/Kolkata'");
  sql_->Exec(
      "INSERT INTO redirections(code, target_url, expires_at, fallback_url, tracking) VALUES "
      "('/plain', 'https://t.example', NULL, NULL, 'none'),"
      "('/exp', 'https://t.example/e', '2030-01-02T03:04:05.123456Z', 'https://fb.example', 'counter'),"
      "('/old', 'x', '1969-12-31T23:59:59.5Z', '', 'full'),"
      "('', '', NULL, '', 'full'),"
      "('/Quote''s \\back\\slash', 'https://t.example/?q=''\"\\', NULL, NULL, 'full'),"
      "('/ünï/😀', 'https://ü.example/😀', NULL, 'https://fb.example/ü', 'full'),"
      "('/big', '" + big + "', NULL, NULL, 'full'),"
      "('/CASE ', 'case', NULL, NULL, 'none')");
  rmap::Map m = load();
  EXPECT_EQ(m.Version, 1);
  EXPECT_EQ(m.size(), 8u);
  struct Want {
    std::string code, target, fallback, tracking;
    std::optional<std::pair<int64_t, int32_t>> expiry;
  };
  const Want wants[] = {
      {"/plain", "https://t.example", "", "none", std::nullopt},
      {"/exp", "https://t.example/e", "https://fb.example", "counter", std::make_pair(1893553445, 123456000)},
      {"/old", "x", "", "full", std::make_pair(-1, 500000000)},
      {"", "", "", "full", std::nullopt},
      {"/Quote's \\back\\slash", "https://t.example/?q='\"\\", "", "full", std::nullopt},
      {"/ünï/😀", "https://ü.example/😀", "https://fb.example/ü", "full", std::nullopt},
      {"/big", big, "", "full", std::nullopt},
      {"/CASE ", "case", "", "none", std::nullopt},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.code);
    auto e = m.Find(w.code);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Target, w.target);
    EXPECT_EQ(e->Fallback, w.fallback);
    EXPECT_EQ(e->Tracking, w.tracking);
    ASSERT_EQ(e->ExpiresAt.has_value(), w.expiry.has_value());
    if (w.expiry) {
      EXPECT_EQ(e->ExpiresAt->Unix(), w.expiry->first);
      EXPECT_EQ(e->ExpiresAt->Nanos(), w.expiry->second);
      EXPECT_EQ(e->ExpiresAt->zone(), base::Instant::Zone::kLocal);
    }
  }
  EXPECT_FALSE(m.Find("/case "));
  EXPECT_FALSE(m.Find("/CASE"));
}

// A NULL where the map needs a text is an error naming the column, while an empty text is a text.
TEST_F(StoreTest, LoadMapRejectsANullText) {
  sql_->Exec("ALTER TABLE redirections ALTER target_url DROP NOT NULL");
  sql_->Exec("INSERT INTO redirections(code, target_url) VALUES ('/empty', ''), ('/null', NULL)");
  auto m = store_->LoadMap(TestStop());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "column target_url: unexpected NULL");
  sql_->Exec("DELETE FROM redirections WHERE code = '/null'");
  EXPECT_EQ(load().Find("/empty")->Target, "");
}

// A full pass built on the previous map, over more rows than one fetch brings (the pass looks
// rows ahead within each fetched chunk), holds exactly what a load from nothing holds, and its
// delta names exactly the codes updated, deleted and added.
TEST_F(StoreTest, FullPassOnBaseEqualsLoadFromNothing) {
  sql_->Exec("INSERT INTO redirections(code, target_url, expires_at, tracking) SELECT '/r' || i, 'https://t.example/' || i, "
             "CASE WHEN i % 3 = 0 THEN '2030-01-01T00:00:00Z'::timestamptz + i * interval '1 second' END, 'full' "
             "FROM generate_series(1, 10000) i");
  const rmap::Map before = load();
  sql_->Exec("UPDATE redirections SET target_url = target_url || '/new' WHERE substr(code, 3)::int % 7 = 0");
  sql_->Exec("UPDATE redirections SET expires_at = NULL WHERE substr(code, 3)::int % 13 = 0");
  sql_->Exec("DELETE FROM redirections WHERE substr(code, 3)::int % 11 = 0");
  sql_->Exec("INSERT INTO redirections(code, target_url) SELECT '/n' || i, 'x' FROM generate_series(1, 300) i");
  const std::string changed = sql_->One(
      "SELECT (SELECT count(*) FROM generate_series(1, 10000) i WHERE i % 7 = 0 OR i % 11 = 0 OR (i % 13 = 0 AND i % 3 = 0)) + 300");

  auto pass = store_->LoadMap(TestStop(), &before, 100000, false);
  ASSERT_TRUE(pass) << pass.error().text;
  const rmap::Map fresh = load();
  EXPECT_EQ(pass->rows, static_cast<int64_t>(fresh.size()));
  ASSERT_EQ(pass->map.size(), fresh.size());
  size_t differ = 0;
  fresh.ForEach([&](std::string_view code, const rmap::Entry& e) {
    const auto got = pass->map.Find(code);
    const bool same = got && got->Target == e.Target && got->Fallback == e.Fallback && got->Tracking == e.Tracking &&
                      got->ExpiresAt.has_value() == e.ExpiresAt.has_value() &&
                      (!e.ExpiresAt || (got->ExpiresAt->Unix() == e.ExpiresAt->Unix()));
    if (!same) ++differ;
  });
  EXPECT_EQ(differ, 0u);
  EXPECT_FALSE(pass->delta.all);
  EXPECT_EQ(std::to_string(pass->delta.codes.size()), changed);
}

TEST_F(StoreTest, InfiniteExpiryFailsLoad) {
  for (const char* inf : {"infinity", "-infinity"}) {
    SCOPED_TRACE(inf);
    sql_->Exec("TRUNCATE redirections");
    // Enough rows that the bad one arrives while more are still in flight.
    sql_->Exec("INSERT INTO redirections(code, target_url) SELECT '/r' || i, 'x' FROM generate_series(1, 5000) i");
    sql_->Exec(std::string("UPDATE redirections SET expires_at = '") + inf + "' WHERE code = '/r10'");
    auto m = store_->LoadMap(TestStop());
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().text.find("expires_at"), std::string::npos) << m.error().text;
    EXPECT_EQ(store_->pool().Stat().borrowed, 0);
    EXPECT_TRUE(store_->Version(TestStop()));
  }
}

TEST(StoreNew, UnreachableHostFailsAtFirstUse) {
  auto s = New(TestStop(), "postgres://postgres:pw@127.0.0.1:1/db?sslmode=disable");
  ASSERT_TRUE(s) << s.error().text;
  auto v = (*s)->Version(TestStop());
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), base::Errc::kUnavailable)) << v.error().text;
  EXPECT_EQ(v.error().text.find("pw"), std::string::npos) << v.error().text;
  EXPECT_FALSE((*s)->LoadMap(TestStop()));
  EXPECT_FALSE((*s)->FlushCounters(TestStop(), {{"/a", 1}}));
  // Empty work sends nothing, so it succeeds even here.
  EXPECT_TRUE((*s)->FlushCounters(TestStop(), {}));
  EXPECT_TRUE((*s)->InsertEvents(TestStop(), {}));
  EXPECT_EQ((*s)->pool().Stat().total, 0);
}

TEST(StoreNew, GarbageStringFailsWithPasswordMasked) {
  const char* cases[] = {
      "definitely not a connection string password=hunter2",
      "postgres://admin:hunter2@db.example:5432/x?pool_max_conns=many",
      "host=db.example password=hunter2 sslmode",
      "host=db.example password='hunter2' nonsense=1",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto s = New(TestStop(), c);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), base::Errc::kInvalid));
    EXPECT_EQ(s.error().text.find("hunter2"), std::string::npos) << s.error().text;
    EXPECT_NE(s.error().text.find("cannot parse"), std::string::npos) << s.error().text;
  }
}

TEST_F(StoreTest, SubscriptionEndsAtStopAndGivesConnectionBack) {
  {
    auto sub = store_->Subscribe(TestStop());
    ASSERT_TRUE(sub) << sub.error().text;
    auto n = (*sub)->Wait(TestStop().WithTimeout(std::chrono::milliseconds(100)));
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::IsDeadline(n.error())) << n.error().text;
  }
  auto stop = TestStop();
  auto sub = store_->Subscribe(stop);
  ASSERT_TRUE(sub) << sub.error().text;
  std::thread canceller([&] { stop.Cancel(); });
  auto n = (*sub)->Wait(stop);
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::Errc::kCancelled)) << n.error().text;
  sub->reset();
  store_->Close();  // returns: the subscription's connection is back
  EXPECT_EQ(store_->pool().Stat().total, 0);
  auto v = store_->Version(TestStop());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "closed pool");
}

TEST_F(StoreTest, NotificationsQueuedDuringCommandComeFirst) {
  auto sub = store_->Subscribe(TestStop());
  ASSERT_TRUE(sub) << sub.error().text;
  // Sent by hand on the listening connection's channel before anyone waits.
  sql_->Exec("NOTIFY redirections_changed, ' 42 and more'");
  sql_->Exec("SELECT pg_notify('redirections_changed', '')");
  auto a = (*sub)->Wait(TestStop());
  auto b = (*sub)->Wait(TestStop());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Payload, " 42 and more");
  EXPECT_EQ(b->Payload, "");
}

TEST_F(StoreTest, TerminatedListenerEndsWait) {
  auto sub = store_->Subscribe(TestStop());
  ASSERT_TRUE(sub) << sub.error().text;
  sql_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = 'LISTEN redirections_changed'");
  auto n = (*sub)->Wait(TestStop());
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::Errc::kUnavailable)) << n.error().text;
  const int total = store_->pool().Stat().total;
  sub->reset();
  // The broken connection is closed, not kept.
  EXPECT_EQ(store_->pool().Stat().dedicated, 0);
  EXPECT_EQ(store_->pool().Stat().total, total);
}

}  // namespace
}  // namespace hopgate::store
