// A portable reader of profile (INI) files that gives the answers the platform's private-profile
// functions give (GetPrivateProfileIntA, GetPrivateProfileStringA), so the parameter file means
// the same on every platform the host runs on. Standard C++ only.
//
// The file: sections headed by a name in square brackets, then lines "name=value".
//   - Lines end at any run of CR and LF characters; a missing final line end is fine.
//   - Blanks are TAB, LF, VT, FF, CR, SUB (Ctrl-Z) and space. Each line is stripped of blanks at
//     both ends; blank lines are skipped.
//   - A line starting with '[' that holds a later ']' is a section header: the name is what lies
//     between '[' and the LAST ']' on the line, stripped of blanks; text after that ']' is ignored.
//     A '[' line without a later ']' is an ordinary line of the current section.
//   - Any other line is a key: the name is the text before the first '=', the value the text
//     after it, both stripped of blanks. There are no comments: ";x=1" is a key named ";x", and a
//     ';' after a value is part of the value. A line without '=' is a key without a value, which
//     reads as absent (the caller's default), as does a key of that name further down.
//   - Lines before the first header belong to a section with the empty name (so a later "[]"
//     header only repeats that name, and its keys are never reached; see below).
//   - A zero byte ends a name or value where it stands (the rest of that name or value is lost).
//   - Encodings: see profile_text.h (a UTF-8 or UTF-16 byte-order mark is honoured).
// Looking up:
//   - The section and key asked for are stripped of blanks and compared with the file's without
//     regard to the case of the letters A..Z (other characters compare exactly).
//   - Only the FIRST section of a name is searched, and in it the FIRST key of the name is used:
//     a section repeated further down is never reached.
//   - A missing file, section or key, or a key without '=', gives the default. A key with '='
//     and nothing after it gives the empty text (a string read) or the default (an integer read).
// String reads (GetPrivateProfileStringA):
//   - The default loses its trailing spaces (but keeps its first character).
//   - A value or default of two or more characters that starts and ends with the same quote
//     character (' or ") loses both quotes.
//   - The result is cut to fit `size` bytes with the terminating zero, and the count of
//     characters written without the zero is returned. One quirk of the platform is kept: when a
//     quoted text is cut exactly at its closing quote (size equal to its length without the
//     opening quote), one more character is dropped, so "abc" read with size 4 gives "ab".
//   - size 0 writes nothing and returns 0.
// Integer reads (GetPrivateProfileIntA):
//   - The value is read as a string with the empty default into a 30-byte buffer (so only its
//     first 29 characters count); an empty result gives the default.
//   - Otherwise: control characters and spaces are skipped, one '+' or '-' is taken, then the
//     prefixes "0x" (hexadecimal), "0o" (octal) and "0b" (binary) are honoured (lower case only),
//     and digits are read up to the first character that is not one. Text without digits reads
//     as 0 (not as the default), "12abc" as 12, "012" as 12.
//   - Negative numbers read as negative ("-5" gives -5). Out-of-range numbers wrap modulo 2^32,
//     as the platform's unsigned arithmetic does ("4294967297" gives 1, "2147483648" gives
//     INT32_MIN). The result is the platform's unsigned value seen as a signed 32-bit integer.
// Boundedness: a file is read whole but never more than kMaxIniFileSize bytes; a larger file (or
// a device that never ends) reads as absent. Names, values and lines have no other limit. A
// parsed file is never changed by reads: several threads may read one at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile.h"

namespace sivrek {

inline constexpr std::size_t kMaxIniFileSize = 4u * 1024u * 1024u;
inline constexpr uint32_t kIniIntegerTextSize = 30;  // the buffer an integer read goes through

// How loading a file went. Every outcome but kIniLoaded reads as an empty file (all defaults).
enum IniLoadResult : int32_t {
  kIniLoaded = 0,
  kIniMissing = 1,     // the file does not exist or cannot be opened
  kIniTooLarge = 2,    // more than kMaxIniFileSize bytes
  kIniUnreadable = 3,  // opened, but reading failed (a folder, an I/O error)
};

// One parsed profile file. Reading the disk happens only in Load; the reads after it work on the
// parsed form, so a caller can ask many questions of one file read once. Nothing is cached
// between loads.
class IniFile final : public ProfileFile {
 public:
  // An empty file: every read gives its default.
  IniFile() = default;

  // Reads and parses the file at `path` (the path is passed to the C library as it stands).
  static IniFile Load(const std::string& path);

  // Parses the bytes of a file.
  static IniFile Parse(std::string_view fileBytes);

  IniLoadResult loadResult() const { return loadResult_; }

  // The integer of `key` in `section`, or `defaultValue`.
  int32_t ReadInt(std::string_view section, std::string_view key,
                  int32_t defaultValue) const override;

  // Writes the text of `key` in `section` (or the default) into `buffer` of `size` bytes, always
  // zero-terminated when size > 0, and returns the number of characters written before the zero.
  // Never writes at or past buffer[size].
  uint32_t ReadString(std::string_view section, std::string_view key, std::string_view defaultValue,
                      char* buffer, uint32_t size) const;

  // The same read, as the text a buffer of `size` bytes would hold.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue, uint32_t size) const override;

 private:
  struct Key {
    std::string name;
    std::string value;
    bool hasValue = false;
  };
  struct Section {
    std::string name;
    std::vector<Key> keys;
  };

  // The value of the key, or null when the section, the key or its '=' is missing.
  const std::string* Find(std::string_view section, std::string_view key) const;

  std::vector<Section> sections_;
  IniLoadResult loadResult_ = kIniMissing;
};

// The platform's two functions in portable form: each call reads the file afresh.
int32_t ReadProfileInt(std::string_view section, std::string_view key, int32_t defaultValue,
                       const std::string& path);
uint32_t ReadProfileString(std::string_view section, std::string_view key,
                           std::string_view defaultValue, char* buffer, uint32_t size,
                           const std::string& path);
std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, uint32_t size,
                              const std::string& path);

}  // namespace sivrek
