#pragma once
// tracking: telling a person's click from a request made by a program (a search engine crawler, a
// link-preview fetcher of a social network or messenger, an uptime monitor, a command-line HTTP
// client), for the opt-in exclusion of such requests from click tracking. Stateless after its
// first use; thread-safe.
#include <optional>
#include <span>
#include <string_view>

#include "tracking/hit.h"

namespace hopgate::tracking {

// Why a redirect request is not a person's click, or nullopt when it may be one: a HEAD request
// (kHead, whatever its agent), a request without a User-Agent (empty or absent: kNoAgent), or one
// whose User-Agent holds any of AutomatedAgents(), compared without regard to ASCII case (kAgent).
// The marks err toward a person: none of them matches the in-app browser of a vendor whose
// crawler it names.
std::optional<SkipReason> Automated(std::string_view method, std::string_view user_agent);

// The substrings, in lower case, that mark a User-Agent as a program's; the README lists them.
std::span<const std::string_view> AutomatedAgents();

}  // namespace hopgate::tracking
