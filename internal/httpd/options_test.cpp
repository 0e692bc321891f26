// The README's limits table is what operators read: it must say what the constants hold.
#include "httpd/options.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hopgate::httpd {
namespace {

// A whole number of seconds prints as seconds, anything else as milliseconds: 120000 ms gives "120
// s", 500 ms gives "500 ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Only exact multiples of 1 MiB print as MiB, so 262144 gives "256 KiB"; the KiB branch drops any
// remainder below 1024 bytes.
std::string SizeText(size_t n) {
  if (n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n >> 10) + " KiB";
}

TEST(LimitsTest, TheReadmeTableHoldsEveryLimitAtItsValue) {
  std::ifstream f(std::string(HOPGATE_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(f);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string readme = ss.str();
  const size_t from = readme.find("\n### Limits\n");
  ASSERT_NE(from, std::string::npos);
  // Searching from `from + 1` skips the line feed before the section's own heading; the section
  // ends at the next line starting with '#', or at the end of the text.
  const std::string section = readme.substr(from, readme.find("\n#", from + 1) - from);

  struct Case {
    std::string name, value;
  };
  // Kept by hand: a new limit goes unchecked until it has an entry here.
  const std::vector<Case> cases = {
      {"kTlsHandshakeTimeout", DurationText(kTlsHandshakeTimeout)},
      {"kRequestHeadTimeout", DurationText(kRequestHeadTimeout)},
      {"kIdleTimeout", DurationText(kIdleTimeout)},
      {"kLingerTime", DurationText(kLingerTime)},
      {"kLingerBytes", SizeText(kLingerBytes)},
      {"kNewConnectionGrace", DurationText(kNewConnectionGrace)},
      {"kRequestBodyTimeout", DurationText(kRequestBodyTimeout)},
      {"kSendTimeout", DurationText(kSendTimeout)},
      {"kShutdownGrace", DurationText(kShutdownGrace)},
      {"kMaxRequestBody", SizeText(kMaxRequestBody)},
      {"kMaxResponseHead", SizeText(kMaxResponseHead)},
      {"kHeaderLimit", SizeText(kHeaderLimit)},
      {"kHeaderListLimit", SizeText(kHeaderListLimit)},
      {"kHeaderBlockLimit", SizeText(kHeaderBlockLimit)},
      {"kMaxResponseHeaderBlock", SizeText(kMaxResponseHeaderBlock)},
      {"kMaxConcurrentStreams", std::to_string(kMaxConcurrentStreams)},
      {"kHandshakeDiagsPerSecond", std::to_string(kHandshakeDiagsPerSecond) + " a second"},
      {"kServerResetBurst", std::to_string(kServerResetBurst)},
      {"kServerResetsPerSecond", std::to_string(kServerResetsPerSecond) + " a second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The closing backtick keeps kMaxResponseHead from matching the row of
    // kMaxResponseHeaderBlock.
    const size_t at = section.find("(`" + c.name + "`)");
    ASSERT_NE(at, std::string::npos) << "add the limit to the README's table";
    // Only the text from the row's start up to the name is searched, so the value has to stand
    // before the name.
    const size_t row = section.rfind("\n|", at);
    const std::string before = section.substr(row, at - row);
    // The spaces around the value make it match whole: "5 s" is not found in "15 s".
    EXPECT_NE(before.find(" " + c.value + " "), std::string::npos) << "the README's row says: " << before;
  }
}

}  // namespace
}  // namespace hopgate::httpd
