#include "store/store.h"

#include <gtest/gtest.h>

namespace hopgate::store {
namespace {

TEST(IsAddress, InetPtonStrictness) {
  const std::pair<std::string_view, bool> cases[] = {
      {"192.0.2.1", true},       {"0.0.0.0", true},          {"2001:db8::1", true},
      {"::ffff:192.0.2.1", true}, {"::", true},              {"", false},
      {"192.0.2.01", false},     {"192.0.2", false},         {"192.0.2.256", false},
      {" 192.0.2.1", false},     {"192.0.2.1 ", false},      {"192.0.2.1/24", false},
      {"fe80::1%eth0", false},   {"2001:db8::1::2", false},  {"unknown", false},
      {std::string_view("192.0.2.1\0x", 11), false},         {"1.2.3.4.5", false},
  };
  for (const auto& [ip, want] : cases) {
    SCOPED_TRACE(std::string(ip));
    EXPECT_EQ(IsAddress(ip), want);
  }
}

}  // namespace
}  // namespace hopgate::store
