/*
 * Runs tables of literal inputs through the trusted-proxy parser, the peer address parser, the
 * trust check and the choice of client address, and compares the results as text. The trust and
 * client tables write their proxy lists as plain strings and pass them through mustParse, which
 * reports a list that does not parse and carries on with an empty one. Rows run under a
 * SCOPED_TRACE, so a failure names the input or case it came from.
 */
#include "server/client_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hopgate::server {
namespace {

using namespace std::string_literals;

// Keeps list order and duplicates, so an expected vector pins the number of entries and their
// exact text as well as the ranges they cover.
std::vector<std::string> texts(const TrustedProxies& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.String());
  return out;
}

TrustedProxies mustParse(std::string_view text) {
  auto r = ParseTrustedProxies(text);
  // EXPECT and not ASSERT, because ASSERT returns void and cannot be used in a function with a
  // result. The streamed message is evaluated only on failure, so error() is not touched when
  // parsing succeeded.
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : TrustedProxies{};
}

// Blank items are dropped, not refused. A bare address becomes a full-length prefix (/32 or /128),
// a zone is dropped, and host bits and duplicates are kept. An IPv4-mapped address stays an IPv6
// entry.
TEST(ParseTrustedProxiesTest, Accepts) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {" , ,\u3000,\n", {}},
      {" 10.0.0.0/8 , ,192.168.1.1 ", {"10.0.0.0/8", "192.168.1.1/32"}},
      {"10.1.2.3/8", {"10.1.2.3/8"}},
      {"0.0.0.0/0,::/0", {"0.0.0.0/0", "::/0"}},
      {"10.0.0.1,10.0.0.1", {"10.0.0.1/32", "10.0.0.1/32"}},
      {"fe80::1%eth0", {"fe80::1/128"}},
      {"2001:DB8::/32", {"2001:db8::/32"}},
      {"2001:db8::/128", {"2001:db8::/128"}},
      {"::ffff:10.0.0.1", {"::ffff:a00:1/128"}},
      // Unicode white space: no-break space, em space, next line, ideographic space.
      {"\u00a010.0.0.1\u2003,\u0085192.0.2.0/24\u3000", {"10.0.0.1/32", "192.0.2.0/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(texts(mustParse(c.in)), c.want);
  }
}

// One bad item fails the whole list, even when the items before it are good, and the error quotes
// that item with its unprintable bytes escaped.
TEST(ParseTrustedProxiesTest, RejectsWithQuotedItem) {
  struct Case {
    std::string in;
    std::string item;  // as it appears between the quotes
  };
  // The "\xff" row is split into two literals because a hex escape takes in every hex digit that
  // follows it: "\xff1" would be one escape, not a byte and a "1".
  const Case cases[] = {
      {"010.0.0.1", "010.0.0.1"},
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"10.0.0.0/08", "10.0.0.0/08"},
      {"10.0.0.0/+8", "10.0.0.0/+8"},
      {"10.0.0.0/", "10.0.0.0/"},
      {"2001:db8::/129", "2001:db8::/129"},
      {"fe80::1%eth0/64", "fe80::1%eth0/64"},
      {"fe80::1%", "fe80::1%"},
      {"10.0.0.1%eth0", "10.0.0.1%eth0"},
      {"[::1]", "[::1]"},
      {"10.0.0.1:80", "10.0.0.1:80"},
      {"proxy.example.com", "proxy.example.com"},
      {" 10.0.0.0/8 , lb.internal , bad", "lb.internal"},  // the first bad item, trimmed
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"x\a\b\f\n\r\t\vy", "x\\a\\b\\f\\n\\r\\t\\vy"},
      {"1.2.3.4\0"s, "1.2.3.4\\x00"},
      {"\x01x\x1b\x7f", "\\x01x\\x1b\\x7f"},
      {"\xff"
       "1.2.3.4",
       "\\xff1.2.3.4"},
      {"1.2.3.4 \xe2\x80", "1.2.3.4 \\xe2\\x80"},      // a truncated sequence is not trimmed
      {"1.2.3.4\xc2\x85\x80", "1.2.3.4\\u0085\\x80"},  // nor a stray byte after a blank
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},             // an encoded surrogate is not UTF-8
      {"caf\u00e9\u00a0\u200b!", "caf\u00e9\\u00a0\\u200b!"},
      {"\u00ad\u2028\ufeff\U0001F600\U000E0001\U0010FFFD",
       "\\u00ad\\u2028\\ufeff\U0001F600\\U000e0001\\U0010fffd"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // U+FFFD itself is printable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = ParseTrustedProxies(c.in);
    // Must be an ASSERT, since the checks below read r.error(), which exists only when parsing
    // failed. The message reads *r, which is there just when this check fails.
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(texts(*r));
    EXPECT_EQ(r.error().Text(), "trusted proxy \"" + c.item + "\": not a CIDR or address");
    // Checked apart from the wording, so a change that keeps the text but loses the error class
    // still fails.
    EXPECT_TRUE(base::Is(r.error(), base::Errc::kInvalid));
  }
}

// The port is cut off without being checked, a zone is dropped, and a mapped IPv4 address comes
// back as plain IPv4. One missing bracket is tolerated, but a second port, text after the bracket
// or doubled brackets give no address.
TEST(PeerAddrTest, Forms) {
  struct Case {
    std::string in;
    const char* want;  // nullptr: no address
  };
  const Case cases[] = {
      {"10.0.0.1:80", "10.0.0.1"},
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.1:", "10.0.0.1"},
      {"1.2.3.4:not-a-port", "1.2.3.4"},
      {"10.0.0.1%eth0:80", "10.0.0.1"},
      {"[10.0.0.1]:80", "10.0.0.1"},
      {"[1.2.3.4]", "1.2.3.4"},
      {"[2001:DB8:0:0:1:0:0:1]:80", "2001:db8::1:0:0:1"},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"[fe80::1%eth0]:443", "fe80::1"},
      {"fe80::1%eth0", "fe80::1"},
      {"[::1", "::1"},
      {"::1]", "::1"},
      {"", nullptr},
      {":80", nullptr},
      {"[]:80", nullptr},
      {"junk", nullptr},
      {"example.com:80", nullptr},
      {"10.0.0.1:80:90", nullptr},
      {"[::1]:80:90", nullptr},
      {"[::1]x:80", nullptr},
      {"[[::1]]:80", nullptr},
      {"010.0.0.1:80", nullptr},
      {"10.0.0.1\0:80"s, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto a = peerAddr(c.in);
    // Rows that expect no address finish here; going on would fail the ASSERT below and compare
    // against a null pointer.
    if (c.want == nullptr) {
      EXPECT_FALSE(a.has_value()) << a->String();
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->String(), c.want);
  }
}

TEST(IsTrustedTest, FamiliesNeverMix) {
  struct Case {
    const char* trusted;
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"", "10.0.0.1", false},
      {"10.0.0.0/8", "10.200.0.1", true},
      {"10.1.2.3/8", "10.0.0.1", true},
      {"192.0.2.0/24, 10.0.0.0/8", "10.0.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"::ffff:10.0.0.1", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      {"::/0", "10.0.0.1", false},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "::ffff:10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.trusted) + " / " + c.addr);
    const auto a = netaddr::ParseAddr(c.addr);
    ASSERT_TRUE(a);
    EXPECT_EQ(isTrusted(mustParse(c.trusted), *a), c.want);
  }
}

// n items "a, a, ..." joined by ", ".
std::string repeat(const std::string& a, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + a;
  return out;
}

// The header counts only when the peer is trusted. It is then read from the right, passing over
// trusted addresses and junk, and the first untrusted address wins. If none is found the answer is
// the peer, and a peer that does not parse gives an empty string.
TEST(ClientIPTest, Table) {
  struct Case {
    const char* name;
    std::string peer, xff, trusted, want;
  };
  const Case cases[] = {
      {"no proxies: peer", "10.0.0.5:1234", "203.0.113.7", "", "10.0.0.5"},
      {"blank list: peer", "10.0.0.5:1234", "203.0.113.7", " , ", "10.0.0.5"},
      {"untrusted peer: header ignored", "192.0.2.1:80", "203.0.113.7", "10.0.0.0/8", "192.0.2.1"},
      {"one proxy hop", "10.0.0.5:1234", "203.0.113.7, 10.0.0.9", "10.0.0.0/8", "203.0.113.7"},
      {"rightmost untrusted wins", "10.0.0.5:1", "198.51.100.1, 203.0.113.7", "10.0.0.0/8",
       "203.0.113.7"},
      {"junk skipped, rest trusted", "10.0.0.5:1", "junk, 10.0.0.9", "10.0.0.0/8", "10.0.0.5"},
      {"junk skipped", "10.0.0.5:1", "203.0.113.7, junk", "10.0.0.0/8", "203.0.113.7"},
      {"no header", "10.0.0.5:1", "", "10.0.0.0/8", "10.0.0.5"},
      {"blank header", "10.0.0.5:1", " \t ", "10.0.0.0/8", "10.0.0.5"},
      {"commas only", "10.0.0.5:1", ", ,,", "10.0.0.0/8", "10.0.0.5"},
      {"empty items around", "10.0.0.5:1", ",203.0.113.7,", "10.0.0.0/8", "203.0.113.7"},
      {"unicode blanks", "10.0.0.5:1", "\u00a0203.0.113.7\u3000,\u200910.0.0.9", "10.0.0.0/8",
       "203.0.113.7"},
      {"bracketed v6 with port", "10.0.0.5:1", "[2001:db8::1]:443", "10.0.0.0/8", "2001:db8::1"},
      {"v4 with port", "10.0.0.5:1", "203.0.113.7:5555", "10.0.0.0/8", "203.0.113.7"},
      {"mapped item unmapped", "10.0.0.5:1", "::ffff:203.0.113.7", "10.0.0.0/8", "203.0.113.7"},
      {"mapped item trusted as v4", "10.0.0.5:1", "203.0.113.7, ::ffff:10.0.0.9", "10.0.0.0/8",
       "203.0.113.7"},
      {"zone dropped", "10.0.0.5:1", "fe80::1%eth0", "10.0.0.0/8", "fe80::1"},
      {"v6 canonical", "10.0.0.5:1", "2001:DB8:0:0:1:0:0:1", "10.0.0.0/8", "2001:db8::1:0:0:1"},
      {"v6 proxy", "[2001:db8::5]:443", "198.51.100.7, 2001:DB8::1", "2001:db8::/32",
       "198.51.100.7"},
      {"mapped peer trusted as v4", "[::ffff:10.0.0.5]:80", "203.0.113.7", "10.0.0.0/8",
       "203.0.113.7"},
      {"mapped trust entry never matches v4 peer", "10.0.0.1:80", "203.0.113.7", "::ffff:10.0.0.1",
       "10.0.0.1"},
      {"peer v6 canonical", "[2001:DB8:0:0:1:0:0:1]:80", "", "", "2001:db8::1:0:0:1"},
      {"peer mapped", "[::ffff:192.0.2.1]:80", "", "", "192.0.2.1"},
      {"peer unparsable", "garbage", "203.0.113.7", "", ""},
      {"peer unparsable, proxies set", "garbage", "203.0.113.7", "0.0.0.0/0", ""},
      {"20 items, last 16 trusted", "10.0.0.5:1",
       repeat("203.0.113.7", 4) + ", " + repeat("10.0.0.9", 16), "10.0.0.0/8", "10.0.0.5"},
      {"17 items, leftmost unread", "10.0.0.5:1", "203.0.113.7, " + repeat("10.0.0.9", 16),
       "10.0.0.0/8", "10.0.0.5"},
      {"16 items, leftmost read", "10.0.0.5:1", "203.0.113.7, " + repeat("10.0.0.9", 15),
       "10.0.0.0/8", "203.0.113.7"},
      {"empty items count", "10.0.0.5:1", "203.0.113.7" + std::string(16, ','), "10.0.0.0/8",
       "10.0.0.5"},
      {"15 empty items", "10.0.0.5:1", "203.0.113.7" + std::string(15, ','), "10.0.0.0/8",
       "203.0.113.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A list of " , " parses to no entries, just like "", so no peer is trusted and the header is
    // ignored.
    EXPECT_EQ(clientIP(c.peer, c.xff, mustParse(c.trusted)), c.want);
  }
}

}  // namespace
}  // namespace hopgate::server
