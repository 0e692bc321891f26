#include "server/paths.h"

#include <gtest/gtest.h>

namespace hopgate::server {
namespace {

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
      {"https://t.example/p?a=1#top", "", "https://t.example/p?a=1#top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " + " + c.query);
    std::string url = c.url;
    AppendQuery(url, c.query);
    EXPECT_EQ(url, c.want);
  }
}

TEST(PathsTest, LocationAndHTMLEscaping) {
  std::string loc;
  AppendLocationValue(loc, "/caf\xc3\xa9?a=1&b=<2>\r\nX: y");
  EXPECT_EQ(loc, "/caf%c3%a9?a=1&b=<2>%0d%0aX: y");
  loc.clear();
  AppendLocationValue(loc, std::string("/\x00\x01\t\x1f \x7e\x7f", 8));
  EXPECT_EQ(loc, "/%00%01%09%1f ~%7f");
  std::string html;
  AppendHTMLEscaped(html, "a&b<c>\"d'e\xc3\xa9");
  EXPECT_EQ(html, "a&amp;b&lt;c&gt;&#34;d&#39;e\xc3\xa9");
}

}  // namespace
}  // namespace hopgate::server
