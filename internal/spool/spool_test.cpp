/*
 * Exercises the spool against real files: Append adds a hit as one encoded line under a byte cap,
 * and Drain hands the decoded hits to a callback, then empties the file once that callback has
 * succeeded. The fixture gives each test its own temporary directory and removes it afterwards.
 * Expected contents and sizes are computed with AppendLine instead of being written out, so caps
 * and lengths in the tests follow the line format. The tests cover the cap and its drop counts,
 * failing callbacks, lines that cannot be decoded, the length limit, odd paths and two threads at
 * work together.
 */
#include "spool/spool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/instant.h"
#include "spool/line.h"

namespace hopgate::spool {
namespace {

namespace fs = std::filesystem;
using tracking::Hit;
constexpr tracking::Appended kWritten = tracking::Appended::kWritten;
constexpr tracking::Appended kDropped = tracking::Appended::kDropped;

// The time is fixed, so two calls with the same arguments give equal hits and equal lines. Codes
// of equal length, such as "/a" and "/b", also give lines of equal length, which the cap tests
// rely on.
Hit MakeHit(std::string code, std::string ua = "ua") {
  Hit h;
  h.Code = std::move(code);
  h.Mode = "full";
  h.Time = base::Instant::FromUnix(1777629600, 500000000, base::Instant::Zone::kUTC);
  h.IP = "203.0.113.7";
  h.UserAgent = std::move(ua);
  return h;
}

// The result includes the closing line feed, so its size is what one Append adds to the file.
std::string LineOf(const Hit& h) {
  std::string s;
  EXPECT_TRUE(AppendLine(h, s));
  return s;
}

class SpoolTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // directory name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "spool_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "spool.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file reads as an empty string, so tests that care about existence check it
  // separately.
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The stream closes when the function returns, so the content is in the file before a following
  // Open looks at its size.
  static void Write(const std::string& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }

  // Drains `s` and returns what the callback got; fails the test when the drain fails.
  static std::vector<Hit> DrainAll(Spool& s) {
    std::vector<Hit> got;
    int calls = 0;
    auto r = s.Drain([&](std::vector<Hit>& events) -> base::Result<void> {
      ++calls;
      // Copies the events, since the list belongs to the drain and is used here after it has
      // returned.
      got = events;
      return {};
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    // The callback is expected exactly once even when there is nothing to deliver; an empty result
    // thus comes from a call with an empty list, not from a call that never happened.
    EXPECT_EQ(calls, 1);
    return got;
  }

  fs::path dir_;
  // SetUp only names this file and does not create it, so tests can check what brings it into
  // being.
  std::string path_;
};

TEST_F(SpoolTest, AppendWritesLinesAndCreatesTheFileOwnerOnly) {
  auto s = Open(path_, 1 << 20);
  EXPECT_FALSE(fs::exists(path_));  // Open creates nothing
  EXPECT_EQ(s->Append(MakeHit("/a")), kWritten);
  EXPECT_EQ(s->Append(MakeHit("/b")), kWritten);
  EXPECT_EQ(Read(path_), LineOf(MakeHit("/a")) + LineOf(MakeHit("/b")));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s->Dropped(), 0);
}

TEST_F(SpoolTest, CapCountsLinesAndTheSizeFoundAtOpen) {
  const int64_t len = static_cast<int64_t>(LineOf(MakeHit("/a")).size());
  // A line fits when the size so far plus its length is at most max. With max = 2 * len the second
  // line ends exactly on the cap and is written, and the third would reach 3 * len. With 2 * len -
  // 1 the second is already one byte over.
  struct Case {
    const char* name;
    std::string existing;  // file content before Open; "-" for no file
    int64_t max;
    std::vector<tracking::Appended> want;  // Append results in turn
  } cases[] = {
      {"reaching the cap exactly is allowed", "-", 2 * len, {kWritten, kWritten, kDropped, kDropped}},
      {"one byte short", "-", 2 * len - 1, {kWritten, kDropped}},
      {"existing 1000 bytes count", std::string(1000, 'x'), 1000 + len, {kWritten, kDropped}},
      {"existing file already over the cap", std::string(1000, 'x'), 999, {kDropped}},
      {"zero cap", "-", 0, {kDropped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes left by the previous case would count towards this one's cap at Open.
    fs::remove(path_);
    if (c.existing != "-") Write(path_, c.existing);
    auto s = Open(path_, c.max);
    int64_t want_dropped = 0;
    for (tracking::Appended want : c.want) {
      EXPECT_EQ(s->Append(MakeHit("/a")), want);
      want_dropped += want == kDropped;
    }
    EXPECT_EQ(s->Dropped(), want_dropped);
    const int64_t written = std::count(c.want.begin(), c.want.end(), kWritten);
    const int64_t before = c.existing == "-" ? 0 : static_cast<int64_t>(c.existing.size());
    // file_size throws for a missing file, and a case in which nothing is written may leave none.
    EXPECT_EQ(static_cast<int64_t>(fs::exists(path_) ? fs::file_size(path_) : 0),
              before + written * len);
    EXPECT_EQ(s->Bytes(), before + written * len);
  }
}

// With room for a short line left, a longer line is dropped and the short one still written.
TEST_F(SpoolTest, CapJudgesEachLineByItsOwnLength) {
  const std::string short_line = LineOf(MakeHit("/a", ""));
  const std::string long_line = LineOf(MakeHit("/a", std::string(10, 'u')));
  ASSERT_EQ(long_line.size(), short_line.size() + 10);
  Write(path_, std::string(1000, 'x'));
  // Room for exactly one short line: the long one would end 10 bytes past the cap, the short one
  // ends on it, and the next short one finds no room.
  auto s = Open(path_, 1000 + static_cast<int64_t>(short_line.size()));
  EXPECT_EQ(s->Append(MakeHit("/a", std::string(10, 'u'))), kDropped);
  EXPECT_EQ(s->Append(MakeHit("/a", "")), kWritten);
  EXPECT_EQ(s->Append(MakeHit("/a", "")), kDropped);
  EXPECT_EQ(s->Dropped(), 2);
  EXPECT_EQ(Read(path_), std::string(1000, 'x') + short_line);
  // Reported drops are counted once: TakeDropped gives what came since its last call.
  EXPECT_EQ(s->TakeDropped(), 2);
  EXPECT_EQ(s->TakeDropped(), 0);
  EXPECT_EQ(s->Append(MakeHit("/a", "")), kDropped);
  EXPECT_EQ(s->TakeDropped(), 1);
  // TakeDropped does not lower the running total: 2 drops were taken, then 1, and Dropped still
  // gives 3.
  EXPECT_EQ(s->Dropped(), 3);
}

TEST_F(SpoolTest, DrainEmptiesTheFileAndFreesTheCap) {
  const int64_t len = static_cast<int64_t>(LineOf(MakeHit("/a")).size());
  // The cap holds a single line, so "/c" can only be written if the drain gave back the bytes of
  // "/a".
  auto s = Open(path_, len);
  EXPECT_EQ(s->Append(MakeHit("/a")), kWritten);
  EXPECT_EQ(s->Append(MakeHit("/b")), kDropped);
  EXPECT_EQ(DrainAll(*s), std::vector<Hit>{MakeHit("/a")});
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(fs::file_size(path_), 0u);
  EXPECT_EQ(s->Bytes(), 0);
  EXPECT_EQ(s->Append(MakeHit("/c")), kWritten);
  EXPECT_EQ(s->Bytes(), len);
  EXPECT_EQ(DrainAll(*s), std::vector<Hit>{MakeHit("/c")});
}

TEST_F(SpoolTest, UnwritablePathsDropEverythingAndDrainEmpty) {
  Write((dir_ / "file").string(), "x");
  const std::string paths[] = {"", (dir_ / "missing" / "spool.jsonl").string()};
  for (const auto& p : paths) {
    SCOPED_TRACE("path \"" + p + "\"");
    auto s = Open(p, 1 << 20);
    EXPECT_EQ(s->Append(MakeHit("/a")), kDropped);
    EXPECT_EQ(s->Append(MakeHit("/b")), kDropped);
    EXPECT_EQ(s->Dropped(), 2);
    // A missing directory drains as an empty spool, not as an error, although appends to it are
    // dropped.
    EXPECT_TRUE(DrainAll(*s).empty());
    EXPECT_FALSE(fs::exists(dir_ / "missing"));  // directories are never created
  }
}

TEST_F(SpoolTest, UnencodableHitIsRefusedWithoutCounting) {
  auto s = Open(path_, 1 << 20);
  Hit h = MakeHit("/a");
  // The first second of the year 10000, which the encoder is expected to refuse. Append still
  // answers kDropped, so the number of kDropped results can exceed Dropped().
  h.Time = base::Instant::FromUnix(base::DaysFromCivil(10000, 1, 1) * 86400, 0,
                                   base::Instant::Zone::kUTC);
  EXPECT_EQ(s->Append(h), kDropped);
  EXPECT_EQ(s->Dropped(), 0);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SpoolTest, NoFileGivesAnEmptyListAndCreatesNothing) {
  auto s = Open(path_, 1 << 20);
  EXPECT_TRUE(DrainAll(*s).empty());
  EXPECT_FALSE(fs::exists(path_));

  // The callback's result is the drain's result.
  auto r = s->Drain([](std::vector<Hit>&) -> base::Result<void> {
    return base::unexpected(base::MakeError(base::Errc::kUnavailable, "db down"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "db down");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SpoolTest, FailedCallbackLeavesTheFileByteForByte) {
  // The undecodable line in the middle shows that the file is left alone rather than rewritten
  // from the two decoded hits.
  const std::string content = LineOf(MakeHit("/a")) + "garbage\r\n" + LineOf(MakeHit("/b"));
  Write(path_, content);
  auto s = Open(path_, 1 << 20);
  int calls = 0;
  auto r = s->Drain([&](std::vector<Hit>& events) -> base::Result<void> {
    ++calls;
    EXPECT_EQ(events.size(), 2u);
    return base::unexpected(base::MakeError(base::Errc::kDeadline, "too slow"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().text, "too slow");
  EXPECT_TRUE(base::Is(r.error(), base::Errc::kDeadline));
  EXPECT_EQ(Read(path_), content);
  // The size was not reset: a cap that the file already fills still refuses.
  auto capped = Open(path_, static_cast<int64_t>(content.size()));
  EXPECT_EQ(capped->Append(MakeHit("/c")), kDropped);
  // A failed drain can be repeated and delivers the same hits, so a callback that kept some of
  // them before failing gets those again.
  EXPECT_EQ(DrainAll(*s), (std::vector<Hit>{MakeHit("/a"), MakeHit("/b")}));
}

TEST_F(SpoolTest, DrainDecodesLineByLine) {
  Hit lower;
  lower.Code = "/l";
  lower.UserAgent = "x";
  // A line of exactly the longest length a reader takes, padded with white space.
  const std::string a = LineOf(MakeHit("/a"));
  // Drops the closing brace and line feed of `a`, pads, and puts the brace back. If `a` had 100
  // bytes, that is 98 + (kMaxLine - 99) + 1 = kMaxLine.
  const std::string longest =
      a.substr(0, a.size() - 2) + std::string(kMaxLine - (a.size() - 1), ' ') + "}";
  ASSERT_EQ(longest.size(), kMaxLine);
  // A trailing space leaves the JSON valid, so the length alone is the reason for skipping this
  // line.
  const std::string too_long = longest + " ";
  // A carriage return counts towards the length limit, so the longest line followed by CRLF is
  // skipped. `{}` and `null` decode to a default Hit, while an empty line, an array or a value of
  // the wrong type yields nothing.
  struct Case {
    const char* name;
    std::string content;
    std::vector<Hit> want;
  } cases[] = {
      {"good lines in order", a + LineOf(MakeHit("/b")), {MakeHit("/a"), MakeHit("/b")}},
      {"last line without line feed", a + a.substr(0, a.size() - 1),
       {MakeHit("/a"), MakeHit("/a")}},
      {"CRLF line ends", a.substr(0, a.size() - 1) + "\r\n" + a.substr(0, a.size() - 1) + "\r\n",
       {MakeHit("/a"), MakeHit("/a")}},
      {"bad lines skipped", "{\n" + a + "\n[1]\n{\"Code\":1}\n" + LineOf(MakeHit("/b")) + "x",
       {MakeHit("/a"), MakeHit("/b")}},
      {"lower-case keys and extra keys, {} and null",
       "{\"code\":\"/l\",\"USERAGENT\":\"x\",\"extra\":[1]}\n{}\nnull\n", {lower, Hit{}, Hit{}}},
      {"the longest line", longest + "\n" + a, {MakeHit("/a"), MakeHit("/a")}},
      {"the longest line last, no line feed", a + longest, {MakeHit("/a"), MakeHit("/a")}},
      {"the longest line with CR", longest + "\r\n", {}},
      {"overlong line skipped", a + too_long + "\n" + LineOf(MakeHit("/b")),
       {MakeHit("/a"), MakeHit("/b")}},
      {"overlong last line skipped", a + too_long + too_long, {MakeHit("/a")}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(path_, c.content);
    auto s = Open(path_, 1 << 30);
    EXPECT_EQ(DrainAll(*s), c.want);
    EXPECT_EQ(fs::file_size(path_), 0u);  // undecodable lines go with the rest
  }
}

TEST_F(SpoolTest, ManyLinesAcrossReadChunks) {
  std::string content;
  std::vector<Hit> want;
  for (int i = 0; i < 3000; ++i) {
    // User agents of 0 to 96 bytes vary the line lengths, so line ends fall at shifting offsets
    // within a chunk.
    want.push_back(MakeHit("/" + std::to_string(i), std::string(i % 97, 'u')));
    content += LineOf(want.back());
  }
  ASSERT_GT(content.size(), 3u * 65536);
  Write(path_, content);
  auto s = Open(path_, 1 << 30);
  EXPECT_EQ(DrainAll(*s), want);
}

// A line the reader could not take back is refused by the writer; one of the longest readable
// length is written and read back.
TEST_F(SpoolTest, AppendRefusesLinesTooLongToReadBack) {
  // Length of a line with an empty user agent, without its line feed. A user agent of kMaxLine -
  // base plain letters therefore fills a line to exactly kMaxLine, and the line feed makes the
  // file one byte longer.
  const size_t base = LineOf(MakeHit("/a", "")).size() - 1;
  auto s = Open(path_, 1 << 30);
  EXPECT_EQ(s->Append(MakeHit("/a", std::string(kMaxLine - base + 1, 'u'))), kDropped);
  // The limit applies to the encoded line: the raw text is about a sixth of kMaxLine, but its
  // escapes alone exceed it.
  EXPECT_EQ(s->Append(MakeHit("/a", std::string(kMaxLine / 6 + 1, '<'))), kDropped);  // 6 bytes each
  // Overlong lines count as drops, unlike a hit that cannot be encoded at all.
  EXPECT_EQ(s->Dropped(), 2);
  EXPECT_FALSE(fs::exists(path_));

  const Hit longest = MakeHit("/a", std::string(kMaxLine - base, 'u'));
  EXPECT_EQ(s->Append(longest), kWritten);
  EXPECT_EQ(fs::file_size(path_), kMaxLine + 1);
  EXPECT_EQ(DrainAll(*s), std::vector<Hit>{longest});
}

TEST_F(SpoolTest, UnreadableFileFailsWithoutCallingBack) {
  Write((dir_ / "file").string(), "x");
  struct Case {
    const char* name;
    std::string path;
    std::string prefix;
  } cases[] = {
      {"a directory", dir_.string(), "read " + dir_.string() + ": "},
      {"below a file", (dir_ / "file" / "spool").string(),
       "open " + (dir_ / "file" / "spool").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Open(c.path, 1 << 20);
    bool called = false;
    auto r = s->Drain([&](std::vector<Hit>&) -> base::Result<void> {
      called = true;
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_FALSE(called);
    // rfind from position 0 tests for a prefix; the system's reason after it is left open.
    EXPECT_EQ(r.error().text.rfind(c.prefix, 0), 0u) << r.error().text;
  }
  EXPECT_EQ(Read((dir_ / "file").string()), "x");
}

// A FIFO at the path neither blocks an append (no reader) nor a drain (no writer); the drain ends
// with the truncation's error, which names the operation and the path.
TEST_F(SpoolTest, FifoAtThePathDoesNotBlock) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto s = Open(path_, 1 << 20);
  EXPECT_EQ(s->Append(MakeHit("/a")), kDropped);
  EXPECT_EQ(s->Dropped(), 1);
  // The callback runs and succeeds before the truncation fails, so a failed drain does not prove
  // that the callback was not called.
  auto r = s->Drain([](std::vector<Hit>& events) -> base::Result<void> {
    EXPECT_TRUE(events.empty());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("truncate " + path_ + ": ", 0), 0u) << r.error().text;
}

// Appends racing drains: every line written is delivered exactly once.
TEST_F(SpoolTest, AppendsAndDrainsFromTwoThreads) {
  auto s = Open(path_, 1 << 30);
  constexpr int kHits = 2000;
  // Needs no lock: it is filled inside Drain, which only the main thread calls.
  std::vector<Hit> got;
  std::atomic<bool> done{false};
  std::thread appender([&] {
    for (int i = 0; i < kHits; ++i) EXPECT_EQ(s->Append(MakeHit("/" + std::to_string(i))), kWritten);
    done = true;
  });
  auto collect = [&](std::vector<Hit>& events) -> base::Result<void> {
    got.insert(got.end(), events.begin(), events.end());
    return {};
  };
  while (!done.load()) ASSERT_TRUE(s->Drain(collect));
  appender.join();
  // Hits appended after the loop's last drain but before `done` was seen are still in the file;
  // this drain, after the join, collects them.
  ASSERT_TRUE(s->Drain(collect));
  ASSERT_EQ(got.size(), static_cast<size_t>(kHits));
  // With a single appender, file order is counting order, so a lost, repeated or reordered hit
  // shows up as a mismatch at its index.
  for (int i = 0; i < kHits; ++i) EXPECT_EQ(got[i].Code, "/" + std::to_string(i));
}

}  // namespace
}  // namespace hopgate::spool
