#include "registers/eeprom_blocks.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace sivrek {

namespace {

constexpr int32_t kAddressSpaceEnd = 0x10000;  // EEPROM addresses are 16 bits

bool BlockInRange(int64_t address, int32_t count) {
  // count is known to be non-negative before it is subtracted, and subtracting avoids an
  // overflowing sum. At address 65530 a count of 6 passes (65536 - 6 = 65530), while 7 fails.
  return address >= 0 && count >= 0 && address <= kAddressSpaceEnd - count;
}

// The device selection a block holds on composite cameras; none is needed elsewhere.
// Answers false when a composite camera's device cannot be selected.
bool SelectForBlock(const RegisterDevice& device, std::optional<VendorSelection>& selection) {
  // This tests the record's flag, while the channel routes bytes by its own compositeMode. The two
  // must agree, or bytes would reach the vendor library without a selection.
  if (device.compositeDevice != 1) return true;
  selection.emplace(device.registerChannel->SelectVendorDevice());
  return selection->selected();
}

}  // namespace

int32_t ReadEepromBlock(const RegisterDevice* device, int32_t address, int32_t count,
                        std::span<uint8_t> destination) {
  if (device == nullptr || device->registerChannel == nullptr) return kNoReaderRecord;
  if (count < 0 || static_cast<std::size_t>(count) > destination.size() ||
      !BlockInRange(address, count)) {
    return 0;
  }
  // Declared outside the loop so that the selection lasts for the whole block and its destructor
  // releases it on every return.
  std::optional<VendorSelection> selection;
  if (!SelectForBlock(*device, selection)) return 0;
  CapTool& channel = *device->registerChannel;
  for (int32_t i = 0; i < count; ++i) {
    int32_t byte = 0;
    if (channel.ReadEepromByte(static_cast<uint16_t>(address + i), &byte) == 0) {
      return kByteTransferFailed;  // the selection is released on the way out
    }
    destination[static_cast<std::size_t>(i)] = static_cast<uint8_t>(byte & 0xFF);
    // The pause also follows the last byte and falls within the selection: the 30-byte parameter
    // block holds it for at least 150 ms.
    device->clock.Sleep(kReadPaceMs);
  }
  return count;
}

int32_t WriteEepromBlock(const RegisterDevice* device, int32_t base, int32_t offset, int32_t count,
                         std::span<const uint8_t> source) {
  if (device == nullptr || device->registerChannel == nullptr) return kNoReaderRecord;
  const int64_t start = int64_t{base} + offset;
  if (base < 0 || offset < 0 || count < 0 || static_cast<std::size_t>(count) > source.size() ||
      !BlockInRange(start, count)) {
    return 0;
  }
  const auto address = static_cast<int32_t>(start);
  {
    std::optional<VendorSelection> selection;
    if (!SelectForBlock(*device, selection)) return 0;
    CapTool& channel = *device->registerChannel;
    for (int32_t i = 0; i < count; ++i) {
      if (channel.WriteEepromByte(static_cast<uint16_t>(address + i),
                                  source[static_cast<std::size_t>(i)]) == 0) {
        return kByteTransferFailed;
      }
      device->clock.Sleep(kWritePaceMs);
    }
  }  // released before the read-back, which selects afresh
  return VerifyEepromBlock(device, address, count, source) == 1 ? count : 0;
}

int32_t VerifyEepromBlock(const RegisterDevice* device, int32_t address, int32_t count,
                          std::span<const uint8_t> expected) {
  // The limit protects the fixed-size readBack array; a longer count answers 0 without reading.
  if (count < 0 || count > kVerifyLimit || static_cast<std::size_t>(count) > expected.size()) {
    return 0;
  }
  std::array<uint8_t, kVerifyLimit> readBack{};
  if (ReadEepromBlock(device, address, count, readBack) != count) return 0;
  return std::equal(expected.begin(), expected.begin() + count, readBack.begin()) ? 1 : 0;
}

int32_t ReadParamBlock(const RegisterDevice* device,
                       std::span<uint16_t, kParamBlockWordCount> destination) {
  // Tested here so that -2 stays distinct; the check after the read would turn it into -1.
  if (device == nullptr || device->registerChannel == nullptr) return kNoReaderRecord;
  std::array<uint8_t, kParamBlockSize> block{};
  const int32_t read = ReadEepromBlock(device, kParamBlockAddress, kParamBlockSize, block);
  // A failed device selection (0) becomes -1 too, which keeps 0 for a checksum mismatch.
  if (read <= 0) return -1;
  return CheckParamBlock(destination, block, read);
}

int32_t CheckParamBlock(std::span<uint16_t> destination, std::span<const uint8_t> block,
                        int32_t count) {
  const std::size_t capacity = destination.size() * sizeof(uint16_t);
  const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
  // Byte i of the block sits in word i / 2 of the destination, low byte first.
  auto storeByte = [&](std::size_t i, uint8_t value) {
    uint16_t& w = destination[i / 2];
    w = (i % 2 == 0) ? static_cast<uint16_t>((w & 0xFF00) | value)
                     : static_cast<uint16_t>((w & 0x00FF) | value << 8);
  };
  // At least one whole word is needed because words.back() is undefined on an empty vector. An odd
  // count is allowed: of 5 bytes, 4 form checked words and the fifth is copied unchecked.
  bool valid = n >= 2 && n <= block.size() && n <= capacity;
  if (valid) {
    std::vector<uint16_t> words(n / 2);
    for (std::size_t k = 0; k < words.size(); ++k) {
      words[k] = static_cast<uint16_t>(block[2 * k] | block[2 * k + 1] << 8);
    }
    // Words 10, 20, 31 pass, since 1 + 10 + 20 = 31. The mask clears the top bit, so a block of
    // all 0xFF bytes can never pass.
    valid = ParamBlockChecksum(words) == words.back();
  }
  if (valid) {
    for (std::size_t i = 0; i < n; ++i) storeByte(i, block[i]);
    return 1;
  }
  // The smaller bound matters because an oversized count also lands here.
  for (std::size_t i = 0; i < std::min(n, capacity); ++i) storeByte(i, 0xFF);
  return 0;
}

}  // namespace sivrek
