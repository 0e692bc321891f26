#include "store/store.h"

#include <gtest/gtest.h>

namespace hopgate::store {
namespace {

// The payload is the integer at its front after white space, in base's integer grammar (tested
// there); what follows it is ignored, and no number, or one out of range, is none.
TEST(ParsePayloadTest, Table) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {" 42 and more words", 42},
      {"\n\t-7", -7},
      {"0x1F", 31},
      {"12abc", 12},
      {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"1__0", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParsePayload(c.in), c.want);
  }
}

}  // namespace
}  // namespace hopgate::store
