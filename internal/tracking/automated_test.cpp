/*
 * Checks the classifier behind Automated() from the outside: each case passes a method and a
 * User-Agent and compares the answer with the exact reason expected, or with nullopt for a person.
 * Hand-written tables pin the order of the checks and the verdicts on real-world agents. A last
 * test walks the live list from AutomatedAgents(), builds agents from every mark and looks the
 * mark up in the README, which it reads from the source tree at run time. The tests share no state
 * of their own, so they may run in any order.
 */
#include "tracking/automated.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace hopgate::tracking {
namespace {

// nullopt is the answer when no check of Automated() gave a reason to skip the click.
constexpr std::optional<SkipReason> kPerson = std::nullopt;
// Stands for a match in the User-Agent only. Rows that expect kHead or kNoAgent spell it out, so
// an answer that is right to skip but for the wrong reason still fails.
constexpr std::optional<SkipReason> kProgram = SkipReason::kAgent;

// Pins the order of the checks as well as their results: the method is looked at first, then an
// empty agent, then the marks. HEAD with "curl/8.5.0" has two possible reasons and must give
// kHead, and HEAD with "" must give kHead rather than kNoAgent.
TEST(Automated, MethodAndMissingAgent) {
  // A browser's agent that holds no mark, so in the HEAD row the method alone can decide the
  // answer.
  const char* firefox = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
  struct Case {
    const char* method;
    // Must not be null, because both the trace text and the string_view parameter are built from
    // it; an empty agent is written "".
    const char* ua;
    std::optional<SkipReason> want;
  } cases[] = {
      {"GET", firefox, kPerson},
      {"POST", firefox, kPerson},
      {"GET", "x", kPerson},
      {"GET", "cu", kPerson},  // shorter than any mark
      {"HEAD", firefox, SkipReason::kHead},
      {"HEAD", "", SkipReason::kHead},
      {"HEAD", "curl/8.5.0", SkipReason::kHead},
      {"GET", "", SkipReason::kNoAgent},
      {"GET", "curl/8.5.0", kProgram},
      {"GET", "GOOGLEBOT", kProgram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.ua);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(Automated(c.method, c.ua), c.want);
  }
}

// Per vendor, agents of people (browsers, and the in-app browsers of the vendor's own apps) and of
// the vendor's programs (crawlers, link-preview fetchers), as the vendors publish their formats.
// A person must never be taken for a program; Viber and Tumblr publish no crawler format that
// tells their fetchers from their apps, so only their apps are here.
TEST(Automated, PeopleInAppBrowsersAndTheSameVendorsCrawlers) {
  // A row may be caught by a general mark instead of the vendor's name. No mark names Sogou: in
  // "Sogou web spider/4.0(+http..." the word "spider" starts at byte 10, the scan stops at byte 12
  // on "ide", which stands at offset 2 of that mark, and the comparison from byte 10 succeeds.
  // "SogouMobileBrowser" holds no mark and stays a person.
  struct Case {
    // Only labels a failure; it plays no part in the verdict.
    const char* vendor;
    const char* ua;
    std::optional<SkipReason> want;
  } cases[] = {
      {"snapchat", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 Snapchat/12.70.0.40 (like Safari/8618.1.15.10.15, panda)", kPerson},
      {"snapchat", "Mozilla/5.0 (Linux; Android 14; Pixel 8 Build/UQ1A.240205.004; wv) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/122.0.6261.105 Mobile Safari/537.36 Snapchat/12.75.0.37 (like Safari/604.1)", kPerson},
      {"snapchat", "Mozilla/5.0 (compatible; Snap URL Preview Service; bot; snapchat; https://developers.snap.com/robots)", kProgram},
      {"sogou", "Mozilla/5.0 (Linux; Android 10; MI 9 Build/QKQ1.190825.002; wv) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/78.0.3904.108 Mobile Safari/537.36 SogouMobileBrowser/5.38.8", kPerson},
      {"sogou", "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/86.0.4240.198 Safari/537.36 SE 2.X MetaSr 1.0", kPerson},
      {"sogou", "Sogou web spider/4.0(+http://www.sogou.com/docs/help/webmasters.htm#07)", kProgram},
      {"sogou", "Sogou inst spider/4.0(+http://www.sogou.com/docs/help/webmasters.htm#07)", kProgram},
      {"sogou", "Sogou Pic Spider/3.0(+http://www.sogou.com/docs/help/webmasters.htm#07)", kProgram},
      {"flipboard", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 Flipboard/4.3.21", kPerson},
      {"flipboard", "Mozilla/5.0 (compatible; FlipboardProxy/1.2; +http://flipboard.com/browserproxy)", kProgram},
      {"flipboard", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.11; rv:49.0) Gecko/20100101 Firefox/49.0 (FlipboardProxy/1.6; +http://flipboard.com/browserproxy)", kProgram},
      {"flipboard", "FlipboardRSS/1.2 (+http://flipboard.com/browserproxy)", kProgram},
      {"viber", "Mozilla/5.0 (Linux; Android 13; SM-A536B Build/TP1A.220624.014; wv) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/119.0.6045.163 Mobile Safari/537.36 Viber/20.8.0.2", kPerson},
      {"tumblr", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 Tumblr/iPhone/33.3/333010/17.1.2/tumblr", kPerson},
      {"meta", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 [FBAN/FBIOS;FBAV/447.0.0.39.111;FBBV/553580215;FBDV/iPhone15,2;FBMD/iPhone;FBSN/iOS;FBSV/17.2;FBSS/3;FBCR/;FBID/phone;FBLC/en_US;FBOP/80]", kPerson},
      {"meta", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 Instagram 312.0.0.32.112 (iPhone15,2; iOS 17_2; en_US; en; scale=3.00; 1179x2556; 548375166)", kPerson},
      {"meta", "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", kProgram},
      {"meta", "WhatsApp/2.23.20.0 A", kProgram},
      {"google", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) GSA/300.0.598994205 Mobile/15E148 Safari/604.1", kPerson},
      {"google", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36", kPerson},
      {"google", "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.71 Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", kProgram},
      {"google", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.6099.71 Safari/537.36", kProgram},
      {"microsoft", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91", kPerson},
      {"microsoft", "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm) Chrome/116.0.1938.76 Safari/537.36", kProgram},
      {"microsoft", "Mozilla/5.0 (Windows NT 6.1; WOW64) SkypeUriPreview Preview/0.5 skype-url-preview@microsoft.com", kProgram},
      {"apple", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1", kPerson},
      {"apple", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/13.1.1 Safari/605.1.15 (Applebot/0.1; +http://www.apple.com/go/applebot)", kProgram},
      {"linkedin", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 [LinkedInApp]/9.29.6270", kPerson},
      {"linkedin", "LinkedInBot/1.0 (compatible; Mozilla/5.0; Apache-HttpClient +http://www.linkedin.com)", kProgram},
      {"pinterest", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 [Pinterest/iOS]", kPerson},
      {"pinterest", "Mozilla/5.0 (compatible; Pinterestbot/1.0; +http://www.pinterest.com/bot.html)", kProgram},
      {"x", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 Twitter for iPhone/10.21", kPerson},
      {"x", "Twitterbot/1.0", kProgram},
      {"discord", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) discord/1.0.9028 Chrome/120.0.6099.291 Electron/28.2.10 Safari/537.36", kPerson},
      {"discord", "Mozilla/5.0 (compatible; Discordbot/2.0; +https://discordapp.com)", kProgram},
      {"baidu", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 SP-engine/2.84.0 main%2F1.0 baiduboxapp/13.47.0.10 (Baidu; P2 17.2) NABar/1.0", kPerson},
      {"baidu", "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)", kProgram},
      {"yandex", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 YaBrowser/24.1.0.0 Safari/537.36", kPerson},
      {"yandex", "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)", kProgram},
      {"bytedance", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 musical_ly_32.5.0 JsSdk/2.0 NetType/WIFI Channel/App Store ByteLocale/en Region/US", kPerson},
      {"bytedance", "Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) Mobile Safari/537.36 (compatible; Bytespider; spider-feedback@bytedance.com)", kProgram},
      {"kakao", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 KAKAOTALK 10.4.5", kPerson},
      {"kakao", "facebookexternalhit/1.1; kakaotalk-scrap/1.0; +https://devtalk.kakao.com/t/scrap/33984", kProgram},
      {"slack", "Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)", kProgram},
      {"telegram", "TelegramBot (like TwitterBot)", kProgram},
      {"mastodon", "http.rb/5.1.1 (Mastodon/4.2.1; +https://mastodon.social/)", kProgram},
      {"monitor", "Mozilla/5.0 (compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)", kProgram},
      {"monitor", "Pingdom.com_bot_version_1.4_(http://www.pingdom.com/)", kProgram},
      {"client", "Wget/1.21.3", kProgram},
      {"client", "python-requests/2.31.0", kProgram},
      {"client", "Go-http-client/1.1", kProgram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + ": " + c.ua);
    // The method is GET throughout, since HEAD would be answered before the agent is looked at and
    // the row would prove nothing about the marks.
    EXPECT_EQ(Automated("GET", c.ua), c.want);
  }
}

// Every mark is found wherever it stands in the agent and whatever its case, and the README shows
// the same list an operator reads.
TEST(Automated, EveryMarkMatchesAndIsListedInTheReadme) {
  // HOPGATE_SOURCE_DIR has to be defined by the build as a string naming the directory that holds
  // README.md.
  std::ifstream f(std::string(HOPGATE_SOURCE_DIR) + "/README.md");
  // Stops here when the README cannot be opened; otherwise the text would be empty and every mark
  // would be reported as not listed.
  ASSERT_TRUE(f);
  std::stringstream readme;
  readme << f.rdbuf();
  // Runs over the list the matcher itself is built from, so a newly added mark is tested without a
  // change here.
  for (const std::string_view mark : AutomatedAgents()) {
    const std::string m(mark);
    SCOPED_TRACE(m);
    // Five is the matcher's kMinMark. The scan looks at three bytes at every third position, and
    // one such triple must lie wholly inside the mark. A mark of four bytes at position 1 covers
    // bytes 1 to 4, while the scan reads 0 to 2 and 3 to 5, so it would be stepped over.
    ASSERT_GE(m.size(), 5u);
    // The comparison folds the agent's bytes but not the mark's, so a mark with an upper-case
    // letter could never match.
    for (char c : m) ASSERT_FALSE(c >= 'A' && c <= 'Z');
    std::string upper = m;
    // Only a to z change; digits and signs stay as they are, so "+http" becomes "+HTTP".
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    EXPECT_EQ(Automated("GET", m), kProgram);
    // The text in front is 16 bytes long, so the mark is met at byte 18, by its triple at offset
    // 2, with other text on both sides.
    EXPECT_EQ(Automated("GET", "Mozilla/5.0 (x) " + upper + " tail"), kProgram);
    // Lengths 0 to 5 put the mark at every remainder of the scan's step of three, twice over, so
    // each of the three triples recorded for a mark has to lead to a match.
    for (const char* pad : {"", "x", "xx", "xxx", "xxxx", "xxxxx"}) {
      // Here the mark ends the agent, which exercises the read of the last three bytes, where a
      // load of four would run past the end. "xjava/" has 6 bytes: at position 3 only "va/" is
      // left, and it must still be found.
      EXPECT_EQ(Automated("GET", pad + m), kProgram) << pad;
      EXPECT_EQ(Automated("GET", pad + m + pad), kProgram) << pad;
    }
    // Changing the last byte must undo the match, so the comparison has to reach the mark's end:
    // "curl\x01" still hits on "cur" but differs at the fifth byte. This also means that no mark
    // may contain another one that ends before its own last byte. With "flipboard" in the list,
    // the altered "flipboardproxy" would still match and fail here.
    EXPECT_EQ(Automated("GET", m.substr(0, m.size() - 1) + "\x01"), kPerson);
    // The backquotes make the whole mark count: `baiduspider` in the README does not vouch for
    // "spider". The search covers the entire text and goes one way only, so a README entry that is
    // no longer a mark goes unnoticed.
    EXPECT_NE(readme.str().find("`" + m + "`"), std::string::npos) << "add it to the README's list";
  }
}

}  // namespace
}  // namespace hopgate::tracking
