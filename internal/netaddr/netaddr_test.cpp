/*
 * Checks address parsing and formatting, prefix matching, truncation, and the splitting of host
 * and port texts, mostly with tables of inputs and expected results. Parsed values are usually
 * compared through their canonical text, so a wrong formatter can fail a parsing row as well. Two
 * checks go further than fixed rows: randomly edited address texts are judged against inet_pton,
 * and formatted or joined texts are read back and must give the same value. Each loop names its
 * current input with SCOPED_TRACE, so a failure tells which row caused it.
 */
#include "netaddr/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace hopgate::netaddr {
namespace {

using namespace std::string_literals;

TEST(ParseAddrTest, AcceptsStrictFormsOnly) {
  struct Case {
    std::string in;
    Zone zone;
    const char* want;  // canonical text, or nullptr for rejection
  };
  const Case cases[] = {
      {"0.0.0.0", Zone::kReject, "0.0.0.0"},
      {"255.255.255.255", Zone::kReject, "255.255.255.255"},
      {"10.0.0.1", Zone::kReject, "10.0.0.1"},
      {"010.0.0.1", Zone::kReject, nullptr},
      {"10.0.0.01", Zone::kReject, nullptr},
      {"00.1.1.1", Zone::kReject, nullptr},
      {"256.1.1.1", Zone::kReject, nullptr},
      {"1.2.3", Zone::kReject, nullptr},
      {"1.2.3.4.", Zone::kReject, nullptr},
      {"1.2.3.4.5", Zone::kReject, nullptr},
      {"1..2.3", Zone::kReject, nullptr},
      {"+1.2.3.4", Zone::kReject, nullptr},
      {"0x1.2.3.4", Zone::kReject, nullptr},
      {" 1.2.3.4", Zone::kReject, nullptr},
      {"1.2.3.4 ", Zone::kReject, nullptr},
      {"1.2.3.4\0"s, Zone::kReject, nullptr},
      {"1.2.3.4\0junk"s, Zone::kReject, nullptr},
      {"", Zone::kReject, nullptr},
      {"example.com", Zone::kReject, nullptr},
      {"10.0.0.1%eth0", Zone::kDrop, nullptr},  // IPv4 has no zones
      {"::", Zone::kReject, "::"},
      {"::1", Zone::kReject, "::1"},
      {"FFFF::aBcD", Zone::kReject, "ffff::abcd"},
      {"0000::1", Zone::kReject, "::1"},
      {"00000::1", Zone::kReject, nullptr},
      {"1:2:3:4:5:6:7:8", Zone::kReject, "1:2:3:4:5:6:7:8"},
      {"1::2:3:4:5:6:7", Zone::kReject, "1:0:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7::8", Zone::kReject, nullptr},  // "::" must stand for a group
      {"1:2:3:4:5:6:7", Zone::kReject, nullptr},
      {"1:2:3:4:5:6:7:8:9", Zone::kReject, nullptr},
      {"1::2::3", Zone::kReject, nullptr},
      {"1:::2", Zone::kReject, nullptr},
      {":1::2", Zone::kReject, nullptr},
      {"1::2:", Zone::kReject, nullptr},
      {"g::1", Zone::kReject, nullptr},
      {"::ffff:1.2.3.4", Zone::kReject, "::ffff:102:304"},  // stays IPv6
      {"1:2:3:4:5:6:1.2.3.4", Zone::kReject, "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", Zone::kReject, nullptr},
      {"1:2:3:4:5:6::1.2.3.4", Zone::kReject, nullptr},
      {"::ffff:010.0.0.1", Zone::kReject, nullptr},
      {"::1.2.3.4:5", Zone::kReject, nullptr},
      {"[::1]", Zone::kReject, nullptr},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", Zone::kReject,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", Zone::kReject, "::ffff:ffff:ffff"},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.2555", Zone::kReject, nullptr},
      {"fe80::1%eth0", Zone::kDrop, "fe80::1"},
      {"fe80::1%eth0", Zone::kReject, nullptr},
      {"fe80::1%", Zone::kDrop, nullptr},
      {"fe80::1%a%b", Zone::kDrop, "fe80::1"},
      {"%eth0", Zone::kDrop, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto a = ParseAddr(c.in, c.zone);
    if (c.want == nullptr) {
      // The streamed message is evaluated only when the expectation fails, which is when a holds
      // an address, so the dereference never meets an empty optional.
      EXPECT_FALSE(a.has_value()) << a->String();
      continue;
    }
    // ASSERT leaves the whole test on failure, so the next line never dereferences an empty
    // optional; the remaining rows are then not run.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->String(), c.want);
  }
}

// glibc's inet_pton is the reference for the address grammar: mutations of valid and nearly valid
// texts must get the same verdict and the same bytes from both.
TEST(ParseAddrTest, AgreesWithInetPton) {
  // The 14 seeds with 3000 rounds each give 42000 texts. They cover both families, "::" at the
  // start, middle and end, and dotted tails, so a few edits land close to the edges of the
  // grammar.
  const std::vector<std::string> seeds = {
      "0.0.0.0",
      "192.168.10.255",
      "1.2.3.4",
      "::",
      "::1",
      "1::",
      "fe80::1:2",
      "2001:db8::1:0:0:1",
      "1:2:3:4:5:6:7:8",
      "::ffff:1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4",
      "abcd:EF01::9:10.0.0.255",
      "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
      "1:0:0:1::1",
  };
  // ":" and "." stand in the alphabet twice and are drawn twice as often as any other character,
  // since separators change the structure of a text. "g", "%", space and "/" belong to no valid
  // address here: "%" is refused because ParseAddr is called below with its default Zone::kReject.
  // There is no NUL, so c_str() hands inet_pton the whole text.
  const std::string alphabet = "0123456789abcdefABCDEFg:.:.% /";
  // A fixed seed makes the sequence of edits the same on each run with the same standard library,
  // so a failure can be repeated.
  std::mt19937 rng(20261215);
  // Returns an index from 0 to n - 1. n must be at least 1, since n - 1 would wrap for 0; this is
  // why the edits below test for an empty text before they pick a position in it.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int accepted = 0, total = 0;
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string s = seed;
      // One to three edits per text, as pick(3) gives 0 to 2. The edits build on each other, so
      // two erasures can empty "::"; after that only an insertion still changes the text.
      for (int edits = 1 + static_cast<int>(pick(3)); edits > 0; --edits) {
        const char c = alphabet[pick(alphabet.size())];
        switch (pick(4)) {
          case 0:
            s.insert(s.begin() + static_cast<long>(pick(s.size() + 1)), c);
            break;
          case 1:
            if (!s.empty()) s.erase(pick(s.size()), 1);
            break;
          case 2:
            if (!s.empty()) s[pick(s.size())] = c;
            break;
          default: {  // repeat a piece, to reach long groups and extra "::"
            if (s.empty()) break;
            const size_t at = pick(s.size());
            // The piece is 1 to 4 characters long and substr cuts it short at the end of the text.
            // In "1::", at = 1 and len = 2 repeat the "::" and give "1::::".
            const size_t len = 1 + pick(4);
            s.insert(at, s.substr(at, len));
          }
        }
      }
      SCOPED_TRACE(s);
      uint8_t want[16] = {};
      // Chooses the family by the same rule as ParseAddr: a text with a ":" is IPv6, any other is
      // IPv4. inet_pton has to be told the family beforehand.
      const bool v6 = s.find(':') != std::string::npos;
      // inet_pton returns 1 only for a valid text; 0 means an invalid text and -1 an unsupported
      // family.
      const bool ok = inet_pton(v6 ? AF_INET6 : AF_INET, s.c_str(), want) == 1;
      const auto got = ParseAddr(s);
      ++total;
      ASSERT_EQ(got.has_value(), ok);
      if (!ok) continue;
      ++accepted;
      const auto bytes = got->Bytes();
      EXPECT_EQ(got->Is6(), v6);
      // For IPv4, inet_pton fills only four bytes, and Bytes() keeps the address in the first four
      // of its array, so only those are compared.
      EXPECT_EQ(std::memcmp(bytes.data(), want, v6 ? 16 : 4), 0);
    }
  }
  // The corpus exercises both verdicts.
  EXPECT_GT(accepted, total / 20);
  // With 42000 texts, total / 20 is 2100, so between 2101 and 39899 of them must be accepted. A
  // change to the seeds or edits that leaves nearly all texts valid or invalid fails here instead
  // of quietly weakening the comparison.
  EXPECT_LT(accepted, total - total / 20);
}

TEST(AddrTest, FormatsRFC5952) {
  struct Case {
    // Bytes left out of a row are zero: {0, 1} is the group 0001 followed by seven zero groups,
    // hence "1::".
    std::array<uint8_t, 16> bytes;
    const char* want;
  };
  const Case cases[] = {
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 1}, "1::"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      // One zero group is not shortened.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      // The longer run wins; on a tie the leftmost.
      {{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "1:0:0:1::1"},
      {{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}, "1::1:0:0:1:0"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "::ffff:102:304"},
      // glibc writes a dotted tail for this one (IPv4-compatible form).
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      {{0xAB, 0xCD, 0x0F, 0x00, 0x00, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "abcd:f00:f0::"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Addr a = Addr::From16(c.bytes);
    EXPECT_EQ(a.String(), c.want);
    // Bytes() must return exactly what From16 took, which also checks the conversion to the two
    // host-order halves and back.
    EXPECT_EQ(a.Bytes(), c.bytes);
    const auto back = ParseAddr(c.want);  // the text reads back as the same address
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
  }
  EXPECT_EQ(Addr().String(), "");
  EXPECT_EQ(Addr::From4({192, 0, 2, 10}).String(), "192.0.2.10");
}

TEST(AddrTest, UnmapAndFamilies) {
  const Addr v4 = Addr::From4({10, 0, 0, 1});
  const auto mapped = ParseAddr("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Is4In6());
  // Both values hold the same 128 bits, because an IPv4 address is stored in its mapped form. Only
  // the family field makes them unequal, and it is all that Unmap changes.
  EXPECT_NE(*mapped, v4);
  EXPECT_EQ(mapped->Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_FALSE(v4.Is4In6());
  const auto compat = ParseAddr("::10.0.0.1");  // not mapped: stays IPv6
  ASSERT_TRUE(compat);
  // The upper half of lo_ is 0 here, not 0xffff, so Is4In6 is false and Unmap returns the address
  // as it was.
  EXPECT_EQ(compat->Unmap(), *compat);
  const auto b = v4.Bytes();
  // The four bytes are at the front of the array. Were the stored mapped form returned instead,
  // b[0] would be 0 and the 10 would be at index 12.
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(b[4], 0);
}

TEST(PrefixTest, ParseAndContains) {
  struct Case {
    const char* prefix;
    const char* want_text;  // nullptr: rejected
    std::vector<const char*> in;
    std::vector<const char*> out;
  };
  const Case cases[] = {
      {"10.1.2.3/8",
       "10.1.2.3/8",
       {"10.0.0.0", "10.255.255.255", "10.1.2.3"},
       {"11.0.0.0", "9.255.255.255"}},
      {"10.0.0.0/0", "10.0.0.0/0", {"0.0.0.0", "255.255.255.255"}, {"::", "::ffff:10.0.0.1"}},
      {"192.168.1.1/32", "192.168.1.1/32", {"192.168.1.1"}, {"192.168.1.0", "192.168.1.2"}},
      {"192.168.1.129/25",
       "192.168.1.129/25",
       {"192.168.1.128", "192.168.1.255"},
       {"192.168.1.127"}},
      {"2001:db8::/32",
       "2001:db8::/32",
       {"2001:db8::1", "2001:db8:ffff::"},
       {"2001:db9::", "32.1.13.184"}},
      {"2001:db8::1/127", "2001:db8::1/127", {"2001:db8::", "2001:db8::1"}, {"2001:db8::2"}},
      {"2001:db8::1/65", "2001:db8::1/65", {"2001:db8::7fff:0:0:0"}, {"2001:db8:0:0:8000::"}},
      {"::/0", "::/0", {"::1", "::ffff:10.0.0.1"}, {"10.0.0.1", "0.0.0.0"}},
      {"::ffff:10.0.0.1/128", "::ffff:a00:1/128", {"::ffff:10.0.0.1"}, {"10.0.0.1"}},
      {"::ffff:0.0.0.0/96", "::ffff:0:0/96", {"::ffff:1.2.3.4"}, {"1.2.3.4"}},
      {"10.0.0.0/33", nullptr, {}, {}},
      {"10.0.0.0/08", nullptr, {}, {}},
      {"10.0.0.0/+8", nullptr, {}, {}},
      {"10.0.0.0/-0", nullptr, {}, {}},
      {"10.0.0.0/ 8", nullptr, {}, {}},
      {"10.0.0.0/8 ", nullptr, {}, {}},
      {"10.0.0.0/", nullptr, {}, {}},
      {"10.0.0.0/00", nullptr, {}, {}},
      {"10.0.0.0/0008", nullptr, {}, {}},
      {"10.0.0.0/4294967304", nullptr, {}, {}},
      {"/8", nullptr, {}, {}},
      {"10.0.0.0", nullptr, {}, {}},
      {"10.0.0.0/8/8", nullptr, {}, {}},
      {"2001:db8::/129", nullptr, {}, {}},
      {"2001:db8::/128", "2001:db8::/128", {"2001:db8::"}, {"2001:db8::1"}},
      {"fe80::1%eth0/64", nullptr, {}, {}},
      {"010.0.0.0/8", nullptr, {}, {}},
      {"host.example/8", nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const auto p = ParsePrefix(c.prefix);
    if (c.want_text == nullptr) {
      EXPECT_FALSE(p.has_value()) << p->String();
      continue;
    }
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->String(), c.want_text);
    for (const char* s : c.in) {
      SCOPED_TRACE(s);
      const auto a = ParseAddr(s);
      ASSERT_TRUE(a);
      EXPECT_TRUE(p->Contains(*a));
    }
    for (const char* s : c.out) {
      SCOPED_TRACE(s);
      const auto a = ParseAddr(s);
      ASSERT_TRUE(a);
      EXPECT_FALSE(p->Contains(*a));
    }
  }
  // Both families are kNone and both masks are zero, so every other condition in Contains holds;
  // only its addr_.IsValid() test makes the answer false.
  EXPECT_FALSE(Prefix().Contains(Addr()));
  // A length of 0 is within the invalid address's BitLen() of 0, so the refusal has to come from
  // the validity of the address.
  EXPECT_FALSE(Prefix::Make(Addr(), 0));
  EXPECT_FALSE(Prefix::Make(Addr::From4({1, 2, 3, 4}), -1));
}

TEST(HostPortTest, SplitAndJoin) {
  struct Case {
    std::string_view in;
    // An empty optional means the split must fail; a pair of empty strings would be a success with
    // both parts empty.
    std::optional<std::pair<std::string_view, std::string_view>> want;
    std::string_view why;  // the reason when it fails
  };
  // Some failing texts break more than one rule, and the rows fix which reason is given.
  // "[[::1]]:80" has stray brackets, but the second "]" counts as text between "]" and ":", so the
  // reason is the missing port. In "[::1]:80:90" that text holds a ":" itself, which gives too
  // many colons.
  const Case cases[] = {
      {"127.0.0.1:80", std::pair{"127.0.0.1", "80"}, ""},
      {"example.com:http", std::pair{"example.com", "http"}, ""},
      {"[::1]:8080", std::pair{"::1", "8080"}, ""},
      {"[fe80::1%eth0]:1", std::pair{"fe80::1%eth0", "1"}, ""},
      {":8080", std::pair{"", "8080"}, ""},
      {"[]:1", std::pair{"", "1"}, ""},
      {"h:", std::pair{"h", ""}, ""},
      {"[::1]:", std::pair{"::1", ""}, ""},
      {"h", std::nullopt, "missing port in address"},
      {"", std::nullopt, "missing port in address"},
      {"[::1]", std::nullopt, "missing port in address"},
      {"[::1]x:80", std::nullopt, "missing port in address"},
      {"::1:80", std::nullopt, "too many colons in address"},
      {"[::1]:80:90", std::nullopt, "too many colons in address"},
      {"[::1:80", std::nullopt, "missing ']' in address"},
      {"a[b:80", std::nullopt, "unexpected '[' in address"},
      {"[a[b]:80", std::nullopt, "unexpected '[' in address"},
      {"a]b:80", std::nullopt, "unexpected ']' in address"},
      {"[[::1]]:80", std::nullopt, "missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string_view why;
    const std::optional<HostPort> got = SplitHostPort(c.in, &why);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << why;
    if (!got) {
      EXPECT_EQ(why, c.why);
      continue;
    }
    EXPECT_EQ(got->host, c.want->first);
    EXPECT_EQ(got->port, c.want->second);
    // Every host without brackets joins back to a text that splits into the same parts.
    const std::string joined = JoinHostPort(got->host, got->port);
    // HostPort holds views into the text it was split from, so joined must be a named string that
    // outlives again. The joined text may differ from the input: "[]:1" has an empty host and
    // joins to ":1", which still splits into the same parts.
    const std::optional<HostPort> again = SplitHostPort(joined);
    ASSERT_TRUE(again) << joined;
    EXPECT_EQ(again->host, got->host);
    EXPECT_EQ(again->port, got->port);
  }
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
  // 65535 and 65536 lie on either side of the limit. 4294967376 is 2^32 + 80 and must not wrap
  // round to port 80. "08080" is accepted, unlike a prefix length with a leading zero.
  const std::pair<std::string_view, std::optional<uint16_t>> ports[] = {
      {"0", 0},         {"80", 80},          {"08080", 8080},        {"65535", 65535},
      {"65536", std::nullopt}, {"99999", std::nullopt}, {"4294967376", std::nullopt},
      {"", std::nullopt},  {"-1", std::nullopt}, {"+80", std::nullopt}, {"http", std::nullopt},
      {" 80", std::nullopt},
  };
  for (const auto& [in, want] : ports) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ParsePort(in), want);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "8443"), ":8443");
}

// The rule every listener address goes by: the split above, an empty port for any free port,
// digits only within 0 to 65535, anything else a service name.
TEST(ListenAddrTest, DecidesHostAndPortOrRefuses) {
  struct Case {
    std::string addr;
    std::optional<ListenAddr> want;  // nullopt: refused with `why`
    std::string why;
  };
  // all_interfaces follows from an empty host, with or without brackets. "[::]:80" names an
  // address, so its flag is false. An empty port becomes "0", so ":" alone yields an empty host,
  // port "0" and the flag set.
  const std::vector<Case> cases = {
      {":8080", ListenAddr{"", "8080", true}, ""},
      {":", ListenAddr{"", "0", true}, ""},
      {"[]:80", ListenAddr{"", "80", true}, ""},
      {"127.0.0.1:9000", ListenAddr{"127.0.0.1", "9000", false}, ""},
      {"127.0.0.1:", ListenAddr{"127.0.0.1", "0", false}, ""},
      {"[::]:80", ListenAddr{"::", "80", false}, ""},
      {"[fe80::1%eth0]:80", ListenAddr{"fe80::1%eth0", "80", false}, ""},
      {"localhost:http", ListenAddr{"localhost", "http", false}, ""},
      {":65535", ListenAddr{"", "65535", true}, ""},
      {"", std::nullopt, "missing port in address"},
      {"127.0.0.1:9000:8080", std::nullopt, "too many colons in address"},
      {"[::1]", std::nullopt, "missing port in address"},
      {":99999", std::nullopt, "invalid port \"99999\" (a port is 0 to 65535)"},
      {"127.0.0.1:65536", std::nullopt, "invalid port \"65536\" (a port is 0 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("addr \"" + c.addr + "\"");
    std::string why;
    const std::optional<ListenAddr> got = ParseListenAddr(c.addr, &why);
    // Compares the optionals whole, so a row checks acceptance and all three fields of ListenAddr
    // together.
    EXPECT_EQ(got, c.want);
    // Checked for accepted rows too: why must still be empty after a success.
    EXPECT_EQ(why, c.why);
  }
}

TEST(AddrTest, Truncated) {
  const struct {
    const char* in;
    int bits;
    const char* want;
  } cases[] = {
      {"203.0.113.77", 24, "203.0.113.0"}, {"203.0.113.77", 20, "203.0.112.0"},
      {"203.0.113.77", 32, "203.0.113.77"}, {"203.0.113.77", 0, "0.0.0.0"},
      {"203.0.113.77", 99, "203.0.113.77"}, {"2001:db8:1:2::5", 48, "2001:db8:1::"},
      {"2001:db8:1:2::5", 47, "2001:db8::"}, {"2001:db8:1:2::5", 128, "2001:db8:1:2::5"},
      {"::ffff:198.51.100.23", 48, "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + "/" + std::to_string(c.bits));
    // The optional is dereferenced directly, so each row's in must be a text that ParseAddr
    // accepts.
    EXPECT_EQ(ParseAddr(c.in)->Truncated(c.bits).String(), c.want);
  }
  // Truncation does not turn the invalid address into a valid one: its BitLen() is 0, so 8 is
  // clamped to 0 and the family stays kNone.
  EXPECT_FALSE(Addr().Truncated(8).IsValid());
}

}  // namespace
}  // namespace hopgate::netaddr
