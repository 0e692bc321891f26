/*
 * Turns a request-target into views of its path and query, maps statuses to fixed phrases, and
 * fills plain-text error responses. The split copies nothing, so its results live no longer than
 * the target's bytes.
 */
#include "httpd/http.h"

namespace hopgate::httpd {

void WriteError(Response& resp, int status, std::string_view msg) {
  resp.AddHeader("Content-Type", "text/plain; charset=utf-8");
  resp.AddHeader("X-Content-Type-Options", "nosniff");
  resp.status = status;
  resp.body.append(msg);
  resp.body.push_back('\n');
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
  }
  return "";
}

bool SplitTarget(std::string_view method, std::string_view target, std::string_view& path,
                 std::string_view& query) {
  // Cleared first, so "*", CONNECT and a refusal leave empty views, not the caller's earlier
  // values.
  path = {};
  query = {};
  if (target == "*") return true;
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    const size_t scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos && scheme_end > 0 &&
        rest.find_first_of("/?") > scheme_end) {
      // Absolute form: skip the authority.
      rest = rest.substr(scheme_end + 3);
      const size_t p = rest.find_first_of("/?");
      rest = p == std::string_view::npos ? std::string_view() : rest.substr(p);
    } else if (method == "CONNECT") {
      return true;
    } else {
      return false;
    }
  }
  // Only the first "?" splits: "/p?a?b" gives "a?b" as query.
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    path = rest;
  } else {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  return true;
}

}  // namespace hopgate::httpd
