#include "tracking/automated.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace hopgate::tracking {
namespace {

// The list is data: add a program's mark here (lower case, five bytes at least) and to the
// README's list. "+http" catches the many crawlers that follow the convention of a contact URL
// in their User-Agent, which browsers never carry. A vendor's name alone is no mark when the
// vendor's app has a browser of its own that names the app in its agent (Snapchat, Sogou,
// Flipboard, Viber, Tumblr): a person clicking in it would be left out. Such a vendor's crawler
// is caught by the name it gives itself ("snap url preview", "flipboardproxy"), by "spider" or
// "+http", or not at all: a preview counted as a click costs less than a person left out.
constexpr std::string_view kAgents[] = {
    // Crawlers of search engines, AI assistants, archives and SEO tools.
    "googlebot", "google-inspectiontool", "googleother", "adsbot-google", "mediapartners-google",
    "apis-google", "feedfetcher-google", "google-read-aloud", "bingbot", "bingpreview", "msnbot",
    "adidxbot", "slurp", "duckduckbot", "baiduspider", "yandex", "exabot", "seznambot",
    "applebot", "petalbot", "bytespider", "gptbot", "chatgpt-user", "oai-searchbot", "claudebot",
    "claude-web", "anthropic-ai", "perplexitybot", "ccbot", "amazonbot", "ahrefsbot", "semrushbot",
    "mj12bot", "dotbot", "rogerbot", "dataforseobot", "blexbot", "screaming frog", "ia_archiver",
    "archive.org_bot", "crawler", "spider", "+http",
    // Link previews of social networks and messengers.
    "facebookexternalhit", "facebookcatalog", "meta-externalagent", "twitterbot", "linkedinbot",
    "slackbot", "slack-imgproxy", "discordbot", "telegrambot", "whatsapp", "skypeuripreview",
    "pinterestbot", "redditbot", "vkshare", "embedly", "iframely", "quora link preview",
    "flipboardproxy", "flipboardrss", "bitlybot", "snap url preview", "kakaotalk-scrap", "mastodon",
    "pleroma", "misskey", "cardyb", "microsoftpreview",
    // Uptime monitors and health checks.
    "uptimerobot", "pingdom", "statuscake", "site24x7", "newrelicpinger", "datadog", "betteruptime",
    "freshping", "hetrixtools", "checkly", "updown.io", "nagios", "zabbix", "blackbox exporter",
    "kube-probe", "elb-healthchecker", "googlehc",
    // HTTP clients of the command line and of programming languages; headless browsers.
    "curl/", "wget/", "httpie/", "python-requests", "python-urllib", "python-httpx", "aiohttp",
    "go-http-client", "java/", "apache-httpclient", "okhttp", "axios/", "node-fetch", "undici",
    "libwww-perl", "guzzlehttp", "faraday", "postmanruntime", "insomnia", "powershell", "winhttp",
    "libcurl", "reqwest", "scrapy", "dart:io", "aria2", "headlesschrome", "phantomjs",
    "lighthouse", "puppeteer", "playwright",
};

constexpr uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// Every mark is at least this long, so every occurrence of one covers three bytes in a row that
// start at a multiple of kStep (below): the scan looks at those only.
constexpr size_t kMinMark = 5;
constexpr size_t kStep = kMinMark - 2;

// A scan of the User-Agent that costs about one table look-up per kStep bytes: a bitmap, indexed
// by a hash of three bytes, of the triples that stand in the first kStep places of a mark tells
// where a mark may stand, and only there are the marks with that hash compared. Browsers' agents,
// which hold no mark, reach a comparison a few times per scan.
class Matcher {
 public:
  Matcher() : bucket_(1 << 16, 0) {
    for (unsigned c = 0; c < 256; ++c) lower_[c] = lower(static_cast<uint8_t>(c));
    for (const std::string_view a : kAgents) {
      if (a.size() < kMinMark) std::abort();  // the scan would step over it
      for (size_t off = 0; off < kStep; ++off) {
        const unsigned h = hashOf(tripleAt(reinterpret_cast<const uint8_t*>(a.data()) + off));
        if (bucket_[h] == 0) {
          lists_.emplace_back();
          if (lists_.size() > 0xffff) std::abort();
          bucket_[h] = static_cast<uint16_t>(lists_.size());
          bits_[h / 64] |= uint64_t{1} << (h % 64);
        }
        lists_[bucket_[h] - 1].push_back({a, off});
      }
    }
  }

  bool Matches(std::string_view ua) const {
    const auto* p = reinterpret_cast<const uint8_t*>(ua.data());
    const size_t n = ua.size();
    for (size_t i = 0; i + 2 < n; i += kStep) {
      const unsigned h = hashOf(i + 3 < n ? wordAt(p + i) : tripleAt(p + i));
      if ((bits_[h / 64] >> (h % 64) & 1) == 0) continue;
      for (const Candidate& c : lists_[bucket_[h] - 1]) {
        if (c.offset > i) continue;
        const size_t at = i - c.offset;
        if (c.mark.size() <= n - at && equalFolded(p + at, c.mark)) return true;
      }
    }
    return false;
  }

 private:
  struct Candidate {
    std::string_view mark;
    size_t offset;  // where the triple stands in the mark
  };

  // Three bytes from p, in the low 24 bits. The fourth byte of wordAt is ignored by hashOf, which
  // lets the scan read four bytes with one load while at least four remain.
  static uint32_t tripleAt(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16; }
  static uint32_t wordAt(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
  }

  // 16 bits of the three low bytes of w, each with its 0x20 bit set: that turns an upper-case
  // letter into its lower case and leaves every byte that lower() leaves alone alike on both
  // sides, so a folded match always lands on a set bit (other bytes may collide; the comparison
  // sorts them out).
  static unsigned hashOf(uint32_t w) { return ((w | 0x202020u) & 0xffffffu) * 0x9E3779B1u >> 16; }

  bool equalFolded(const uint8_t* p, std::string_view lowered) const {
    for (size_t k = 0; k < lowered.size(); ++k) {
      if (lower_[p[k]] != static_cast<uint8_t>(lowered[k])) return false;
    }
    return true;
  }

  std::array<uint8_t, 256> lower_{};
  std::array<uint64_t, (1 << 16) / 64> bits_{};
  std::vector<uint16_t> bucket_;  // hash -> 1 + index into lists_, 0 when no mark holds it
  std::vector<std::vector<Candidate>> lists_;
};

const Matcher& matcher() {
  static const Matcher m;
  return m;
}

}  // namespace

std::optional<SkipReason> Automated(std::string_view method, std::string_view user_agent) {
  if (method == "HEAD") return SkipReason::kHead;
  if (user_agent.empty()) return SkipReason::kNoAgent;
  if (matcher().Matches(user_agent)) return SkipReason::kAgent;
  return std::nullopt;
}

std::span<const std::string_view> AutomatedAgents() { return kAgents; }

}  // namespace hopgate::tracking
