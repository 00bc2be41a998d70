// The portable profile reader: the platform's reading rules case by case (the answers are those
// Windows' profile functions give; the Wine corpus test checks the same rules against them
// directly), the bounds of every read, and loading from disk.
#include "params/ini_file.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace sivrek {
namespace {

using test::TempDir;

// Replaces any earlier content, which the reload test relies on. Binary mode keeps line ends, and
// the explicit size keeps zero bytes, exactly as given.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One read and its answer. The texts are std::string so that they can hold zero bytes. The size
// counts the terminating zero, so size 3 leaves room for two characters.
struct StringCase {
  const char* what;
  std::string file;
  std::string section;
  std::string key;
  std::string defaultValue;
  uint32_t size;
  std::string expected;
};

// Shared by most of the cases below, and its order matters: "top" must stay ahead of the first
// header, and the second [Values] must stay behind the first to show that it is never reached. The
// literal is split after \xC9 because a hex escape takes in every hex digit that follows, and the
// c of "cole" is one.
const std::string kValues =
    "top=1\n"
    "[Values]\n"
    "plain=abc\n"
    "spaced =   abc   \n"
    "tabbed=\tabc\t\n"
    "double=\"abc\"\n"
    "single='abc'\n"
    "one=\"a\"\n"
    "empty quotes=\"\"\n"
    "lone quote=\"\n"
    "mismatched=\"abc'\n"
    "inner quote=\"a\"b\"\n"
    "quoted spaces= \" a \" \n"
    "semicolon=abc ;comment\n"
    "hash=abc #x\n"
    "empty=\n"
    "no equals\n"
    "dup=first\n"
    "dup=second\n"
    "nothing first\n"
    "nothing first=second\n"
    "=blank name\n"
    ";comment=hidden\n"
    "[unclosed\n"
    "after unclosed=1\n"
    "  key with spaces   = v\n"
    "MixedCase=upper\n"
    "eqeq==x=y\n"
    "[Header] trailing\n"
    "k=header\n"
    "[Two]x]y\n"
    "k=two\n"
    "[ Spaced Name ]\n"
    "k=spaced name\n"
    "[]\n"
    "k=empty header\n"
    "[Values]\n"
    "late=repeated section\n"
    "[Latin]\n"
    "\xC9"
    "cole=1\n";

// The default "D" is no value in kValues, so an expected "D" means that the key was not found or
// had no equals sign. Texts with zero bytes need an explicit length, or the std::string would end
// at the first zero; count it again when changing the text. The UTF-16LE case has 2 mark bytes and
// 7 characters of 2 bytes, which makes 16.
const std::vector<StringCase> kStringCases = {
    {"plain value", kValues, "Values", "plain", "D", 64, "abc"},
    {"blanks around name and value", kValues, "Values", "spaced", "D", 64, "abc"},
    {"tabs around the value", kValues, "Values", "tabbed", "D", 64, "abc"},
    {"double quotes stripped", kValues, "Values", "double", "D", 64, "abc"},
    {"single quotes stripped", kValues, "Values", "single", "D", 64, "abc"},
    {"one quoted character", kValues, "Values", "one", "D", 64, "a"},
    {"empty quotes give empty", kValues, "Values", "empty quotes", "D", 64, ""},
    {"a lone quote stays", kValues, "Values", "lone quote", "D", 64, "\""},
    {"mismatched quotes stay", kValues, "Values", "mismatched", "D", 64, "\"abc'"},
    {"only the outer quotes go", kValues, "Values", "inner quote", "D", 64, "a\"b"},
    {"quotes after blanks stripped", kValues, "Values", "quoted spaces", "D", 64, " a "},
    {"semicolon is part of the value", kValues, "Values", "semicolon", "D", 64, "abc ;comment"},
    {"hash is part of the value", kValues, "Values", "hash", "D", 64, "abc #x"},
    {"empty value is not the default", kValues, "Values", "empty", "D", 64, ""},
    {"line without = gives the default", kValues, "Values", "no equals", "D", 64, "D"},
    {"first of duplicate keys", kValues, "Values", "dup", "D", 64, "first"},
    {"first duplicate without = hides the second", kValues, "Values", "nothing first", "D", 64,
     "D"},
    {"empty key name", kValues, "Values", "", "D", 64, "blank name"},
    {"asked-for blank key is the empty name", kValues, "Values", "  ", "D", 64, "blank name"},
    {"a ; line is a key", kValues, "Values", ";comment", "D", 64, "hidden"},
    {"[ without ] is a key line", kValues, "Values", "[unclosed", "D", 64, "D"},
    {"section goes on after a [ line", kValues, "Values", "after unclosed", "D", 64, "1"},
    {"names with inner spaces", kValues, "Values", "key with spaces", "D", 64, "v"},
    {"key case ignored", kValues, "Values", "MIXEDCASE", "D", 64, "upper"},
    {"section case ignored", kValues, "VALUES", "plain", "D", 64, "abc"},
    {"asked-for names are stripped", kValues, "\t Values \v", " plain\f", "D", 64, "abc"},
    {"control characters are not blanks", kValues, "Values", "plain\x01", "D", 64, "D"},
    {"value after the first =", kValues, "Values", "eqeq", "D", 64, "=x=y"},
    {"keys before the first header", kValues, "", "top", "D", 64, "1"},
    {"header with trailing text", kValues, "Header", "k", "D", 64, "header"},
    {"header name is not the whole line", kValues, "Header] trailing", "k", "D", 64, "D"},
    {"header name ends at the last ]", kValues, "Two]x", "k", "D", 64, "two"},
    {"header name stripped", kValues, "Spaced Name", "k", "D", 64, "spaced name"},
    {"an empty header is hidden by the top section", kValues, "", "k", "D", 64, "D"},
    {"a repeated section is never reached", kValues, "Values", "late", "D", 64, "D"},
    {"missing section", kValues, "Nowhere", "plain", "D", 64, "D"},
    {"non-ASCII letters compare exactly", kValues, "Latin",
     "\xE9"
     "cole",
     "D", 64, "D"},
    {"non-ASCII name as written", kValues, "Latin",
     "\xC9"
     "cole",
     "D", 64, "1"},
    // line ends and encodings
    {"CRLF", "[S]\r\nk = v \r\n", "S", "k", "D", 64, "v"},
    {"CR alone ends a line", "[S]\rk=v\rj=w", "S", "j", "D", 64, "w"},
    {"no final line end", "[S]\nk=v", "S", "k", "D", 64, "v"},
    {"Ctrl-Z is a blank", "[S]\x1A\nk=v\x1A\n\x1A", "S", "k", "D", 64, "v"},
    {"UTF-8 mark", "\xEF\xBB\xBF[S]\nk=\xC3\xA9t\xC3\xA9\n", "S", "k", "D", 64, "\xE9t\xE9"},
    {"UTF-8 without mark is ANSI", "[S]\nk=\xC3\xA9\n", "S", "k", "D", 64, "\xC3\xA9"},
    {"two marks: the second is text", "\xEF\xBB\xBF\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "D", 64, "D"},
    {"UTF-16LE mark", std::string("\xFF\xFE[\0S\0]\0\n\0k\0=\0v\0", 16), "S", "k", "D", 64, "v"},
    {"UTF-16BE mark", std::string("\xFE\xFF\0[\0S\0]\0\n\0k\0=\0v", 16), "S", "k", "D", 64, "v"},
    {"UTF-16 without mark is ANSI", std::string("[\0S\0]\0\n\0k\0=\0v\0", 14), "S", "k", "D", 64,
     "D"},
    // zero bytes
    {"zero ends a key name", std::string("[S]\nx\0y=2\n", 10), "S", "x", "D", 64, "2"},
    {"zero ends a value", std::string("[S]\nv=ab\0cd\n", 12), "S", "v", "D", 64, "ab"},
    {"zero ends a header name", std::string("[T\0X]\nk=4\n", 10), "T", "k", "D", 64, "4"},
    {"zero after blanks in a header", std::string("[A \0B]\nk=5\n", 11), "A", "k", "D", 64, "D"},
    {"zero in the asked-for key", "[S]\nk=1\n", "S", std::string("k\0z", 3), "D", 64, "1"},
    // defaults and sizes
    {"default loses trailing spaces", "", "S", "k", "def  ", 64, "def"},
    {"default keeps its first space", "", "S", "k", "  ", 64, " "},
    {"default keeps tabs", "", "S", "k", "x\t", 64, "x\t"},
    {"default loses its quotes", "", "S", "k", "\"q\" ", 64, "q"},
    {"default cut", "", "S", "k", "abcd", 3, "ab"},
    {"size 1 gives empty", kValues, "Values", "plain", "D", 1, ""},
    {"value cut to size", kValues, "Values", "plain", "D", 3, "ab"},
    {"quoted value cut before the quote", kValues, "Values", "double", "D", 3, "ab"},
    {"quirk: cut at the closing quote", kValues, "Values", "double", "D", 4, "ab"},
    {"quoted value that fits", kValues, "Values", "double", "D", 5, "abc"},
    {"quirk on one quoted character", kValues, "Values", "one", "D", 2, ""},
    {"quirk on a quoted default", "", "S", "k", "\"abcd\"", 5, "abc"},
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << c.what; }

class StringRead : public ::testing::TestWithParam<StringCase> {};

// Runs each case through both forms of ReadString, the one that fills a buffer and the one that
// returns a std::string, and requires the same text from both.
TEST_P(StringRead, GivesThePlatformsAnswer) {
  const StringCase& c = GetParam();
  const IniFile file = IniFile::Parse(c.file);

  constexpr char kCanary = '\x5A';
  // Eight bytes more than the reader is told about, all filled with the canary, so that a write
  // past the stated size is seen. The filling also means that the terminating zero must come from
  // ReadString itself. A case of size 0 does not belong in the table: nothing would be written,
  // and the comparison below would find no end of text.
  std::vector<char> buffer(c.size + 8, kCanary);
  // The quirk cases show the platform's odd cut. For the value "abc" in quotes, size 3 gives ab
  // and size 5 gives abc, but size 4, which has just enough room for abc and its zero, also gives
  // ab. In the same way a quoted a at size 2 gives an empty text, and a quoted abcd as the default
  // at size 5 gives abc.
  const uint32_t count = file.ReadString(c.section, c.key, c.defaultValue, buffer.data(), c.size);
  EXPECT_EQ(std::string(buffer.data()), c.expected);
  // The count leaves out the terminating zero, also when the text was cut.
  EXPECT_EQ(count, c.expected.size());
  for (std::size_t i = c.size; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], kCanary) << "written past the buffer at " << i;
  }

  EXPECT_EQ(file.ReadString(c.section, c.key, c.defaultValue, c.size), c.expected)
      << "the std::string form differs";
}

INSTANTIATE_TEST_SUITE_P(Cases, StringRead, ::testing::ValuesIn(kStringCases),
                         [](const auto& param) {
                           // Test names must be unique and made of letters, digits and
                           // underscores. The index makes them unique, and every other character
                           // becomes an underscore: the first case is named 0_plain_value.
                           std::string name = std::to_string(param.index) + "_";
                           for (const char* p = param.param.what; *p; ++p) {
                             // The cast is needed because std::isalnum is undefined for negative
                             // char values.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

struct IntCase {
  std::string value;  // the text after "k="
  int32_t expected;   // with default -77
};

// Reading stops at the first character that does not fit the number, and outer quotes go first, as
// for strings: a quoted 7 gives 7, but a lone quote before 5 stays and gives 0. Large numbers
// wrap: 4294967297 is 2^32 + 1 and gives 1, and -2147483649 comes round to INT32_MAX. The two long
// values ending in 1849262357 differ only by a 30th character, which is ignored.
const std::vector<IntCase> kIntCases = {
    {"12", 12},
    {"-5", -5},
    {"+7", 7},
    {"-0", 0},
    {"012", 12},   // decimal, not octal
    {"0x10", 16},  // the platform's prefixes, lower case only
    {"0X10", 0},
    {"0xfg", 15},
    {"0b101", 5},
    {"0o17", 15},
    {"0xFFFFFFFF", -1},
    {"12abc", 12},
    {"abc", 0},  // junk is 0, not the default
    {"1 2", 1},
    {"- 3", 0},
    {"\x01"
     "5",
     5},  // control characters before the number are skipped
    {"\"7\"", 7},
    {"\" 42\"", 42},
    {"\"5", 0},
    {"", -77},          // empty gives the default
    {"\"\"", -77},      // so does an empty quoted value
    {"4294967297", 1},  // wraps modulo 2^32
    {"2147483648", INT32_MIN},
    {"-2147483649", INT32_MAX},
    {"1234567890123456789012345678", -1103563954},
    {"12345678901234567890123456789", 1849262357},   // 29 characters count...
    {"123456789012345678901234567890", 1849262357},  // ...the 30th does not
    {"0000000000000000000000000000001", 0},
    {"20 ;comment", 20},
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class IntRead : public ::testing::TestWithParam<IntCase> {};

// The default -77 is the expected answer only for empty values, so it tells "no value" apart from
// the 0 that junk gives.
TEST_P(IntRead, GivesThePlatformsAnswer) {
  const IntCase& c = GetParam();
  const IniFile file = IniFile::Parse("[S]\nk=" + c.value + "\n");
  EXPECT_EQ(file.ReadInt("S", "k", -77), c.expected) << "value \"" << c.value << "\"";
}

INSTANTIATE_TEST_SUITE_P(Cases, IntRead, ::testing::ValuesIn(kIntCases));

// A missing key, a missing section, a line without an equals sign and a file object that never
// parsed anything all lead to the default, which comes back unchanged even at INT32_MIN. Unlike
// "k=abc", which reads as 0, these have no value at all.
TEST(IntRead, MissingPiecesGiveTheDefault) {
  const IniFile file = IniFile::Parse("[S]\nk=1\nbare\n");
  EXPECT_EQ(file.ReadInt("S", "missing", 42), 42);
  EXPECT_EQ(file.ReadInt("Missing", "k", -3), -3);
  EXPECT_EQ(file.ReadInt("S", "bare", INT32_MIN), INT32_MIN);
  EXPECT_EQ(IniFile().ReadInt("S", "k", 7), 7);
}

// With no room even for a terminating zero the reader must leave the buffer as it is, so the
// caller gets no terminated string and has to go by the count of 0. A null buffer gives 0 as well,
// even with a size above 0.
TEST(StringRead, SizeZeroAndNullBufferWriteNothing) {
  const IniFile file = IniFile::Parse("[S]\nk=value\n");
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(file.ReadString("S", "k", "D", buffer, 0), 0u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(file.ReadString("S", "k", "D", nullptr, 4), 0u);
  EXPECT_EQ(file.ReadString("S", "k", "D", 0), "");
}

TEST(StringRead, ReaderNameIsCutAtThirtyOneCharacters) {
  const IniFile file =
      IniFile::Parse("[ReaderID]\r\n16=SVC16 and a name longer than thirty-one characters\r\n");
  // Size 32 leaves 31 characters and the zero, so the name ends after the "th" of "thirty-one".
  EXPECT_EQ(file.ReadString("ReaderID", "16", "", 32), "SVC16 and a name longer than th");
}

// Text that is not a profile at all must parse without touching memory it does not own
// (AddressSanitizer watches), and reads on it stay inside the caller's buffer.
TEST(Bounds, RandomBytesParseSafely) {
  // The fixed seed makes every run use the same bytes, so a failing round can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(random() % 4096, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    // Rounds go in fours: plain noise, then noise behind a UTF-8, a UTF-16LE and a UTF-16BE mark.
    // This takes the random bytes through each way of decoding.
    if (round % 4 == 1) bytes.insert(0, "\xEF\xBB\xBF");
    if (round % 4 == 2) bytes.insert(0, "\xFF\xFE");
    if (round % 4 == 3) bytes.insert(0, "\xFE\xFF");
    // The leading line feed ends whatever line the noise left open, so the header starts a line of
    // its own.
    bytes += "\n[Probe]\nk=found\n";
    const IniFile file = IniFile::Parse(bytes);
    char buffer[16];
    const uint32_t count = file.ReadString("Probe", "k", "", buffer, sizeof buffer);
    // Strictly less, because one of the 16 bytes is needed for the terminating zero.
    ASSERT_LT(count, sizeof buffer);
    // Only without a mark is the probe section certain to be read as written. Behind a UTF-16 mark
    // its single bytes are taken in pairs and become other characters, so those rounds check only
    // the bounds.
    if (round % 4 == 0) {
      EXPECT_STREQ(buffer, "found") << "round " << round;  // ANSI noise
    }
    (void)file.ReadInt("Probe", "k", 0);
  }
}

TEST(Load, MissingFileGivesDefaults) {
  TempDir dir;
  const IniFile file = IniFile::Load(dir.file("absent.ini"));
  // A failed load still gives a usable object; it behaves like an empty file, and only loadResult
  // tells the two apart.
  EXPECT_EQ(file.loadResult(), kIniMissing);
  EXPECT_EQ(file.ReadInt("S", "k", 9), 9);
  EXPECT_EQ(ReadProfileString("S", "k", "def", 16, dir.file("absent.ini")), "def");
}

TEST(Load, FolderReadsAsUnreadable) {
  TempDir dir;
  const IniFile file = IniFile::Load(dir.path().string());
  // Only the failure is required here, not which of the failing results it is.
  EXPECT_NE(file.loadResult(), kIniLoaded);
  EXPECT_EQ(file.ReadInt("S", "k", 9), 9);
}

TEST(Load, FileAtTheLimitIsReadAndALargerOneIsNot) {
  TempDir dir;
  const std::string head = "[S]\r\nk=5\r\n";
  // The head is 10 bytes, and the spaces fill the file to exactly the limit. They come after the
  // line end of "k=5", so they form a blank line and leave the value alone.
  std::string bytes = head + std::string(kMaxIniFileSize - head.size(), ' ');
  WriteBytes(dir.file("limit.ini"), bytes);
  EXPECT_EQ(IniFile::Load(dir.file("limit.ini")).loadResult(), kIniLoaded);
  EXPECT_EQ(ReadProfileInt("S", "k", 0, dir.file("limit.ini")), 5);

  // One byte more turns the file away as a whole. Its first lines are not used either: k reads as
  // the default 0, not 5.
  bytes.push_back(' ');
  WriteBytes(dir.file("over.ini"), bytes);
  const IniFile over = IniFile::Load(dir.file("over.ini"));
  EXPECT_EQ(over.loadResult(), kIniTooLarge);
  EXPECT_EQ(over.ReadInt("S", "k", 0), 0);
}

// The device never reports an end of file and states no useful size, so the limit has to hold for
// the bytes actually read. A check of the file size alone would let this read run on without end.
TEST(Load, EndlessDeviceStopsAtTheLimit) {
  if (!std::filesystem::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero here";
  const IniFile file = IniFile::Load("/dev/zero");
  EXPECT_EQ(file.loadResult(), kIniTooLarge);
  EXPECT_EQ(file.ReadInt("S", "k", 4), 4);
}

TEST(Load, EachLoadReadsTheFileAfresh) {
  TempDir dir;
  const std::string path = dir.file("svtune3a91.bin");
  WriteBytes(path, "[ReaderID]\r\n16=SVC16\r\n");
  // Kept across the rewrite below, to show that a parsed file does not go back to the disk, while
  // each new Load and each ReadProfileString call sees the new text.
  const IniFile first = IniFile::Load(path);
  WriteBytes(path, "[ReaderID]\r\n16=SVU28\r\n");
  EXPECT_EQ(first.ReadString("ReaderID", "16", "", 32), "SVC16") << "a parsed file keeps its text";
  EXPECT_EQ(IniFile::Load(path).ReadString("ReaderID", "16", "", 32), "SVU28");
  EXPECT_EQ(ReadProfileString("ReaderID", "16", "", 32, path), "SVU28");
  char name[32];
  EXPECT_EQ(ReadProfileString("ReaderID", "16", "", name, sizeof name, path), 5u);
  EXPECT_STREQ(name, "SVU28");
}

// The shape the loaders read: the reader name from "ReaderID", then the settings section of the
// nearest version at or below the layout version whose "Exposure" is above 0.
TEST(Load, TuningFileShape) {
  TempDir dir;
  const std::string path = dir.file("svtune3a91.bin");
  WriteBytes(path,
             "[ReaderID]\r\n16=SVC16\r\n99=\r\n\r\n"
             "[SVC16_3]\r\nExposure=180\r\nGamma=2\r\n\r\n"
             "[SVC16_7]\r\nExposure=220\r\nSensorExposure=1200\r\n\r\n"
             "[SVC16_9]\r\nExposure=0\r\nBrightness=99\r\n");
  const IniFile file = IniFile::Load(path);
  ASSERT_EQ(file.loadResult(), kIniLoaded);
  const std::string name = file.ReadString("ReaderID", std::to_string(16), "", 32);
  ASSERT_EQ(name, "SVC16");
  EXPECT_EQ(file.ReadString("ReaderID", "99", "", 32), "") << "an empty value names no reader";
  // With an empty default, a missing number and a number with an empty name look the same to the
  // caller.
  EXPECT_EQ(file.ReadString("ReaderID", "17", "", 32), "");
  int found = -1;
  // Goes down from 9. Section 9 has Exposure 0 and is passed over, section 8 does not exist and
  // gives the default 0, and section 7 has 220 and ends the search. Section 3 would qualify too
  // with 180, but is not reached. The default must be 0, or missing sections would count as found.
  for (int i = 9; i >= 0; --i) {
    if (file.ReadInt(name + "_" + std::to_string(i), "Exposure", 0) > 0) {
      found = i;
      break;
    }
  }
  EXPECT_EQ(found, 7);
  EXPECT_EQ(file.ReadInt("SVC16_7", "SensorExposure", 0), 1200);
  // Settings are not inherited from a lower version: section 7 has no Gamma, so the default 1
  // comes back and not the 2 of section 3. The next read finds that 2, with section and key in
  // another case.
  EXPECT_EQ(file.ReadInt("SVC16_7", "Gamma", 1), 1);
  EXPECT_EQ(file.ReadInt("svc16_3", "gamma", 1), 2);
}

}  // namespace
}  // namespace sivrek
