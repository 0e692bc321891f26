#pragma once
// server: path and URL text helpers of the router and the redirect response.
#include <string>
#include <string_view>

namespace hopgate::server {

// The clean form of a request path: "" -> "/", a leading "/" supplied, runs of "/" collapsed, "."
// segments removed, ".." removing the segment before it (never above the root), a trailing "/"
// kept. Percent-escapes are not touched.
std::string CleanPath(std::string_view p);


// The Location target for a redirect answered to a request whose path (as sent) is `req_path`:
// a relative reference is made absolute against the path's directory and cleaned; a target with a
// scheme or an authority, or one that does not parse as a URL reference, is kept unchanged.
void ResolveTarget(std::string& out, std::string_view target, std::string_view req_path);

// Carries a request's query string (as sent, without "?") over to a redirect target `url`: joined
// to the target's own query with "&" ("?" when it has none; neither when its query is empty or
// already ends in "&"), before the target's fragment, which stays last. A "#" in the query is
// written "%23", so that it cannot start a fragment of its own. An empty query changes nothing.
void AppendQuery(std::string& url, std::string_view query);

// Appends `s` as a Location header value: bytes of 128 and above and the control bytes (0x00 to
// 0x1F and 0x7F) as "%xx" (lower-case hex), so no value can end the header line early or hold a
// byte that HTTP/2 refuses in a field value.
void AppendLocationValue(std::string& out, std::string_view s);

// Appends `s` with & < > " ' as HTML entities.
void AppendHTMLEscaped(std::string& out, std::string_view s);

}  // namespace hopgate::server
