#pragma once
// flags: quoting of texts in flag errors and usage defaults (the one quoting of base/text.h).
#include "base/text.h"

namespace hopgate::flags {

using base::IsPrint;
using base::Quote;

}  // namespace hopgate::flags
