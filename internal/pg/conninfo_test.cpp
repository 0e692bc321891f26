/*
 * Checks how connection strings are split, refused and masked, with tables of cases run under
 * SCOPED_TRACE so that a failure names its input. The conninfo functions are called directly; one
 * test also goes through Pool::New and Acquire, to see the texts a failed connection gives. Tests
 * of refusals look for the reason and, where a password is given, for its absence. The service
 * test changes the process environment, which libpq reads, and removes its service file setting at
 * the end.
 */
#include "pg/conninfo.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "pg/pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace hopgate::pg {
namespace {

using namespace std::chrono_literals;

// The libpq string is compared byte for byte, which also fixes what is left around a removed key.
// In a URI the separator goes with the key, so no stray "?" or "&" remains. Among keywords the
// blanks on both sides stay: taking pool_max_conns=9 out of "host=h pool_max_conns=9 dbname=d"
// leaves two blanks.
TEST(ParseConnString, SplitsPoolKeys) {
  // hardware_concurrency may return 0 when the count is unknown; max turns that into 4.
  const int hw = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  struct Case {
    std::string in;
    std::string libpq;
    int max_conns;
    int min_conns;
    int min_idle;
    Duration lifetime, idle_time, health, jitter, ping;
  };
  const Case cases[] = {
      {"", "", hw, 0, 0, 1h, 30min, 1min, 0s, 0s},
      {"postgres://u:p@h:5432/db?sslmode=disable&pool_max_conns=7&application_name=x",
       "postgres://u:p@h:5432/db?sslmode=disable&application_name=x", 7, 0, 0, 1h, 30min, 1min, 0s, 0s},
      {"postgresql://h/db?pool_min_conns=2&pool_max_conns=3", "postgresql://h/db", 3, 2, 0, 1h, 30min, 1min,
       0s, 0s},
      {"postgres://h/db?pool_max_conn_lifetime=1h30m&pool_max_conn_idle_time=90s&pool_health_check_period="
       "500ms&pool_max_conn_lifetime_jitter=1.5s&pool_ping_timeout=2s&pool_min_idle_conns=1",
       "postgres://h/db", hw, 0, 1, 90min, 90s, 500ms, 1500ms, 2s},
      {"host=h pool_max_conns=9 dbname=d", "host=h  dbname=d", 9, 0, 0, 1h, 30min, 1min, 0s, 0s},
      {"host=h pool_max_conn_lifetime = '10m' password='a b'", "host=h  password='a b'", hw, 0, 0, 10min,
       30min, 1min, 0s, 0s},
      {"pool_ping_timeout=0 user=x", " user=x", hw, 0, 0, 1h, 30min, 1min, 0s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseConnString(c.in);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->libpq, c.libpq);
    EXPECT_EQ(r->pool.max_conns, c.max_conns);
    EXPECT_EQ(r->pool.min_conns, c.min_conns);
    EXPECT_EQ(r->pool.min_idle_conns, c.min_idle);
    EXPECT_EQ(r->pool.max_conn_lifetime, c.lifetime);
    EXPECT_EQ(r->pool.max_conn_idle_time, c.idle_time);
    EXPECT_EQ(r->pool.health_check_period, c.health);
    EXPECT_EQ(r->pool.max_conn_lifetime_jitter, c.jitter);
    EXPECT_EQ(r->pool.ping_timeout, c.ping);
  }
}

// The inputs fail at different stages: some break the syntax, some name an unknown option, some
// hold a bad pool_* value, such as a minimum of 5 over a maximum of 4. The error quotes the string
// at each stage, so each has to mask it.
TEST(ParseConnString, RejectsWithMaskedPassword) {
  struct Case {
    std::string in;
    std::string want;  // a part of the error text
  };
  const Case cases[] = {
      {"not a conn string", "missing \"=\" after \"not\""},
      {"host=h foo=bar", "invalid connection option \"foo\""},
      {"host=h password=s3cret bogus=1", "password=xxxxx"},
      {"host=h password='s3 cret' pool_max_conns=x", "invalid pool_max_conns \"x\""},
      {"host=h password=s3cret pool_max_conns=0", "must be greater than 0"},
      {"host=h password=s3cret pool_max_conns=-1", "must be greater than 0"},
      {"host=h password = 's3cret", "xxxxx"},
      {"postgres://user:s3cret@h/db?bogus=1", "postgres://user:xxxxx@h/db?bogus=1"},
      {"postgres://user:s3cret@[::1/db", "xxxxx"},
      {"postgres://user:s3%63ret@h/db?%zz=1", "user:xxxxx@"},
      {"postgres://h/db?password=s3cret&pool_max_conn_lifetime=5", "invalid duration \"5\""},
      {"postgres://h/db?password=s3cret&pool_min_conns=5&pool_max_conns=4", "must not exceed"},
      {"postgres://h/db?pool_health_check_period=0", "must be greater than 0"},
      {"postgres://h/db?pool_size=3", "invalid URI query parameter: \"pool_size\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseConnString(c.in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::Errc::kInvalid));
    EXPECT_NE(r.error().text.find("cannot parse"), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find(c.want), std::string::npos) << r.error().text;
    // The password is searched for in the spellings the cases use. "s3%63ret" decodes to "s3cret",
    // since %63 is "c", so neither the raw nor the decoded text may show. The bare "cret" catches
    // a mask that leaves only the tail.
    EXPECT_EQ(r.error().text.find("s3cret"), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find("s3 cret"), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find("s3%63ret"), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find("cret"), std::string::npos) << r.error().text;
  }
}

// Whatever a password holds and however it is written into the string, no three bytes of it in a
// row reach an error text: not when the string is refused, not when a connection to it fails.
TEST(ConnStringPasswords, NeverInAnyErrorText) {
  const std::string passwords[] = {
      "S3cr#t@p:ss/w%rd&x?", "Qz/9Vk/Wj", "Qz#Vk?Wj",        "Qz@Vk@Wj",     "Qz:Vk:Wj",
      "Qz%Vk%zz",            "Qz&Vk=Wj",  "Qz Vk Wj",        "Qz'Vk\"Wj\\Xq", "Qz\xc3\xa9Vk\xc3\xbcWj",
  };
  // Escapes each byte outside the unreserved URI characters. The unsigned loop variable matters:
  // isalnum is undefined for most negative values, and a signed 0xC3 would print as more than two
  // hex digits. The buffer holds exactly "%", two digits and the NUL.
  auto percentEncoded = [](const std::string& pw) {
    std::string out;
    for (unsigned char c : pw) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        out += b;
      }
    }
    return out;
  };
  // Inside single quotes libpq takes a backslash as the escape character, so a quote or backslash
  // in the password gets one in front; blanks need none.
  auto quoted = [](const std::string& pw) {
    std::string out = "'";
    for (char c : pw) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  };
  // Nothing listens on port 1: every connection attempt fails at once.
  const std::string uri = "postgres://hg_user:";
  const std::string tail = "@127.0.0.1:1/hg_db?sslmode=disable";
  for (const std::string& pw : passwords) {
    const std::pair<const char*, std::string> forms[] = {
        {"URI, as it is", uri + pw + tail},
        {"URI, percent-encoded", uri + percentEncoded(pw) + tail},
        {"URI parameter, as it is", "postgres://hg_user@127.0.0.1:1/hg_db?sslmode=disable&password=" + pw},
        {"keywords, quoted", "host=127.0.0.1 port=1 user=hg_user password=" + quoted(pw) + " sslmode=disable"},
        {"keywords, as it is", "host=127.0.0.1 port=1 user=hg_user password=" + pw + " sslmode=disable"},
    };
    for (const auto& [form, conn] : forms) {
      SCOPED_TRACE(std::string(form) + ": " + conn);
      std::vector<std::string> texts = {MaskPassword(conn)};
      auto pool = Pool::New(base::Stop::NewRoot(), conn);
      if (!pool) {
        texts.push_back(pool.error().text);
      } else {
        // New does not wait for a connection, so a failure to connect shows up here. The 10
        // seconds only bound the test should the attempt hang.
        auto lease = (*pool)->Acquire(base::Stop::NewRoot().WithTimeout(std::chrono::seconds(10)));
        ASSERT_FALSE(lease);
        texts.push_back(lease.error().text);
      }
      for (const std::string& text : texts) {
        // Slides a window of three bytes over the password: "Qz#Vk?Wj" has 8 bytes, so i runs from
        // 0 to 5. This also finds fragments, such as a piece that was read as a host name.
        for (size_t i = 0; i + 3 <= pw.size(); ++i) {
          EXPECT_EQ(text.find(pw.substr(i, 3)), std::string::npos) << text;
        }
      }
    }
  }
}

// A URI whose user info is not validly percent-encoded never reaches libpq, whose reading of it
// would put part of the password where messages quote it. Validly encoded ones, and the raw
// characters that may stand in user info, pass.
TEST(ConnStringPasswords, URIMustBePercentEncoded) {
  // The flag says whether the string is accepted. "%2F" and "%40" pass as escapes while a raw "/"
  // or "@" in the same place does not; "%w" and "%4" fail because an escape needs two hex digits.
  // A raw "&" passes in user info but not inside a parameter's value, where it starts the next
  // parameter.
  const std::pair<std::string, bool> cases[] = {
      {"postgres://u:p%2Fw%40d@h/db", true},       {"postgres://u:p&w=d!$'()*+,;:x@h/db", true},
      {"postgres://u:pw@h/db?password=a%26b", true}, {"postgres://h/db?password=a/b?c@d", false},
      {"postgres://u:p/w@h/db", false},            {"postgres://u:p@w@h/db", false},
      {"postgres://u:p#w@h/db", false},            {"postgres://u:p?w@h/db", false},
      {"postgres://u:p%w@h/db", false},            {"postgres://u:p%4@h/db", false},
      {"postgres://u:p w@h/db", false},            {"postgres://u:p\xc3\xa9@h/db", false},
      {"postgres://h/db?password=a%zz", false},    {"postgres://h/db?password=a&b", false},
      {"postgres://h/db?x=a@b", false},  // a raw "@" after the user info is refused too
  };
  for (const auto& [in, ok] : cases) {
    SCOPED_TRACE(in);
    auto r = ParseConnString(in);
    ASSERT_EQ(r.has_value(), ok) << (r ? r->libpq : r.error().text);
    if (!ok) {
      EXPECT_EQ(r.error().text, "the password in PG_CONN_URI must be percent-encoded");
    }
  }
}

// The service file is read when the store is made, so a service that cannot be resolved is
// refused there and not at every connection attempt.
TEST(CheckServices, UnresolvableServiceIsRefused) {
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/hg_pg_service.conf";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("[known]\nhost=127.0.0.1\nport=1\n", f);
  std::fclose(f);
  ASSERT_EQ(setenv("PGSERVICEFILE", file.c_str(), 1), 0);
  // An inherited PGSERVICE would also apply to "host=h", which names no service itself.
  unsetenv("PGSERVICE");
  struct Case {
    std::string in;
    std::string want;  // part of the error; "" when accepted
  } cases[] = {
      {"service=known password=Qz9Vk", ""},
      {"postgres:///db?service=known", ""},
      {"host=h", ""},
      {"service=unknown password=Qz9Vk", "definition of service \"unknown\" not found"},
      {"postgres://u:Qz9Vk@/db?service=unknown", "definition of service \"unknown\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto cs = ParseConnString(c.in);
    ASSERT_TRUE(cs) << cs.error().text;
    auto r = CheckServices(*cs);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::Errc::kInvalid));
    EXPECT_NE(r.error().text.find(c.want), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find("Qz9Vk"), std::string::npos) << r.error().text;
  }
  // With the service file missing, parsing still succeeds, since the service is not resolved
  // there; CheckServices is what fails.
  ASSERT_EQ(setenv("PGSERVICEFILE", (dir + "/hg_no_such_file.conf").c_str(), 1), 0);
  auto cs = ParseConnString("service=known");
  ASSERT_TRUE(cs);
  EXPECT_FALSE(CheckServices(*cs));
  unsetenv("PGSERVICEFILE");
}

TEST(MaskPassword, BothForms) {
  // User info ends at the last "@" before the path, so "p@w" is masked whole, while the "@" in
  // "?x=a@b" belongs to a parameter and masks nothing. A quoted value goes with its quotes and
  // escapes. When the closing quote is missing, the mask replaces the key too.
  const std::pair<std::string, std::string> cases[] = {
      {"postgres://u:pw@h/db", "postgres://u:xxxxx@h/db"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://u:p@w@h/db", "postgres://u:xxxxx@h/db"},
      {"postgres://h/db?x=a@b", "postgres://h/db?x=a@b"},
      {"postgresql://u:pw@h1,h2/db?password=pw2&sslmode=off", "postgresql://u:xxxxx@h1,h2/db?password=xxxxx&sslmode=off"},
      {"host=h password=pw user=u", "host=h password=xxxxx user=u"},
      {"host=h password = 'p w\\'x' user=u", "host=h password = xxxxx user=u"},
      {"host=h password='unterminated", "host=h xxxxx"},
      {"host=h", "host=h"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(MaskPassword(in), want);
  }
}

// Pool durations follow the common duration grammar (tested in base), without a sign.
TEST(ParseConnString, PoolDurations) {
  // nullopt marks a text that must be refused: a missing unit, a sign, nothing at all, or a value
  // out of range. 99999999999h is about 3.6e23 nanoseconds, far over the 9.2e18 a signed 64-bit
  // count can hold. "0" is accepted without a unit.
  const std::pair<std::string, std::optional<Duration>> cases[] = {
      {"0", 0s},           {"1h30m", 90min},    {"500ms", 500ms},     {"", std::nullopt},
      {"5", std::nullopt}, {"-1s", std::nullopt}, {"+1s", std::nullopt}, {"99999999999h", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = ParseConnString("host=h pool_max_conn_lifetime='" + in + "'");
    ASSERT_EQ(r.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(r->pool.max_conn_lifetime, *want);
    } else {
      EXPECT_NE(r.error().text.find("invalid pool_max_conn_lifetime \"" + in + "\": invalid duration"),
                std::string::npos)
          << r.error().text;
    }
  }
}

}  // namespace
}  // namespace hopgate::pg
