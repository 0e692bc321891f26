#pragma once
// flags: quoting of texts for messages shown to operators (flag errors, usage defaults, and any
// other message that must show untrusted text unambiguously on one line).
#include <string>
#include <string_view>

namespace hopgate::flags {

// Returns s in double quotes with backslash escapes, byte for byte as Go's strconv.Quote writes it:
// printable runes are kept as they are; \a \b \f \n \r \t \v \\ \" get their short escapes; other
// bytes below 0x20 and 0x7f are written \xhh; each byte that is not part of valid UTF-8 is written
// \xhh; other non-printable runes are written \uhhhh or \Uhhhhhhhh (lower-case hex).
// "Printable" follows Unicode's letters, marks, numbers, punctuation, symbols and the ASCII space,
// approximated: C1 controls, the non-ASCII spaces, line and paragraph separators, the format
// characters (U+00AD, U+200B..U+200F, U+202A..U+202E, U+2060..U+206F, U+FEFF, ...), private-use
// code points and the noncharacters are non-printable; every other assigned-or-not rune is kept.
std::string Quote(std::string_view s);

// Whether r counts as printable for Quote. REQUIRES: r is a valid Unicode scalar value.
bool IsPrint(char32_t r);

}  // namespace hopgate::flags
