// The configuration check against real files: each setting an operator can get wrong is named,
// every problem at once, and a sound configuration has none.
#include "redirector/check.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "httpd/testutil.h"
#include "redirector/service.h"

namespace hopgate::redirector {
namespace {

using Env = std::map<std::string, std::string>;
using httpd::testing::MakeCert;
using httpd::testing::MakeTempDir;
using httpd::testing::RunCmd;

// Runs CheckConfig and RunConfigCheck against real files in a temporary directory. The fixture
// makes the certificates, keys and other files once for the suite; each case starts from one sound
// configuration, changes a few variables, and passes the result as a lookup function beside the
// command-line arguments. The first test compares the names of the settings reported, in order;
// the second compares the printed lines and the exit status.
config::Getenv fakeEnv(Env env) {
  // The returned function owns its map, so it stays usable after the argument is gone. A missing
  // name gives nullopt, which is distinct from an empty value.
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

class CheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir());
    // Two pairs, so that a case can join the certificate of one with the key of the other.
    const httpd::testing::CertFiles a = MakeCert(*dir_, "a"), b = MakeCert(*dir_, "b");
    certs_ = new std::vector<httpd::testing::CertFiles>{a, b};
    // The umask closes tickets to group and others; open-tickets holds the same bytes with mode
    // 644, so only the mode can make the check refuse it. The plain file named file stands where a
    // case needs a path component that is not a directory.
    ASSERT_EQ(RunCmd("cd " + *dir_ + " && umask 077 && openssl rand -hex -out tickets 32 && cp -p tickets "
                     "open-tickets && chmod 644 open-tickets && touch pgpass && chmod 644 pgpass && touch file")
                  .status,
              0);
  }
  static void TearDownTestSuite() {
    // Must come before the deletes, since the command reads the path from dir_.
    RunCmd("rm -rf " + *dir_);
    delete dir_;
    delete certs_;
  }

  // A sound configuration with TLS, shared tickets and metrics; `change` overrides or removes
  // ("" erases) variables.
  static Env env(const Env& change) {
    const std::string& d = *dir_;
    // The suite never makes state/new, so a snapshot directory that does not exist yet has to
    // pass. The spool lies directly in the temporary directory, because a missing spool directory
    // counts as a problem.
    Env e = {{"PG_CONN_URI", "host=127.0.0.1 port=1 dbname=links"},
             {"TLS_ENABLED", "true"},
             {"TLS_PORT", "8443"},
             {"TLS_CERT_FILE", (*certs_)[0].cert},
             {"TLS_KEY_FILE", (*certs_)[0].key},
             {"TLS_TICKET_KEY_FILE", d + "/tickets"},
             {"BIND_ADDRESS", "127.0.0.1"},
             {"TRUSTED_PROXIES", "10.0.0.0/8"},
             {"METRICS_ADDR", "127.0.0.1:9464"},
             {"SNAPSHOT_PATH", d + "/state/new/map.snap"},
             {"SPOOL_PATH", d + "/spool.jsonl"}};
    for (const auto& [k, v] : change) {
      // An empty value can therefore not be set through `change`; a case that needs one passes a
      // flag, such as -snapshot-path=.
      if (v.empty()) {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    return e;
  }

  static std::string* dir_;
  static std::vector<httpd::testing::CertFiles>* certs_;
};

std::string* CheckTest::dir_ = nullptr;
std::vector<httpd::testing::CertFiles>* CheckTest::certs_ = nullptr;

TEST_F(CheckTest, EachProblemNamesItsSetting) {
  const std::string& d = *dir_;
  struct Case {
    std::string name;
    Env change;
    std::vector<std::string> args;
    std::vector<std::string> want;  // the settings named, in order
  };
  const std::vector<Case> cases = {
      {"sound", {}, {}, {}},
      {"plain HTTP on a service name, a host name",
       {{"TLS_ENABLED", ""}, {"PORT", "http-alt"}, {"BIND_ADDRESS", "localhost"}}, {}, {}},
      {"a port beyond 65535", {{"TLS_PORT", "84430"}}, {}, {"TLS_PORT"}},
      {"a service nobody knows", {{"TLS_PORT", "no-such-service"}}, {}, {"TLS_PORT"}},
      {"the plain port counts only without TLS", {{"PORT", "80800"}}, {}, {}},
      {"an address with brackets", {}, {"[::1]"}, {"BIND_ADDRESS"}},
      {"an address with a port", {}, {"127.0.0.1:9000"}, {"BIND_ADDRESS"}},
      {"an address twice", {}, {"127.0.0.1", "::1", "127.0.0.1"}, {"BIND_ADDRESS"}},
      {"TLS without files", {{"TLS_CERT_FILE", ""}, {"TLS_KEY_FILE", ""}}, {}, {"TLS_CERT_FILE", "TLS_KEY_FILE"}},
      {"a missing certificate", {{"TLS_CERT_FILE", d + "/none.crt"}}, {}, {"TLS_CERT_FILE"}},
      {"a key of another certificate", {{"TLS_KEY_FILE", (*certs_)[1].key}}, {}, {"TLS_KEY_FILE"}},
      {"a ticket key file others may read", {{"TLS_TICKET_KEY_FILE", d + "/open-tickets"}}, {},
       {"TLS_TICKET_KEY_FILE"}},
      {"a bad proxy list", {{"TRUSTED_PROXIES", "10.0.0.0/33"}}, {}, {"TRUSTED_PROXIES"}},
      {"metrics on the listeners' port", {{"METRICS_ADDR", ":8443"}}, {}, {"METRICS_ADDR"}},
      {"metrics on that port of another address", {{"METRICS_ADDR", "127.0.0.2:8443"}}, {}, {}},
      {"metrics on a listener's address and port", {{"METRICS_ADDR", "127.0.0.2:8443"}}, {"::1", "127.0.0.2"},
       {"METRICS_ADDR"}},
      {"metrics address malformed", {{"METRICS_ADDR", "9464"}}, {}, {"METRICS_ADDR"}},
      {"a snapshot under a file", {{"SNAPSHOT_PATH", d + "/file/map.snap"}}, {}, {"SNAPSHOT_PATH"}},
      {"a snapshot path that is a directory", {{"SNAPSHOT_PATH", d}}, {}, {"SNAPSHOT_PATH"}},
      {"a spool in a missing directory", {{"SPOOL_PATH", d + "/none/spool.jsonl"}}, {}, {"SPOOL_PATH"}},
      {"a connection string that does not parse", {{"PG_CONN_URI", "host=db port"}}, {}, {"PG_CONN_URI"}},
      {"a service nobody defines", {{"PG_CONN_URI", "service=no-such-service"}}, {}, {"PG_CONN_URI"}},
      {"a password file libpq ignores", {{"PG_CONN_URI", "host=127.0.0.1 port=1 passfile=" + d + "/pgpass"}}, {},
       {"PGPASSFILE"}},
      {"required settings and extension values, all at once",
       {{"PG_CONN_URI", ""}, {"LOG_PIPELINE", "1"}, {"TRUSTED_PROXIES", "x"}},
       {"-snapshot-path="},
       {"LOG_PIPELINE", "PG_CONN_URI", "SNAPSHOT_PATH", "TRUSTED_PROXIES"}},
      {"a command line that does not parse: nothing else is looked at", {{"TRUSTED_PROXIES", "x"}}, {"-port"},
       {"flags"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const config::Problem& p : CheckConfig(c.args, fakeEnv(env(c.change)))) {
      got.push_back(p.setting);
      SCOPED_TRACE(p.text);
    }
    // Compares whole lists, so an extra, missing or reordered problem fails the case.
    EXPECT_EQ(got, c.want);
  }
  // Looked at after all the cases, since most of them carry the baseline path below state; a check
  // that created directories would make stat succeed here.
  struct stat st {};
  EXPECT_NE(stat((d + "/state").c_str(), &st), 0) << "the check creates no directory";
}

TEST_F(CheckTest, OneLinePerProblemAndTheExitStatus) {
  base::testing::Capture out;
  EXPECT_EQ(RunConfigCheck({}, fakeEnv(env({})), out.fd()), kExitStopped);
  EXPECT_EQ(out.Text(), "");
  base::testing::Capture bad;
  // One problem comes from a flag and one from the environment; both must be printed in a single
  // run.
  EXPECT_EQ(RunConfigCheck({"-snapshot-path="}, fakeEnv(env({{"TLS_CERT_FILE", *dir_ + "/none.crt"}})), bad.fd()),
            kExitBadConfig);
  EXPECT_EQ(bad.Text(), "SNAPSHOT_PATH: snapshot path is required\nTLS_CERT_FILE: open " + *dir_ +
                            "/none.crt: No such file or directory\n");
}

}  // namespace
}  // namespace hopgate::redirector
