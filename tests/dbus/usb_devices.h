// The devices the real-libusb test plugs into the umockdev testbed.
#pragma once

#include <memory>

#include "emulator/usb/emulated_usb_device.h"

namespace sivrek::test {

// A USB reader of kind 1 with the default EEPROM, showing two fingers in turn. Its first
// `unansweredReads` memory reads get no answer (each costs the host its 500 ms time-out), so
// opening it takes a while.
std::shared_ptr<emulator::EmulatedUsbDevice> FingerReader(int unansweredReads = 0);
// A device of another vendor.
std::shared_ptr<emulator::EmulatedUsbDevice> OtherVendorDevice();

}  // namespace sivrek::test
