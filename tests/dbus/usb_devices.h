// The devices the real-libusb test plugs into the umockdev testbed.
#pragma once

#include <memory>

#include "emulator/usb/emulated_usb_device.h"

namespace sivrek::test {

// A USB reader of kind 1 with the default EEPROM, showing two fingers in turn.
std::shared_ptr<emulator::EmulatedUsbDevice> FingerReader();
// A device of another vendor.
std::shared_ptr<emulator::EmulatedUsbDevice> OtherVendorDevice();

}  // namespace sivrek::test
