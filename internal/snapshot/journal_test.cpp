#include "snapshot/journal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/snapshot.h"
#include "snapshot/test_util.h"

namespace hopgate::snapshot {
namespace {

using base::Instant;
using testutil::Dump;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/journal_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/map.snap";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static uint64_t Size(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // Copies of the snapshot and its journal, and putting them back.
  void SaveFiles() {
    for (const std::string& f : {path_, JournalPath(path_)}) {
      std::filesystem::copy_file(f, f + ".saved", std::filesystem::copy_options::overwrite_existing);
    }
  }
  void RestoreFiles() {
    for (const std::string& f : {path_, JournalPath(path_)}) std::filesystem::rename(f + ".saved", f);
  }
  rmap::Map Restored() {
    auto r = Restore(path_);
    EXPECT_TRUE(r) << r.error().text;
    return r ? std::move(r->map) : rmap::Map();
  }

  // The next map: `base` with `code` set to `target` (or gone, for an empty target), one version
  // later, and its delta.
  static std::shared_ptr<const rmap::Map> Next(const rmap::Map& base, const std::string& code,
                                               const std::string& target, rmap::Delta& d) {
    rmap::Patch p(&base, rmap::Patch::Rows::kChanges, 100);
    if (target.empty()) {
      p.Erase(code);
    } else {
      p.Put(code, {target, Instant::FromUnix(1893456000, 7, Instant::Zone::kUTC), "/fb", "counter"});
    }
    rmap::Map m = p.Finish(&d);
    m.Version = base.Version + 1;
    m.LogStamp = 1000 + m.Version;
    return std::make_shared<const rmap::Map>(std::move(m));
  }

  std::string dir_, path_;
  logging::Logger log_{-1};
};

// Changes go to the journal, not the snapshot; a restart replays them onto the snapshot's map,
// stamp included, and a clean close folds them into the snapshot and empties the journal.
TEST_F(JournalTest, ChangesAreJournaledReplayedAndFoldedIn) {
  auto m0 = std::make_shared<rmap::Map>();
  m0->Version = 3;
  m0->LogStamp = 1003;
  m0->Put("/keep", {"/k", std::nullopt, "", "full"});
  m0->Put("/gone", {"/g", std::nullopt, "", "full"});
  std::shared_ptr<const rmap::Map> cur = m0;
  std::string want;
  {
    Keeper k(path_, nullptr, log_);
    rmap::Delta all;
    all.all = true;
    ASSERT_TRUE(k.Record(cur, 0, all));  // nothing listed: a full write
    const uint64_t snap = Size(path_);
    ASSERT_GT(snap, 0u);
    for (const auto& [code, target] : {std::pair<std::string, std::string>{"/a", "/t1"},
                                       {"/gone", ""},
                                       {"/a", "/t2"},
                                       {"/b", "/t3"}}) {
      rmap::Delta d;
      auto next = Next(*cur, code, target, d);
      ASSERT_TRUE(k.Record(next, cur->Version, d));
      cur = next;
    }
    EXPECT_EQ(Size(path_), snap);  // the snapshot was not rewritten
    EXPECT_GT(k.JournalBytes(), 32u);
    want = Dump(*cur);
    // A restart now (as after a crash) restores the last recorded map.
    rmap::Map r = Restored();
    EXPECT_EQ(Dump(r), want);
    EXPECT_EQ(r.LogStamp, cur->LogStamp);
    k.Close();
    EXPECT_EQ(k.JournalBytes(), 32u);  // just the header
  }
  auto plain = Load(path_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Dump(*plain), want);  // the snapshot alone holds it now
  rmap::Map r = Restored();
  EXPECT_EQ(Dump(r), want);
  EXPECT_EQ(r.LogStamp, cur->LogStamp);  // from the journal's header
}

// A torn last record is ignored, and the journal is cut there before new records follow;
// records at or below the snapshot's version are skipped; a gap ends the replay.
TEST_F(JournalTest, TornRecordsSkippedRecordsAndGaps) {
  rmap::Map base;
  base.Version = 1;
  base.MakeTable();
  ASSERT_TRUE(Write(path_, base));
  std::vector<std::shared_ptr<const rmap::Map>> maps{std::make_shared<const rmap::Map>(base.Derive())};
  {
    Keeper k(path_, maps.back(), log_);
    for (int i = 0; i < 3; ++i) {  // versions 2, 3, 4
      rmap::Delta d;
      auto next = Next(*maps.back(), "/c" + std::to_string(i), "/t" + std::to_string(i), d);
      ASSERT_TRUE(k.Record(next, maps.back()->Version, d));
      maps.push_back(next);
    }
    SaveFiles();  // as a crash would leave them: a keeper's end writes the snapshot whole
  }
  RestoreFiles();
  const std::string j = JournalPath(path_);
  ASSERT_EQ(truncate(j.c_str(), static_cast<off_t>(Size(j) - 3)), 0);  // the record of 4 torn
  EXPECT_EQ(Dump(Restored()), Dump(*maps[2]));

  {
    auto held = std::make_shared<const rmap::Map>(Restored());
    Keeper k(path_, held, log_);
    rmap::Delta d;
    auto next = Next(*held, "/c9", "/t9", d);
    ASSERT_TRUE(k.Record(next, held->Version, d));
    EXPECT_EQ(Dump(Restored()), Dump(*next));  // readable: the torn bytes were cut first
    // A record whose `from` no map reaches (a gap) is not applied.
    rmap::Map far = next->Derive();
    far.Version = next->Version + 5;
    far.Put("/far", {"/x", std::nullopt, "", ""});
    rmap::Delta fd;
    fd.codes = {"/far"};
    ASSERT_TRUE(k.Record(std::make_shared<const rmap::Map>(std::move(far)), next->Version + 2, fd));
    EXPECT_EQ(Dump(Restored()), Dump(*next));
    SaveFiles();
  }
  RestoreFiles();
  // A snapshot newer than the first records: they are skipped, the later ones apply.
  ASSERT_TRUE(Write(path_, *maps[2]));
  rmap::Map r = Restored();
  EXPECT_EQ(r.Version, 4);
  EXPECT_TRUE(r.Find("/c9"));
  EXPECT_TRUE(r.Find("/c1"));
}

// Past its bound the journal makes the snapshot be rewritten in the background; records that
// arrive meanwhile stay in the restarted journal, and the pair restores the last map.
TEST_F(JournalTest, BoundRewritesTheSnapshotInTheBackground) {
  auto m0 = std::make_shared<rmap::Map>();
  m0->Version = 1;
  for (int i = 0; i < 100; ++i) m0->Put("/s" + std::to_string(i), {"/t", std::nullopt, "", "full"});
  std::shared_ptr<const rmap::Map> cur = m0;
  Keeper k(path_, nullptr, log_, /*min_bound=*/2048);
  rmap::Delta all;
  all.all = true;
  ASSERT_TRUE(k.Record(cur, 0, all));
  const uint64_t first = Size(path_);
  for (int i = 0; i < 200; ++i) {
    rmap::Delta d;
    auto next = Next(*cur, "/n" + std::to_string(i), std::string(40, 'x'), d);
    ASSERT_TRUE(k.Record(next, cur->Version, d));
    cur = next;
  }
  k.WaitIdle();
  EXPECT_GT(Size(path_), first);  // rewritten with the new codes
  EXPECT_LE(k.JournalBytes(), std::max<uint64_t>(2048, Size(path_) / 2) + 200);  // bound + one record
  EXPECT_EQ(Dump(Restored()), Dump(*cur));
}

// A flush alone (no rewrite due) must wake whoever waits for the keeper to go idle: a waiter that
// came in while the flush was still wanted once slept for good.
TEST_F(JournalTest, WaitIdleReturnsAfterAFlushAlone) {
  auto m0 = std::make_shared<rmap::Map>();
  m0->Version = 1;
  std::shared_ptr<const rmap::Map> cur = m0;
  Keeper k(path_, nullptr, log_);
  rmap::Delta all;
  all.all = true;
  ASSERT_TRUE(k.Record(cur, 0, all));
  for (int i = 0; i < 50; ++i) {
    rmap::Delta d;
    auto next = Next(*cur, "/w" + std::to_string(i), "/t", d);
    ASSERT_TRUE(k.Record(next, cur->Version, d));
    cur = next;
    auto idle = std::async(std::launch::async, [&] { k.WaitIdle(); });
    if (idle.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      k.Close();  // releases the waiter, so the failure is reported instead of hanging
      FAIL() << "still waiting 30 s after change " << i;
    }
  }
}

}  // namespace
}  // namespace hopgate::snapshot
