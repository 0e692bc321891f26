#include "tracking/automated.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace hopgate::tracking {
namespace {

TEST(IsAutomated, PeopleAndPrograms) {
  struct Case {
    const char* method;
    const char* ua;
    bool automated;
  };
  const Case cases[] = {
      // People, on the usual browsers.
      {"GET", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36", false},
      {"GET", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1", false},
      {"GET", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", false},
      {"POST", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15", false},
      {"GET", "x", false},
      // What is not a click, whatever the agent.
      {"HEAD", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", true},
      {"GET", "", true},
      // Crawlers, previews, monitors, clients, in any case.
      {"GET", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", true},
      {"GET", "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm) Chrome/116.0.1938.76 Safari/537.36", true},
      {"GET", "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)", true},
      {"GET", "Twitterbot/1.0", true},
      {"GET", "Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)", true},
      {"GET", "TelegramBot (like TwitterBot)", true},
      {"GET", "WhatsApp/2.23.20.0 A", true},
      {"GET", "Mozilla/5.0 (Windows NT 6.1; WOW64) SkypeUriPreview Preview/0.5 skype-url-preview@microsoft.com", true},
      {"GET", "Mozilla/5.0 (compatible; Discordbot/2.0; +https://discordapp.com)", true},
      {"GET", "Mozilla/5.0 (compatible; UptimeRobot/2.0; http://www.uptimerobot.com/)", true},
      {"GET", "Pingdom.com_bot_version_1.4_(http://www.pingdom.com/)", true},
      {"GET", "curl/8.5.0", true},
      {"GET", "Wget/1.21.3", true},
      {"GET", "python-requests/2.31.0", true},
      {"GET", "Go-http-client/1.1", true},
      {"GET", "GOOGLEBOT", true},
      {"GET", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.6099.71 Safari/537.36", true},
      {"GET", "cu", false},  // shorter than any mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.ua);
    EXPECT_EQ(IsAutomated(c.method, c.ua), c.automated);
  }
}

// Every mark is found wherever it stands in the agent and whatever its case, and the README shows
// the same list an operator reads.
TEST(IsAutomated, EveryMarkMatchesAndIsListedInTheReadme) {
  std::ifstream f(std::string(HOPGATE_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(f);
  std::stringstream readme;
  readme << f.rdbuf();
  for (const std::string_view mark : AutomatedAgents()) {
    const std::string m(mark);
    SCOPED_TRACE(m);
    ASSERT_GE(m.size(), 5u);
    for (char c : m) ASSERT_FALSE(c >= 'A' && c <= 'Z');
    std::string upper = m;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    EXPECT_TRUE(IsAutomated("GET", m));
    EXPECT_TRUE(IsAutomated("GET", "Mozilla/5.0 (x) " + upper + " tail"));
    for (const std::string& pad : {"", "x", "xx", "xxx", "xxxx", "xxxxx"}) {
      EXPECT_TRUE(IsAutomated("GET", pad + m)) << pad;
      EXPECT_TRUE(IsAutomated("GET", pad + m + pad)) << pad;
    }
    EXPECT_FALSE(IsAutomated("GET", m.substr(0, m.size() - 1) + "\x01"));
    EXPECT_NE(readme.str().find("`" + m + "`"), std::string::npos) << "add it to the README's list";
  }
}

}  // namespace
}  // namespace hopgate::tracking
