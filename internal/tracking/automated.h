#pragma once
// tracking: telling a person's click from a request made by a program (a search engine crawler, a
// link-preview fetcher of a social network or messenger, an uptime monitor, a command-line HTTP
// client), for the opt-in exclusion of such requests from click tracking. Stateless after its
// first use; thread-safe.
#include <span>
#include <string_view>

namespace hopgate::tracking {

// Whether a redirect request is not a person's click: a HEAD request, a request without a
// User-Agent (empty or absent), or one whose User-Agent holds any of AutomatedAgents(),
// compared without regard to ASCII case.
bool IsAutomated(std::string_view method, std::string_view user_agent);

// The substrings, in lower case, that mark a User-Agent as a program's; the README lists them.
std::span<const std::string_view> AutomatedAgents();

}  // namespace hopgate::tracking
