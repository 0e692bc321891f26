#include "reload/reload.h"

#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hopgate::reload {
namespace {

class FakeSource : public Source {
 public:
  base::Result<rmap::Loaded> LoadMap(const base::Stop&, const rmap::Map*, size_t) override {
    ++loads;
    if (load_err) return base::unexpected(base::MakeError("load failed"));
    rmap::Loaded l;
    l.map.Version = l.version = version;
    l.map.LogStamp = stamp;
    l.map.MakeTable();
    l.map.Put("/a", {"/t", std::nullopt, "", "full"});
    l.rows = 1;
    l.delta.all = true;
    return l;
  }
  // The change log: covered when the held map carries the stamp of its version.
  base::Result<rmap::Loaded> LoadChanges(const base::Stop&, const rmap::Map& held, size_t) override {
    ++change_reads;
    rmap::Loaded l;
    l.version = version;
    l.covered = held.LogStamp == stamp_of_held;
    if (!l.covered) return l;
    rmap::Patch p(&held, rmap::Patch::Rows::kChanges, 10);
    p.Put("/inc", {"/t" + std::to_string(version), std::nullopt, "", "none"});
    l.map = p.Finish(&l.delta);
    l.map.Version = version;
    l.map.LogStamp = stamp;
    l.rows = 1;
    return l;
  }
  base::Result<int64_t> Version(const base::Stop&) override {
    if (version_err) return base::unexpected(base::MakeError(version_errc, "version failed"));
    return version;
  }
  int64_t version = 0;
  int64_t stamp = 0;          // the stamp a map read now carries
  int64_t stamp_of_held = 0;  // LoadChanges covers a held map with this stamp
  int change_reads = 0;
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
  explicit Fixture(bool incremental = false) : log(-1) {
    r = NewReloader(src, holder, [this](const std::shared_ptr<const rmap::Map>& m, int64_t from,
                                        const rmap::Delta& d) -> base::Result<void> {
      persisted.push_back(m->Version);
      froms.push_back(from);
      deltas.push_back(d);
      if (persist_err) return base::unexpected(base::MakeError("disk full"));
      return {};
    }, log, Options{.incremental = incremental, .report = [this](const PassReport& p) { reports.push_back(p); }});
  }
  FakeSource src;
  rmap::Holder holder;
  logging::Logger log;
  std::vector<PassReport> reports;
  std::vector<int64_t> froms;
  std::vector<rmap::Delta> deltas;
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

// Every pass reports its outcome, the database's version as it last read it and whether it found
// the map at that version; a pass cut short by its stop signal is the service stopping, not a
// failure of the database, and is not reported.
TEST(ReloaderTest, PassesReportTheirOutcomes) {
  struct Step {
    const char* name;
    int64_t db;
    bool version_err, load_err;
    base::Errc errc;
    Outcome reported;  // ignored when !counted
    bool counted;
    std::optional<int64_t> database;  // as reported
    bool matched;
  } steps[] = {
      {"loads", 1, false, false, base::Errc::kGeneric, Outcome::kLoaded, true, 1, true},
      {"skips", 1, false, false, base::Errc::kGeneric, Outcome::kSkipped, true, 1, true},
      {"version fails", 2, true, false, base::Errc::kUnavailable, Outcome::kFailed, true, std::nullopt, false},
      {"load fails: the map is behind", 2, false, true, base::Errc::kGeneric, Outcome::kFailed, true, 2, false},
      {"deadline is a failure", 2, true, false, base::Errc::kDeadline, Outcome::kFailed, true, std::nullopt, false},
      {"cancelled is not reported", 2, true, false, base::Errc::kCancelled, Outcome::kFailed, false, std::nullopt,
       false},
      {"loads again", 3, false, false, base::Errc::kGeneric, Outcome::kLoaded, true, 3, true},
      {"the database behind the map skips, unmatched", 2, false, false, base::Errc::kGeneric, Outcome::kSkipped,
       true, 2, false},
  };
  Fixture f;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    f.src.version = st.db;
    f.src.version_err = st.version_err;
    f.src.version_errc = st.errc;
    f.src.load_err = st.load_err;
    const size_t before = f.reports.size();
    (void)f.r->Once(f.stop);
    ASSERT_EQ(f.reports.size(), before + (st.counted ? 1 : 0));
    if (st.counted) {
      const PassReport& rep = f.reports.back();
      EXPECT_EQ(rep.outcome, st.reported);
      EXPECT_EQ(rep.database, st.database);
      EXPECT_EQ(rep.matched, st.matched);
      if (st.reported == Outcome::kLoaded) {
        EXPECT_EQ(rep.kind, Kind::kFull);
        EXPECT_EQ(rep.rows, 1);
        EXPECT_EQ(rep.version, st.db);
      }
    }
  }
}

// With the change log on, a held map whose stamp the log knows is brought up to date from the
// log's rows alone; one it does not know (a reset log, another database), or a map without a
// stamp, takes the whole table; the reconcile's pass always does.
TEST(ReloaderTest, IncrementalPassesAndTheirFallbacks) {
  Fixture f(/*incremental=*/true);
  f.src.version = 5;
  f.src.stamp = 50;
  ASSERT_TRUE(f.r->Once(f.stop));  // nothing held: a full read
  EXPECT_EQ(f.src.loads, 1);
  EXPECT_EQ(f.src.change_reads, 0);
  EXPECT_EQ(f.holder.Current()->LogStamp, 50);

  f.src.stamp_of_held = 50;
  f.src.version = 6;
  f.src.stamp = 60;
  auto r = f.r->Once(f.stop);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(f.src.loads, 1);  // no full read
  EXPECT_EQ(f.reports.back().kind, Kind::kIncremental);
  EXPECT_EQ(f.holder.Version(), 6);
  EXPECT_EQ(f.holder.Current()->Find("/inc")->Target, "/t6");
  EXPECT_TRUE(f.holder.Current()->Find("/a"));  // kept from the held map
  EXPECT_EQ(f.froms.back(), 5);
  EXPECT_EQ(f.deltas.back().codes, std::vector<std::string>{"/inc"});

  // Not ahead: the one statement that read the changes is all, and it finds the map current.
  r = f.r->Once(f.stop);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(f.src.loads, 1);
  EXPECT_EQ(f.reports.back().database, 6);
  EXPECT_TRUE(f.reports.back().matched);

  // The log does not know the held map's stamp: a full read.
  f.src.stamp_of_held = 12345;
  f.src.version = 7;
  f.src.stamp = 70;
  ASSERT_TRUE(f.r->Once(f.stop));
  EXPECT_EQ(f.src.loads, 2);
  EXPECT_EQ(f.reports.back().kind, Kind::kFull);
  EXPECT_EQ(f.holder.Version(), 7);

  // The reconcile's pass reads the whole table though the log would cover it.
  f.src.stamp_of_held = 70;
  f.src.version = 8;
  ASSERT_TRUE(f.r->Once(f.stop, /*full=*/true));
  EXPECT_EQ(f.src.loads, 3);
  EXPECT_EQ(f.holder.Version(), 8);
}

TEST(ReloaderTest, PersistFailureStillPublishes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fixture f;
  logging::Logger log(fds[1]);
  auto r = NewReloader(f.src, f.holder, [](const std::shared_ptr<const rmap::Map>&, int64_t,
                                            const rmap::Delta&) -> base::Result<void> {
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
