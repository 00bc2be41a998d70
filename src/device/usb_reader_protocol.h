// The USB readers' protocol: their vendor id, the ids that tell the two kinds apart, the vendor
// control requests and the raw frame sizes. Shared by the host's USB transport and the reader
// emulator's firmware, which answers the same requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sivrek/client.h"

namespace sivrek {

// A reader of USB kind 2 has this product id or this release number (bcdDevice); every other
// reader with the vendor id is of USB kind 1.
inline constexpr uint16_t kUsbKind2ProductId = 0x0830;
inline constexpr uint16_t kUsbKind2ReleaseNumber = 0x0104;

// Request types: vendor, recipient device; host to device, or device to host.
inline constexpr uint8_t kVendorOut = 0x40;
inline constexpr uint8_t kVendorIn = 0xC0;

// Vendor requests, all on the default control endpoint.
inline constexpr uint8_t kRequestOpenNotice = 0xE0;       // OUT, value 0, index 0: reader opened
inline constexpr uint8_t kRequestAuxControl = 0xE1;       // OUT, value level, index selector
inline constexpr uint8_t kRequestFrameTriggerOut = 0xE5;  // OUT, starts one frame (USB kind 1)
inline constexpr uint8_t kRequestMemoryWrite = 0xE6;      // OUT, value data, index address
inline constexpr uint8_t kRequestMemoryRead = 0xE7;       // IN, index address, one byte back
inline constexpr uint8_t kRequestFrameTriggerIn = 0xEA;   // IN, no data: starts one frame (kind 2)

inline constexpr int kVendorRequestTimeoutMs = 500;
inline constexpr int kBulkFrameTimeoutMs = 500;

// Reader memory reached over USB: only the low 8 bits of an address travel.
inline constexpr std::size_t kUsbReaderMemorySize = 256;

// Raw frames, one byte per pixel.
inline constexpr int kUsbFrameHeight = 480;
inline constexpr int kUsbKind1FrameWidth = 640;
inline constexpr int kUsbKind2FrameWidth = 320;
inline constexpr std::size_t kUsbKind1FrameSize =
    std::size_t{kUsbKind1FrameWidth} * kUsbFrameHeight;
inline constexpr std::size_t kUsbKind2FrameSize = 320 * 480;  // 153,600 bytes

}  // namespace sivrek
