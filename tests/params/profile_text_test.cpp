// Decoding a profile file's bytes into the ANSI (Windows-1252) text the reader parses.
#include "params/profile_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivrek {
namespace {

struct DecodeCase {
  const char* what;
  // Held as std::string because UTF-16 rows contain zero bytes; those rows pass an explicit
  // length, since a bare literal would stop at its first zero.
  std::string bytes;
  std::string expected;
};

// The malformed UTF-8 rows fix how many '?' come out: E4 B8 before 'y' gives one, the overlong C0
// 80 gives two, and a valid four-byte character also gives two, one per UTF-16 unit. In the
// cut-off row the literal is split before "A", because \xE4A would be read as a single hex escape.
const std::vector<DecodeCase> kCases = {
    {"no mark: bytes as they stand", "a\xE9\x80\x81\xFF", "a\xE9\x80\x81\xFF"},
    {"UTF-8 mark dropped", "\xEF\xBB\xBFk=v", "k=v"},
    {"UTF-8 Latin-1 letters", "\xEF\xBB\xBF\xC3\xA9\xC3\x84", "\xE9\xC4"},
    {"UTF-8 euro and other 1252 characters", "\xEF\xBB\xBF\xE2\x82\xAC\xC5\xA0\xE2\x80\x99",
     "\x80\x8A\x92"},
    {"UTF-8 character outside the code page", "\xEF\xBB\xBF\xE4\xB8\x80x", "?x"},
    {"UTF-8 U+0080 has no byte", "\xEF\xBB\xBF\xC2\x80z", "?z"},
    {"UTF-8 four bytes: two units", "\xEF\xBB\xBF\xF0\x9F\x98\x80z", "??z"},
    {"UTF-8 missing continuation", "\xEF\xBB\xBFx\xE4\xB8y", "x?y"},
    {"UTF-8 encoded surrogate", "\xEF\xBB\xBF\xED\xA0\x80z", "??z"},
    {"UTF-8 overlong two bytes", "\xEF\xBB\xBF\xC0\x80z", "??z"},
    {"UTF-8 overlong three bytes", "\xEF\xBB\xBF\xE0\x80\x80z", "??z"},
    {"UTF-8 overlong four bytes", "\xEF\xBB\xBF\xF0\x80\x80\x80z", "???z"},
    {"UTF-8 above U+10FFFF", "\xEF\xBB\xBF\xF4\x90\x80\x80z", "???z"},
    {"UTF-8 five-byte lead", "\xEF\xBB\xBF\xF8\x88\x80\x80\x80z", "?????z"},
    {"UTF-8 cut off at the end",
     "\xEF\xBB\xBFk=\xE4"
     "A",
     "k=?"},
    {"UTF-16LE", std::string("\xFF\xFEk\0=\0\xE9\0\xAC\x20", 10), "k=\xE9\x80"},
    {"UTF-16BE", std::string("\xFE\xFF\0k\0=\x4E\x00", 8), "k=?"},
    {"UTF-16 odd last byte dropped", std::string("\xFF\xFEk\0v", 5), "k"},
    {"UTF-16 lone surrogate", std::string("\xFF\xFE\x00\xD8x\0", 6), "?x"},
    {"UTF-16 undefined 1252 byte round-trips", std::string("\xFF\xFE\x81\0", 4), "\x81"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesAnsiText) {
  EXPECT_EQ(DecodeProfileText(GetParam().bytes), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Decode, ::testing::ValuesIn(kCases));

// Every byte of the code page comes back from the UTF-16 unit it stands for.
TEST(Decode, EveryAnsiByteRoundTrips) {
  // Indexed by byte minus 0x80, so the order matters and all 32 entries are needed. Bytes 81, 8D,
  // 8F, 90 and 9D have no 1252 character and stand for the control of equal value.
  const std::u16string highControls =
      u"\u20AC\u0081\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152\u008D"
      u"\u017D\u008F\u0090\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u02DC\u2122\u0161\u203A"
      u"\u0153\u009D\u017E\u0178";
  for (int b = 0; b < 256; ++b) {
    // Byte 0x85 takes entry 5, U+2026, while 0xE9 is its own unit, U+00E9.
    const char16_t unit =
        (b >= 0x80 && b < 0xA0) ? highControls[b - 0x80] : static_cast<char16_t>(b);
    // Without the cast, a signed char would turn 0x80 into -128 and never equal 128.
    EXPECT_EQ(static_cast<unsigned char>(AnsiFromUtf16Unit(unit)), b) << "byte " << b;
  }
  // Unlike U+0081, this control has no byte, because 0x80 belongs to the euro sign.
  EXPECT_EQ(AnsiFromUtf16Unit(u'\u0080'), '?');
  // Plain truncation to the low byte would give 0 here.
  EXPECT_EQ(AnsiFromUtf16Unit(u'\u0100'), '?');
  EXPECT_EQ(AnsiFromUtf16Unit(u'\uFEFF'), '?');
}

}  // namespace
}  // namespace sivrek
