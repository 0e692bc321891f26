// Where a listener goes, decided from the address text alone: no sockets, no resolver. The rule
// itself is netaddr's (netaddr_test); the listener reports its refusals as failures to listen.
#include "listen.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hopgate::httpd {
namespace {

TEST(ParseListenAddrTest, RefusalsAreFailuresToListen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:9000:8080", "listen tcp 127.0.0.1:9000:8080: too many colons in address"},
      {":99999", "listen tcp :99999: invalid port \"99999\" (a port is 0 to 65535)"},
  };
  for (const auto& [addr, text] : cases) {
    SCOPED_TRACE(addr);
    const base::Result<ListenAddr> got = ParseListenAddr(addr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, text);
    EXPECT_TRUE(base::Is(got.error(), base::Errc::kUnavailable));
  }
  const base::Result<ListenAddr> ok = ParseListenAddr("[::1]:8443");
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(*ok, (ListenAddr{"::1", "8443", false}));
}

}  // namespace
}  // namespace hopgate::httpd
