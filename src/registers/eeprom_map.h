// The reader's configuration EEPROM: where each item lives (addresses in decimal, two-byte
// values low byte first). The parameter block's words and checksum are pipeline/param_block.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pipeline/param_block.h"
#include "sivrek/client.h"

namespace sivrek {

inline constexpr int32_t kEepromHeaderAddress = 0;  // 10-byte header block
inline constexpr int32_t kEepromHeaderSize = 10;
inline constexpr int32_t kParamBlockAddress = 59;  // 30-byte checksummed parameter block
inline constexpr int32_t kParamBlockSize = 30;
inline constexpr int32_t kSensorExposureAddress = 89;  // 1 byte, from layout version 7
inline constexpr int32_t kEepromTextAddress = 99;      // 40-byte text; first byte 0xFF: erased
inline constexpr int32_t kEepromTextSize = static_cast<int32_t>(kEepromTextBlockSize);
inline constexpr int32_t kGeometryModeAddress = 140;   // 1 byte, from layout version 4
inline constexpr int32_t kLayoutVersionAddress = 152;  // 2 bytes; 0xFFFF counts as 0
inline constexpr int32_t kReaderModelAddress = 154;    // 2 bytes; 0xFFFF counts as 0
inline constexpr int32_t kSensorTypeAddress = 156;     // 1 byte, from layout version 8
inline constexpr int32_t kRawAreaAddress = 200;        // free area for clients

inline constexpr uint16_t kGeometryLayoutVersion = 4;
inline constexpr uint16_t kSensorExposureLayoutVersion = 7;
inline constexpr uint16_t kSensorTypeLayoutVersion = 8;

}  // namespace sivrek
