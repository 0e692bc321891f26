/*
 * Checks Parse and Usage through what a caller sees: the target variables, the leftover arguments,
 * the returned error and the text written to the output descriptor. A shared harness registers one
 * flag of each kind, and the table tests build a new one per case so that no value carries over.
 * The expected usage text is spelled out once and must match the harness's flags.
 */
#include "flags/flagset.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace hopgate::flags {
namespace {

using namespace std::chrono_literals;

using base::testing::Capture;

struct Values {
  std::string s;
  bool b = false;
  std::chrono::nanoseconds d{};
  int64_t n = 0;
};

// A flag set of each kind writing to its own in-memory file.
struct Harness {
  // The body runs after the members below are built, so fs already exists and the registered
  // pointers refer to live fields of v.
  Harness() {
    fs.StringVar(&v.s, "s", "x", "a text");
    fs.BoolVar(&v.b, "b", false, "a switch");
    fs.DurationVar(&v.d, "d", 1min, "an interval");
    fs.IntVar(&v.n, "n", 7, "a count");
  }
  // Declaration order matters: fs takes out.fd() when built and keeps pointers into v, so both
  // come first and are destroyed after it.
  Capture out;
  Values v;
  FlagSet fs{"prog", out.fd()};
};

// The order is b, d, n, s by name, not the s, b, d, n of registration. A change to the harness's
// flags, help or defaults needs the same change here.
constexpr const char* kUsage =
    "Usage of prog:\n"
    "  -b\ta switch\n"
    "  -d duration\n"
    "    \tan interval (default 1m0s)\n"
    "  -n int\n"
    "    \ta count (default 7)\n"
    "  -s string\n"
    "    \ta text (default \"x\")\n";

TEST(FlagSetTest, ParsesSyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    bool b;
    std::chrono::nanoseconds d;
    int64_t n;
    std::vector<std::string> rest;
  };
  // Each row gives the arguments, the expected s, b, d and n, then what Args() should hold;
  // untouched flags keep "x", false, 1min and 7.
  const Case cases[] = {
      {{}, "x", false, 1min, 7, {}},
      {{"-s", "y", "--n", "9"}, "y", false, 1min, 9, {}},
      {{"-s=a=b", "--d=90s"}, "a=b", false, 90s, 7, {}},
      {{"-s", "-n", "-n", "-1"}, "-n", false, 1min, -1, {}},   // a value may look like a flag
      {{"-s="}, "", false, 1min, 7, {}},
      {{"-n", "1", "-n", "2"}, "x", false, 1min, 2, {}},        // last one wins
      {{"-b"}, "x", true, 1min, 7, {}},
      {{"-b", "false"}, "x", true, 1min, 7, {"false"}},          // never takes the next argument
      {{"-b", "-b=F"}, "x", false, 1min, 7, {}},
      {{"--b=True", "a", "-s", "z"}, "x", true, 1min, 7, {"a", "-s", "z"}},
      {{"--", "-s", "y"}, "x", false, 1min, 7, {"-s", "y"}},
      {{"-", "-s", "y"}, "x", false, 1min, 7, {"-", "-s", "y"}},
      {{"", "-b"}, "x", false, 1min, 7, {"", "-b"}},
      {{"-d", "0", "-n", "0x10"}, "x", false, 0s, 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    auto r = h.fs.Parse(c.args);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(h.v.s, c.s);
    EXPECT_EQ(h.v.b, c.b);
    EXPECT_EQ(h.v.d, c.d);
    EXPECT_EQ(h.v.n, c.n);
    EXPECT_EQ(h.fs.Args(), c.rest);
    EXPECT_EQ(h.out.Text(), "");
  }
}

TEST(FlagSetTest, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Messages that name a flag show one dash however many were typed: "--v=1" is reported as "-v".
  // In "-b --n", b is set before n is found to lack a value.
  const Case cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-v"}, "flag provided but not defined: -v"},
      {{"--v=1"}, "flag provided but not defined: -v"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "--n"}, "flag needs an argument: -n"},
      {{"-n", "1e3"}, "invalid value \"1e3\" for flag -n: parse error"},
      {{"-n=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-d", "90"}, "invalid value \"90\" for flag -d: parse error"},
      {{"-d", "1h\n"}, "invalid value \"1h\\n\" for flag -d: parse error"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    auto r = h.fs.Parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.err);
    EXPECT_FALSE(IsHelp(r.error()));
    EXPECT_EQ(h.out.Text(), c.err + "\n" + kUsage);
  }
}

TEST(FlagSetTest, UsageListsFlagsAlphabeticallyWithNonZeroDefaults) {
  EXPECT_EQ(Harness().fs.Usage(), kUsage);

  Values v;
  // A negative descriptor is enough here because Usage only returns its text.
  FlagSet fs("z", -1);
  // The default holds quotes, a tab and a no-break space, which must come out escaped; the line
  // break in the help must be followed by the indent.
  fs.StringVar(&v.s, "quoted", "a \"b\"\t\u00a0", "two\nlines");
  fs.BoolVar(&v.b, "on", true, "set");
  fs.DurationVar(&v.d, "zero", 0s, "none");
  fs.IntVar(&v.n, "neg", -3, "below zero");
  EXPECT_EQ(fs.Usage(),
            "Usage of z:\n"
            "  -neg int\n"
            "    \tbelow zero (default -3)\n"
            "  -on\n"
            "    \tset (default true)\n"
            "  -quoted string\n"
            "    \ttwo\n"
            "    \tlines (default \"a \\\"b\\\"\\t\\u00a0\")\n"
            "  -zero duration\n"
            "    \tnone\n");
}

TEST(FlagSetTest, HelpPrintsOnlyUsage) {
  // "-h=1" counts as help too, since the value is cut off before the name is looked up.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-h=1"}) {
    SCOPED_TRACE(arg);
    Harness h;
    auto r = h.fs.Parse({"-s", "y", arg, "-n", "1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "flag: help requested");
    EXPECT_TRUE(IsHelp(r.error()));
    EXPECT_EQ(h.out.Text(), kUsage);
  }
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  Harness h;
  bool help = false;
  // With h registered the lookup succeeds, so the built-in help branch is not reached.
  h.fs.BoolVar(&help, "h", false, "mine");
  ASSERT_TRUE(h.fs.Parse({"-h"}));
  EXPECT_TRUE(help);
  EXPECT_EQ(h.out.Text(), "");
}

}  // namespace
}  // namespace hopgate::flags
