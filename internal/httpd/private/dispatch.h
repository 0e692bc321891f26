#pragma once
// httpd (private): the steps between a request as a session received it and the response it
// sends, shared by every transport: the header fields a Request carries, the check of the
// request-target, the HTTP layer's own answers ("OPTIONS *" and the refusals 400, 431 and 505),
// the call of the Handler, and the HTTP/1 wire form. A session only turns its wire form into a
// Request and the Response into its wire form. No protocol library is included here. Nothing here
// allocates once the response's and the output's buffers have grown to the size of the answers (a
// warm connection).
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <strings.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "counts.h"
#include "httpd/http.h"

namespace hopgate::httpd {

// The header fields of which a Request carries the first value: X-Forwarded-For, User-Agent,
// Referer and the server's extra header (Options::extra_header). A session offers every field of a
// request head to Claim and keeps the value of each one it claims, in that field's slot.
class CarriedFields {
 public:
  static constexpr size_t kCount = 4;
  static constexpr int kXForwardedFor = 0, kUserAgent = 1, kReferer = 2, kExtra = 3;

  // The slot of `name` (any letter case) when it is one of the three named fields, else -1.
  static int SlotOf(std::string_view name);
  // Whether `name` is the extra header `extra` (ServerCore::extra_header; "" for none), in any
  // letter case. Asked apart from SlotOf, so that the extra header may be one of the three too
  // and then fills both slots; with no extra header it costs one test per field.
  static bool IsExtra(std::string_view name, std::string_view extra) {
    return !extra.empty() && name.size() == extra.size() && strncasecmp(name.data(), extra.data(), extra.size()) == 0;
  }
  // True when `slot` (a slot, or -1) was not claimed before in this head: the caller keeps the
  // field's value.
  bool Claim(int slot) {
    if (slot < 0 || (claimed_ & (1u << slot)) != 0) return false;
    claimed_ |= 1u << slot;
    return true;
  }
  // Starts a new head: nothing claimed.
  void Reset() { claimed_ = 0; }

  // Sets the request's carried fields from the values kept, by slot; "" for a field not claimed.
  template <class Value>
  void Fill(Request& req, const std::array<Value, kCount>& values) const {
    req.x_forwarded_for = kept(values, kXForwardedFor);
    req.user_agent = kept(values, kUserAgent);
    req.referer = kept(values, kReferer);
    req.extra_header = kept(values, kExtra);
  }

 private:
  template <class Value>
  std::string_view kept(const std::array<Value, kCount>& values, int slot) const {
    return (claimed_ & (1u << slot)) != 0 ? std::string_view(values[static_cast<size_t>(slot)]) : std::string_view();
  }
  unsigned claimed_ = 0;
};

enum class Dispatched {
  kAnswered,  // by the handler or by the HTTP layer ("OPTIONS *")
  kRefused,   // a refusal made by Refuse: the request was not understood
};

// Answers `req` into `resp` (reset first). A request-target that SplitTarget rejects is refused
// with 400; target "*" with method OPTIONS gets 200 with an empty body; every other request goes
// to `handler`, with req.path and req.query set from req.target. Every answer is counted in
// `counts` when given, which must be the calling I/O thread's own.
Dispatched Dispatch(Handler& handler, Request& req, Response& resp, ThreadCounts* counts = nullptr);

// Fills `resp` (reset first) with the HTTP layer's own refusal: `status`, "Content-Type:
// text/plain; charset=utf-8" and the body "<status> <reason>" without a line feed
// ("431 Request Header Fields Too Large"). The refusal is counted in `counts` when given (the
// calling I/O thread's own) as an answer to a request of `version`.
void Refuse(int status, Response& resp, ThreadCounts* counts = nullptr, int version = 11);

// Appends `resp` in HTTP/1 form: the status line of `version` (10 for HTTP/1.0, else HTTP/1.1),
// the response's headers, "Date" and "Content-Length", then "Connection: close" when `close` on
// HTTP/1.1 or "Connection: keep-alive" when not `close` on HTTP/1.0, and the body unless `head`.
void SerializeHttp1(std::string& out, int version, const Response& resp, bool head, bool close);

// Appends a refusal made by Refuse in the form HTTP/1 sends it before closing the connection:
// "HTTP/1.1", the refusal's headers and "Connection: close", no "Date" and no "Content-Length"
// (the body ends with the connection).
void SerializeHttp1Refusal(std::string& out, const Response& resp);

}  // namespace hopgate::httpd
