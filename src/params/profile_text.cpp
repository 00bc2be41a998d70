#include "params/profile_text.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace sivrek {
namespace {

constexpr char kUnmappable = '?';

// Windows-1252 bytes 0x80..0x9F and the characters they stand for. The five bytes the code page
// leaves undefined stand for the control character of the same number, as the platform maps them.
constexpr std::array<char16_t, 32> kAnsiHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

std::string_view Rest(std::string_view bytes, std::size_t skip) { return bytes.substr(skip); }

void AppendCodePoint(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x10000) {
    out.push_back(AnsiFromUtf16Unit(static_cast<char16_t>(codePoint)));
  } else {
    // A surrogate pair: two units, neither of them in the code page.
    out.push_back(kUnmappable);
    out.push_back(kUnmappable);
  }
}

// UTF-8 as the platform decodes a marked profile file: a lead byte announces 1..3 continuation
// bytes; the sequence ends malformed at the first byte that is not a continuation byte (that byte
// then starts afresh) or right after the continuation byte that makes it overlong, a surrogate or
// larger than U+10FFFF (that byte is part of the malformed sequence).
std::string DecodeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t following = 0;
    uint32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      following = 1;
      value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      following = 2;
      value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      following = 3;
      value = lead & 0x07u;
    } else {
      out.push_back(kUnmappable);  // a continuation byte or a byte that never leads
      ++i;
      continue;
    }
    if (following >= bytes.size() - i) {
      out.push_back(kUnmappable);  // cut off by the end of the file: the rest goes with it
      break;
    }
    ++i;
    bool valid = true;
    for (std::size_t left = following; left > 0; --left) {
      const auto next = static_cast<unsigned char>(bytes[i]);
      if ((next & 0xC0u) != 0x80u) {
        valid = false;
        break;
      }
      value = (value << 6) | (next & 0x3Fu);
      ++i;
      if (left == 3 && (value < 0x10 || value >= 0x110)) valid = false;  // overlong or too large
      if (left == 2 && (value < 0x20 || (value >= (0xD800u >> 6) && value <= (0xDFFFu >> 6)))) {
        valid = false;  // overlong or a surrogate
      }
      if (left == 1 && value < 0x80) valid = false;  // overlong
      if (!valid) break;
    }
    if (valid) {
      AppendCodePoint(out, value);
    } else {
      out.push_back(kUnmappable);
    }
  }
  return out;
}

std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    const auto unit =
        static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
    out.push_back(AnsiFromUtf16Unit(unit));
  }
  return out;
}

}  // namespace

char AnsiFromUtf16Unit(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
  for (std::size_t i = 0; i < kAnsiHighControls.size(); ++i) {
    if (kAnsiHighControls[i] == unit) return static_cast<char>(0x80 + i);
  }
  return kUnmappable;
}

std::string DecodeProfileText(std::string_view fileBytes) {
  if (fileBytes.starts_with("\xEF\xBB\xBF")) return DecodeUtf8(Rest(fileBytes, 3));
  if (fileBytes.starts_with("\xFF\xFE")) return DecodeUtf16(Rest(fileBytes, 2), false);
  if (fileBytes.starts_with("\xFE\xFF")) return DecodeUtf16(Rest(fileBytes, 2), true);
  return std::string(fileBytes);
}

}  // namespace sivrek
