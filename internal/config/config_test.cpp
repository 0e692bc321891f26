/*
 * Checks the way from raw environment and arguments to a finished Config or an exact error text.
 * The tests of Load share one path: a map becomes a Getenv through fakeEnv, Load writes to a
 * Capture, and the result or error and the captured text are compared with what is expected.
 * defaults() and kUsage are the shared baselines, which cases change only where they expect a
 * difference, so a new flag or a changed default must be entered there too. Inspect and Validate
 * also run on their own, to show that they agree with Load.
 */
#include "config/config.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace hopgate::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Not empty, which is all that Validate asks of it. The exact comparisons of usage text fail if
// any part of it is printed.
constexpr char kURI[] = "postgres://app:s3cret@db/links";

// The map moves into the returned function, which therefore owns its data and can outlive the
// argument. A missing name gives nullopt and an empty value gives "", a difference that env()
// ignores but a plain getenv lookup can see.
Getenv fakeEnv(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

using base::testing::Capture;

// The Config that Load gives with only PG_CONN_URI set and no arguments.
Config defaults() {
  // The values are spelled out instead of taken from config.h, so a changed default path fails
  // here. TLSEnabled and Ext keep the initial values of their structs, which means TLS off and
  // IOUring on.
  Config c;
  // One empty address, meaning all interfaces, and not an empty list: parseSettings puts it there
  // when neither an argument, the flag nor the variable gives one.
  c.BindAddrs = {""};
  c.Port = "8080";
  c.TLSPort = "8443";
  c.PGConnURI = kURI;
  c.SnapshotPath = "/var/lib/hopgate/map.snap";
  c.SpoolPath = "/var/lib/hopgate/spool.jsonl";
  c.ReconcileEvery = 1h;
  c.CounterFlushEvery = 1min;
  c.EventBatchSize = 500;
  return c;
}

// Compared byte for byte. Flags appear in alphabetical order, not in the order parseSettings
// registers them, and a default is shown only when it is not empty or false. Durations print in
// the long form, so 1min reads 1m0s.
const char kUsage[] =
    "Usage of redirector:\n"
    "  -bind-address string\n"
    "    \tbind address (repeatable via args)\n"
    "  -cert-file string\n"
    "    \tTLS cert file\n"
    "  -counter-flush-every duration\n"
    "    \tcounter flush window (default 1m0s)\n"
    "  -event-batch-size int\n"
    "    \tfull-tracking event flush batch size (default 500)\n"
    "  -global-fallback string\n"
    "    \tfallback URL for expired links without one\n"
    "  -key-file string\n"
    "    \tTLS key file\n"
    "  -pg-conn-uri string\n"
    "    \tlocal PostgreSQL URI\n"
    "  -port string\n"
    "    \tnon-TLS port (default \"8080\")\n"
    "  -reconcile-every duration\n"
    "    \tsafety-net reconcile interval (default 1h0m0s)\n"
    "  -snapshot-path string\n"
    "    \tlast-good snapshot path (default \"/var/lib/hopgate/map.snap\")\n"
    "  -spool-path string\n"
    "    \tclick spool path (default \"/var/lib/hopgate/spool.jsonl\")\n"
    "  -tls-enabled\n"
    "    \tenable TLS\n"
    "  -tls-port string\n"
    "    \tTLS port (default \"8443\")\n"
    "  -trusted-proxies string\n"
    "    \tcomma-separated CIDRs whose X-Forwarded-For is believed (empty = always use the peer "
    "address)\n";

TEST(ConfigTest, EnvTrimsOrFallsBack) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // Unset, empty and all-blank values give the default, while blanks inside a value stay. The
  // no-break space counts as white space only in its UTF-8 form, the two bytes C2 A0; a lone A0
  // byte is invalid UTF-8 and is kept.
  const Case cases[] = {
      {std::nullopt, "dflt"},
      {"", "dflt"},
      {"   ", "dflt"},
      {"\t\r\n", "dflt"},
      {" 9000 ", "9000"},
      {" a b ", "a b"},
      {"\u00a09000\u3000\u2003", "9000"},
      {"\xa0x\xa0", "\xa0x\xa0"},  // stray bytes are not the no-break space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    Env e;
    // Leaving the name out of the map is what makes it unset, so the nullopt and "" cases reach
    // env() by different branches.
    if (c.value) e["V"] = *c.value;
    EXPECT_EQ(env("V", "dflt", fakeEnv(e)), c.want);
  }
}

TEST(ConfigTest, EnvReadsTheProcessEnvironmentByDefault) {
  constexpr char kName[] = "HOPGATE_CONFIG_TEST_ONLY";
  // Changes the real environment of the test process, since ProcessEnv reads it through
  // std::getenv. The variable is removed again below, which also sets up the check for the unset
  // case.
  ASSERT_EQ(setenv(kName, " 7 ", 1), 0);
  EXPECT_EQ(env(kName, "d"), "7");
  ASSERT_EQ(unsetenv(kName), 0);
  EXPECT_EQ(env(kName, "d"), "d");
}

TEST(ConfigTest, LoadCombinesEnvironmentFlagsAndArguments) {
  struct Case {
    std::string name;
    Env env;
    std::vector<std::string> args;
    std::function<void(Config&)> want;  // applied to defaults()
  };
  // A want function that changes nothing expects the plain defaults, either because the input was
  // ignored or because it equals them. Batch sizes accept several integer notations: 0x10 is 16,
  // 0500 is octal, so 5 * 64 = 320, and 1_000 is 1000.
  const Case cases[] = {
      {"defaults", {}, {}, [](Config&) {}},
      {"port trimmed", {{"PORT", " 9000 "}}, {}, [](Config& c) { c.Port = "9000"; }},
      {"blank port falls back", {{"PORT", "   "}}, {}, [](Config&) {}},
      {"trimmed variables",
       {{"TLS_PORT", "\t9443\n"}, {"SNAPSHOT_PATH", " /s "}, {"SPOOL_PATH", " "}},
       {},
       [](Config& c) {
         // These three go through env() and lose their outer blanks. SPOOL_PATH is a single space,
         // of which nothing is left, so SpoolPath keeps its default and is not set here.
         c.TLSPort = "9443";
         c.SnapshotPath = "/s";
       }},
      {"as-is variables",
       {{"TLS_CERT_FILE", " /c "},
        {"TLS_KEY_FILE", "/k\t"},
        {"GLOBAL_FALLBACK", " https://f/ "},
        {"TRUSTED_PROXIES", " 10.0.0.0/8 "},
        {"PG_CONN_URI", " x "}},
       {},
       [](Config& c) {
         // These are read with asIs, so their blanks survive into the Config. Even " x " counts as
         // a connection string, because Validate only asks whether it is empty.
         c.CertFile = " /c ";
         c.KeyFile = "/k\t";
         c.GlobalFallback = " https://f/ ";
         c.TrustedProxies = " 10.0.0.0/8 ";
         c.PGConnURI = " x ";
       }},
      {"bind address kept as is",
       {{"BIND_ADDRESS", " 10.0.0.1"}},
       {},
       [](Config& c) { c.BindAddrs = {" 10.0.0.1"}; }},
      {"TLS_ENABLED True", {{"TLS_ENABLED", "True"}}, {}, [](Config&) {}},
      {"TLS_ENABLED 1", {{"TLS_ENABLED", "1"}}, {}, [](Config&) {}},
      {"TLS_ENABLED blank true", {{"TLS_ENABLED", " true"}}, {}, [](Config&) {}},
      {"TLS_ENABLED true", {{"TLS_ENABLED", "true"}}, {}, [](Config& c) { c.TLSEnabled = true; }},
      {"flag turns TLS on", {}, {"-tls-enabled"}, [](Config& c) { c.TLSEnabled = true; }},
      {"flag turns TLS off", {{"TLS_ENABLED", "true"}}, {"-tls-enabled=false"}, [](Config&) {}},
      {"bool flag value 1", {}, {"--tls-enabled=1"}, [](Config& c) { c.TLSEnabled = true; }},
      {"bool flag takes no separate value",
       {},
       {"-tls-enabled", "false", "-port", "1"},
       [](Config& c) {
         // A boolean flag takes a value only after "=". The word "false" is therefore the first
         // positional argument, which ends flag parsing, and everything from there on becomes a
         // bind address. Port stays 8080.
         c.TLSEnabled = true;
         c.BindAddrs = {"false", "-port", "1"};
       }},
      {"positional first ends the flags",
       {},
       {"10.0.0.1", "-port", "9000"},
       [](Config& c) {
         c.BindAddrs = {"10.0.0.1", "-port", "9000"};
       }},
      {"positional wins over flag and variable",
       {{"BIND_ADDRESS", "a"}},
       {"-bind-address", "b", "c", "d"},
       [](Config& c) {
         // All three sources are present: the variable says a, the flag says b and the arguments
         // say c and d. parseSettings looks at the positional arguments first, so a and b are
         // dropped, not merged in.
         c.BindAddrs = {"c", "d"};
       }},
      {"flag wins over variable",
       {{"BIND_ADDRESS", "a"}},
       {"-bind-address=b"},
       [](Config& c) { c.BindAddrs = {"b"}; }},
      {"empty positional", {{"BIND_ADDRESS", "a"}}, {""}, [](Config& c) { c.BindAddrs = {""}; }},
      {"double dash", {}, {"--", "-port"}, [](Config& c) { c.BindAddrs = {"-port"}; }},
      {"extensions",
       {{"METRICS_ADDR", "127.0.0.1:9100"}, {"TRACKING_SKIP_BOTS", "true"}, {"TRACKING_ANONYMIZE_IP", "false"}},
       {},
       [](Config& c) {
         c.Ext.MetricsAddr = "127.0.0.1:9100";
         c.Ext.TrackingSkipBots = true;
       }},
      {"extensions empty",
       {{"METRICS_ADDR", ""}, {"TRACKING_ANONYMIZE_IP", ""}, {"TRACKING_COUNTRY_HEADER", ""},
        {"NOT_FOUND_FALLBACK", ""}, {"QUERY_PASSTHROUGH", ""}},
       {},
       [](Config&) {}},
      {"link extensions",
       {{"TRACKING_COUNTRY_HEADER", "CF-IPCountry"},
        {"NOT_FOUND_FALLBACK", "HTTPS://user@www.example.com:8443?from=short#top"},
        {"QUERY_PASSTHROUGH", "true"}},
       {},
       [](Config& c) {
         c.Ext.TrackingCountryHeader = "CF-IPCountry";
         c.Ext.NotFoundFallback = "HTTPS://user@www.example.com:8443?from=short#top";
         c.Ext.QueryPassthrough = true;
       }},
      {"passthrough off", {{"QUERY_PASSTHROUGH", "false"}}, {}, [](Config&) {}},
      {"extension on all interfaces", {{"METRICS_ADDR", ":9100"}, {"TRACKING_ANONYMIZE_IP", "true"}}, {},
       [](Config& c) {
         // An empty host before the colon is a valid listen address.
         c.Ext.MetricsAddr = ":9100";
         c.Ext.TrackingAnonymizeIP = true;
       }},
      {"fleet extensions",
       {{"SHUTDOWN_DRAIN", "1m30s"}, {"TLS_TICKET_KEY_FILE", "/etc/hopgate/tickets"}, {"LOG_PIPELINE", "true"},
        {"CHECK_CONFIG", "false"}},
       {},
       [](Config& c) {
         // 1m30s is 60 + 30 = 90 seconds. CHECK_CONFIG=false is accepted but has no field in
         // Config, so nothing is expected for it.
         c.Ext.ShutdownDrain = 90s;
         c.Ext.TLSTicketKeyFile = "/etc/hopgate/tickets";
         c.Ext.LogPipeline = true;
       }},
      {"no drain", {{"SHUTDOWN_DRAIN", "0"}}, {}, [](Config&) {}},
      {"change log", {{"MAP_CHANGE_LOG", "true"}}, {}, [](Config& c) { c.Ext.MapChangeLog = true; }},
      {"I/O knobs", {{"HOPGATE_IO_THREADS", "3"}, {"HOPGATE_IO_URING", "0"}}, {},
       [](Config& c) {
         // 3 lies within 1 to 256 and "0" is the one value that turns io_uring off. The next two
         // cases leave the defaults: 257 is out of range, and " 2" fails because from_chars does
         // not skip a leading blank.
         c.Ext.IOThreads = 3;
         c.Ext.IOUring = false;
       }},
      // Lenient as they always were: a value they do not take leaves the default.
      {"I/O knobs ignored", {{"HOPGATE_IO_THREADS", "257"}, {"HOPGATE_IO_URING", "no"}}, {}, [](Config&) {}},
      {"I/O threads not a plain number", {{"HOPGATE_IO_THREADS", " 2"}, {"HOPGATE_IO_URING", ""}}, {}, [](Config&) {}},
      {"flags override variables",
       {{"PORT", "1"}, {"PG_CONN_URI", "env"}, {"TRUSTED_PROXIES", "x"}},
       {"--port", "9000", "-pg-conn-uri=flag", "-trusted-proxies", "", "-port", "9001"},
       [](Config& c) {
         // The last of two -port flags wins, over both the earlier 9000 and the variable's 1. The
         // empty -trusted-proxies value replaces the variable's "x", which brings that field back
         // to its default.
         c.Port = "9001";
         c.PGConnURI = "flag";
       }},
      {"negative-looking value", {}, {"-port", "-1"}, [](Config& c) { c.Port = "-1"; }},
      {"every text flag",
       {},
       {"-tls-port=1", "-cert-file=c", "-key-file=k", "-snapshot-path=s",
        "-spool-path=", "-global-fallback=g"},
       [](Config& c) {
         c.TLSPort = "1";
         c.CertFile = "c";
         c.KeyFile = "k";
         c.SnapshotPath = "s";
         // An empty flag value stays empty. The fallback to a default happens in env(), before the
         // flags are parsed, and Validate does not require a spool path.
         c.SpoolPath = "";
         c.GlobalFallback = "g";
       }},
      {"hex batch size",
       {},
       {"-event-batch-size", "0x10"},
       [](Config& c) { c.EventBatchSize = 16; }},
      {"octal batch size",
       {},
       {"-event-batch-size", "0500"},
       [](Config& c) { c.EventBatchSize = 320; }},
      {"separated batch size",
       {},
       {"-event-batch-size=1_000"},
       [](Config& c) { c.EventBatchSize = 1000; }},
      {"zero and negative intervals",
       {},
       {"-reconcile-every", "0", "-counter-flush-every", "-5m"},
       [](Config& c) {
         // Validate does not check intervals, so zero and negative ones load. "0" needs no unit,
         // and "-5m" is taken as the flag's value although it starts with a dash.
         c.ReconcileEvery = 0s;
         c.CounterFlushEvery = -5min;
       }},
      {"interval forms",
       {},
       {"-reconcile-every=1h30m", "-counter-flush-every", "1.5h"},
       [](Config& c) {
         // 1h30m and 1.5h are two spellings of 90 minutes.
         c.ReconcileEvery = 90min;
         c.CounterFlushEvery = 90min;
       }},
      {"micro sign",
       {},
       {"-counter-flush-every=250\u00b5s"},
       [](Config& c) { c.CounterFlushEvery = 250us; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    // Adds the connection string only where the case has none, so the cases that set PG_CONN_URI
    // themselves keep their value. Without it Load would fail in Validate.
    env.try_emplace("PG_CONN_URI", kURI);
    Capture out;
    const base::Result<Config> r = Load(c.args, fakeEnv(env), out.fd());
    ASSERT_TRUE(r) << r.error().text;
    Config want = defaults();
    c.want(want);
    // The single fields come first because their failures show both values. The comparison of
    // whole Configs covers the rest, Ext included, but reports only true or false.
    EXPECT_EQ(r->BindAddrs, want.BindAddrs);
    EXPECT_EQ(r->Port, want.Port);
    EXPECT_EQ(r->PGConnURI, want.PGConnURI);
    EXPECT_TRUE(*r == want);
    // A successful Load must leave the output descriptor untouched.
    EXPECT_EQ(out.Text(), "");
  }
}

TEST(ConfigTest, MissingSettingsFailValidationInOrder) {
  struct Case {
    Env env;
    std::vector<std::string> args;
    std::string err;
  };
  // Port and snapshot path have defaults that also replace a blank variable, so only an empty flag
  // value can leave them missing. The fourth case shows an empty flag beating a variable that is
  // set. Where several are missing, the first in Validate's order is reported.
  const Case cases[] = {
      {{}, {}, "PG_CONN_URI is required"},
      {{{"PG_CONN_URI", ""}}, {}, "PG_CONN_URI is required"},
      {{}, {"-port=", "-snapshot-path="}, "PG_CONN_URI is required"},
      {{{"PG_CONN_URI", "x"}}, {"-pg-conn-uri="}, "PG_CONN_URI is required"},
      {{{"PG_CONN_URI", "x"}}, {"-port=", "-snapshot-path="}, "snapshot path is required"},
      {{{"PG_CONN_URI", "x"}}, {"-port="}, "port is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err + " " + ::testing::PrintToString(c.args));
    Capture out;
    const base::Result<Config> r = Load(c.args, fakeEnv(c.env), out.fd());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.err);
    // The command line itself parses: the record exists, and its Validate gives the same error.
    const base::Result<Config> parsed = Parse(c.args, fakeEnv(c.env), out.fd());
    ASSERT_TRUE(parsed) << parsed.error().text;
    const base::Result<void> valid = parsed->Validate();
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().text, c.err);
    EXPECT_EQ(out.Text(), "");
  }
  Config ok = defaults();
  EXPECT_TRUE(ok.Validate());
  ok.TLSPort = ok.SpoolPath = "";
  // Validate accepts an empty address list. That the list has at least one entry after Load comes
  // from how parseSettings fills it, not from a check.
  ok.BindAddrs.clear();
  EXPECT_TRUE(ok.Validate());  // only the three settings are required
}

// An extension's variable that holds something it does not take stops start-up: a setting meant
// to protect privacy must not be off because of a typo.
TEST(ConfigTest, ExtensionsRefuseWhatTheyDoNotTake) {
  const std::pair<Env, std::string> cases[] = {
      // The rule every listener goes by (netaddr::ParseListenAddr), with its reasons.
      {{{"METRICS_ADDR", "9100"}}, "METRICS_ADDR \"9100\": missing port in address"},
      {{{"METRICS_ADDR", "localhost:99999"}},
       "METRICS_ADDR \"localhost:99999\": invalid port \"99999\" (a port is 0 to 65535)"},
      {{{"METRICS_ADDR", "::1:9100"}}, "METRICS_ADDR \"::1:9100\": too many colons in address"},
      {{{"SHUTDOWN_DRAIN", "30"}}, "SHUTDOWN_DRAIN \"30\": not a duration of 0 or more (such as 10s or 1m30s)"},
      {{{"SHUTDOWN_DRAIN", "-1s"}}, "SHUTDOWN_DRAIN \"-1s\": not a duration of 0 or more (such as 10s or 1m30s)"},
      {{{"LOG_PIPELINE", "yes"}}, "LOG_PIPELINE must be \"true\" or \"false\""},
      {{{"CHECK_CONFIG", "1"}}, "CHECK_CONFIG must be \"true\" or \"false\""},
      {{{"TRACKING_SKIP_BOTS", "True"}}, "TRACKING_SKIP_BOTS must be \"true\" or \"false\""},
      {{{"TRACKING_ANONYMIZE_IP", "1"}}, "TRACKING_ANONYMIZE_IP must be \"true\" or \"false\""},
      {{{"TRACKING_ANONYMIZE_IP", " true"}}, "TRACKING_ANONYMIZE_IP must be \"true\" or \"false\""},
      {{{"QUERY_PASSTHROUGH", "yes"}}, "QUERY_PASSTHROUGH must be \"true\" or \"false\""},
      {{{"TRACKING_COUNTRY_HEADER", " CF-IPCountry"}}, "TRACKING_COUNTRY_HEADER \" CF-IPCountry\": not a header name"},
      {{{"TRACKING_COUNTRY_HEADER", "Country:"}}, "TRACKING_COUNTRY_HEADER \"Country:\": not a header name"},
      {{{"TRACKING_COUNTRY_HEADER", ":authority"}}, "TRACKING_COUNTRY_HEADER \":authority\": not a header name"},
      // Relative: an unknown code would be sent to a path of this service, itself unknown.
      {{{"NOT_FOUND_FALLBACK", "/home"}}, "NOT_FOUND_FALLBACK \"/home\": not an absolute http or https URL"},
      {{{"NOT_FOUND_FALLBACK", "//example.com/"}}, "NOT_FOUND_FALLBACK \"//example.com/\": not an absolute http or https URL"},
      {{{"NOT_FOUND_FALLBACK", "ftp://example.com/"}}, "NOT_FOUND_FALLBACK \"ftp://example.com/\": not an absolute http or https URL"},
      {{{"NOT_FOUND_FALLBACK", "https:///path"}}, "NOT_FOUND_FALLBACK \"https:///path\": not an absolute http or https URL"},
      {{{"NOT_FOUND_FALLBACK", "https://user@:443/"}}, "NOT_FOUND_FALLBACK \"https://user@:443/\": not an absolute http or https URL"},
      {{{"NOT_FOUND_FALLBACK", " https://example.com/"}}, "NOT_FOUND_FALLBACK \" https://example.com/\": not an absolute http or https URL"},
      {{{"NOT_FOUND_FALLBACK", "https://example.com/a b"}}, "NOT_FOUND_FALLBACK \"https://example.com/a b\": not an absolute http or https URL"},
      {{{"NOT_FOUND_FALLBACK", "https://example.com/\r\nX: y"}}, "NOT_FOUND_FALLBACK \"https://example.com/\\r\\nX: y\": not an absolute http or https URL"},
      {{{"MAP_CHANGE_LOG", "yes"}}, "MAP_CHANGE_LOG must be \"true\" or \"false\""},
  };
  for (const auto& [env, err] : cases) {
    SCOPED_TRACE(err);
    Env full = env;
    // With the required setting present, the extension is the only thing wrong. The entry is added
    // to a copy because the table is const.
    full["PG_CONN_URI"] = "x";
    Capture out;
    const base::Result<Config> r = Load({}, fakeEnv(full), out.fd());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, err);
    EXPECT_TRUE(base::Is(r.error(), base::Errc::kInvalid));
  }
}

// The configuration check sees every problem at once, where Load stops at the first.
TEST(ConfigTest, InspectListsEveryProblem) {
  // The empty flag removes the default port, and PG_CONN_URI is not set. The Config is still
  // returned, since the command line itself parsed.
  const Inspection bad = Inspect({"-port="}, fakeEnv({{"METRICS_ADDR", "x"}, {"TRACKING_SKIP_BOTS", "1"}}));
  ASSERT_TRUE(bad.cfg.has_value());
  // Extension problems come first, in the order parseExtensions reads them, then the missing
  // settings in Validate's order. SNAPSHOT_PATH is absent because its default fills it. The
  // comparison is exact, so a change of order fails.
  const std::vector<Problem> want = {
      {"METRICS_ADDR", "METRICS_ADDR \"x\": missing port in address"},
      {"TRACKING_SKIP_BOTS", "TRACKING_SKIP_BOTS must be \"true\" or \"false\""},
      {"PG_CONN_URI", "PG_CONN_URI is required"},
      {"PORT", "port is required"},
  };
  EXPECT_EQ(bad.problems, want);
  Capture out;
  // Load accepts the very settings for which Inspect must then find nothing, so the two are held
  // to the same verdict.
  ASSERT_TRUE(Load({}, fakeEnv({{"PG_CONN_URI", "x"}}), out.fd()));
  EXPECT_TRUE(Inspect({}, fakeEnv({{"PG_CONN_URI", "x"}})).problems.empty());
  // A command line that does not parse is one problem, and nothing else is looked at.
  const Inspection flags = Inspect({"-port"}, fakeEnv({{"METRICS_ADDR", "x"}}));
  EXPECT_FALSE(flags.cfg.has_value());
  ASSERT_EQ(flags.problems.size(), 1u);
  EXPECT_EQ(flags.problems[0].setting, "flags");
  // Only the error line is kept, without usage text. The bad METRICS_ADDR goes unreported because
  // Inspect returns before it reads the extensions.
  EXPECT_EQ(flags.problems[0].text, "flag needs an argument: -port");
  EXPECT_TRUE(CheckRequested(fakeEnv({{"CHECK_CONFIG", "true"}})));
  // CheckRequested just compares with "true" and reports nothing. It is parseExtensions that
  // refuses "1".
  EXPECT_FALSE(CheckRequested(fakeEnv({{"CHECK_CONFIG", "1"}})));
}

TEST(ConfigTest, CommandLineErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A flag is named with one dash in messages even when given with two. "1e3" is not an integer
  // notation, while the twenty-digit number is well formed but above the int64_t maximum of
  // 9223372036854775807, hence the different reason. "90" lacks a unit, and units are lower-case,
  // so "1H" fails.
  const Case cases[] = {
      {{"-v"}, "flag provided but not defined: -v"},
      {{"-port", "1", "-verbose=true"}, "flag provided but not defined: -verbose"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--pg-conn-uri"}, "flag needs an argument: -pg-conn-uri"},
      {{"-event-batch-size", "1e3"},
       "invalid value \"1e3\" for flag -event-batch-size: parse error"},
      {{"-event-batch-size", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -event-batch-size: value out of range"},
      {{"-reconcile-every", "90"}, "invalid value \"90\" for flag -reconcile-every: parse error"},
      {{"-counter-flush-every=1H"},
       "invalid value \"1H\" for flag -counter-flush-every: parse error"},
      {{"-tls-enabled=yes"}, "invalid boolean value \"yes\" for -tls-enabled: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Capture out;
    const base::Result<Config> r = Load(c.args, fakeEnv({{"PG_CONN_URI", kURI}}), out.fd());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.err);
    // The error line comes first, then the whole usage text. kUsage fits unchanged because
    // PG_CONN_URI, the only variable set, never becomes a flag default.
    EXPECT_EQ(out.Text(), c.err + "\n" + kUsage);
  }
}

TEST(ConfigTest, HelpPrintsUsageOnly) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(arg);
    Capture out;
    // The environment is empty, yet the missing connection string is not reported: the help
    // request ends parsing before Validate runs.
    const base::Result<Config> r = Load({arg}, fakeEnv({}), out.fd());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "flag: help requested");
    EXPECT_EQ(out.Text(), kUsage);
  }
}

TEST(ConfigTest, UsageShowsEnvironmentDefaultsButNeverTheConnectionString) {
  std::string want = kUsage;
  // Edits the first match in the expected text. The search must succeed, or a reworded kUsage
  // would leave an edit undone without naming the cause. ASSERT_NE needs a function that returns
  // void, as this lambda does.
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  // Environment values are registered as the flags' defaults, so the usage text shows them. PORT
  // appears already trimmed by env().
  replace("non-TLS port (default \"8080\")", "non-TLS port (default \"9000\")");
  replace("enable TLS\n", "enable TLS (default true)\n");
  // The path is kept as is, trailing tab included, and shown quoted, with its inner quotes and the
  // tab escaped.
  replace("TLS cert file\n", "TLS cert file (default \"/etc/a \\\"b\\\"\\t\")\n");

  Capture out;
  const base::Result<Config> r = Load({"-h"},
                                      fakeEnv({{"PORT", " 9000 "},
                                               {"PG_CONN_URI", kURI},
                                               {"TLS_ENABLED", "true"},
                                               {"TLS_CERT_FILE", "/etc/a \"b\"\t"}}),
                                      out.fd());
  ASSERT_FALSE(r);
  // The connection string was in the environment but has no edit above, so equality also proves
  // that its line still shows no default.
  EXPECT_EQ(out.Text(), want);
}

}  // namespace
}  // namespace hopgate::config
