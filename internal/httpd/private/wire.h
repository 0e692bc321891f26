#pragma once
// httpd (private): the pieces of wire text every session writes into its answers: the Date
// header's value and decimal numbers. Thread-safe.
#ifndef HOPGATE_HTTPD_PRIVATE
#error "a private header of httpd: other modules include its public headers (httpd/*.h)"
#endif
#include <cstdint>
#include <string>
#include <string_view>

namespace hopgate::httpd {

// The IMF-fixdate of now ("Tue, 15 Dec 2026 16:19:53 GMT"), formatted at most once per second per
// thread. Valid until the calling thread's next call.
std::string_view HttpDate();

// Appends `v` in decimal.
void AppendUint(std::string& out, uint64_t v);
// The decimal digits of `v`, written at the end of `buf`.
std::string_view FormatUint(uint64_t v, char (&buf)[20]);

}  // namespace hopgate::httpd
