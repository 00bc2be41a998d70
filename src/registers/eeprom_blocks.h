// Whole EEPROM blocks over the register channel: reading, writing with read-back verification,
// and the checksummed parameter block. Byte transfers are paced through the device's clock:
// 5 ms after each byte read, 10 ms after each byte written. On composite cameras a block holds
// the vendor library's device selection from before its first byte to after its last (or
// failing) byte.
//
// Results: the byte count on success; -1 when a byte transfer failed (the bytes before it stay
// read or written); 0 when the vendor device cannot be selected, a write's read-back differed,
// or the request was refused (count larger than the buffer, block outside the 16-bit address
// range); -2 without a device record or register channel.
#pragma once

#include <cstdint>
#include <span>

#include "registers/eeprom_map.h"
#include "registers/register_device.h"

namespace sivrek {

inline constexpr int32_t kByteTransferFailed = -1;
inline constexpr int32_t kVerifyLimit = 256;  // the most bytes one verification compares
inline constexpr uint32_t kReadPaceMs = 5;
inline constexpr uint32_t kWritePaceMs = 10;

// Reads `count` bytes from `address` on into `destination`. A count of 0 reads nothing and
// answers 0 (composite cameras still select and release).
[[nodiscard]] int32_t ReadEepromBlock(const RegisterDevice* device, int32_t address, int32_t count,
                                      std::span<uint8_t> destination);

// Writes source bytes 0 .. count-1 at base + offset onwards (the offset moves the EEPROM
// address, not the position in the source), then verifies them.
[[nodiscard]] int32_t WriteEepromBlock(const RegisterDevice* device, int32_t base, int32_t offset,
                                       int32_t count, std::span<const uint8_t> source);

// Reads `count` (at most 256) bytes at `address` back; 1 when the read succeeded and they equal
// `expected`, else 0.
[[nodiscard]] int32_t VerifyEepromBlock(const RegisterDevice* device, int32_t address,
                                        int32_t count, std::span<const uint8_t> expected);

// Reads the 30-byte parameter block at 59. 1 valid (destination filled); 0 checksum mismatch
// (destination filled with 0xFF); -1 read failed (destination untouched); -2 no device.
[[nodiscard]] int32_t ReadParamBlock(const RegisterDevice* device,
                                     std::span<uint16_t, kParamBlockWordCount> destination);

// Checks the first `count` bytes of `block` (k = count / 2 little-endian words; the checksum
// over 1 plus words 0 .. k-2 against word k-1). Valid: copies the bytes into `destination` and
// answers 1. Otherwise fills `count` bytes of `destination` with 0xFF and answers 0; a count
// that holds no whole word, or that exceeds `block` or `destination`, is never valid and fills
// no more than `destination` holds.
[[nodiscard]] int32_t CheckParamBlock(std::span<uint16_t> destination,
                                      std::span<const uint8_t> block, int32_t count);

}  // namespace sivrek
