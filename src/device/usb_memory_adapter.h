// The register channel's USB mode reaches reader memory through the USB transport: this adapter
// gives the channel the transport's memoryRead and memoryWrite requests.
#pragma once

#include <cstdint>

#include "device/usb_transport.h"
#include "registers/usb_memory.h"

namespace sivrek {

class UsbTransportMemory final : public UsbMemory {
 public:
  explicit UsbTransportMemory(UsbTransport& transport) : transport_(transport) {}

  int32_t memoryRead(int32_t address, uint8_t* data, int32_t* received) override {
    return transport_.memoryRead(address, data, received);
  }

  int32_t memoryWrite(int32_t address, uint8_t data) override {
    return transport_.memoryWrite(address, data);
  }

 private:
  UsbTransport& transport_;
};

}  // namespace sivrek
