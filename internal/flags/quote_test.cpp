#include "flags/quote.h"

#include <gtest/gtest.h>

namespace hopgate::flags {
namespace {

TEST(QuoteTest, EscapesLikeGoQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"8080", R"("8080")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\u00e9 \u00b5s \u03bcs \U0001F600", "\"caf\u00e9 \u00b5s \u03bcs \U0001F600\""},
      {"\xff", R"("\xff")"},                        // never a UTF-8 byte
      {"a\xc3", R"("a\xc3")"},                      // truncated sequence
      {"\xe2\x82", R"("\xe2\x82")"},                // each byte of a broken sequence on its own
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                // overlong form
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD is printable
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"\u200b\u202e\ufeff", R"("\u200b\u202e\ufeff")"},
      {"\ue000\U000E0001\U0010FFFD", R"("\ue000\U000e0001\U0010fffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace hopgate::flags
