/*
 * Runs Write, Load and RemoveStaleTemps against real files and checks both their results and what
 * is left in the directory. The fixture supplies a directory per test, sample maps and raw file
 * access. Maps are compared through Dump, which sorts the entries, so a table's walk order cannot
 * upset a comparison. Damaged files are made by putting chosen bytes in place directly, while
 * write failures are provoked through the file system, a process limit or an expiry that the
 * format cannot hold.
 */
#include "snapshot/snapshot.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/codec.h"
#include "snapshot/test_util.h"

namespace hopgate::snapshot {
namespace {

using base::Instant;
using testutil::Dump;
using testutil::Hex;

class SnapshotFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so it needs the string's own mutable buffer. dir_ is set
  // after it succeeds; if it fails, the assertion skips the test body and TearDown gets an empty
  // path.
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/snapshot_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The error_code overload keeps a failed cleanup from throwing.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Names are sorted because directory order is unspecified. Dot files are listed too, so a
  // leftover ".map-" file shows up in the comparisons. A directory that cannot be opened gives an
  // empty list.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // A file that cannot be opened reads as an empty string, so callers compare the contents and not
  // just the success of a read.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // A small map that uses every kind of field.
  static rmap::Map Sample(const std::string& tag = "") {
    rmap::Map m;
    m.Version = 42;
    m.Put("/a" + tag, {"https://example.com/a", std::nullopt, "", "full"});
    // The 5 nanoseconds make sure that the fraction of a second survives the round trip.
    m.Put("/b" + tag, {"https://example.com/b", Instant::FromUnix(1893456000, 5, Instant::Zone::kUTC),
                       "https://example.com/gone", "counter"});
    // An offset of 19 min 32 s is 1172 seconds, which is not a whole number of minutes, so this
    // expiry takes the 16-byte instant form.
    m.Put("/c" + tag, {"https://example.com/c",
                       Instant::FromUnix(1893456000, 0, Instant::Zone::kFixed, 19 * 60 + 32), "", "none"});
    // The empty code with a default entry covers a zero-length key and a record without fields.
    m.Put("", {});
    return m;
  }

  std::string dir_;
};

TEST_F(SnapshotFileTest, EmptyTableGivesThe163ByteFileOfMode0600) {
  rmap::Map m;
  m.MakeTable();
  const std::string path = Path("map.snap");
  ASSERT_TRUE(Write(path, m));
  const std::string bytes = Read(path);
  EXPECT_EQ(bytes.size(), 163u);
  // After the 157 definition bytes come 6 more: body length 5; FF 80, which is unsigned 128 and so
  // the zig-zag form of type id 64; delta 2 to Entries, as a zero Version is left out; table count
  // 0; and the 0 that ends the record.
  EXPECT_EQ(bytes, std::string(Definitions()) + Hex("05 FF 80 02 00 00"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(List(dir_), std::vector<std::string>{"map.snap"});
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_TRUE(back->HasTable());
  EXPECT_EQ(back->size(), 0u);
  EXPECT_EQ(back->Version, 0);
}

TEST_F(SnapshotFileTest, WriteReplacesTheFileAndLoadReadsItBack) {
  const std::string path = Path("map.snap");
  // The tag gives the first map other codes ("/aold" against "/a"), so an entry surviving from the
  // replaced file would show in the dump.
  ASSERT_TRUE(Write(path, Sample("old")));
  const rmap::Map m = Sample();
  ASSERT_TRUE(Write(path, m));
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(Dump(*back), Dump(m));
  EXPECT_EQ(List(dir_), std::vector<std::string>{"map.snap"});
}

TEST_F(SnapshotFileTest, LargeMapsAreWrittenWholeWhateverTheirLength) {
  // Files of several MiB, in whole blocks and a tail of every kind of length, read back whole and
  // byte for byte the encoding (written past the page cache where the file system allows).
  for (int n : {40000, 40001, 40007}) {
    SCOPED_TRACE(n);
    rmap::Map m;
    for (int i = 0; i < n; ++i) {
      m.Put("/c" + std::to_string(i), {"https://example.com/target/" + std::to_string(i * 7) + "/page", std::nullopt, "", "full"});
    }
    m.Version = n;
    const std::string path = Path("map.snap");
    ASSERT_TRUE(Write(path, m));
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Above 2 MiB, the 1 MiB buffer used for direct writes fills at least twice before the tail is
    // flushed, so both paths of that writer are reached where direct writes work.
    EXPECT_GT(bytes.size(), size_t{2} << 20);
    auto value = EncodeValue(m);
    ASSERT_TRUE(value);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(bytes == std::string(Definitions()) + *value);
    auto back = Load(path);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(Dump(*back), Dump(m));
  }
}

TEST_F(SnapshotFileTest, WriteCreatesMissingDirectories) {
  // The mode of a new directory is cut by the process umask, so 0755 can be expected only under a
  // known one. The old mask goes back before the assertions, since a failing ASSERT leaves the
  // test at once.
  const mode_t mask = umask(022);
  const std::string path = Path("a/b/c/map.snap");
  auto w = Write(path, Sample());
  umask(mask);
  ASSERT_TRUE(w) << w.error().text;
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat(Path(d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(Dump(*back), Dump(Sample()));
}

TEST_F(SnapshotFileTest, DirectoryThatCannotBeCreatedComesBackUnchanged) {
  Put(Path("file"), "x");
  // A regular file stands where a parent directory is needed. The step fails before the encoding
  // callback runs, so the error has no "encode: " prefix.
  auto w = Write(Path("file/sub/map.snap"), Sample());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, std::errc::not_a_directory) << w.error().text;
  EXPECT_EQ(w.error().text.rfind("mkdir ", 0), 0u) << w.error().text;
}

TEST_F(SnapshotFileTest, FailedRenameLeavesNoTemporaryFileAndChangesNothing) {
  // A file cannot be renamed over a directory, so everything up to the last step succeeds and the
  // rename fails.
  ASSERT_EQ(mkdir(Path("snap").c_str(), 0755), 0);
  Put(Path("snap/keep"), "kept");
  auto w = Write(Path("snap"), Sample());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text.rfind("rename ", 0), 0u) << w.error().text;
  EXPECT_EQ(List(dir_), std::vector<std::string>{"snap"});
  EXPECT_EQ(List(Path("snap")), std::vector<std::string>{"keep"});
  EXPECT_EQ(Read(Path("snap/keep")), "kept");
}

TEST_F(SnapshotFileTest, EncodingFailureKeepsThePreviousSnapshot) {
  const std::string path = Path("map.snap");
  ASSERT_TRUE(Write(path, Sample()));
  rmap::Map bad = Sample();
  // -60 seconds is -1 minute, the value that the format reserves for an instant held in UTC. The
  // encoder has to refuse it, or the expiry would read back with another zone.
  bad.Put("/bad", {"/t", Instant::FromUnix(0, 0, Instant::Zone::kFixed, -60), "", ""});
  auto w = Write(path, bad);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text.rfind("encode: ", 0), 0u) << w.error().text;
  EXPECT_TRUE(base::Is(w.error(), base::Errc::kInvalid));
  EXPECT_EQ(List(dir_), std::vector<std::string>{"map.snap"});
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(Dump(*back), Dump(Sample()));
}

TEST_F(SnapshotFileTest, FailedWriteIsAnEncodeErrorWithTheCauseKind) {
  // A file size limit makes the kernel refuse the write with EFBIG (SIGXFSZ ignored).
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // 100 bytes is less than the 157 bytes of definitions, so the write fails whatever the map
  // holds. Only the soft limit is lowered, which lets the process raise it again without
  // privileges.
  small.rlim_cur = 100;
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = Write(Path("map.snap"), Sample());
  // The limit and the signal handler belong to the whole process, so both are restored before an
  // assertion can return.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text.rfind("encode: write ", 0), 0u) << w.error().text;
  EXPECT_EQ(w.error().code, std::errc::file_too_large);
  ASSERT_NE(w.error().cause, nullptr);
  EXPECT_EQ(w.error().cause->code, std::errc::file_too_large);
  EXPECT_TRUE(List(dir_).empty());
}

TEST_F(SnapshotFileTest, LoadErrors) {
  auto missing = Load(Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().text.find("decode"), std::string::npos);

  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  Put(Path("empty"), "");
  // The first byte promises a body of five bytes, and fewer follow.
  Put(Path("junk"), "\x05\xFF\x80\x02\x00");
  // The directory is expected to carry the "decode" prefix as well: it is refused after the open,
  // because Load hands open errors back without that prefix.
  for (const char* name : {"empty", "junk", "dir"}) {
    SCOPED_TRACE(name);
    auto r = Load(Path(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("decode " + Path(name) + ": ", 0), 0u) << r.error().text;
    EXPECT_FALSE(base::IsNotExist(r.error()));
  }
}

TEST_F(SnapshotFileTest, EveryTruncationIsADecodeErrorNamingThePath) {
  const std::string full_path = Path("full");
  ASSERT_TRUE(Write(full_path, Sample()));
  const std::string full = Read(full_path);
  const std::string cut = Path("cut");
  // The loop stops one byte short of the full length, so the definitions, the value message and
  // its closing 0 are each cut at some point.
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    Put(cut, full.substr(0, n));
    auto r = Load(cut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("decode " + cut + ": ", 0), 0u) << r.error().text;
    EXPECT_TRUE(base::Is(r.error(), base::Errc::kCorrupt)) << r.error().text;
  }
}

TEST_F(SnapshotFileTest, BytesAfterTheValueMessageAreIgnored) {
  const std::string path = Path("map.snap");
  ASSERT_TRUE(Write(path, Sample()));
  // The length is given explicitly because the text starts with a NUL, at which a plain literal
  // would end.
  Put(path, Read(path) + std::string("\x00\xFF trailing", 11));
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(Dump(*back), Dump(Sample()));
}

// Writers race on one path while a reader loads it: every load sees one whole map, and the file
// left behind is one of the two.
TEST_F(SnapshotFileTest, ConcurrentWritesEachLeaveAWholeFile) {
  const std::string path = Path("map.snap");
  const rmap::Map a = Sample("-a");
  const rmap::Map b = Sample("-b");
  const std::set<std::string> whole = {Dump(a), Dump(b)};
  // The file exists before the threads start, so the reader cannot meet a missing one.
  ASSERT_TRUE(Write(path, a));
  constexpr int kRounds = 30;
  std::vector<std::string> failures;
  std::mutex mu;
  auto writer = [&](const rmap::Map& m) {
    for (int i = 0; i < kRounds; ++i) {
      // Failures are gathered under the mutex and reported by the main thread after both joins.
      if (auto w = Write(path, m); !w) {
        std::lock_guard lock(mu);
        failures.push_back(w.error().text);
      }
    }
  };
  std::thread ta(writer, std::cref(a));
  std::thread tb(writer, std::cref(b));
  for (int i = 0; i < kRounds; ++i) {
    auto r = Load(path);
    if (!r) {
      ADD_FAILURE() << r.error().text;
      // An ASSERT here would return while the threads are still joinable, and destroying them in
      // that state ends the process.
      continue;
    }
    EXPECT_TRUE(whole.contains(Dump(*r)));
  }
  ta.join();
  tb.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  auto r = Load(path);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(whole.contains(Dump(*r)));
  EXPECT_EQ(List(dir_), std::vector<std::string>{"map.snap"});
}

// Only ".map-<number>.tmp" regular files that no live writer holds go; a writer holds its
// temporary file's lock until the rename.
TEST_F(SnapshotFileTest, RemoveStaleTempsTakesOnlyDeadWritersFiles) {
  const std::string path = Path("map.snap");
  ASSERT_TRUE(Write(path, Sample()));
  for (const char* n : {".map-1.tmp", ".map-4294967295.tmp", ".map-22.tmp", ".map-x.tmp", ".map-.tmp",
                        ".map-12345678901.tmp", "other.tmp", ".map-3.tmp.bak"}) {
    Put(Path(n), "partial");
  }
  ASSERT_EQ(mkdir(Path(".map-7.tmp").c_str(), 0755), 0);
  // A flock lock belongs to the open file description, so this one conflicts with a lock tried
  // through another open, even in the same process.
  const int held = open(Path(".map-22.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);  // a writer still at work

  // The two removed are 1 and 4294967295, the largest 32-bit number. 12345678901 is out of that
  // range, 22 is locked and 7 is a directory.
  EXPECT_EQ(RemoveStaleTemps(path), 2);
  EXPECT_EQ(List(dir_), (std::vector<std::string>{".map-.tmp", ".map-12345678901.tmp", ".map-22.tmp",
                                                  ".map-3.tmp.bak", ".map-7.tmp", ".map-x.tmp",
                                                  "map.snap", "other.tmp"}));
  // Closing the descriptor drops the lock, so the next call finds file 22 stale.
  close(held);
  EXPECT_EQ(RemoveStaleTemps(path), 1);
  EXPECT_TRUE(Load(path));
  EXPECT_EQ(RemoveStaleTemps(Path("missing/map.snap")), 0);
}

}  // namespace
}  // namespace hopgate::snapshot
