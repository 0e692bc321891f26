#include "reload/reload.h"

#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

namespace hopgate::reload {
namespace {

class FakeSource : public Source {
 public:
  base::Result<rmap::Map> LoadMap(const base::Stop&) override {
    ++loads;
    if (load_err) return base::unexpected(base::MakeError("load failed"));
    rmap::Map m;
    m.Version = version;
    m.MakeTable();
    m.Put("/a", {"/t", std::nullopt, "", "full"});
    return m;
  }
  base::Result<int64_t> Version(const base::Stop&) override {
    if (version_err) return base::unexpected(base::MakeError(version_errc, "version failed"));
    return version;
  }
  int64_t version = 0;
  bool version_err = false, load_err = false;
  base::Errc version_errc = base::Errc::kGeneric;
  int loads = 0;
};

std::shared_ptr<const rmap::Map> MapAt(int64_t v) {
  auto m = std::make_shared<rmap::Map>();
  m->Version = v;
  return m;
}

struct Fixture {
  Fixture() : log(-1) {
    r = NewReloader(src, holder, [this](const rmap::Map& m) -> base::Result<void> {
      persisted.push_back(m.Version);
      if (persist_err) return base::unexpected(base::MakeError("disk full"));
      return {};
    }, log, &figures);
  }
  FakeSource src;
  rmap::Holder holder;
  logging::Logger log;
  metrics::Figures figures;
  std::vector<int64_t> persisted;
  bool persist_err = false;
  std::unique_ptr<Reloader> r;
  base::Stop stop = base::Stop::NewRoot();
};

TEST(ReloaderTest, Passes) {
  struct Case {
    const char* name;
    int64_t held;  // -1: holder empty
    int64_t db;
    bool changed;
    int64_t version_after;
  } cases[] = {
      {"empty holder, database at 0", -1, 0, true, 0},
      {"empty holder, negative version", -1, -5, true, -5},
      {"equal versions skip", 7, 7, false, 7},
      {"database ahead loads", 7, 8, true, 8},
      {"held ahead of database skips", 9, 8, false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.held >= 0) f.holder.Store(MapAt(c.held));
    f.src.version = c.db;
    auto res = f.r->Once(f.stop);
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, c.changed);
    EXPECT_EQ(f.holder.Version(), c.version_after);
    EXPECT_EQ(f.src.loads, c.changed ? 1 : 0);
    EXPECT_EQ(f.persisted.size(), c.changed ? 1u : 0u);
    if (c.changed) {
      EXPECT_TRUE(f.holder.Current()->Find("/a"));
    }
  }
}

TEST(ReloaderTest, FailuresKeepTheHeldMap) {
  Fixture f;
  auto old = MapAt(3);
  f.holder.Store(old);
  f.src.version = 4;
  f.src.version_err = true;
  auto res = f.r->Once(f.stop);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, "version failed");
  EXPECT_EQ(f.src.loads, 0);
  f.src.version_err = false;
  f.src.load_err = true;
  res = f.r->Once(f.stop);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, "load failed");
  EXPECT_EQ(f.holder.Current(), old);
  EXPECT_TRUE(f.persisted.empty());
}

// Every pass reports its outcome and when it ended, the database's version as it last read it,
// and whether it found the map matching that version; a pass cut short by its stop signal is the
// service stopping, not a failure of the database, and is not reported.
TEST(ReloaderTest, PassesReportTheirOutcomes) {
  using metrics::PassOutcome;
  struct Step {
    const char* name;
    int64_t db;
    bool version_err, load_err;
    base::Errc errc;
    PassOutcome reported;  // ignored when !counted
    bool counted;
    std::optional<int64_t> database;  // as reported after the pass
    bool matched;                      // the pass found the map at the database's version
  } steps[] = {
      {"loads", 1, false, false, base::Errc::kGeneric, PassOutcome::kLoaded, true, 1, true},
      {"skips", 1, false, false, base::Errc::kGeneric, PassOutcome::kSkipped, true, 1, true},
      {"version fails", 2, true, false, base::Errc::kUnavailable, PassOutcome::kFailed, true, 1, false},
      {"load fails: the map is behind", 2, false, true, base::Errc::kGeneric, PassOutcome::kFailed, true, 2, false},
      {"deadline is a failure", 2, true, false, base::Errc::kDeadline, PassOutcome::kFailed, true, 2, false},
      {"cancelled is not reported", 2, true, false, base::Errc::kCancelled, PassOutcome::kFailed, false, 2, false},
      {"loads again", 3, false, false, base::Errc::kGeneric, PassOutcome::kLoaded, true, 3, true},
      {"the database behind the map skips, unmatched", 2, false, false, base::Errc::kGeneric, PassOutcome::kSkipped,
       true, 2, false},
  };
  Fixture f;
  std::array<uint64_t, metrics::kPassOutcomes> want{};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    f.src.version = st.db;
    f.src.version_err = st.version_err;
    f.src.version_errc = st.errc;
    f.src.load_err = st.load_err;
    const metrics::Figures::Reading before = f.figures.Read();
    (void)f.r->Once(f.stop);
    const metrics::Figures::Reading after = f.figures.Read();
    if (st.counted) ++want[static_cast<size_t>(st.reported)];
    for (size_t o = 0; o < want.size(); ++o) {
      EXPECT_EQ(after.passes[o].count, want[o]) << "outcome " << o;
      uint64_t in_buckets = 0;
      for (uint64_t b : after.passes[o].buckets) in_buckets += b;
      EXPECT_EQ(in_buckets, want[o]) << "outcome " << o;
    }
    const bool success = st.counted && st.reported != PassOutcome::kFailed;
    EXPECT_EQ(after.last_success != before.last_success, success);
    EXPECT_EQ(after.last_attempt != before.last_attempt, st.counted);
    EXPECT_EQ(after.database_version, st.database);
    EXPECT_EQ(after.last_match_at != before.last_match_at, st.matched);
  }
}

TEST(ReloaderTest, PersistFailureStillPublishes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fixture f;
  logging::Logger log(fds[1]);
  auto r = NewReloader(f.src, f.holder, [](const rmap::Map&) -> base::Result<void> {
    return base::unexpected(base::MakeError("disk full"));
  }, log);
  f.src.version = 2;
  auto res = r->Once(f.stop);
  ASSERT_TRUE(res);
  EXPECT_TRUE(*res);
  EXPECT_EQ(f.holder.Version(), 2);
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));
  EXPECT_NE(line.find("\"level\":\"WARN\",\"msg\":\"snapshot persist failed\",\"err\":\"disk full\"}"),
            std::string::npos) << line;
}

// A database behind the held map (restored from an older copy) is said once per version it has
// while behind, not at every pass; passes still skip.
TEST(ReloaderTest, DatabaseBehindIsReportedOncePerVersion) {
  char path[] = "/tmp/hg_reload_log_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  Fixture f;
  logging::Logger log(fd);
  auto r = NewReloader(f.src, f.holder, nullptr, log);
  f.holder.Store(MapAt(9));
  for (int64_t db : {8, 8, 8, 7, 7, 9, 8, 10}) {
    f.src.version = db;
    ASSERT_TRUE(r->Once(f.stop));
  }
  EXPECT_EQ(f.holder.Version(), 10);  // the last pass found the database ahead and loaded
  std::string logged(4096, '\0');
  const ssize_t n = pread(fd, logged.data(), logged.size(), 0);
  ASSERT_GE(n, 0);
  logged.resize(static_cast<size_t>(n));
  close(fd);
  unlink(path);
  const std::string rec = "\"level\":\"WARN\",\"msg\":\"database version behind\",\"held\":9,\"database\":";
  std::vector<std::string> reported;
  for (size_t at = logged.find(rec); at != std::string::npos; at = logged.find(rec, at + 1)) {
    reported.push_back(logged.substr(at + rec.size(), 2));
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"8}", "7}", "8}"})) << logged;
}

}  // namespace
}  // namespace hopgate::reload
