#include "store/store.h"

#include <gtest/gtest.h>

namespace hopgate::store {
namespace {

TEST(ParsePayloadTest, Table) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {" 42 and more words", 42},
      {"\n\t-7", -7},
      {"+9", 9},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"017", 15},
      {"0", 0},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"12abc", 12},
      {"09", 0},
      {"0b2", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParsePayload(c.in), c.want);
  }
}

}  // namespace
}  // namespace hopgate::store
