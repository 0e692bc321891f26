// Whole-file reads under their limits, and the atomic replacement's promise that a failed write
// leaves the target as it was and no temporary file behind.
#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hopgate::base {
namespace {

namespace fs = std::filesystem;

// Each test works in its own directory, named after the process ID and the test, so test processes
// running at the same time do not share files.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hg_file_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process ID may have left, since List() is compared
    // with exact directory contents.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Sorted because directory_iterator gives entries in no specified order. Subdirectories are
  // listed by name but not entered.
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(FileTest, ReadsWholeFilesWithinTheirLimits) {
  std::ofstream(Path("f"), std::ios::binary) << std::string(100, 'x');
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name, path;
    ReadLimits limits;
    std::string want_text;  // the whole error text; "" for success
  };
  // The limit is inclusive: the 100-byte file passes at 100 and fails at 99.
  const std::vector<Case> cases = {
      {"fits", Path("f"), {100, true}, ""},
      {"one byte over", Path("f"), {99, true}, "read " + Path("f") + ": too large"},
      {"missing", Path("none"), {100, true}, ErrnoError(ENOENT, "open " + Path("none")).text},
      {"a FIFO where a regular file belongs, without waiting", Path("fifo"), {100, true},
       "read " + Path("fifo") + ": not a regular file"},
      {"a directory", dir_.string(), {100, true}, "read " + dir_.string() + ": not a regular file"},
      {"a /proc file, whose size reads 0", "/proc/self/stat", {1 << 20, false}, ""},
      {"a /proc file over the limit", "/proc/self/stat", {3, false}, "read /proc/self/stat: too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> r = ReadFile(c.path, c.limits);
    if (c.want_text.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_FALSE(r->empty());
      // The text of /proc/self/stat varies between runs, so only the file written above is
      // compared byte for byte.
      if (c.path == Path("f")) {
        EXPECT_EQ(*r, std::string(100, 'x'));
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.want_text);
    }
  }
}

TEST_F(FileTest, ReplaceFileLeavesTheOldFileOrTheNewOneAndNoTemporaryFile) {
  const TempName temp{".t-", ".tmp"};
  const std::string path = Path("target");
  std::ofstream(path, std::ios::binary) << "old";
  // Builds a writer callback that holds its own copy of the text, so it does not depend on the
  // argument's lifetime. WriteAll reports failure as an errno value, with 0 for success.
  auto write = [](std::string text) {
    return [text](int fd, const std::string&) -> Result<void> {
      if (const int err = WriteAll(fd, text); err != 0) return unexpected(ErrnoError(err, "write"));
      return {};
    };
  };
  // The writer fails: the target keeps its old contents.
  const Result<void> failed = ReplaceFile(path, temp, false, [](int, const std::string& name) -> Result<void> {
    // The slash before the prefix shows that the callback gets a path with a directory, and that
    // the last component starts with the prefix.
    EXPECT_NE(name.find("/.t-"), std::string::npos);
    return unexpected(MakeError(Errc::kInvalid, "no"));
  });
  ASSERT_FALSE(failed);
  // The writer's own error comes back unchanged, with no path or operation put in front.
  EXPECT_EQ(failed.error().text, "no");
  EXPECT_EQ(ReadFile(path, {100, true}).value_or(""), "old");
  EXPECT_EQ(List(), (std::vector<std::string>{"target"}));
  // The rename fails (a directory at the target): the temporary file goes too.
  ASSERT_TRUE(fs::create_directory(Path("dir")));
  // Here the writer succeeds and the failure comes later, so this covers cleanup after the
  // contents are already written.
  EXPECT_FALSE(ReplaceFile(Path("dir"), temp, false, write("new")));
  EXPECT_EQ(List(), (std::vector<std::string>{"dir", "target"}));
  // A missing directory is made only when asked for.
  const Result<void> no_dir = ReplaceFile(Path("a/b/target"), temp, false, write("new"));
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(IsNotExist(no_dir.error()));
  ASSERT_TRUE(ReplaceFile(Path("a/b/target"), temp, true, write("new")));
  EXPECT_EQ(ReadFile(Path("a/b/target"), {100, true}).value_or(""), "new");
  ASSERT_TRUE(ReplaceFile(path, temp, false, write("new")));
  EXPECT_EQ(ReadFile(path, {100, true}).value_or(""), "new");
  EXPECT_EQ(List(), (std::vector<std::string>{"a", "dir", "target"}));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The first file got its mode from ofstream and the umask; after the replacement the mode is
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Only names of the temporary form that no live writer holds locked go, the "<pid>-<nanoseconds>"
// form of earlier versions included.
TEST_F(FileTest, RemoveStaleTempsTakesOnlyDeadWritersFiles) {
  const TempName temp{"c.tmp-", ""};
  // The first three names are the ones to be removed. The digit limit shows in the pair
  // 4294967295, which goes, and 12345678901, which stays; c.tmp-22 has a valid form and is kept
  // only by the lock below.
  for (const char* n : {"c.tmp-1", "c.tmp-4294967295", "c.tmp-1234-567890123", "c.tmp-22", "c.tmp-", "c.tmp-x",
                        "c.tmp-12345678901", "c.tmp-1-", "c.tmp--1", "c", "d.tmp-1"}) {
    std::ofstream(Path(n)) << "x";
  }
  const int held = open(Path("c.tmp-22").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock lock belongs to the open file description, so it conflicts with a separate open of
  // the same file even inside this process.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(RemoveStaleTemps(Path("c"), temp), 3);
  EXPECT_EQ(List(), (std::vector<std::string>{"c", "c.tmp-", "c.tmp--1", "c.tmp-1-", "c.tmp-12345678901", "c.tmp-22",
                                              "c.tmp-x", "d.tmp-1"}));
  close(held);
  // Closing the only descriptor released the lock, so c.tmp-22 is now the single file left to
  // remove.
  EXPECT_EQ(RemoveStaleTemps(Path("c"), temp), 1);
}

}  // namespace
}  // namespace hopgate::base
