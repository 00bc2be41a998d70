// The property request of the register channel: one 72-byte buffer, the input and the output of
// each kernel-streaming request. All numbers are 32-bit little-endian.
//
//   bytes 0-15   property set GUID
//   bytes 16-19  property id
//   bytes 20-23  flags: 1 read (GET), 2 write (SET)
//   bytes 24-27  Value1 (written on a SET, returned on a GET)
//   bytes 28-31  Value2
//   bytes 32-35  Value3
//   bytes 36-67  32-byte data area
//   bytes 68-71  not used
//
// In the camera-control set, Value1..Value3 are the Value, Flags and Capabilities words of the
// standard camera-control property structure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/ks_device.h"

namespace sivrek {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

// {C6E13370-30AC-11D0-A18C-00A0C9118956}: the standard camera-control property set.
inline constexpr Guid kCameraControlSet{
    0xC6E13370, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
// {9C757C5A-8D95-453C-8284-906A68DC53FA}: the reader's extension-unit property set.
inline constexpr Guid kExtensionUnitSet{
    0x9C757C5A, 0x8D95, 0x453C, {0x82, 0x84, 0x90, 0x6A, 0x68, 0xDC, 0x53, 0xFA}};

inline constexpr uint32_t kPropertyGet = 1;  // KSPROPERTY_TYPE_GET
inline constexpr uint32_t kPropertySet = 2;  // KSPROPERTY_TYPE_SET

inline constexpr std::size_t kRequestSetOffset = 0;
inline constexpr std::size_t kRequestIdOffset = 16;
inline constexpr std::size_t kRequestFlagsOffset = 20;
inline constexpr std::size_t kRequestValue1Offset = 24;
inline constexpr std::size_t kRequestValue2Offset = 28;
inline constexpr std::size_t kRequestValue3Offset = 32;
inline constexpr std::size_t kRequestDataOffset = 36;
inline constexpr std::size_t kPropertyDataSize = 32;
inline constexpr std::size_t kRequestHeaderSize = kRequestDataOffset;  // bytes 0-35

using PropertyData = std::array<uint8_t, kPropertyDataSize>;
using PropertyBuffer = std::array<uint8_t, kKsPropertyBufferSize>;

// Extension-unit properties.
inline constexpr uint32_t kMemoryProperty = 16;    // two-phase access to the three memory spaces
inline constexpr uint32_t kMirrorProperty = 13;    // SET (Mirror key value, 0, 0)
inline constexpr uint32_t kFlickerProperty = 15;   // SET (Flicker key value, 0, 0)
inline constexpr uint32_t kVerticalProperty = 19;  // SET (Vertical key value, 0, 0)

// Camera-control properties that pass through the channel.
inline constexpr uint32_t kCameraExposureProperty = 4;  // the exposure step in Value1
inline constexpr uint32_t kCameraMirrorProperty = 13;
inline constexpr uint32_t kCameraVerticalProperty = 19;

// Property 16: Value2 tells the phase, Value3 (address phase) the memory space.
inline constexpr int32_t kMemoryAddressPhase = 0;
inline constexpr int32_t kMemoryDataPhase = 1;
inline constexpr int32_t kControllerSpace = 0;  // the camera controller's own registers
inline constexpr int32_t kSensorSpace = 1;      // the image sensor's registers
inline constexpr int32_t kEepromSpace = 2;      // the configuration EEPROM

// Little-endian words inside a request buffer.
inline void StoreWord(std::span<uint8_t> buffer, std::size_t offset, uint32_t word) {
  buffer[offset] = static_cast<uint8_t>(word);
  buffer[offset + 1] = static_cast<uint8_t>(word >> 8);
  buffer[offset + 2] = static_cast<uint8_t>(word >> 16);
  buffer[offset + 3] = static_cast<uint8_t>(word >> 24);
}

inline uint32_t LoadWord(std::span<const uint8_t> buffer, std::size_t offset) {
  return static_cast<uint32_t>(buffer[offset]) | static_cast<uint32_t>(buffer[offset + 1]) << 8 |
         static_cast<uint32_t>(buffer[offset + 2]) << 16 |
         static_cast<uint32_t>(buffer[offset + 3]) << 24;
}

// A GUID in its in-memory form: Data1, Data2, Data3 little-endian, then the eight bytes.
void StoreGuid(std::span<uint8_t> buffer, std::size_t offset, const Guid& guid);
Guid LoadGuid(std::span<const uint8_t> buffer, std::size_t offset);

// Fills bytes 0-35 of `buffer`: set, id, flags and the three values. Bytes 36-71 are left as
// they are.
void StoreRequestHeader(std::span<uint8_t, kKsPropertyBufferSize> buffer, const Guid& set,
                        uint32_t id, uint32_t flags, int32_t value1, int32_t value2,
                        int32_t value3);

// The fields of a request buffer, as a device reads them.
struct PropertyRequest {
  Guid set;
  uint32_t id = 0;
  uint32_t flags = 0;
  int32_t value1 = 0;
  int32_t value2 = 0;
  int32_t value3 = 0;
  PropertyData data{};
};

PropertyRequest DecodeRequest(std::span<const uint8_t, kKsPropertyBufferSize> buffer);

}  // namespace sivrek

namespace sivrek {

// The three values of a request.
struct PropertyValues {
  int32_t value1 = 0;
  int32_t value2 = 0;
  int32_t value3 = 0;
};

// Sends one property request on `device` in a fresh, zero-filled buffer: bytes 0-35 from the
// arguments (values zero on a GET), the data area from `data` when given (SET). Returns the
// platform status; when it is 0 and `reply` is given, `*reply` receives the buffer's fields as
// the device left them.
int32_t SendPropertyRequest(KsDevice& device, const Guid& set, uint32_t id, uint32_t flags,
                            const PropertyValues& values, const PropertyData* data,
                            PropertyRequest* reply);

}  // namespace sivrek
