// Another device on the emulated bus, of any vendor: it enumerates and answers the standard
// requests, stalls everything else and has no endpoints. It stands for the hubs, keyboards and
// other readers a real bus carries beside the reader.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/usb/emulated_usb_device.h"
#include "emulator/usb/usb_descriptors.h"

namespace sivrek::emulator {

class PassiveUsbDevice final : public EmulatedUsbDevice {
 public:
  PassiveUsbDevice(uint16_t vendorId, uint16_t productId, uint16_t releaseNumber = 0x0100,
                   std::string product = "USB Device");

  std::vector<uint8_t> DeviceDescriptor() const override { return standard_.device; }
  std::vector<uint8_t> ConfigurationDescriptor() const override { return standard_.configuration; }
  bool Plugged() const override;
  void Unplug() override;
  bool SetConfiguration(uint8_t value) override;
  ControlResult Control(const UsbSetup& setup, std::span<uint8_t> data) override;
  BulkSubmitResult SubmitBulkIn(uint8_t endpoint, std::span<uint8_t> buffer,
                                BulkTransferId id) override;
  bool CancelBulk(BulkTransferId) override { return false; }
  void SetEvents(UsbDeviceEvents events) override;

 private:
  const StandardDescriptors standard_;
  mutable std::mutex lock_;
  UsbDeviceEvents events_;
  bool plugged_ = true;
  uint8_t configuration_ = 1;
};

}  // namespace sivrek::emulator
