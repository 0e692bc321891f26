// The change log against a real PostgreSQL: after random sequences of statements, a map kept up
// to date by incremental passes (and restarted from its snapshot and journal now and then) equals
// a full read of the table, entry for entry.
//
// HOPGATE_CHANGELOG_STEPS sets the number of steps (default 250), HOPGATE_CHANGELOG_SEED the seed
// (default: from the clock); the seed is printed so that a failure can be replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "reload/reload.h"
#include "snapshot/journal.h"
#include "storetest.h"

namespace hopgate::store {
namespace {

// Every entry with its expiry instant (zones aside: the snapshot may hold them in another),
// ordered by code, and the version.
std::string Dump(const rmap::Map& m) {
  std::map<std::string, std::string> lines;
  m.ForEach([&](std::string_view code, const rmap::Entry& e) {
    std::string l = std::string(e.Target) + " | " + std::string(e.Fallback) + " | " + std::string(e.Tracking);
    if (e.ExpiresAt) l += " | " + std::to_string(e.ExpiresAt->Unix()) + "." + std::to_string(e.ExpiresAt->Nanos());
    lines[std::string(code)] = l;
  });
  std::string out = "version " + std::to_string(m.Version) + "\n";
  for (const auto& [code, l] : lines) out += code + " -> " + l + "\n";
  return out;
}

class StoreSource final : public reload::Source {
 public:
  explicit StoreSource(Store& s) : s_(s) {}
  base::Result<rmap::Loaded> LoadMap(const base::Stop& stop, const rmap::Map* base, size_t max_listed) override {
    return s_.LoadMap(stop, base, max_listed, /*stamp=*/true);
  }
  base::Result<int64_t> Version(const base::Stop& stop) override { return s_.Version(stop); }
  base::Result<rmap::Loaded> LoadChanges(const base::Stop& stop, const rmap::Map& held, size_t max_listed) override {
    return s_.LoadChanges(stop, held, max_listed);
  }

 private:
  Store& s_;
};

class ChangeLogTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped()) return;
    auto r = store_->ApplyChangeLog(TestStop());
    ASSERT_TRUE(r) << r.error().text;
    char tmpl[] = "/tmp/hg_changelog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    source_ = std::make_unique<StoreSource>(*store_);
    start();
  }
  void TearDown() override {
    reloader_.reset();
    keeper_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    StoreTest::TearDown();
  }

  // A service's start: restore the snapshot and journal (when there are any), then passes that
  // journal what they publish.
  void start() {
    holder_ = rmap::NewHolder();
    const std::string path = dir_ + "/map.snap";
    if (auto r = snapshot::Restore(path)) holder_->Store(std::make_shared<const rmap::Map>(std::move(r->map)));
    keeper_ = std::make_unique<snapshot::Keeper>(path, holder_->Current(), log_, /*min_bound=*/4096);
    reloader_ = reload::NewReloader(
        *source_, *holder_,
        [k = keeper_.get()](const std::shared_ptr<const rmap::Map>& m, int64_t from, const rmap::Delta& d) {
          return k->Record(m, from, d);
        },
        log_, reload::Options{.incremental = true, .report = [this](const reload::PassReport& p) {
          if (p.outcome == reload::Outcome::kLoaded) ++(p.kind == reload::Kind::kFull ? full_ : incremental_);
        }});
  }
  // A crash: the keeper's end would write the snapshot whole, which a killed process never does,
  // so its files are put back as they were.
  void crash() {
    const std::string path = dir_ + "/map.snap";
    for (const std::string& f : {path, snapshot::JournalPath(path)}) {
      if (std::filesystem::exists(f)) std::filesystem::copy_file(f, f + ".crash");
    }
    reloader_.reset();
    keeper_.reset();
    for (const std::string& f : {path, snapshot::JournalPath(path)}) {
      if (std::filesystem::exists(f + ".crash")) std::filesystem::rename(f + ".crash", f);
    }
    start();
  }
  void restart() {
    reloader_.reset();
    keeper_.reset();
    start();
  }

  std::unique_ptr<StoreSource> source_;
  std::unique_ptr<rmap::Holder> holder_;
  std::unique_ptr<snapshot::Keeper> keeper_;
  std::unique_ptr<reload::Reloader> reloader_;
  logging::Logger log_{-1};
  std::string dir_;
  int full_ = 0, incremental_ = 0;
};

// The statements each TRUNCATE, rollback or key change exercises are listed in the step table.
TEST_F(ChangeLogTest, IncrementalEqualsFull) {
  const char* steps_env = std::getenv("HOPGATE_CHANGELOG_STEPS");
  const char* seed_env = std::getenv("HOPGATE_CHANGELOG_SEED");
  const int steps = steps_env ? std::atoi(steps_env) : 250;
  const uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10)
                                 : static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::printf("changelog seed %llu, %d steps\n", static_cast<unsigned long long>(seed), steps);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto code = [&] { return "'/k" + std::to_string(pick(40)) + "'"; };
  auto text = [&] { return "'https://example.com/" + std::to_string(rng() % 100000) + "'"; };
  auto expiry = [&] {
    switch (pick(3)) {
      case 0: return std::string("NULL");
      case 1: return "'2030-01-0" + std::to_string(1 + pick(9)) + " 12:00:00.123456+02'";
      default: return std::string("now() + interval '1 day'");
    }
  };
  auto tracking = [&] { return std::string(pick(3) == 0 ? "'none'" : pick(2) ? "'counter'" : "'full'"); };
  auto row = [&] {
    return "(" + code() + ", " + text() + ", " + expiry() + ", " + (pick(2) ? text() : "NULL") + ", " + tracking() + ")";
  };
  // Inserts that meet an existing code fail (a refused statement changes nothing): fine.
  auto insert = [&](int n) {
    std::string s = "INSERT INTO redirections(code, target_url, expires_at, fallback_url, tracking) VALUES ";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + row();
    return s + " ON CONFLICT (code) DO NOTHING";
  };
  pgtest::SQL other(uri_);

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int kind = pick(20);
    std::string what;
    switch (kind) {
      case 0: case 1: case 2: what = insert(1 + pick(4)); break;
      case 3: what = "UPDATE redirections SET target_url = " + text() + " WHERE code IN (" + code() + ", " + code() + ")"; break;
      case 4: what = "UPDATE redirections SET expires_at = " + expiry() + " WHERE code = " + code(); break;
      case 5: what = "UPDATE redirections SET fallback_url = " + (pick(2) ? text() : std::string("NULL")) + ", tracking = " + tracking() + " WHERE code = " + code(); break;
      case 6: what = "UPDATE redirections SET code = " + code() + " WHERE code = " + code(); break;  // the key itself
      case 7: what = "DELETE FROM redirections WHERE code IN (" + code() + ", " + code() + ", " + code() + ")"; break;
      case 8: what = "UPDATE redirections SET target_url = target_url WHERE false"; break;  // empty
      case 9: what = "BEGIN; " + insert(2) + "; UPDATE redirections SET target_url = 'rolled back'; ROLLBACK"; break;
      case 10: what = "BEGIN; " + insert(1) + "; DELETE FROM redirections WHERE code = " + code() + "; UPDATE redirections SET tracking = 'none' WHERE code = " + code() + "; COMMIT"; break;
      case 11: what = "INSERT INTO redirections(code, target_url) VALUES (" + code() + ", " + text() + ") ON CONFLICT (code) DO UPDATE SET target_url = EXCLUDED.target_url"; break;
      case 12:
        if (pick(4) == 0) what = "TRUNCATE redirections";
        else what = "UPDATE redirections SET target_url = " + text() + " WHERE code > " + code();
        break;
      case 13: {  // two transactions at once: the second waits for the first's version bump
        auto lease = sql_->pool().Acquire(TestStop());
        ASSERT_TRUE(lease);
        ASSERT_TRUE((*lease)->Exec(TestStop(), "BEGIN; " + insert(1) + "; UPDATE redirections SET fallback_url = 'f1' WHERE code = " + code()));
        // Drawn here, not on the thread: the generator is the test's, and a seed must replay.
        const std::string update = "UPDATE redirections SET target_url = 't2' WHERE code IN (" + code() + ", " + code() + ")";
        std::thread second([&] { other.Exec(update); });
        std::this_thread::yield();
        ASSERT_TRUE((*lease)->Exec(TestStop(), pick(3) == 0 ? "ROLLBACK" : "COMMIT"));
        second.join();
        break;
      }
      case 14: {
        auto n = store_->PruneChangeLog(TestStop(), std::chrono::seconds(0), 1 + pick(5));
        ASSERT_TRUE(n) << n.error().text;
        break;
      }
      case 15: restart(); break;
      case 16: crash(); break;
      default: what = insert(1); break;
    }
    if (!what.empty()) (void)sql_->TryExec(what);
    // Sometimes several statements land before the next pass.
    if (pick(3) == 0 && step + 1 < steps) continue;
    auto r = reloader_->Once(TestStop(), /*full=*/pick(25) == 0);
    ASSERT_TRUE(r) << r.error().text;
    auto full = store_->LoadMap(TestStop());
    ASSERT_TRUE(full) << full.error().text;
    auto held = holder_->Current();
    ASSERT_TRUE(held);
    ASSERT_EQ(Dump(*held), Dump(*full)) << "after: " << what;
  }
  std::printf("passes: %d incremental, %d full\n", incremental_, full_);
  // Most passes must have been incremental: a log that always falls back would pass the
  // comparison above and prove nothing.
  EXPECT_GT(incremental_, 2 * full_);
}

// A database restored from an older copy goes on with other changes under versions the held map
// has already seen: the log's marks of those versions differ, so the map is not extended from the
// log, and a full read brings the rows back in step.
TEST_F(ChangeLogTest, RewrittenHistoryIsNotExtended) {
  sql_->Exec("INSERT INTO redirections(code, target_url) VALUES ('/a', 'x'), ('/b', 'y')");
  sql_->Exec("UPDATE redirections SET target_url = 'x2' WHERE code = '/a'");
  ASSERT_TRUE(reloader_->Once(TestStop()));
  const int64_t held = holder_->Version();
  // The restore: the version goes back by one, and another change takes the version again.
  sql_->Exec("UPDATE meta SET version = version - 1");
  sql_->Exec("UPDATE redirections SET target_url = 'other history' WHERE code = '/b'");
  sql_->Exec("INSERT INTO redirections(code, target_url) VALUES ('/c', 'z')");
  ASSERT_EQ(held + 1, std::stoll(sql_->One("SELECT version FROM meta")));
  auto r = reloader_->Once(TestStop());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(full_, 2);
  EXPECT_EQ(holder_->Current()->Find("/b")->Target, "other history");
}

// Objects of the log missing (not applied, or dropped by hand): passes fall back to full reads.
TEST_F(ChangeLogTest, MissingLogFallsBackToFullPasses) {
  sql_->Exec("INSERT INTO redirections(code, target_url) VALUES ('/a', 'x')");
  ASSERT_TRUE(reloader_->Once(TestStop()));
  ASSERT_NE(holder_->Current()->LogStamp, 0);
  sql_->Exec("DROP TABLE hopgate_changes CASCADE; DROP FUNCTION hopgate_log_changes() CASCADE");
  sql_->Exec("INSERT INTO redirections(code, target_url) VALUES ('/b', 'y')");
  auto r = reloader_->Once(TestStop());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(*r);
  EXPECT_TRUE(holder_->Current()->Find("/b"));
  EXPECT_EQ(holder_->Current()->LogStamp, 0);
  EXPECT_EQ(full_, 2);
  EXPECT_EQ(incremental_, 0);
}

}  // namespace
}  // namespace hopgate::store
