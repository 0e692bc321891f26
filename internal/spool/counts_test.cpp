/*
 * Checks that saved counts read back unchanged, that damaged files are refused with the exact
 * reason, and that failed or interrupted saves leave the directory as expected. Damaged input is
 * written straight to the counts path, while good files mostly come from SaveCounts. Counting
 * directory entries shows whether a temporary file stayed behind.
 */
#include "spool/counts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace hopgate::spool {
namespace {

namespace fs = std::filesystem;

class CountsTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. Removing the directory first clears
  // what an earlier run with the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hg_counts_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = CountsPath((dir_ / "spool.jsonl").string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Bypasses SaveCounts and replaces the file's whole content, so a case can hold bytes that the
  // writer would not produce.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  fs::path dir_;
  std::string path_;
};

TEST_F(CountsTest, SavedCountsReadBackExactly) {
  EXPECT_EQ(path_, (dir_ / "spool.jsonl.counts").string());
  // These cover escaped bytes, the largest 64-bit count and an empty code, whose line is just the
  // count and a blank.
  const tracking::Counters counts = {
      {"/a", 3}, {"/caf\xC3\xA9", 1}, {"/with space%and\n\x01", 9223372036854775807}, {"", 2}};
  ASSERT_TRUE(SaveCounts(path_, counts));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadCounts(path_);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, counts);
  // Replacing leaves one file and no temporary one behind; codes without clicks are left out.
  ASSERT_TRUE(SaveCounts(path_, {{"/b", 1}, {"/none", 0}}));
  EXPECT_EQ(LoadCounts(path_).value_or(tracking::Counters{}), (tracking::Counters{{"/b", 1}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(CountsTest, MissingAndDamagedFiles) {
  auto none = LoadCounts(path_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::IsNotExist(none.error()));
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a counts file"},
      {"hopgate-counts 2\n1 /a\n", "not a counts file"},
      {"hopgate-counts 1\n1 /a", "last line cut short"},
      {"hopgate-counts 1\n/a\n", "bad line 2"},
      {"hopgate-counts 1\n0 /a\n", "bad line 2"},
      {"hopgate-counts 1\n-1 /a\n", "bad line 2"},
      {"hopgate-counts 1\n1 /a\nx1 /b\n", "bad line 3"},
      {"hopgate-counts 1\n99999999999999999999 /a\n", "bad line 2"},
      {"hopgate-counts 1\n1 /a%2\n", "bad line 2"},
      {"hopgate-counts 1\n9223372036854775807 /a\n1 /a\n", "bad line 3"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    Write(text);
    auto r = LoadCounts(path_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::Errc::kCorrupt));
    EXPECT_EQ(r.error().text, "read " + path_ + ": " + why);
  }
  Write("hopgate-counts 1\n2 /a\n3 /a\n1 /b%25\n");
  // A failed load turns into an empty map here, so it shows as a mismatch.
  EXPECT_EQ(LoadCounts(path_).value_or(tracking::Counters{}), (tracking::Counters{{"/a", 5}, {"/b%", 1}}));
}

TEST_F(CountsTest, SaveFailsWithoutTouchingThePath) {
  const std::string missing = (dir_ / "no-such-dir" / "spool.jsonl.counts").string();
  auto r = SaveCounts(missing, {{"/a", 1}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::IsNotExist(r.error()));
  // A directory at the path: the rename fails and the temporary file goes.
  fs::create_directories(path_);
  ASSERT_FALSE(SaveCounts(path_, {{"/a", 1}}));
  // The one entry left is the directory standing at the path itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A stop that died while saving leaves its temporary file; the next start removes it, and never a
// file that a live writer holds or the counts file itself.
TEST_F(CountsTest, StaleTemporaryFilesOfDeadWritersGo) {
  ASSERT_TRUE(SaveCounts(path_, {{"/a", 1}}));
  // The second name lacks ".counts" before ".tmp-", so it belongs to the spool's own path and must
  // survive.
  const std::string dead = path_ + ".tmp-1234-5678", other = (dir_ / "spool.jsonl.tmp-1").string();
  std::ofstream(dead) << "hopgate-counts 1\n";
  std::ofstream(other) << "x";
  EXPECT_EQ(RemoveStaleCountsTemps(path_), 1);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(LoadCounts(path_).value_or(tracking::Counters{}), (tracking::Counters{{"/a", 1}}));
}

}  // namespace
}  // namespace hopgate::spool
