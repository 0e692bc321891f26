#pragma once
// httpd: the transport-neutral request view and response that the HTTP/1 and HTTP/2 sessions hand
// to one Handler. No protocol library is included here, so the logic behind a Handler is tested
// without sockets.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace hopgate::httpd {

// One request as received. A view: valid only during Handler::Serve.
struct Request {
  std::string_view method;
  std::string_view target;           // request-target as sent ("/a%20b?x=1", "*", "http://h/p")
  std::string_view path;             // its path as sent, escapes untouched; "" for "*" or host:port
  std::string_view query;            // its query as sent, without "?"; "" when none
  std::string_view x_forwarded_for;  // first value of each header, "" when absent
  std::string_view user_agent;
  std::string_view referer;
  std::string_view extra_header;     // first value of the header named by Options::extra_header
  std::string_view peer;             // the connection's remote address, "ip:port" / "[ip6]:port"
  int version = 11;                  // 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2
};

// One response, built by a Handler. Reused by a connection across requests: Reset keeps the
// buffers' capacity, so a warm connection builds responses without allocating. The transport adds
// "Date" and "Content-Length", and leaves the body out for HEAD.
class Response {
 public:
  static constexpr size_t kMaxHeaders = 6;

  void Reset() {
    status = 200;
    close = false;
    nheaders_ = 0;
    values_.clear();
    body.clear();
  }
  // Adds a header; `name` must outlive the response (a literal), `value` is copied.
  void AddHeader(std::string_view name, std::string_view value) {
    if (nheaders_ == kMaxHeaders) return;
    headers_[nheaders_++] = {name, values_.size(), value.size()};
    values_.append(value);
  }
  // Adds a header whose value the caller appends to the returned buffer right away (before any
  // other AddHeader call); the value runs to the end of that buffer.
  std::string& AddHeaderBuffer(std::string_view name) {
    if (nheaders_ < kMaxHeaders) headers_[nheaders_++] = {name, values_.size(), std::string::npos};
    return values_;
  }
  size_t header_count() const { return nheaders_; }
  std::string_view header_name(size_t i) const { return headers_[i].name; }
  std::string_view header_value(size_t i) const {
    const Slot& s = headers_[i];
    size_t len = s.len == std::string::npos ? EndOf(i) - s.off : s.len;
    return std::string_view(values_).substr(s.off, len);
  }
  // The first header named `name` (exact case), or "" when absent.
  std::string_view Header(std::string_view name) const {
    for (size_t i = 0; i < nheaders_; ++i) {
      if (headers_[i].name == name) return header_value(i);
    }
    return {};
  }

  int status = 200;
  bool close = false;  // close the connection after this response ("Connection: close")
  std::string body;

 private:
  struct Slot {
    std::string_view name;
    size_t off;
    size_t len;  // npos: runs to the next header's value or the end
  };
  size_t EndOf(size_t i) const { return i + 1 < nheaders_ ? headers_[i + 1].off : values_.size(); }
  std::array<Slot, kMaxHeaders> headers_{};
  size_t nheaders_ = 0;
  std::string values_;
};

// Answers requests. Serve is called concurrently from every I/O thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Serve(const Request& req, Response& resp) = 0;
};

// The reason phrase of an HTTP status ("Found" for 302), or "" for an unknown one.
std::string_view StatusText(int status);

// A handler's error answer: `status`, text/plain with nosniff, the message and a line feed as the
// body. Appends to what `resp` holds (a Handler gets it reset).
void WriteError(Response& resp, int status, std::string_view msg);

}  // namespace hopgate::httpd

namespace hopgate::httpd {

// Splits a request-target into its path and query as sent. Origin form "/p?q"; absolute form
// "http://host/p?q" (path from the first "/" after the authority); "*"; authority form "host:port"
// for CONNECT (empty path). False for anything else, which the transport answers with 400.
bool SplitTarget(std::string_view method, std::string_view target, std::string_view& path,
                 std::string_view& query);

}  // namespace hopgate::httpd
