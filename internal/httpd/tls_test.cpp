// TLS listeners: real clients (curl, h2load, openssl, a raw socket and a small nghttp2 client)
// against a self-signed certificate made here.
#include <cstddef>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer runtime's allocator
#else
#include <malloc.h>
#endif
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "httpd/testutil.h"
#include "tls.h"

namespace hopgate::httpd {
namespace {

using namespace hopgate::httpd::testing;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // the test clients write to sockets the server may have closed
    dir_ = new std::string(MakeTempDir());
    const CertFiles c = MakeCert(*dir_, "server");
    files_ = new TLSFiles{c.cert, c.key};
  }
  static void TearDownTestSuite() {
    RunCmd("rm -rf " + *dir_);
    delete dir_;
    delete files_;
  }

  void SetUp() override { ASSERT_TRUE(srv_.Start(files_)); }

  static std::string* dir_;
  static TLSFiles* files_;
  RedirectHandler handler_;
  TestServer srv_{handler_};
};

std::string* TlsTest::dir_ = nullptr;
TLSFiles* TlsTest::files_ = nullptr;

// What a server reports to its diagnostic sink.
class DiagLines {
 public:
  DiagSink Sink() {
    return [this](std::string_view msg) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(msg);
      cv_.notify_all();
    };
  }
  // Waits (bounded) until `pred` holds for the lines so far.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return pred(lines_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

Options WithSink(DiagLines& d) {
  Options o = TestOptions();
  o.diag = d.Sink();
  return o;
}


// Bytes of heap in use by the whole process.
long HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
#endif
}

// The serial number of the certificate a TLS server at `addr` presents, or of a certificate file.
std::string ServedSerial(const std::string& addr) {
  return RunCmd("echo | openssl s_client -connect " + addr + " 2>/dev/null | openssl x509 -noout -serial").out;
}
std::string FileSerial(const std::string& cert) { return RunCmd("openssl x509 -noout -serial -in " + cert).out; }

TEST_F(TlsTest, CurlAnswersOverHttp2AndHttp1) {
  struct Case {
    std::string name, flags, method, path;
    std::string want_version;  // curl's %{http_version}
    int want_status;
    std::string want_body;
    bool want_content_type;
  };
  {
    std::ofstream up(*dir_ + "/upload", std::ios::binary);
    up << std::string(1 << 20, 'u');
  }
  const std::string body302 = "<a href=\"https://example.com/target?a=1&amp;b=2\">Found</a>.\n\n";
  const std::vector<Case> cases = {
      {"h2 GET", "--http2", "GET", "/abc?q=1", "2", 302, body302, true},
      {"h2 HEAD", "--http2", "HEAD", "/abc", "2", 302, "", true},
      {"h2 POST", "--http2", "POST", "/abc", "2", 302, "", false},
      // A body well past the initial flow-control windows: it is read and dropped.
      {"h2 POST 1 MiB", "--http2 --data-binary @" + *dir_ + "/upload", "POST", "/abc", "2", 302, "", false},
      {"h1.1 POST 1 MiB", "--http1.1 --data-binary @" + *dir_ + "/upload", "POST", "/abc", "1.1", 302, "", false},
      {"h2 404", "--http2", "GET", "/nope", "2", 404, "404 page not found\n", true},
      {"h1.1 GET", "--http1.1", "GET", "/abc", "1.1", 302, body302, true},
      {"h1.1 without ALPN", "--http1.1 --no-alpn", "GET", "/abc", "1.1", 302, body302, true},
      {"h1.1 HEAD", "--http1.1", "HEAD", "/abc", "1.1", 302, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hdr = *dir_ + "/hdr", body = *dir_ + "/body";
    std::remove(hdr.c_str());
    std::remove(body.c_str());
    const std::string method = c.method == "HEAD" ? "-I" : "-X " + c.method;
    const CmdResult r = RunCmd("curl -sk " + c.flags + " " + method + " -A test-agent -D " + hdr +
                            " -o " + body + " -w '%{http_version} %{http_code} %{size_download}' '" +
                            srv_.Url(c.path) + "'");
    ASSERT_EQ(r.status, 0);
    // For HEAD, curl writes the header into the output file; size_download counts body bytes only.
    EXPECT_EQ(r.out, c.want_version + " " + std::to_string(c.want_status) + " " +
                         std::to_string(c.want_body.size()));
    const std::string h = Lower(ReadFileText(hdr));
    if (c.want_status == 302) {
      EXPECT_NE(h.find("\r\nlocation: https://example.com/target?a=1&b=2\r\n"), std::string::npos) << h;
    }
    EXPECT_EQ(h.find("content-type: ") != std::string::npos, c.want_content_type) << h;
    EXPECT_NE(h.find("\r\ndate: "), std::string::npos) << h;
    EXPECT_NE(h.find("\r\ncontent-length: " + std::to_string(c.want_body.size()) + "\r\n"), std::string::npos) << h;
    if (c.method != "HEAD") {
      EXPECT_EQ(ReadFileText(body), c.want_body);
    }
    if (c.want_version == "2") {
      EXPECT_EQ(h.find("connection:"), std::string::npos) << h;
      EXPECT_EQ(handler_.last_version(), 20);
    }
    EXPECT_EQ(handler_.last_ua(), "test-agent");
  }
}

TEST_F(TlsTest, H2LoadManyStreamsWithoutFailures) {
  const CmdResult r = RunCmd("h2load -n 20000 -c 8 -m 32 '" + srv_.Url("/abc") + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Application protocol: h2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("20000 succeeded, 0 failed, 0 errored, 0 timeout"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status codes: 0 2xx, 20000 3xx, 0 4xx, 0 5xx"), std::string::npos) << r.out;
}

TEST_F(TlsTest, PlainHttpRequestGetsTheFixedRefusal) {
  const std::string want =
      "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  for (const std::string& req : std::vector<std::string>{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD /abc HTTP/1.0\r\n\r\n",
                                "POST /abc HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                                "PUT /x HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1\r\n\r\n",
                                // Much more than the server reads before answering.
                                "POST /up HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b')}) {
    SCOPED_TRACE(req.substr(0, 20));
    const int fd = Connect(srv_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, req));
    EXPECT_EQ(ReadToClose(fd), want);
    close(fd);
  }
  EXPECT_EQ(handler_.calls.load(), 0);
}

// Sends bytes that are not TLS on a new connection to `port` and reads until the server closes it.
// The start of the diagnostic line that the failed handshake gets; empty when the exchange failed.
std::string SendNotTls(int port) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  const std::string prefix = "http: TLS handshake error from 127.0.0.1:" + std::to_string(LocalPort(fd)) + ": ";
  const bool sent = SendAll(fd, "hello, this is not TLS\r\n\r\n");
  if (sent) ReadToClose(fd);
  close(fd);
  return sent ? prefix : "";
}

TEST_F(TlsTest, FailedHandshakeWritesOneDiagnosticLine) {
  StderrCapture cap;
  const std::string prefix = SendNotTls(srv_.port());
  ASSERT_FALSE(prefix.empty());
  ASSERT_TRUE(cap.WaitFor(prefix)) << cap.Text();
  const std::string text = cap.Text();
  const std::regex line("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: TLS handshake error from [^\\n]+\\n$");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

// A server given a sink of its own reports there, one message per diagnostic without the date or a
// line feed, and writes nothing to standard error itself.
TEST_F(TlsTest, DiagnosticsGoToTheGivenSink) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // guarded by mu
  Options options = TestOptions();
  options.diag = [&](std::string_view msg) {
    std::lock_guard lock(mu);
    got.emplace_back(msg);
    cv.notify_all();
  };
  StderrCapture cap;
  RedirectHandler h;
  TestServer srv(h, std::move(options));
  ASSERT_TRUE(srv.Start(files_));
  const std::string prefix = SendNotTls(srv.port());
  ASSERT_FALSE(prefix.empty());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !got.empty(); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind(prefix, 0), 0u) << got[0];
  EXPECT_EQ(got[0].find('\n'), std::string::npos) << got[0];
  EXPECT_EQ(cap.Text(), "");
}

TEST_F(TlsTest, ReturningClientsResumeTheirSession) {
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const std::string sess = *dir_ + "/session" + version;
    // One request over HTTP/1.0 each, so that the client stays until the TLS 1.3 ticket is in.
    const std::string client = "printf 'GET /abc HTTP/1.0\\r\\n\\r\\n' | openssl s_client -ign_eof -connect " +
                               srv_.addr() + " " + version;
    const CmdResult first = RunCmd(client + " -sess_out " + sess + " 2>/dev/null");
    EXPECT_NE(first.out.find("\nNew, "), std::string::npos) << first.out;
    const CmdResult second = RunCmd(client + " -sess_in " + sess + " -sess_out " + sess + ".2 2>/dev/null");
    EXPECT_NE(second.out.find("\nReused, "), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("HTTP/1.0 302 Found"), std::string::npos) << second.out;
    // A resumed TLS 1.3 connection brings a new ticket: clients that use a ticket once (browsers)
    // resume again with it rather than falling back to a full handshake. (s_client writes no
    // session after a TLS 1.2 resumption.)
    if (version != "-tls1_3") continue;
    const auto ticket = [](const std::string& file) {
      const std::string text = RunCmd("openssl sess_id -noout -text -in " + file).out;
      const size_t at = text.find("TLS session ticket:");
      return at == std::string::npos ? std::string() : text.substr(at, text.find("Start Time:", at) - at);
    };
    const std::string old_ticket = ticket(sess), new_ticket = ticket(sess + ".2");
    ASSERT_NE(old_ticket, "");
    EXPECT_NE(new_ticket, "") << "no session to resume with after a resumption";
    EXPECT_NE(new_ticket, old_ticket);
  }
}

// Connections that never finish their handshake are closed at the time limit, whether they sent
// nothing or stopped inside their ClientHello, and each one is reported.
TEST_F(TlsTest, UnfinishedHandshakesEndAtTheTimeLimit) {
  DiagLines diag;
  RedirectHandler h;
  Options options = WithSink(diag);
  options.limits.tls_handshake = std::chrono::milliseconds(300);
  TestServer srv(h, std::move(options));
  ASSERT_TRUE(srv.Start(files_));
  struct Case {
    std::string name, sent;
  };
  const std::vector<Case> cases = {
      {"silent", ""},
      // A handshake record that announces 512 bytes, and the first of them.
      {"inside its ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
  };
  std::vector<int> fds;
  for (const Case& c : cases) {
    const int fd = Connect(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.sent));
    fds.push_back(fd);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(ClosedByServer(fds[i]));
    const std::string want =
        "http: TLS handshake error from 127.0.0.1:" + std::to_string(LocalPort(fds[i])) + ": timeout";
    EXPECT_TRUE(diag.WaitFor([&](const auto& lines) { return std::find(lines.begin(), lines.end(), want) != lines.end(); }))
        << want;
    close(fds[i]);
  }
}

// A flood of failed handshakes writes at most ten lines a second, and one line for each second
// that had more, with the number left out: every failure is either written or counted.
TEST_F(TlsTest, HandshakeFailuresBeyondTenASecondAreCountedNotWritten) {
  DiagLines diag;
  RedirectHandler h;
  TestServer srv(h, WithSink(diag));
  ASSERT_TRUE(srv.Start(files_));
  constexpr int kFailures = 200;
  std::vector<int> fds;
  for (int i = 0; i < kFailures; ++i) {
    const int fd = Connect(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "hello, this is not TLS\r\n\r\n"));
    fds.push_back(fd);
  }
  const std::regex left_out("http: TLS handshake error: (\\d+) more in the last second left out");
  int written = 0, counted = 0, summaries = 0;
  const bool all = diag.WaitFor([&](const std::vector<std::string>& lines) {
    written = counted = summaries = 0;
    for (const std::string& l : lines) {
      std::smatch m;
      if (std::regex_match(l, m, left_out)) {
        ++summaries;
        counted += std::stoi(m[1]);
      } else if (l.rfind("http: TLS handshake error from 127.0.0.1:", 0) == 0) {
        ++written;
      }
    }
    return written + counted >= kFailures;
  });
  EXPECT_TRUE(all) << written << " written, " << counted << " counted";
  EXPECT_EQ(written + counted, kFailures);
  EXPECT_GE(summaries, 1);
  for (int fd : fds) close(fd);
}

// Operators learn when the served certificate expires (an alert fires weeks before); a plain
// server has none.
TEST_F(TlsTest, StatsTellTheCertificatesExpiry) {
  const std::string want =
      RunCmd("date -d \"$(openssl x509 -noout -enddate -in " + files_->cert_file + " | cut -d= -f2)\" +%s").out;
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(srv_.server().Stats().tls_not_after, std::stoll(want));
  RedirectHandler h;
  TestServer plain(h);
  ASSERT_TRUE(plain.Start(nullptr));
  EXPECT_EQ(plain.server().Stats().tls_not_after, 0);
}

// TLS state comes with a connection's first bytes, not with its accept: hundreds of connections
// that never speak take hardly any memory (a stream with its buffers and TLS object would be some
// 70 KiB each).
TEST_F(TlsTest, SilentConnectionsHoldNoTlsState) {
  constexpr int kConns = 500;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4 * kConns));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  const long heap0 = HeapInUse();
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    const int fd = Connect(srv_.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  Stats st;
  ASSERT_TRUE(WaitForStats(srv_.server(), [&](const Stats& s) { return s.open_connections >= kConns; }, &st))
      << st.open_connections << " of " << kConns << " connections accepted";
  const long grown = (HeapInUse() - heap0) / 1024;
  EXPECT_LT(grown, kConns * 8) << grown << " KiB for " << kConns << " silent connections";
  for (int fd : fds) close(fd);
}

// OpenSSL's side of the ticket key callback, for driving TicketKeys::Use directly.
class TicketCall {
 public:
  using Name = std::array<unsigned char, 16>;
  TicketCall() : cctx_(EVP_CIPHER_CTX_new()), mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)), hctx_(EVP_MAC_CTX_new(mac_)) {}
  ~TicketCall() {
    EVP_MAC_CTX_free(hctx_);
    EVP_MAC_free(mac_);
    EVP_CIPHER_CTX_free(cctx_);
  }
  // The name of the key a ticket issued at `now` / `wall` is encrypted under.
  Name Issue(TicketKeys& k, std::chrono::steady_clock::time_point now,
             std::chrono::system_clock::time_point wall = std::chrono::system_clock::now()) {
    Name n{};
    EXPECT_EQ(k.Use(n.data(), iv_, cctx_, hctx_, true, now, wall), 1);
    return n;
  }
  // 2: the ticket under `n` resumes (and the client gets a new one); 0: a full handshake.
  int Open(TicketKeys& k, Name n, std::chrono::steady_clock::time_point now,
           std::chrono::system_clock::time_point wall = std::chrono::system_clock::now()) {
    return k.Use(n.data(), iv_, cctx_, hctx_, false, now, wall);
  }

 private:
  EVP_CIPHER_CTX* cctx_;
  EVP_MAC* mac_;
  EVP_MAC_CTX* hctx_;
  unsigned char iv_[EVP_MAX_IV_LENGTH];
};

TEST(TicketKeysTest, KeysRotateHourlyAndTicketsOpenUntilTheirKeyIsDropped) {
  auto keys = TicketKeys::New();
  ASSERT_TRUE(keys.has_value()) << keys.error().text;
  TicketCall call;
  using Name = TicketCall::Name;
  const auto t0 = std::chrono::steady_clock::now();
  auto issue = [&](std::chrono::minutes at) { return call.Issue(**keys, t0 + at); };
  auto open = [&](Name n, std::chrono::minutes at) { return call.Open(**keys, n, t0 + at); };
  // Opening a ticket gives 2: resumed, and a new ticket for the client. 0: a full handshake.
  const Name first = issue(std::chrono::minutes(0));
  EXPECT_EQ(open(first, std::chrono::minutes(0)), 2);
  EXPECT_EQ(open(Name{1, 2, 3}, std::chrono::minutes(0)), 0);  // a key never issued
  struct Step {
    std::string name;
    std::chrono::minutes at;  // a ticket is issued, then the first one is opened
    bool same_key;
    int first_ticket;
  };
  const std::vector<Step> steps = {
      {"within the hour", std::chrono::minutes(59), true, 2},
      {"after an hour: a new key, the old ticket still opens", std::chrono::minutes(61), false, 2},
      {"two hours on: still opens", std::chrono::minutes(122), false, 2},
      {"three rotations on: the key is gone, a full handshake", std::chrono::minutes(183), false, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(issue(s.at) == first, s.same_key);
    EXPECT_EQ(open(first, s.at), s.first_ticket);
  }
  // Random keys have no file to reload.
  const base::Result<bool> reloaded = (*keys)->Reload(std::chrono::system_clock::now());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_FALSE(*reloaded);
}

// Processes given the same secret file agree on every period's keys without talking: a ticket one
// of them issues resumes on the others, across the periods a ticket lives, and on a process whose
// clock runs a little behind. Another secret, or a rewritten file, opens none of the old tickets.
TEST(TicketKeysTest, ASharedSecretGivesEveryProcessTheSameKeys) {
  const std::string dir = MakeTempDir();
  const std::string file = dir + "/tickets", other = dir + "/other";
  ASSERT_EQ(RunCmd("umask 077 && openssl rand -out " + file + " 48 && openssl rand -out " + other + " 48").status, 0);
  auto a = TicketKeys::New(file), b = TicketKeys::New(file), c = TicketKeys::New(other);
  ASSERT_TRUE(a && b && c);
  TicketCall call;
  using std::chrono::minutes;
  const auto now = std::chrono::steady_clock::now();
  // A moment just after a period boundary of the wall clock.
  const auto hour = std::chrono::system_clock::time_point(
      std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()) + minutes(60));
  const TicketCall::Name t = call.Issue(**a, now, hour + minutes(1));
  struct Step {
    std::string name;
    std::chrono::system_clock::time_point b_wall;
    int want;
  };
  const std::vector<Step> steps = {
      {"the same period", hour + minutes(30), 2},
      {"a clock a minute behind, in the period before", hour - minutes(1), 2},
      {"two periods on", hour + minutes(150), 2},
      {"three periods on: the key is gone", hour + minutes(181), 0},
      {"two periods behind", hour - minutes(61), 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto fresh = TicketKeys::New(file, s.b_wall);  // a process started at that time
    ASSERT_TRUE(fresh);
    EXPECT_EQ(call.Open(**fresh, t, now, s.b_wall), s.want);
  }
  EXPECT_EQ(call.Open(**b, t, now, hour + minutes(1)), 2);
  EXPECT_EQ(call.Open(**c, t, now, hour + minutes(1)), 0);
  EXPECT_EQ(call.Issue(**b, now, hour + minutes(59)), t);
  EXPECT_NE(call.Issue(**b, now, hour + minutes(61)), t);

  // SIGHUP: an unchanged file changes nothing; a bad one keeps the keys; new contents replace them.
  ASSERT_EQ(RunCmd("chmod 640 " + file).status, 0);
  const base::Result<bool> refused = (*b)->Reload(hour + minutes(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "tls: ticket key file " + file +
                                      ": group or other users may access it (mode 0640); it must be readable "
                                      "by its owner alone (chmod 600)");
  EXPECT_EQ(call.Open(**b, t, now, hour + minutes(1)), 2);
  ASSERT_EQ(RunCmd("chmod 600 " + file).status, 0);
  base::Result<bool> r = (*b)->Reload(hour + minutes(1));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_FALSE(*r);
  ASSERT_EQ(RunCmd("cp -p " + other + " " + file).status, 0);
  r = (*b)->Reload(hour + minutes(1));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(*r);
  EXPECT_EQ(call.Open(**b, t, now, hour + minutes(1)), 0);
  EXPECT_EQ(call.Open(**c, call.Issue(**b, now, hour + minutes(1)), now, hour + minutes(1)), 2);
  RunCmd("rm -rf " + dir);
}

TEST(TicketKeysTest, AnUnusableSecretFileIsRefused) {
  const std::string dir = MakeTempDir();
  ASSERT_EQ(RunCmd("cd " + dir + " && umask 077 && printf short > short && openssl rand -out open 48 && "
                   "chmod 604 open && mkdir dir").status, 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"short", "tls: ticket key file " + dir + "/short: 5 bytes; it must hold at least 32 secret bytes"},
      {"open", "tls: ticket key file " + dir + "/open: group or other users may access it (mode 0604)"},
      {"missing", "tls: ticket key file: open " + dir + "/missing: "},
      {"dir", "tls: ticket key file " + dir + "/dir: "},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    const auto k = TicketKeys::New(dir + "/" + name);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().text.rfind(want, 0), 0u) << k.error().text;
  }
  RunCmd("rm -rf " + dir);
}

TEST(TlsFilesTest, UnusableCertificateOrKeyFailsServe) {
  const std::string dir = MakeTempDir();
  const CertFiles a = MakeCert(dir, "a");
  const CertFiles b = MakeCert(dir, "b");
  {
    std::ofstream f(dir + "/garbage.pem");
    f << "not a certificate\n";
  }
  ASSERT_EQ(RunCmd("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 "
                   "-pass pass:secret -out " + dir + "/locked.key 2>/dev/null").status, 0);
  struct Case {
    std::string name;
    TLSFiles files;
    std::string want_text;
    bool not_exist;
    std::string want_said = "";  // what an operator must read in the text besides its start
  };
  const std::vector<Case> cases = {
      {"missing cert", {dir + "/none.crt", a.key}, "open " + dir + "/none.crt: ", true},
      {"missing key", {a.cert, dir + "/none.key"}, "open " + dir + "/none.key: ", true},
      {"mismatched pair", {a.cert, b.key}, "tls: ", false,
       "key " + b.key + " does not match the certificate in " + a.cert},
      {"not PEM", {dir + "/garbage.pem", a.key}, "tls: load certificate ", false},
      {"encrypted key", {a.cert, dir + "/locked.key"}, "tls: load key ", false,
       "the key is encrypted; the service takes an unencrypted PEM key"},
      {"certificate as key", {a.cert, a.cert}, "tls: load key ", false, "no PEM private key in the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedirectHandler h;
    TestServer srv(h);
    ASSERT_TRUE(srv.Start(&c.files));
    const auto r = srv.ServeResult();
    ASSERT_TRUE(r.has_value()) << "Serve did not return";
    ASSERT_FALSE(r->has_value());
    EXPECT_FALSE(base::Is(r->error(), base::Errc::kServerClosed));
    EXPECT_EQ(r->error().text.rfind(c.want_text, 0), 0u) << r->error().text;
    EXPECT_NE(r->error().text.find(c.want_said), std::string::npos) << r->error().text;
    EXPECT_EQ(base::IsNotExist(r->error()), c.not_exist) << r->error().text;
  }
  RunCmd("rm -rf " + dir);
}

// The TLS part of the HTTP/2 test clients below: a loopback connection that offers only "h2".
class H2Tls {
 protected:
  ~H2Tls() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  // Connects and handshakes; false on a failure, or when the server did not choose "h2". With
  // `bounded_reads`, every blocking read on the socket gives up after kWait.
  bool ConnectTls(int port, bool bounded_reads) {
    fd_ = testing::Connect(port);
    if (fd_ < 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    static const unsigned char kH2[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl_, kH2, sizeof kH2);
    SSL_set_fd(ssl_, fd_);
    if (bounded_reads) {
      timeval tv{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    if (SSL_connect(ssl_) != 1) return false;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    return len == 2 && std::memcmp(proto, "h2", 2) == 0;
  }

 public:
  // The server ended the TLS session with close_notify (as seen once a read has returned 0).
  bool EndedCleanly() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

 protected:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A small HTTP/2 client over TLS on a non-blocking socket, for what curl cannot show: streams kept
// open across a shutdown and the GOAWAY frames that the server sends.
class H2Client : H2Tls {
 public:
  struct StreamResult {
    int status = 0;
    size_t location_size = 0;
    std::string body;
    bool closed = false;
    uint32_t error_code = 0;  // of RST_STREAM, when the stream was reset
  };

  ~H2Client() {
    if (session_) nghttp2_session_del(session_);
  }

  bool Connect(int port) {
    if (!ConnectTls(port, false)) return false;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);

    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                size_t vl, uint8_t, void* u) {
          auto* c = static_cast<H2Client*>(u);
          const std::string_view name(reinterpret_cast<const char*>(n), nl);
          if (name == ":status") {
            c->streams[f->hd.stream_id].status = std::stoi(std::string(reinterpret_cast<const char*>(v), vl));
          } else if (name == "location") {
            c->streams[f->hd.stream_id].location_size = vl;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
          static_cast<H2Client*>(u)->streams[id].body.append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* u) {
          static_cast<H2Client*>(u)->streams[id].closed = true;
          static_cast<H2Client*>(u)->streams[id].error_code = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
          auto* c = static_cast<H2Client*>(u);
          if (f->hd.type == NGHTTP2_GOAWAY) {
            c->goaways.push_back(f->goaway.last_stream_id);
            c->goaway_codes.push_back(f->goaway.error_code);
          }
          return 0;
        });
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 4 << 20);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    return true;
  }

  // Opens a stream; with end_stream false the request stays open until EndStream.
  int32_t Request(std::string_view method, std::string_view path, bool end_stream,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::vector<nghttp2_nv> nva = {Nv(":method", method), Nv(":scheme", "https"),
                                   Nv(":authority", "localhost"), Nv(":path", path)};
    for (const auto& [n, v] : extra) nva.push_back(Nv(n, v));
    return nghttp2_submit_headers(session_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                                  -1, nullptr, nva.data(), nva.size(), nullptr);
  }

  // Sends `size` bytes of body on the stream and ends it. Flow control applies: the server must
  // keep granting window for a body this size to get through.
  void EndStream(int32_t id, size_t size = 0) {
    upload_left_[id] = size;
    nghttp2_data_provider prd{};
    prd.source.ptr = &upload_left_[id];
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* src, void*) -> ssize_t {
      auto* left = static_cast<size_t*>(src->ptr);
      const size_t n = std::min(len, *left);
      std::memset(buf, 'u', n);
      *left -= n;
      if (*left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, id, &prd);
  }

  // Sends what is queued and reads until `done()` holds, the server closes, or kWait of silence.
  template <class Pred>
  bool Pump(Pred done) {
    char buf[16384];
    while (!done()) {
      if (!Send()) return done();
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) {
          return done();
        }
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ) {
        eof = true;
        return done();
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return done();
    }
    return true;
  }

  std::map<int32_t, StreamResult> streams;
  std::vector<int32_t> goaways;  // last-stream-id of each GOAWAY received
  std::vector<uint32_t> goaway_codes;
  bool eof = false;

 private:
  static nghttp2_nv Nv(std::string_view n, std::string_view v) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  bool Send() {
    for (;;) {
      const uint8_t* data;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return n == 0;
      size_t off = 0;
      while (off < static_cast<size_t>(n)) {
        const int w = SSL_write(ssl_, data + off, static_cast<int>(n - off));
        if (w > 0) {
          off += static_cast<size_t>(w);
          continue;
        }
        if (SSL_get_error(ssl_, w) != SSL_ERROR_WANT_WRITE) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
      }
    }
  }

  nghttp2_session* session_ = nullptr;
  std::map<int32_t, size_t> upload_left_;
};

TEST_F(TlsTest, ShutdownLetsOpenHttp2StreamsFinishAfterGoaway) {
  H2Client c;
  ASSERT_TRUE(c.Connect(srv_.port()));
  // Two streams whose requests are still open: the server has answered their headers but waits
  // for the rest of the requests. A third stream completes.
  const int32_t a = c.Request("POST", "/abc", false);
  const int32_t b = c.Request("PUT", "/nope", false);
  const int32_t done = c.Request("GET", "/abc", true);
  ASSERT_TRUE(c.Pump([&] { return c.streams[a].status != 0 && c.streams[b].status != 0 && c.streams[done].closed; }));
  EXPECT_EQ(c.streams[a].status, 302);
  EXPECT_EQ(c.streams[b].status, 404);
  EXPECT_EQ(c.streams[done].body, "<a href=\"https://example.com/target?a=1&amp;b=2\">Found</a>.\n\n");

  auto shutdown = std::async(std::launch::async, [&] { return srv_.Shutdown(); });
  // The notice (no stream refused yet), then the final GOAWAY naming the last stream taken.
  ASSERT_TRUE(c.Pump([&] { return c.goaways.size() >= 2; })) << "GOAWAY frames: " << c.goaways.size();
  EXPECT_EQ(c.goaways.front(), (1u << 31) - 1);
  EXPECT_EQ(c.goaways.back(), done);
  EXPECT_FALSE(c.eof);

  c.EndStream(a, 1 << 20);  // far beyond the initial 64 KiB windows
  c.EndStream(b);
  ASSERT_TRUE(c.Pump([&] { return c.eof; })) << "the connection stayed open";
  EXPECT_TRUE(c.streams[a].closed);
  EXPECT_TRUE(c.streams[b].closed);
  const auto r = shutdown.get();
  EXPECT_TRUE(r.has_value()) << r.error().text;
}

// Frames written by hand: nghttp2's own client splits header blocks into 16 KiB frames.
class RawH2 : public H2Tls {
 public:
  ~RawH2() {
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
  }
  bool Connect(int port) { return ConnectTls(port, /*bounded_reads=*/true); }  // bounds every read below
  // Connects, sends the preface and empty SETTINGS, and acknowledges the server's SETTINGS, whose
  // limits are in force for frames written afterwards.
  bool Open(int port, std::string_view settings = "") {
    if (!Connect(port) || !Write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, settings))) return false;
    uint8_t type = 0, flags = 0;
    uint32_t stream;
    std::string payload;
    do {
      if (!Read(type, flags, stream, payload)) return false;
    } while (type != 4 || (flags & 1) != 0);
    return Write(Frame(4, 1, 0, ""));
  }
  bool Write(std::string_view b) { return SSL_write(ssl_, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size()); }
  // Writes `b` until all is written or the server has something to say (or closes): a server that
  // stops reading must not leave this client blocked in a write, and a failed write would leave the
  // TLS session unable to read what the server sent before.
  void WriteUntilAnswered(std::string_view b) {
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const int fl = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    while (!b.empty()) {
      const int n = SSL_write(ssl_, b.data(), static_cast<int>(std::min<size_t>(b.size(), 1 << 20)));
      if (n > 0) {
        b.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) break;
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0 || (p.revents & POLLOUT) == 0) {
        break;
      }
    }
    fcntl(fd_, F_SETFL, fl);
  }
  // A header block as HEADERS and CONTINUATION frames of at most `frame` payload bytes.
  static std::string Headers(uint32_t stream, std::string_view block, size_t frame, bool end_stream) {
    std::string out;
    bool first = true;
    do {
      const std::string_view part = block.substr(0, frame);
      block.remove_prefix(part.size());
      const uint8_t end_headers = block.empty() ? 0x4 : 0;
      out += first ? Frame(1, end_headers | (end_stream ? 0x1 : 0), stream, part) : Frame(9, end_headers, stream, part);
      first = false;
    } while (!block.empty());
    return out;
  }
  // What the server did next: answered `stream` (its :status), reset a stream, or sent GOAWAY;
  // `closed` when the connection ended first.
  struct Outcome {
    std::string status;
    int64_t rst = -1;      // RST_STREAM error code
    int64_t goaway = -1;   // GOAWAY error code
    int64_t last_stream = -1;  // GOAWAY last-stream-id
    std::string debug;     // GOAWAY debug data
    bool closed = false;
  };
  Outcome Next(uint32_t want_stream) {
    Outcome o;
    uint8_t type, flags;
    uint32_t stream;
    std::string payload, block;
    for (;;) {
      if (!Read(type, flags, stream, payload)) {
        o.closed = true;
        return o;
      }
      if (type == 7 && payload.size() >= 8) {
        o.last_stream = (int64_t{static_cast<uint8_t>(payload[0]) & 0x7f} << 24) |
                        (static_cast<uint8_t>(payload[1]) << 16) | (static_cast<uint8_t>(payload[2]) << 8) |
                        static_cast<uint8_t>(payload[3]);
        o.goaway = (int64_t{static_cast<uint8_t>(payload[4])} << 24) | (static_cast<uint8_t>(payload[5]) << 16) |
                   (static_cast<uint8_t>(payload[6]) << 8) | static_cast<uint8_t>(payload[7]);
        o.debug = payload.substr(8);
        return o;
      }
      if (type == 3 && stream == want_stream && payload.size() == 4) {
        o.rst = (int64_t{static_cast<uint8_t>(payload[0])} << 24) | (static_cast<uint8_t>(payload[1]) << 16) |
                (static_cast<uint8_t>(payload[2]) << 8) | static_cast<uint8_t>(payload[3]);
        return o;
      }
      if (type == 1 || type == 9) {
        // Every header block goes through this connection's one decoder, in order.
        block += payload;
        if ((flags & 0x4) == 0) continue;
        const std::string status = Inflate(block);
        block.clear();
        if (stream == want_stream) {
          o.status = status;
          return o;
        }
      }
    }
  }

  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string f;
    const size_t n = payload.size();
    f += static_cast<char>(n >> 16), f += static_cast<char>(n >> 8), f += static_cast<char>(n);
    f += static_cast<char>(type), f += static_cast<char>(flags);
    for (int s = 24; s >= 0; s -= 8) f += static_cast<char>(stream >> s);
    return f + std::string(payload);
  }
  // The next frame: type, flags, stream id, payload. False on close or error.
  bool Read(uint8_t& type, uint8_t& flags, uint32_t& stream, std::string& payload) {
    std::string hd;
    if (!ReadN(9, hd)) return false;
    const auto u = [&](size_t i) { return static_cast<uint8_t>(hd[i]); };
    const size_t n = (size_t{u(0)} << 16) | (size_t{u(1)} << 8) | u(2);
    type = u(3);
    flags = u(4);
    stream = ((uint32_t{u(5)} & 0x7f) << 24) | (uint32_t{u(6)} << 16) | (uint32_t{u(7)} << 8) | u(8);
    return ReadN(n, payload);
  }

 private:
  bool ReadN(size_t n, std::string& out) {
    out.clear();
    char buf[16384];
    while (out.size() < n) {
      const int k = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (k <= 0) return false;
      out.append(buf, static_cast<size_t>(k));
    }
    return true;
  }
  // The :status of a response header block, decoded with this connection's dynamic table.
  std::string Inflate(std::string_view block) {
    if (inflater_ == nullptr) nghttp2_hd_inflate_new(&inflater_);
    std::string status;
    auto* p = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t k = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, p, left, 1);
      if (k < 0) break;
      p += k;
      left -= static_cast<size_t>(k);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 &&
          std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status") {
        status.assign(reinterpret_cast<char*>(nv.value), nv.valuelen);
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (k == 0 && left == 0) break;
    }
    return status;
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
};

std::string Deflate(const std::vector<std::pair<std::string, std::string>>& headers) {
  nghttp2_hd_deflater* d;
  nghttp2_hd_deflate_new(&d, 4096);
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : headers) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  std::string out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()), '\0');
  const ssize_t n = nghttp2_hd_deflate_hd(d, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                          nva.data(), nva.size());
  nghttp2_hd_deflate_del(d);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// :method GET, :scheme https, :path / from the static table, and ":authority: localhost".
const std::string kGetRoot = "\x82\x87\x84\x01\x09localhost";

// A request header block of one literal field of `size` bytes (the first entry of the dynamic
// table once decoded) and then `refs` one-byte references to it: tiny on the wire, large decoded.
// With `request`, the block starts with the pseudo-header fields of a GET for "/".
std::string ReferenceBlock(size_t size, size_t refs, bool request = true) {
  std::string b = request ? kGetRoot : "";
  b += "\x40\x05x-big";            // literal with incremental indexing, new name
  b += '\x7f';                     // value length, 7-bit prefix integer: 127 + rest
  for (size_t v = size - 127; ; v >>= 7) {
    if (v < 128) {
      b += static_cast<char>(v);
      break;
    }
    b += static_cast<char>(0x80 | (v & 0x7f));
  }
  b += std::string(size, 'a');
  b += std::string(refs, '\xbe');  // indexed field 62: the newest dynamic-table entry
  return b;
}

// Header blocks are limited by their size, never by their number of frames: a list over the
// advertised 64 KiB gets 431 on its stream and the connection goes on.
TEST_F(TlsTest, OversizedHeaderListIsRefusedOnItsStream) {
  RawH2 c;
  ASSERT_TRUE(c.Open(srv_.port()));
  const std::vector<std::pair<std::string, std::string>> base = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/abc"}};
  struct Case {
    std::string name;
    int fillers;        // 16000-byte header values
    size_t frame;       // payload bytes per frame
    int empty_frames;   // empty CONTINUATION frames after the HEADERS frame
    std::string want_status;
  };
  const std::vector<Case> cases = {
      {"just under the limit", 4, 16384, 0, "302"},
      {"over the limit", 5, 16384, 0, "431"},
      {"far over the limit, still cheap to decode", 15, 16384, 0, "431"},
      {"2 KB in 13 frames", 0, 170, 0, "302"},
      {"1000 empty CONTINUATION frames", 0, 16384, 1000, "302"},
  };
  uint32_t id = 1;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto h = base;
    for (int i = 0; i < cs.fillers; ++i) h.emplace_back("x-filler-" + std::to_string(i), std::string(16000, 'a'));
    if (cs.fillers == 0) h.emplace_back("x-small", std::string(2000, 'b'));
    std::string frames = RawH2::Headers(id, Deflate(h), cs.frame, true);
    if (cs.empty_frames > 0) {
      // The same block with the empty frames between its HEADERS frame and its last fragment.
      const std::string block = Deflate(h);
      frames = RawH2::Frame(1, 0x1, id, block.substr(0, 10));
      for (int i = 0; i < cs.empty_frames; ++i) frames += RawH2::Frame(9, 0, id, "");
      frames += RawH2::Frame(9, 0x4, id, block.substr(10));
    }
    ASSERT_TRUE(c.Write(frames));
    const RawH2::Outcome o = c.Next(id);
    EXPECT_EQ(o.status, cs.want_status);
    EXPECT_EQ(o.goaway, -1) << o.debug;
    EXPECT_FALSE(o.closed);
    id += 2;
  }
  // The refusals are counted like answers of the handler.
  const auto h2 = static_cast<size_t>(Protocol::kHttp2);
  EXPECT_TRUE(WaitForStats(srv_.server(), [&](const Stats& s) { return s.requests[h2][2] == 3 && s.requests[h2][3] == 2; }));
}

// A TLS listener counts HTTP/2 requests as such, a connection that fails its handshake (or sends
// nothing) as a handshake failure, and the refusal of plain HTTP as an HTTP/1.0 400.
TEST_F(TlsTest, StatsCountHttp2RequestsHandshakeFailuresAndPlainHttp) {
  {
    H2Client c;
    ASSERT_TRUE(c.Connect(srv_.port()));
    const int32_t found = c.Request("GET", "/abc", true);
    const int32_t missing = c.Request("GET", "/nope", true);
    ASSERT_TRUE(c.Pump([&] { return c.streams[found].closed && c.streams[missing].closed; }));
  }
  for (const std::string bytes : {"hello, this is not TLS\r\n\r\n", "", "GET / HTTP/1.1\r\n\r\n"}) {
    const int fd = Connect(srv_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, bytes));
    shutdown(fd, SHUT_WR);
    ReadToClose(fd);
    close(fd);
  }
  const auto h2 = static_cast<size_t>(Protocol::kHttp2), v10 = static_cast<size_t>(Protocol::kHttp10);
  Stats st;
  EXPECT_TRUE(WaitForStats(srv_.server(), [&](const Stats& s) {
    return s.requests[h2][2] == 1 && s.requests[h2][3] == 1 && s.not_found == 1 && s.requests[v10][3] == 1 &&
           s.tls_handshake_failures == 2 && s.open_connections == 0;
  }, &st)) << "h2 3xx " << st.requests[h2][2] << " 4xx " << st.requests[h2][3] << "; 1.0 4xx " << st.requests[v10][3]
           << "; 404s " << st.not_found << "; handshake failures " << st.tls_handshake_failures << "; open "
           << st.open_connections;
  EXPECT_EQ(st.requests[static_cast<size_t>(Protocol::kHttp11)], (std::array<uint64_t, kStatusClasses>{}));
}

// Blocks that would cost more than they are worth end the connection with a GOAWAY that says why.
TEST_F(TlsTest, AbusiveHeaderBlocksEndTheConnectionWithGoaway) {
  struct Case {
    std::string name;
    std::string frames;  // after the connection preface, on stream 1
    int64_t goaway;
    std::string debug;   // "" for any
  };
  // POST / without END_STREAM
  const std::string post = RawH2::Frame(1, 0x4, 1, "\x83\x87\x84\x01\x09localhost");
  std::string empty_frames = RawH2::Frame(1, 0x0, 1, kGetRoot);
  for (int i = 0; i < 30000; ++i) empty_frames += RawH2::Frame(9, 0, 1, "");
  std::string big_field = kGetRoot + "\x40\x05x-big\x7f";  // a 70000-byte literal value
  for (size_t v = 70000 - 127; v > 0; v >>= 7) big_field += static_cast<char>(v < 128 ? v : (0x80 | (v & 0x7f)));
  big_field += std::string(70000, 'a');
  const std::vector<Case> cases = {
      // 1 MB of one-byte references to a 4000-byte entry: a few KB decode to 1 MB and more.
      {"references decoding to a huge list", RawH2::Headers(1, ReferenceBlock(4000, 1 << 20), 16384, true),
       NGHTTP2_ENHANCE_YOUR_CALM, "header list too large"},
      {"references in trailers", post + RawH2::Headers(1, ReferenceBlock(4000, 300, false), 16384, true),
       NGHTTP2_ENHANCE_YOUR_CALM, "header list too large"},
      {"30000 empty CONTINUATION frames", empty_frames, NGHTTP2_ENHANCE_YOUR_CALM, "header block too large"},
      // More than the decoder can hold in one field: the library ends the connection itself.
      {"a field over 64 KiB", RawH2::Headers(1, big_field, 16384, true), NGHTTP2_COMPRESSION_ERROR, ""},
      // A block on a stream id below one already used: never decoded, not even in part.
      {"references on a lower stream id", RawH2::Frame(1, 0x5, 3, kGetRoot) +
       RawH2::Headers(1, ReferenceBlock(4000, 1 << 20), 16384, true), NGHTTP2_PROTOCOL_ERROR,
       "HEADERS on a stream id not above the last"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    RawH2 c;
    ASSERT_TRUE(c.Open(srv_.port()));
    c.WriteUntilAnswered(cs.frames);  // the server stops reading before the end
    const RawH2::Outcome o = c.Next(0);
    EXPECT_EQ(o.goaway, cs.goaway) << (o.closed ? "closed without GOAWAY" : "");
    if (!cs.debug.empty()) {
      EXPECT_EQ(o.debug, cs.debug);
    }
    EXPECT_TRUE(c.Next(0).closed);
  }
  // The server is fine.
  H2Client ok;
  ASSERT_TRUE(ok.Connect(srv_.port()));
  const int32_t id = ok.Request("GET", "/abc", true);
  ASSERT_TRUE(ok.Pump([&] { return ok.streams[id].closed; }));
  EXPECT_EQ(ok.streams[id].status, 302);
}

// How the server meets protocol errors and edge cases of framing and header compression, each on a
// connection of its own: the answer on stream 1, its reset, or the GOAWAY that ends the connection.
TEST_F(TlsTest, Http2FramingAndCompressionCases) {
  struct Want {
    std::string status;
    int64_t rst = -1;
    int64_t goaway = -1;
  };
  struct Case {
    std::string name;
    std::string frames;
    Want want;
  };
  const auto hdrs = [](uint8_t flags, uint32_t id, std::string_view block) { return RawH2::Frame(1, flags, id, block); };
  const std::string get = kGetRoot;  // ":path: /" is a 404 of the test handler
  const std::string open_post = hdrs(0x4, 1, "\x83\x87\x84\x01\x09localhost");
  std::string continued = hdrs(0x1, 1, get.substr(0, 1));
  for (size_t i = 1; i < get.size(); ++i) continued += RawH2::Frame(9, i + 1 == get.size() ? 0x4 : 0, 1, get.substr(i, 1));
  const std::vector<Case> cases = {
      {"plain GET", hdrs(0x5, 1, get), {"404"}},
      {"GET in 14 frames", continued, {"404"}},
      {"DATA beyond the frame size", open_post + RawH2::Frame(0, 0x1, 1, std::string(16385, 'd')), {"", -1, NGHTTP2_FRAME_SIZE_ERROR}},
      {"HEADERS beyond the frame size", hdrs(0x5, 1, get + "\x40\x01x\x7f\x81\x7f" + std::string(16500, 'v')),
       {"", -1, NGHTTP2_FRAME_SIZE_ERROR}},
      {"CONTINUATION after END_HEADERS", hdrs(0x4, 1, get) + RawH2::Frame(9, 0x4, 1, ""), {"", -1, NGHTTP2_PROTOCOL_ERROR}},
      {"DATA inside a header block", hdrs(0x0, 1, get) + RawH2::Frame(0, 0x1, 1, "x"), {"", -1, NGHTTP2_PROTOCOL_ERROR}},
      {"CONTINUATION of another stream", hdrs(0x1, 1, get) + RawH2::Frame(9, 0x4, 3, ""), {"", -1, NGHTTP2_PROTOCOL_ERROR}},
      {"HEADERS on stream 0", hdrs(0x5, 0, get), {"", -1, NGHTTP2_PROTOCOL_ERROR}},
      {"index beyond the tables", hdrs(0x5, 1, get + "\xff\x7f"), {"", -1, NGHTTP2_COMPRESSION_ERROR}},
      {"table size above the setting", hdrs(0x5, 1, "\x3f\xe2\x1f" + get), {"", -1, NGHTTP2_COMPRESSION_ERROR}},
      {"upper-case field name", hdrs(0x5, 1, get + "\x40\x01X\x01y"), {"", NGHTTP2_PROTOCOL_ERROR}},
      {"pseudo-header after a field", hdrs(0x5, 1, "\x82\x87\x40\x01x\x01y\x84\x01\x09localhost"), {"", NGHTTP2_PROTOCOL_ERROR}},
      {"no :path", hdrs(0x5, 1, "\x82\x87\x01\x09localhost"), {"", NGHTTP2_PROTOCOL_ERROR}},
      {"connection-specific field", hdrs(0x5, 1, get + "\x40\x0a" "connection\x0akeep-alive"), {"", NGHTTP2_PROTOCOL_ERROR}},
      {"body shorter than content-length", hdrs(0x4, 1, "\x83\x87\x84\x01\x09localhost\x0f\x0d\x02" "10") +
       RawH2::Frame(0, 0x1, 1, "12345"), {"", NGHTTP2_PROTOCOL_ERROR}},
      {"PING of 7 bytes", RawH2::Frame(6, 0, 0, "1234567"), {"", -1, NGHTTP2_FRAME_SIZE_ERROR}},
      {"window beyond 2^31-1", RawH2::Frame(4, 0, 0, std::string("\x00\x04\x80\x00\x00\x00", 6)),
       {"", -1, NGHTTP2_FLOW_CONTROL_ERROR}},
      {"WINDOW_UPDATE of 0", RawH2::Frame(8, 0, 0, std::string(4, '\0')), {"", -1, NGHTTP2_PROTOCOL_ERROR}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    RawH2 c;
    ASSERT_TRUE(c.Open(srv_.port()));
    c.WriteUntilAnswered(cs.frames);
    const RawH2::Outcome o = c.Next(1);
    EXPECT_EQ(o.status, cs.want.status);
    EXPECT_EQ(o.rst, cs.want.rst);
    EXPECT_EQ(o.goaway, cs.want.goaway) << o.debug << (o.closed ? " (closed without GOAWAY)" : "");
  }
}

// A response header block beyond one frame goes out in CONTINUATION frames; one too large to send
// at all resets its stream. Either way the stream ends, and so can a graceful shutdown.
TEST_F(TlsTest, LargeResponseHeaderBlocksAreSentOrTheirStreamReset) {
  H2Client c;
  ASSERT_TRUE(c.Connect(srv_.port()));
  const int32_t big = c.Request("GET", "/long/65400", true);
  const int32_t huge = c.Request("GET", "/long/1100000", true);
  const int32_t after = c.Request("GET", "/abc", true);
  ASSERT_TRUE(c.Pump([&] { return c.streams[big].closed && c.streams[huge].closed && c.streams[after].closed; }));
  EXPECT_EQ(c.streams[big].status, 302);
  EXPECT_EQ(c.streams[big].location_size, 65400u);
  EXPECT_EQ(c.streams[big].error_code, 0u);
  EXPECT_EQ(c.streams[huge].status, 0);
  EXPECT_EQ(c.streams[huge].error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(c.streams[after].status, 302);
  const auto r = srv_.Shutdown();
  EXPECT_TRUE(r.has_value()) << r.error().text;
}

// The certificate of a test that starts a server of its own (with limits of its own), in a
// directory removed at the end.
struct OwnCert {
  OwnCert() : dir(MakeTempDir()), cert(MakeCert(dir, "server")), files{cert.cert, cert.key} { signal(SIGPIPE, SIG_IGN); }
  ~OwnCert() { RunCmd("rm -rf " + dir); }
  const std::string dir;
  const CertFiles cert;
  const TLSFiles files;
};

// Time limits, shortened for the test: an idle connection and an unfinished header block each get
// a GOAWAY that says why, then the connection closes.
TEST(Http2TimeLimitTest, IdleConnectionsAndUnfinishedHeaderBlocksAreClosed) {
  const OwnCert own;
  Options options = TestOptions();
  options.limits.request_head = std::chrono::milliseconds(300);
  options.limits.idle = std::chrono::milliseconds(600);
  RedirectHandler h;
  TestServer srv(h, options);
  ASSERT_TRUE(srv.Start(&own.files));
  {
    SCOPED_TRACE("idle after a request");
    H2Client c;
    ASSERT_TRUE(c.Connect(srv.port()));
    const int32_t id = c.Request("GET", "/abc", true);
    ASSERT_TRUE(c.Pump([&] { return c.eof; })) << "the connection stayed open";
    EXPECT_EQ(c.streams[id].status, 302);
    ASSERT_EQ(c.goaways.size(), 1u);
    EXPECT_EQ(c.goaways[0], id);
    EXPECT_EQ(c.goaway_codes[0], static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  }
  {
    SCOPED_TRACE("header block never finished");
    RawH2 c;
    ASSERT_TRUE(c.Open(srv.port()));
    ASSERT_TRUE(c.Write(RawH2::Frame(1, 0x1, 1, "\x82\x87")));  // no END_HEADERS, nothing after
    const RawH2::Outcome o = c.Next(0);
    EXPECT_EQ(o.goaway, NGHTTP2_NO_ERROR);
    EXPECT_EQ(o.debug, "request header timeout");
    EXPECT_TRUE(c.Next(0).closed);
  }
  {
    SCOPED_TRACE("trailers never finished after a later stream was answered");
    RawH2 c;
    ASSERT_TRUE(c.Open(srv.port()));
    ASSERT_TRUE(c.Write(RawH2::Frame(1, 0x4, 1, "\x83\x87\x84\x01\x09localhost") + RawH2::Frame(1, 0x5, 3, kGetRoot)));
    EXPECT_EQ(c.Next(3).status, "404");
    ASSERT_TRUE(c.Write(RawH2::Frame(1, 0x1, 1, "\x40\x01x\x01y")));  // trailers without END_HEADERS
    const RawH2::Outcome o = c.Next(0);
    EXPECT_EQ(o.debug, "request header timeout");
    EXPECT_EQ(o.last_stream, 3) << "a GOAWAY must not disown an answered stream";
  }
}

TEST_F(TlsTest, Http2RequestViewAndAsteriskOptions) {
  H2Client c;
  ASSERT_TRUE(c.Connect(srv_.port()));
  const int32_t opt = c.Request("OPTIONS", "*", true);
  ASSERT_TRUE(c.Pump([&] { return c.streams[opt].closed; }));
  EXPECT_EQ(c.streams[opt].status, 200);
  EXPECT_EQ(handler_.calls.load(), 0);

  const int32_t id = c.Request("GET", "/a%20b?x=1&y", true,
                               {{"user-agent", "first"}, {"user-agent", "second"}});
  ASSERT_TRUE(c.Pump([&] { return c.streams[id].closed; }));
  EXPECT_EQ(c.streams[id].status, 404);
  EXPECT_EQ(handler_.last_path(), "/a%20b");
  EXPECT_EQ(handler_.last_query(), "x=1&y");
  EXPECT_EQ(handler_.last_ua(), "first");
  EXPECT_EQ(handler_.last_extra(), "");  // no extra header configured
  EXPECT_EQ(handler_.last_version(), 20);

  // With one configured, its first value, the name given in any letter case; a stream without it
  // does not see the value of the stream before.
  RedirectHandler handler;
  TestServer srv(handler, TestOptions(1, "CF-IPCountry"));
  ASSERT_TRUE(srv.Start(files_));
  H2Client c2;
  ASSERT_TRUE(c2.Connect(srv.port()));
  const int32_t with = c2.Request("GET", "/abc", true, {{"cf-ipcountry", "de"}, {"cf-ipcountry", "FR"}});
  ASSERT_TRUE(c2.Pump([&] { return c2.streams[with].closed; }));
  EXPECT_EQ(handler.last_extra(), "de");
  const int32_t without = c2.Request("GET", "/abc", true, {{"user-agent", "u"}});
  ASSERT_TRUE(c2.Pump([&] { return c2.streams[without].closed; }));
  EXPECT_EQ(handler.last_extra(), "");
  EXPECT_EQ(handler.last_ua(), "u");
}

TEST_F(TlsTest, ShutdownClosesIdleHttp2ConnectionsAtOnce) {
  H2Client c;
  ASSERT_TRUE(c.Connect(srv_.port()));
  const int32_t id = c.Request("GET", "/abc", true);
  ASSERT_TRUE(c.Pump([&] { return c.streams[id].closed; }));
  EXPECT_EQ(c.streams[id].status, 302);

  // The client does nothing more; the shutdown must not wait for it.
  const auto r = srv_.Shutdown();
  EXPECT_TRUE(r.has_value()) << r.error().text;
  ASSERT_TRUE(c.Pump([&] { return c.eof; }));
  ASSERT_EQ(c.goaways.size(), 1u);
  EXPECT_EQ(c.goaways[0], id);
}

// A reload as SIGHUP makes it: a new pair takes over new handshakes, an unchanged pair changes
// nothing, a pair that does not load leaves the one in use; a connection opened before keeps
// working, and a ticket issued before still resumes.
// RFC 9113 on stream ids and resets, frame by frame: a header block on a stream id that is not
// new (a lower one, or a closed one's) ends the connection, naming the last stream answered; a
// client's RST_STREAM is never answered with one of ours, not even in a burst of them.
TEST_F(TlsTest, Http2StreamIdsAndResetsFollowTheProtocol) {
  const auto get = [](uint32_t id) { return RawH2::Frame(1, 0x5, id, kGetRoot); };
  struct Case {
    std::string name;
    uint32_t first, second;  // streams of the two requests, in order
    std::vector<int64_t> codes;  // GOAWAY error codes allowed
  };
  const std::vector<Case> cases = {
      {"lower id", 3, 1, {NGHTTP2_PROTOCOL_ERROR}},
      {"closed stream's id", 1, 1, {NGHTTP2_PROTOCOL_ERROR, NGHTTP2_STREAM_CLOSED}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    RawH2 c;
    ASSERT_TRUE(c.Open(srv_.port()));
    ASSERT_TRUE(c.Write(get(cs.first)));
    EXPECT_EQ(c.Next(cs.first).status, "404");
    ASSERT_TRUE(c.Write(get(cs.second)));
    const RawH2::Outcome o = c.Next(cs.second);
    EXPECT_NE(std::find(cs.codes.begin(), cs.codes.end(), o.goaway), cs.codes.end()) << o.goaway << " " << o.debug;
    EXPECT_EQ(o.last_stream, cs.first);
    EXPECT_TRUE(c.Next(0).closed);
  }

  // 100 streams, each opened and reset by the client in the same write, then a PING: nothing
  // but the answers that went out before a reset arrived, and the PING's acknowledgement.
  RawH2 c;
  ASSERT_TRUE(c.Open(srv_.port()));
  std::string burst;
  for (uint32_t id = 1; id < 200; id += 2) burst += get(id) + RawH2::Frame(3, 0, id, std::string("\0\0\0\x08", 4));
  ASSERT_TRUE(c.Write(burst + RawH2::Frame(6, 0, 0, "pingpong")));
  int resets = 0;
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
  while (c.Read(type, flags, stream, payload) && !(type == 6 && (flags & 1) != 0)) {
    if (type == 3) ++resets;
  }
  EXPECT_EQ(type, 6) << "no PING acknowledgement";
  EXPECT_EQ(resets, 0);
}

// Streams the server resets count against the connection's budget: a client that earns reset
// after reset (here by overflowing each stream's window) gets GOAWAY ENHANCE_YOUR_CALM.
TEST(Http2BudgetTest, ServerResetsBeyondTheBudgetEndTheConnection) {
  const OwnCert own;
  Options options = TestOptions();
  options.limits.server_reset_burst = 5;
  options.limits.server_resets_per_second = 1;
  RedirectHandler h;
  TestServer srv(h, options);
  ASSERT_TRUE(srv.Start(&own.files));
  RawH2 c;
  ASSERT_TRUE(c.Open(srv.port()));
  std::string frames;
  for (uint32_t id = 1; id < 40; id += 2) {
    frames += RawH2::Frame(1, 0x5, id, kGetRoot) + RawH2::Frame(8, 0, id, std::string("\x7f\xff\xff\xff", 4));
  }
  c.WriteUntilAnswered(frames);
  const RawH2::Outcome o = c.Next(0);
  EXPECT_EQ(o.goaway, NGHTTP2_ENHANCE_YOUR_CALM) << (o.closed ? "closed without GOAWAY" : "");
  EXPECT_EQ(o.debug, "too many stream resets");
}

// What a client can hold open on an HTTP/2 connection, with the limits shortened: a stream whose
// request never ends, a body beyond the size limit, an answer the client's window holds back,
// and frames the client does not read. The idle limit stays long.
TEST(Http2LimitTest, StalledStreamsOversizedBodiesAndUnreadAnswersEnd) {
  const OwnCert own;
  Options options = TestOptions();
  options.limits.idle = std::chrono::minutes(10);
  options.limits.request_body = std::chrono::milliseconds(300);
  options.limits.send = std::chrono::milliseconds(300);
  options.limits.request_body_bytes = 1000;
  RedirectHandler h;
  TestServer srv(h, options);
  ASSERT_TRUE(srv.Start(&own.files));
  {
    SCOPED_TRACE("streams left open, bodies beyond the limit");
    H2Client c;
    ASSERT_TRUE(c.Connect(srv.port()));
    const int32_t open = c.Request("POST", "/abc", false);
    const int32_t big = c.Request("POST", "/abc", false);
    const int32_t small = c.Request("POST", "/abc", false);
    c.EndStream(big, 100000);
    c.EndStream(small, 1000);
    ASSERT_TRUE(c.Pump([&] { return c.streams[open].closed && c.streams[big].closed && c.streams[small].closed; }));
    for (const int32_t id : {open, big, small}) {
      EXPECT_EQ(c.streams[id].status, 302);
      EXPECT_EQ(c.streams[id].error_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    }
    // The connection goes on.
    const int32_t next = c.Request("GET", "/abc", true);
    ASSERT_TRUE(c.Pump([&] { return c.streams[next].closed; }));
    EXPECT_EQ(c.streams[next].status, 302);
    EXPECT_TRUE(c.goaways.empty());
  }
  {
    SCOPED_TRACE("an answer held back by a window of 0");
    RawH2 c;
    ASSERT_TRUE(c.Open(srv.port(), std::string("\x00\x04\x00\x00\x00\x00", 6)));  // INITIAL_WINDOW_SIZE 0
    ASSERT_TRUE(c.Write(RawH2::Frame(1, 0x5, 1, "\x82\x87\x04\x04/abc\x01\x09localhost")));
    EXPECT_EQ(c.Next(1).status, "302");
    EXPECT_EQ(c.Next(1).rst, NGHTTP2_CANCEL);
  }
  {
    SCOPED_TRACE("a client that reads nothing");
    RawH2 c;
    ASSERT_TRUE(c.Open(srv.port()));
    std::string frames;
    for (uint32_t id = 1; id < 200; id += 2) {
      frames += RawH2::Frame(1, 0x5, id, Deflate({{":method", "GET"}, {":scheme", "https"},
                                                  {":path", "/long/60000"}, {":authority", "localhost"}}));
    }
    ASSERT_TRUE(c.Write(frames));
    EXPECT_TRUE(WaitForStats(srv.server(), [](const Stats& st) { return st.open_connections == 0; }))
        << "the connection that reads nothing stayed open";
  }
}

// Every close the server starts ends the TLS session with close_notify, so that a client that
// reads to the end sees an orderly end and keeps the session: it resumes on its next connection.
// An idle TLS HTTP/1.1 connection holds no read buffer and makes one again for its next request:
// requests after idle gaps, a head split over two TLS records, and two requests in one record
// are all answered on one connection.
TEST_F(TlsTest, KeepAliveRequestsAfterIdleGapsAreAnswered) {
  RedirectHandler h;
  TestServer srv(h, TestOptions());
  ASSERT_TRUE(srv.Start(files_));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const int fd = Connect(srv.port());
  ASSERT_GE(fd, 0);
  timeval tv{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string got;
  // Reads until `answers` answers in all have come.
  const auto read_answers = [&](size_t answers) {
    char buf[4096];
    size_t count = 0;
    while (count < answers) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
      count = 0;
      for (size_t at = got.find("HTTP/1.1 302"); at != std::string::npos; at = got.find("HTTP/1.1 302", at + 1)) ++count;
    }
    return true;
  };
  const std::string req = "GET /abc HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::vector<std::string>> rounds = {
      {req}, {req}, {req.substr(0, 10), req.substr(10)}, {req + req}};
  size_t want = 0;
  for (const auto& records : rounds) {
    for (const std::string& r : records) ASSERT_EQ(SSL_write(ssl, r.data(), static_cast<int>(r.size())), static_cast<int>(r.size()));
    want += records.size() == 1 && records[0].size() > req.size() ? 2 : 1;
    ASSERT_TRUE(read_answers(want)) << got;
  }
  EXPECT_EQ(srv.server().Stats().open_connections, 1);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
}

// Answers far beyond what the socket buffers hold (12 MB, three times the largest send buffer
// here), asked for at once, and read only once the client's receive buffer is full: the server's
// writes wait for the socket to take more, and every answer still arrives.
TEST_F(TlsTest, AnswersLargerThanTheSocketBuffersWaitForTheClientToRead) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const int fd = Connect(srv_.port());
  ASSERT_GE(fd, 0);
  timeval tv{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int small = 32768;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  constexpr int kAnswers = 200;  // of about 60 KB each
  std::string reqs;
  for (int i = 0; i < kAnswers; ++i) reqs += "GET /long/60000 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, reqs.data(), static_cast<int>(reqs.size())), static_cast<int>(reqs.size()));
  for (const auto end = std::chrono::steady_clock::now() + kWait;;) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= small / 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the answers did not fill the receive buffer";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling for a condition
  }
  std::string got;
  size_t count = 0, at = 0;
  char buf[16384];
  while (count < kAnswers) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    ASSERT_GT(n, 0) << count << " answers came";
    got.append(buf, static_cast<size_t>(n));
    for (size_t f = got.find("HTTP/1.1 302", at); f != std::string::npos; f = got.find("HTTP/1.1 302", at)) {
      ++count;
      at = f + 1;
    }
  }
  EXPECT_EQ(srv_.server().Stats().open_connections, 1);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
}

TEST(TlsCloseTest, ServerClosesSendCloseNotifyAndSessionsResume) {
  const OwnCert own;
  Options options = TestOptions();
  options.limits.idle = std::chrono::milliseconds(300);
  RedirectHandler h;
  TestServer srv(h, options);
  ASSERT_TRUE(srv.Start(&own.files));
  struct Case {
    std::string name, version, request;
  };
  const std::vector<Case> cases = {
      {"Connection: close", "-tls1_3", "GET /abc HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0", "-tls1_2", "GET /abc HTTP/1.0\r\n\r\n"},
      {"idle after an answer", "-tls1_3", "GET /abc HTTP/1.1\r\n\r\n"},
      {"refused request", "-tls1_3", "BAD\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, c.version == "-tls1_2" ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_SESSION* session = nullptr;
    for (int round = 0; round < 2; ++round) {
      const int fd = Connect(srv.port());
      ASSERT_GE(fd, 0);
      timeval tv{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (session != nullptr) SSL_set_session(ssl, session);
      ASSERT_EQ(SSL_connect(ssl), 1);
      ASSERT_EQ(SSL_write(ssl, c.request.data(), static_cast<int>(c.request.size())), static_cast<int>(c.request.size()));
      std::string got;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      EXPECT_EQ(SSL_get_error(ssl, n), SSL_ERROR_ZERO_RETURN) << "no close_notify; got: " << got;
      EXPECT_EQ(got.substr(0, 7), "HTTP/1.") << got;
      if (round == 1) {
        EXPECT_EQ(SSL_session_reused(ssl), 1);
      }
      if (session != nullptr) SSL_SESSION_free(session);
      session = SSL_get1_session(ssl);
      SSL_shutdown(ssl);  // our close_notify in turn: a session freed without one is not resumed
      SSL_free(ssl);
      close(fd);
    }
    SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
  }
  {
    SCOPED_TRACE("HTTP/2, idle after an answer");
    RawH2 c;
    ASSERT_TRUE(c.Open(srv.port()));
    ASSERT_TRUE(c.Write(RawH2::Frame(1, 0x5, 1, kGetRoot)));
    EXPECT_EQ(c.Next(1).status, "404");
    const RawH2::Outcome o = c.Next(0);
    EXPECT_EQ(o.debug, "idle timeout");
    EXPECT_EQ(o.last_stream, 1);
    EXPECT_TRUE(c.Next(0).closed);
    EXPECT_TRUE(c.EndedCleanly());
  }
}

TEST(TlsReloadTest, NewHandshakesTakeANewPairAndBadPairsAreKeptOut) {
  const std::string dir = MakeTempDir();
  const CertFiles a = MakeCert(dir, "a");
  const CertFiles b = MakeCert(dir, "b");
  const std::string locked = dir + "/locked.key";
  ASSERT_EQ(RunCmd("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 "
                   "-pass pass:secret -out " + locked + " 2>/dev/null").status, 0);
  const TLSFiles live{dir + "/live.crt", dir + "/live.key"};
  auto put = [&](const std::string& cert, const std::string& key) {
    RunCmd("cp " + cert + " " + live.cert_file + " && rm -f " + live.key_file);
    if (!key.empty()) RunCmd("cp " + key + " " + live.key_file);
  };
  put(a.cert, a.key);
  RedirectHandler h;
  TestServer srv(h);
  ASSERT_TRUE(srv.Start(&live));
  ASSERT_EQ(ServedSerial(srv.addr()), FileSerial(a.cert));
  H2Client before;
  ASSERT_TRUE(before.Connect(srv.port()));
  const std::string sess = dir + "/session";
  const std::string client = "printf 'GET /abc HTTP/1.0\\r\\n\\r\\n' | openssl s_client -ign_eof -tls1_3 -connect " +
                             srv.addr() + " 2>/dev/null";
  ASSERT_NE(RunCmd(client + " -sess_out " + sess).out.find("\nNew, "), std::string::npos);

  struct Case {
    std::string name, cert, key;
    bool want_changed;
    std::string want_err;  // empty: the reload succeeds
    std::string want_served;  // the certificate that new handshakes get afterwards
  };
  const std::vector<Case> cases = {
      {"unchanged pair", a.cert, a.key, false, "", a.cert},
      {"new pair", b.cert, b.key, true, "", b.cert},
      {"mismatched pair", a.cert, b.key, false, "does not match the certificate", b.cert},
      {"encrypted key", b.cert, locked, false, "the key is encrypted", b.cert},
      {"missing key", b.cert, "", false, "open " + live.key_file, b.cert},
      {"the pair in use again", b.cert, b.key, false, "", b.cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.cert, c.key);
    const std::vector<Server::TlsReload> r = srv.server().ReloadTls();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].addr, srv.addr());
    if (c.want_err.empty()) {
      ASSERT_TRUE(r[0].result.has_value()) << r[0].result.error().text;
      EXPECT_EQ(*r[0].result, c.want_changed);
    } else {
      ASSERT_FALSE(r[0].result.has_value());
      EXPECT_NE(r[0].result.error().text.find(c.want_err), std::string::npos) << r[0].result.error().text;
    }
    EXPECT_EQ(ServedSerial(srv.addr()), FileSerial(c.want_served));
  }
  const int32_t id = before.Request("GET", "/abc", true);
  ASSERT_TRUE(before.Pump([&] { return before.streams[id].closed; }));
  EXPECT_EQ(before.streams[id].status, 302);
  EXPECT_NE(RunCmd(client + " -sess_in " + sess).out.find("\nReused, "), std::string::npos);
  RunCmd("rm -rf " + dir);
}

}  // namespace
}  // namespace hopgate::httpd
