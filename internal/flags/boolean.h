#pragma once
// flags: the boolean values a flag accepts after "=". Integers and durations follow the grammars
// of base/number.h and base/duration.h.
#include <string_view>

#include "base/error.h"

namespace hopgate::flags {

// Parses 1, t, T, TRUE, true, True as true and 0, f, F, FALSE, false, False as false.
// Error: anything else -> kind Errc::kInvalid, text "parse error".
[[nodiscard]] base::Result<bool> ParseBool(std::string_view s);

}  // namespace hopgate::flags
