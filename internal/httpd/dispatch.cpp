#include "dispatch.h"

#include <strings.h>

#include "wire.h"

namespace hopgate::httpd {

int CarriedFields::SlotOf(std::string_view name) {
  auto is = [name](std::string_view want) {
    return name.size() == want.size() && strncasecmp(name.data(), want.data(), want.size()) == 0;
  };
  switch (name.size()) {
    case 15: return is("x-forwarded-for") ? kXForwardedFor : -1;
    case 10: return is("user-agent") ? kUserAgent : -1;
    case 7: return is("referer") ? kReferer : -1;
    default: return -1;
  }
}

Dispatched Dispatch(Handler& handler, Request& req, Response& resp, ThreadCounts* counts) {
  if (!SplitTarget(req.method, req.target, req.path, req.query)) {
    Refuse(400, resp, counts, req.version);
    return Dispatched::kRefused;
  }
  resp.Reset();
  // "*" names the server itself, not a resource: only OPTIONS can ask about it, and the answer is
  // the server's, not the handler's.
  if (req.target == "*" && req.method == "OPTIONS") {
    resp.status = 200;
  } else {
    handler.Serve(req, resp);
  }
  if (counts != nullptr) counts->Answered(req.version, resp.status);
  return Dispatched::kAnswered;
}

void Refuse(int status, Response& resp, ThreadCounts* counts, int version) {
  if (counts != nullptr) counts->Answered(version, status);
  resp.Reset();
  resp.status = status;
  resp.AddHeader("Content-Type", "text/plain; charset=utf-8");
  AppendUint(resp.body, static_cast<uint64_t>(status));
  resp.body.push_back(' ');
  resp.body.append(StatusText(status));
}

namespace {

void AppendStatusLine(std::string& out, std::string_view version, int status) {
  out.append(version);
  AppendUint(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  out.append(StatusText(status));
  out.append("\r\n");
}

void AppendHeaders(std::string& out, const Response& r) {
  for (size_t i = 0; i < r.header_count(); ++i) {
    out.append(r.header_name(i));
    out.append(": ");
    out.append(r.header_value(i));
    out.append("\r\n");
  }
}

}  // namespace

void SerializeHttp1(std::string& out, int version, const Response& r, bool head, bool close) {
  AppendStatusLine(out, version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ", r.status);
  AppendHeaders(out, r);
  out.append("Date: ");
  out.append(HttpDate());
  out.append("\r\nContent-Length: ");
  AppendUint(out, r.body.size());
  out.append("\r\n");
  if (close && version >= 11) out.append("Connection: close\r\n");
  if (!close && version == 10) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  if (!head) out.append(r.body);
}

void SerializeHttp1Refusal(std::string& out, const Response& r) {
  // A refusal ends the connection, so its body needs no length, and it says HTTP/1.1 whatever
  // the request claimed: the request may not have a version this server speaks.
  AppendStatusLine(out, "HTTP/1.1 ", r.status);
  AppendHeaders(out, r);
  out.append("Connection: close\r\n\r\n");
  out.append(r.body);
}

}  // namespace hopgate::httpd
