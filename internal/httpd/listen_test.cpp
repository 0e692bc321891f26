// Where a listener goes, decided from the address text alone: no sockets, no resolver.
#include "listen.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hopgate::httpd {
namespace {

TEST(ParseListenAddrTest, DecidesHostAndPortOrRefuses) {
  struct Case {
    std::string addr;
    std::optional<ListenAddr> want;  // nullopt: refused with `refusal`
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {":8080", ListenAddr{"", "8080", true}, ""},
      {":", ListenAddr{"", "0", true}, ""},
      {"[]:80", ListenAddr{"", "80", true}, ""},
      {"127.0.0.1:9000", ListenAddr{"127.0.0.1", "9000", false}, ""},
      {"127.0.0.1:", ListenAddr{"127.0.0.1", "0", false}, ""},
      {"0.0.0.0:8080", ListenAddr{"0.0.0.0", "8080", false}, ""},
      {"[::1]:8443", ListenAddr{"::1", "8443", false}, ""},
      {"[::]:80", ListenAddr{"::", "80", false}, ""},
      {"[fe80::1%eth0]:80", ListenAddr{"fe80::1%eth0", "80", false}, ""},
      {"localhost:http", ListenAddr{"localhost", "http", false}, ""},
      {"", std::nullopt, "listen tcp : missing port in address"},
      {"8080", std::nullopt, "listen tcp 8080: missing port in address"},
      {"::1:8080", std::nullopt, "listen tcp ::1:8080: too many colons in address"},
      {"127.0.0.1:9000:8080", std::nullopt, "listen tcp 127.0.0.1:9000:8080: too many colons in address"},
      {"[::1]", std::nullopt, "listen tcp [::1]: missing port in address"},
      {"[[::1]]:8080", std::nullopt, "listen tcp [[::1]]:8080: missing port in address"},
      {"[::1:8080", std::nullopt, "listen tcp [::1:8080: missing ']' in address"},
      {"[::1]x:8080", std::nullopt, "listen tcp [::1]x:8080: missing port in address"},
      {"a]:80", std::nullopt, "listen tcp a]:80: unexpected ']' in address"},
      {"a[:80", std::nullopt, "listen tcp a[:80: unexpected '[' in address"},
      {":65535", ListenAddr{"", "65535", true}, ""},
      {":99999", std::nullopt, "listen tcp :99999: invalid port \"99999\" (a port is 0 to 65535)"},
      {"127.0.0.1:65536", std::nullopt,
       "listen tcp 127.0.0.1:65536: invalid port \"65536\" (a port is 0 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("addr \"" + c.addr + "\"");
    const base::Result<ListenAddr> got = ParseListenAddr(c.addr);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(got->host, c.want->host);
      EXPECT_EQ(got->port, c.want->port);
      EXPECT_EQ(got->all_interfaces, c.want->all_interfaces);
    } else {
      ASSERT_FALSE(got.has_value()) << got->host << " " << got->port;
      EXPECT_EQ(got.error().text, c.refusal);
      EXPECT_TRUE(base::Is(got.error(), base::Errc::kUnavailable));
    }
  }
}

}  // namespace
}  // namespace hopgate::httpd
