// What a reader says about itself while it is being opened: its names and ids, its transport kind,
// how many matching readers were found, and (camera kind) the capture devices seen. The capture
// graph's discovery and the USB open write it; everything after the open only reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sivrek/reader_kind.h"

namespace sivrek {

inline constexpr std::size_t kReaderTextSize = 80;     // productName, manufacturerName, eepromText
inline constexpr std::size_t kCaptureDeviceSlots = 8;  // deviceNames entries

// One capture device found at open (camera kind): its moniker display name and friendly name.
// An entry whose friendly name is empty was never set.
struct CaptureDeviceName {
  std::u16string displayName;
  std::u16string friendlyName;
};

using ReaderText = std::array<char, kReaderTextSize>;  // zero-terminated; the zeros end the text

struct ReaderIdentity {
  ReaderText productName{};       // USB product string, or the camera's friendly name
  ReaderText manufacturerName{};  // USB manufacturer string, or the camera kind's maker
  int32_t vendorId = 0;
  int32_t productId = 0;
  int32_t releaseNumber = 0;    // bcdDevice, USB kinds only
  int32_t compositeDevice = 0;  // 1 when the camera is interface 0 of a composite device
  int32_t libusbType = 0;       // transport kind: 0 camera kind, 1 USB kind 1, 2 USB kind 2
  int32_t readerCount = 0;      // matching readers found at open
  std::array<CaptureDeviceName, kCaptureDeviceSlots> deviceNames{};
};

}  // namespace sivrek
