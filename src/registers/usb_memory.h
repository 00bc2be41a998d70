// What the register channel needs of the USB transport: the reader's one-byte memory requests.
// The transport of the USB kinds implements it (directly or through a small adapter); results
// follow the transport's conventions and libusb's negative codes pass through unchanged.
//
//   memoryRead   request type 0xC0, request 231 (0xE7), value 0, index = address & 0xFF,
//                one byte from the device, time-out 500 ms
//   memoryWrite  request type 0x40, request 230 (0xE6), value = data byte,
//                index = address & 0xFF, no data stage, time-out 500 ms
//
// Only the low 8 bits of an address travel, so reader memory above 255 cannot be reached.
#pragma once

#include <cstdint>

namespace sivrek {

class UsbMemory {
 public:
  virtual ~UsbMemory() = default;

  // Reads one byte of reader memory at the low 8 bits of `address`. Returns 0 when the transfer
  // succeeded, with one byte or with none, otherwise libusb's negative error. `*received` is set
  // to the number of bytes the reader sent (0 or 1); `*data` is written only when one came.
  virtual int32_t memoryRead(int32_t address, uint8_t* data, int32_t* received) = 0;

  // Writes `data` at the low 8 bits of `address`. Returns libusb's control-transfer result:
  // 0 or more on success, a negative error otherwise.
  virtual int32_t memoryWrite(int32_t address, uint8_t data) = 0;
};

}  // namespace sivrek
