/*
 * Turns the bytes of a profile file into an ordered list of sections and keys, then answers
 * lookups from that list. Load reads the file in chunks and hands the bytes to Parse, which
 * decodes them and splits them into lines. String reads go through Find for the value and
 * CopyEntry for quotes and cutting; ReadInt takes a string read and converts its digits. A failed
 * load gives an object without sections, so Find returns null and the caller's default follows the
 * normal path.
 */
#include "params/ini_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "params/profile_text.h"

namespace sivrek {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// A lone Ctrl-Z at the end of a file strips to an empty line and is skipped by Parse. A zero byte
// is not a blank.
bool IsBlank(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\x1A' || c == ' ';
}

std::string_view StripBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view StripTrailingBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view StripLeadingBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

// Names and values end at a zero byte, as the platform's zero-terminated strings do.
std::string_view UpToZero(std::string_view text) { return text.substr(0, text.find('\0')); }

// Works on A..Z alone and ignores the locale, so bytes of multi-byte characters stay as they are.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal takes no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldAscii(x) == FoldAscii(y);
         });
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Copies `text` into the caller's buffer the way the platform does, quotes and quirk included.
uint32_t CopyEntry(std::string_view text, char* buffer, uint32_t size) {
  bool quoted = false;
  // The minimum of two keeps a lone quote character from counting as both opening and closing
  // quote.
  if (text.size() >= 2 && IsQuote(text.front()) && text.back() == text.front()) {
    quoted = true;
    text.remove_prefix(1);  // the closing quote stays in `text` and is dropped below
  }
  // `size` must be at least 1, or `size - 1` wraps; both ReadString forms return early on 0. With
  // "abc" in quotes and size 10, `text` is now abc plus the closing quote, so 4 characters are
  // copied and the count then drops to 3.
  std::size_t count = std::min<std::size_t>(text.size(), size - 1);
  if (count > 0) std::memcpy(buffer, text.data(), count);
  // When the closing quote fit, this drops it; when the buffer was exactly one short of holding
  // it, the platform drops the last character that did fit.
  if (quoted && size >= text.size() && count > 0) --count;
  buffer[count] = '\0';
  return static_cast<uint32_t>(count);
}

// The default as the platform takes it: up to a zero, trailing spaces dropped but the first
// character kept.
std::string_view TrimDefault(std::string_view text) {
  text = UpToZero(text);
  while (text.size() > 1 && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Digits in the form the platform's integer reads accept (see ini_file.h).
int32_t ParseProfileInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t base = 10;
  // `i` never passes the end, so the subtraction cannot wrap. A bare "0x" leaves no digits and
  // gives 0.
  if (text.size() - i >= 2 && text[i] == '0') {
    const char mark = text[i + 1];
    if (mark == 'x') base = 16;
    if (mark == 'o') base = 8;
    if (mark == 'b') base = 2;
    if (base != 10) i += 2;
  }
  uint32_t total = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      // Letters map to 10..35 whatever the base, and the check against `base` ends the number:
      // "0x1F" gives 1 * 16 + 15 = 31, while in "12abc" the 'a' is 10 and stops a decimal read.
      digit = static_cast<uint32_t>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<uint32_t>(c - 'A') + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    total = total * base + digit;  // unsigned: wraps modulo 2^32 as the platform's does
  }
  // Negating while unsigned avoids signed overflow: "-2147483648" stays 0x80000000 and becomes
  // INT32_MIN.
  if (negative) total = 0u - total;
  return static_cast<int32_t>(total);
}

// Lets the unique_ptr in Load close the stream on every return path.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

IniFile IniFile::Parse(std::string_view fileBytes) {
  IniFile file;
  file.loadResult_ = kIniLoaded;
  // Also keeps `sections_` from being empty, which the `back()` call for a key line relies on.
  file.sections_.emplace_back();  // the lines before the first header

  const std::string text = DecodeProfileText(fileBytes);
  const std::string_view all(text);
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = StripBlanks(all.substr(pos, end - pos));
    pos = all.find_first_not_of("\r\n", end);
    if (pos == std::string_view::npos) pos = all.size();
    if (line.empty()) continue;

    if (line.front() == '[') {
      // Searching from the right lets a name hold brackets: "[a]b] x" names the section "a]b".
      const std::size_t close = line.rfind(']');
      if (close != std::string_view::npos && close > 0) {
        Section section;
        section.name = UpToZero(StripBlanks(line.substr(1, close - 1)));
        file.sections_.push_back(std::move(section));
        continue;
      }
    }

    Key key;
    // Splitting at the first '=' keeps later ones in the value: "a=b=c" gives "a" and "b=c".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      // Stored even without a value, so that it hides a later key of the same name in Find.
      key.name = UpToZero(line);
    } else {
      key.name = UpToZero(StripTrailingBlanks(line.substr(0, equals)));
      key.value = UpToZero(StripLeadingBlanks(line.substr(equals + 1)));
      key.hasValue = true;
    }
    file.sections_.back().keys.push_back(std::move(key));
  }
  return file;
}

IniFile IniFile::Load(const std::string& path) {
  IniFile empty;
  std::unique_ptr<std::FILE, FileCloser> stream(std::fopen(path.c_str(), "rb"));
  if (!stream) {
    empty.loadResult_ = kIniMissing;
    return empty;
  }
  std::string bytes;
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), stream.get());
    // Checked before appending, so `bytes` never exceeds the limit; a file of exactly that size
    // still loads.
    if (bytes.size() + got > kMaxIniFileSize) {
      empty.loadResult_ = kIniTooLarge;
      return empty;
    }
    bytes.append(chunk.data(), got);
    if (got < chunk.size()) break;
  }
  // A short read ends the loop for both end of file and failure; only this test tells them apart,
  // and it discards a partly read file.
  if (std::ferror(stream.get()) != 0) {
    empty.loadResult_ = kIniUnreadable;
    return empty;
  }
  return Parse(bytes);
}

// The returned pointer refers to text inside this object and is valid only while the object lives
// unchanged.
const std::string* IniFile::Find(std::string_view section, std::string_view key) const {
  section = StripBlanks(UpToZero(section));
  key = StripBlanks(UpToZero(key));
  for (const Section& s : sections_) {
    if (!SameName(s.name, section)) continue;
    for (const Key& k : s.keys) {
      if (SameName(k.name, key)) return k.hasValue ? &k.value : nullptr;
    }
    return nullptr;  // only the first section of a name is searched
  }
  return nullptr;
}

uint32_t IniFile::ReadString(std::string_view section, std::string_view key,
                             std::string_view defaultValue, char* buffer, uint32_t size) const {
  if (buffer == nullptr || size == 0) return 0;
  const std::string* value = Find(section, key);
  return CopyEntry(value != nullptr ? std::string_view(*value) : TrimDefault(defaultValue), buffer,
                   size);
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view defaultValue, uint32_t size) const {
  if (size == 0) return {};
  const std::string* value = Find(section, key);
  const std::string_view text =
      value != nullptr ? std::string_view(*value) : TrimDefault(defaultValue);
  // The result is never longer than the text: a buffer of that size (and the zero) is enough.
  std::string buffer(std::min<std::size_t>(size, text.size() + 1), '\0');
  // Shrinking the buffer does not alter the result: it still has room for the whole text and the
  // zero, or is the caller's own smaller size, so CopyEntry cuts and drops quotes as it would with
  // `size`.
  const uint32_t count = CopyEntry(text, buffer.data(), static_cast<uint32_t>(buffer.size()));
  buffer.resize(count);
  return buffer;
}

int32_t IniFile::ReadInt(std::string_view section, std::string_view key,
                         int32_t defaultValue) const {
  std::array<char, kIniIntegerTextSize> text{};
  // Quotes are removed on the way, so a quoted 12 reads as 12, and a pair of quotes with nothing
  // between them gives the default.
  const uint32_t count = ReadString(section, key, "", text.data(), kIniIntegerTextSize);
  if (count == 0) return defaultValue;
  return ParseProfileInteger(std::string_view(text.data(), count));
}

// A load failure is not reported here; a caller that must tell it from a missing key needs Load
// and loadResult().
int32_t ReadProfileInt(std::string_view section, std::string_view key, int32_t defaultValue,
                       const std::string& path) {
  return IniFile::Load(path).ReadInt(section, key, defaultValue);
}

uint32_t ReadProfileString(std::string_view section, std::string_view key,
                           std::string_view defaultValue, char* buffer, uint32_t size,
                           const std::string& path) {
  // Tested before loading, so a call that can write nothing does not touch the disk.
  if (buffer == nullptr || size == 0) return 0;
  return IniFile::Load(path).ReadString(section, key, defaultValue, buffer, size);
}

std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, uint32_t size,
                              const std::string& path) {
  if (size == 0) return {};
  // The text is returned as its own string, so it outlives the temporary IniFile.
  return IniFile::Load(path).ReadString(section, key, defaultValue, size);
}

}  // namespace sivrek
