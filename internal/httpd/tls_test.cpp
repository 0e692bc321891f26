// TLS listeners: real clients (curl, h2load, openssl, a raw socket and a small nghttp2 client)
// against a self-signed certificate made here.
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <future>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "base/error.h"
#include "httpd/testutil.h"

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

TEST_F(TlsTest, CurlAnswersOverHttp2AndHttp1) {
  struct Case {
    std::string name, flags, method, path;
    std::string want_version;  // curl's %{http_version}
    int want_status;
    std::string want_body;
    bool want_content_type;
  };
  const std::string body302 = "<a href=\"https://example.com/target?a=1&amp;b=2\">Found</a>.\n\n";
  const std::vector<Case> cases = {
      {"h2 GET", "--http2", "GET", "/abc?q=1", "2", 302, body302, true},
      {"h2 HEAD", "--http2", "HEAD", "/abc", "2", 302, "", true},
      {"h2 POST", "--http2", "POST", "/abc", "2", 302, "", false},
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
    if (c.method != "HEAD") EXPECT_EQ(ReadFileText(body), c.want_body);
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
  for (const std::string req : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD /abc HTTP/1.0\r\n\r\n",
                                "POST /abc HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                                "PUT /x HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(req);
    const int fd = Connect(srv_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, req));
    EXPECT_EQ(ReadToClose(fd), want);
    close(fd);
  }
  EXPECT_EQ(handler_.calls.load(), 0);
}

TEST_F(TlsTest, FailedHandshakeWritesOneDiagnosticLine) {
  StderrCapture cap;
  const int fd = Connect(srv_.port());
  ASSERT_GE(fd, 0);
  const std::string prefix = "http: TLS handshake error from 127.0.0.1:" + std::to_string(LocalPort(fd)) + ": ";
  ASSERT_TRUE(SendAll(fd, "hello, this is not TLS\r\n\r\n"));
  ReadToClose(fd);
  close(fd);
  ASSERT_TRUE(cap.WaitFor(prefix)) << cap.Text();
  const std::string text = cap.Text();
  const std::regex line("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} http: TLS handshake error from [^\\n]+\\n$");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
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
    const CmdResult second = RunCmd(client + " -sess_in " + sess + " 2>/dev/null");
    EXPECT_NE(second.out.find("\nReused, "), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("HTTP/1.0 302 Found"), std::string::npos) << second.out;
  }
}

TEST(TlsFilesTest, UnusableCertificateOrKeyFailsServe) {
  const std::string dir = MakeTempDir();
  const CertFiles a = MakeCert(dir, "a");
  const CertFiles b = MakeCert(dir, "b");
  {
    std::ofstream f(dir + "/garbage.pem");
    f << "not a certificate\n";
  }
  struct Case {
    std::string name;
    TLSFiles files;
    std::string want_text;
    bool not_exist;
  };
  const std::vector<Case> cases = {
      {"missing cert", {dir + "/none.crt", a.key}, "open " + dir + "/none.crt: ", true},
      {"missing key", {a.cert, dir + "/none.key"}, "open " + dir + "/none.key: ", true},
      {"mismatched pair", {a.cert, b.key}, "tls: ", false},
      {"not PEM", {dir + "/garbage.pem", a.key}, "tls: load certificate ", false},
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
    EXPECT_EQ(base::IsNotExist(r->error()), c.not_exist) << r->error().text;
  }
  RunCmd("rm -rf " + dir);
}

}  // namespace
}  // namespace hopgate::httpd
