/*
 * Checks path cleaning, redirect target resolution, query joining and the two escapers against
 * exact expected strings. The tables hold chosen edge cases, while the last test compares the
 * escapers with plain byte-by-byte versions over every byte value at many positions. Most of the
 * helpers append to or edit the caller's string, so each check starts from a fresh or cleared one.
 */
#include "server/paths.h"

#include <gtest/gtest.h>

namespace hopgate::server {
namespace {

// Take "/a/b/../": the segments build "/a/b", ".." cuts it back to "/a", and the input's final "/"
// is put back, giving "/a/". Escapes are not decoded, so "%2e%2e" is an ordinary segment, as is
// "...".
TEST(PathsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"}, {"/", "/"}, {"abc", "/abc"}, {"//abc", "/abc"}, {"/a//b///c", "/a/b/c"},
      {"/abc/./", "/abc/"}, {"/abc/.", "/abc"}, {"/x/../abc", "/abc"}, {"/..", "/"},
      {"/../../a", "/a"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}, {"/a/%2e%2e/b", "/a/%2e%2e/b"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"}, {"/abc/", "/abc/"}, {"/./", "/"}, {"/.../a", "/.../a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// "../up" against "/a/b" joins the directory "/a/" to the target and cleans "/a/../up" to "/up".
// The query is split off first, so dots and slashes in it survive. "1a:b" has no scheme, as it
// starts with a digit, and the colon in its first segment then makes it invalid, so it is kept as
// is.
TEST(PathsTest, ResolveTarget) {
  struct Case {
    const char* target;
    const char* req_path;
    const char* want;
  } cases[] = {
      {"next", "/a/b", "/a/next"},
      {"", "/a/b", "/a/"},
      {"../up", "/a/b", "/up"},
      {"?x=1", "/a/b", "/a/?x=1"},
      {"/abs/./x/../y", "/a/b", "/abs/y"},
      {"/t/", "/a", "/t/"},
      {"https://example.com/a/../b", "/a", "https://example.com/a/../b"},
      {"//cdn.example.com/x/../y", "/a", "//cdn.example.com/x/../y"},
      {"mailto:someone@example.com", "/a", "mailto:someone@example.com"},
      {"x", "", "/x"},
      {"x/y?q=/../", "/dir/code", "/dir/x/y?q=/../"},
      // References that do not parse are sent unchanged.
      {"bad%zz", "/a/b", "bad%zz"},
      {":nothing", "/a/b", ":nothing"},
      {"1a:b", "/a/b", "1a:b"},
      {"a\r\nSet-Cookie: x", "/a/b", "a\r\nSet-Cookie: x"},
      // The query is not checked for escapes.
      {"p?x=%zz", "/a/b", "/a/p?x=%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string out;
    ResolveTarget(out, c.target, c.req_path);
    EXPECT_EQ(out, c.want);
  }
}

TEST(PathsTest, AppendQuery) {
  struct Case {
    const char* url;
    const char* query;
    const char* want;
  } cases[] = {
      {"https://t.example/p", "utm_source=news", "https://t.example/p?utm_source=news"},
      {"https://t.example/p?a=1", "utm_source=news", "https://t.example/p?a=1&utm_source=news"},
      {"https://t.example/p?a=1&b=2", "u=1&u=2", "https://t.example/p?a=1&b=2&u=1&u=2"},
      {"https://t.example/p?", "u=1", "https://t.example/p?u=1"},
      {"https://t.example/p?a=1&", "u=1", "https://t.example/p?a=1&u=1"},
      {"https://t.example/p#top", "u=1", "https://t.example/p?u=1#top"},
      {"https://t.example/p?a=1#top", "u=1", "https://t.example/p?a=1&u=1#top"},
      {"https://t.example/p#top?x=1", "u=1", "https://t.example/p?u=1#top?x=1"},
      {"https://t.example/p#", "u=1", "https://t.example/p?u=1#"},
      {"https://t.example", "u=1", "https://t.example?u=1"},
      {"/a/next", "u=1", "/a/next?u=1"},
      {"https://t.example/p", "u=a#b", "https://t.example/p?u=a%23b"},
      {"https://t.example/p#f", "#a##", "https://t.example/p?%23a%23%23#f"},
      {"https://t.example/p?a=1#top", "", "https://t.example/p?a=1#top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " + " + c.query);
    std::string url = c.url;
    AppendQuery(url, c.query);
    EXPECT_EQ(url, c.want);
  }
}

// The two escapers replace different bytes: a Location value keeps quotes, "&" and "<" but encodes
// bytes from 0x80 up, while the HTML form leaves those bytes alone.
TEST(PathsTest, LocationAndHTMLEscaping) {
  std::string loc;
  AppendLocationValue(loc, "/caf\xc3\xa9?a=1&b=<2>\r\nX: y");
  EXPECT_EQ(loc, "/caf%c3%a9?a=1&b=<2>%0d%0aX: y");
  loc.clear();
  // The length is given because the literal holds a NUL, which would otherwise end it after "/".
  // Eight bytes also fill exactly one step of the escaper.
  AppendLocationValue(loc, std::string("/\x00\x01\t\x1f \x7e\x7f", 8));
  EXPECT_EQ(loc, "/%00%01%09%1f ~%7f");
  loc.clear();
  AppendLocationValue(loc, "\xff\xfe/ok");  // escapes back to back, and one first
  EXPECT_EQ(loc, "%ff%fe/ok");
  std::string html;
  AppendHTMLEscaped(html, "a&b<c>\"d'e\xc3\xa9");
  EXPECT_EQ(html, "a&amp;b&lt;c&gt;&#34;d&#39;e\xc3\xa9");
  html.clear();
  // Shorter than eight bytes, so it goes straight to the byte loop, and the run copied between the
  // two "&" is empty.
  AppendHTMLEscaped(html, "&&x>");
  EXPECT_EQ(html, "&amp;&amp;x&gt;");
}

// Every byte the escapers replace, at every place within and around the eight-byte steps they
// test at once, against the plain byte-by-byte rule.
TEST(PathsTest, EscapersAgreeWithTheByteRuleAtEveryOffset) {
  auto location = [](std::string_view s) {
    std::string out;
    for (const char ch : s) {
      // Where char is signed, a byte such as 0xc3 would be negative, fail the range test and index
      // kHex below zero.
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7f) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += ch;
      }
    }
    return out;
  };
  // Repeats the entity table of AppendHTMLEscaped, so a change to one has to be made in both.
  auto html = [](std::string_view s) {
    std::string out;
    for (const char c : s) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
    return out;
  };
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 20; ++at) {
      // These lengths put the tested byte last, one before the end, eight before the end (the same
      // place in the next step), or inside three whole steps. For at = 3 they are 4, 5, 12 and 24.
      for (const size_t len : {at + 1, at + 2, at + 9, size_t{24}}) {
        if (len <= at) continue;
        std::string s(len, 'a');
        s[at] = static_cast<char>(b);
        // Of b and 0xff - b one is below 0x80 and the other is not, so low and high bytes meet in
        // one string. Skipped when the tested byte is the last, which this would overwrite.
        if (at + 1 < len) s[len - 1] = static_cast<char>(0xff - b);  // a second one further on
        SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at << " of " << len);
        std::string got;
        AppendLocationValue(got, s);
        // ASSERT stops at the first mismatch; the loops build 20480 strings, and a broken escaper
        // could otherwise report thousands of them.
        ASSERT_EQ(got, location(s));
        got.clear();
        AppendHTMLEscaped(got, s);
        ASSERT_EQ(got, html(s));
      }
    }
  }
}

}  // namespace
}  // namespace hopgate::server
