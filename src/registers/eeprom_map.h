// The reader's configuration EEPROM: where each item lives (addresses in decimal, two-byte
// values low byte first) and the checksum of the parameter block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sivrek/client.h"

namespace sivrek {

inline constexpr int32_t kEepromHeaderAddress = 0;  // 10-byte header block
inline constexpr int32_t kEepromHeaderSize = 10;
inline constexpr int32_t kParamBlockAddress = 59;  // 30-byte checksummed parameter block
inline constexpr int32_t kParamBlockSize = 30;
inline constexpr std::size_t kParamBlockWordCount = 15;  // words 0-13 calibration, 14 checksum
inline constexpr int32_t kSensorExposureAddress = 89;    // 1 byte, from layout version 7
inline constexpr int32_t kEepromTextAddress = 99;        // 40-byte text; first byte 0xFF: erased
inline constexpr int32_t kEepromTextSize = static_cast<int32_t>(kEepromTextBlockSize);
inline constexpr int32_t kGeometryModeAddress = 140;   // 1 byte, from layout version 4
inline constexpr int32_t kLayoutVersionAddress = 152;  // 2 bytes; 0xFFFF counts as 0
inline constexpr int32_t kReaderModelAddress = 154;    // 2 bytes; 0xFFFF counts as 0
inline constexpr int32_t kSensorTypeAddress = 156;     // 1 byte, from layout version 8
inline constexpr int32_t kRawAreaAddress = 200;        // free area for clients

inline constexpr uint16_t kGeometryLayoutVersion = 4;
inline constexpr uint16_t kSensorExposureLayoutVersion = 7;
inline constexpr uint16_t kSensorTypeLayoutVersion = 8;

inline constexpr uint32_t kParamChecksumMask = 0x7FFF;

// The checksum the last of `words` must equal: (1 + the words before it) & 0x7FFF, summed in
// 32 bits. `words` holds at least one word.
inline uint16_t ParamBlockChecksum(std::span<const uint16_t> words) {
  uint32_t sum = 1;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) sum += words[i];
  return static_cast<uint16_t>(sum & kParamChecksumMask);
}

}  // namespace sivrek
