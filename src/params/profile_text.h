// The text of a profile (INI) file as the platform's profile functions see it.
//
// The platform reads a profile file in one of three encodings, told by its first bytes: a UTF-8
// byte-order mark, a UTF-16 mark (little or big endian), or none, in which case the bytes are
// text in the ANSI code page. It then hands values to callers in the ANSI code page. This host
// takes the ANSI code page to be Windows-1252, the one of the platform's Western installations
// (and of Wine's default locale). DecodeProfileText turns a file's bytes into that single-byte
// text, so parsing works on one form:
//   - no mark: the bytes as they stand (every byte maps to itself through Windows-1252);
//   - UTF-8 mark: the rest decoded as UTF-8, each malformed sequence read as one '?', and a
//     sequence cut off by the end of the file ending the text with one '?';
//   - UTF-16 mark: the rest read as 16-bit units, an odd last byte dropped;
// and every character of a marked file that Windows-1252 lacks becomes '?', one per UTF-16 unit
// (the platform substitutes a look-alike for some of them, for instance 'A' for U+0100; this host
// does not).
#pragma once

#include <string>
#include <string_view>

namespace sivrek {

std::string DecodeProfileText(std::string_view fileBytes);

// The Windows-1252 byte of a UTF-16 unit, or '?' when the code page has none.
char AnsiFromUtf16Unit(char16_t unit);

}  // namespace sivrek
