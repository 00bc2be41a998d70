// The parameter block: the reader's 15 calibration words as the geometry reads them (words 0-13)
// and their checksum (word 14). Where the block lives in the EEPROM is the register layer's
// (registers/eeprom_map.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sivrek {

inline constexpr std::size_t kParamBlockWordCount = 15;  // words 0-13 calibration, 14 checksum

inline constexpr uint32_t kParamChecksumMask = 0x7FFF;

// The checksum the last of `words` must equal: (1 + the words before it) & 0x7FFF, summed in
// 32 bits. `words` holds at least one word.
inline uint16_t ParamBlockChecksum(std::span<const uint16_t> words) {
  uint32_t sum = 1;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) sum += words[i];
  return static_cast<uint16_t>(sum & kParamChecksumMask);
}

}  // namespace sivrek
