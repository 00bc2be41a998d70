// The device side of an emulated USB device, as the attachments see it: its descriptors, the
// control requests on the default endpoint, bulk IN transfers, and unplugging. The in-process
// USB library and the umockdev usbdevfs handler both serve devices through this interface, so one
// firmware answers the host's code and the real libusb-1.0 alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace sivrek::emulator {

// The setup packet of a control request.
struct UsbSetup {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool operator==(const UsbSetup&) const = default;
};

inline constexpr uint8_t kUsbDirectionIn = 0x80;  // bmRequestType bit: device to host

enum class ControlOutcome {
  kDone,      // answered; `length` bytes of the data stage were used
  kStalled,   // refused with a stall
  kNoAnswer,  // the device never answers; the host's time-out ends the request
  kGone,      // the device is no longer there
};

struct ControlResult {
  ControlOutcome outcome = ControlOutcome::kDone;
  std::size_t length = 0;
};

using BulkTransferId = uint64_t;

enum class BulkOutcome {
  kCompleted,  // `length` bytes arrived (a short transfer when fewer than asked)
  kGone,       // the device went away; `length` bytes had arrived before
};

struct BulkCompletion {
  BulkTransferId id = 0;
  BulkOutcome outcome = BulkOutcome::kCompleted;
  std::size_t length = 0;
};

enum class BulkSubmitResult {
  kQueued,
  kNoEndpoint,  // no bulk IN endpoint of that address in the current configuration
  kGone,
};

// Told by the device about completed bulk transfers and about its unplugging. Both calls arrive
// with the device's own lock held, from whichever thread caused them: they must be quick and must
// not call back into the device.
struct UsbDeviceEvents {
  std::function<void(const BulkCompletion&)> bulkCompleted;
  std::function<void()> unplugged;
};

class EmulatedUsbDevice {
 public:
  virtual ~EmulatedUsbDevice() = default;

  // The 18-byte device descriptor and the whole first configuration (configuration, interface
  // and endpoint descriptors back to back), as the device sends them.
  virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
  virtual std::vector<uint8_t> ConfigurationDescriptor() const = 0;

  virtual bool Plugged() const = 0;
  // Pulls the device out: pending bulk transfers end as kGone, and every later request finds the
  // device gone. The events' `unplugged` is told once.
  virtual void Unplug() = 0;

  // SET_CONFIGURATION as the host's USB stack sends it; false when the value is not one of the
  // device's configurations (0 unconfigures).
  virtual bool SetConfiguration(uint8_t value) = 0;

  // A control request. `data` is the data stage, wLength bytes: the host's bytes for an OUT
  // request, filled by the device for an IN request.
  virtual ControlResult Control(const UsbSetup& setup, std::span<uint8_t> data) = 0;

  // Queues a bulk IN transfer into `buffer`, which must stay valid until the transfer's
  // completion has been reported or CancelBulk has returned.
  virtual BulkSubmitResult SubmitBulkIn(uint8_t endpoint, std::span<uint8_t> buffer,
                                        BulkTransferId id) = 0;
  // Withdraws a pending transfer; true when it was still pending (no completion will come for
  // it), false when it had completed already (its completion has been reported).
  virtual bool CancelBulk(BulkTransferId id) = 0;

  // Where the device reports; replaces the previous receiver. Once this returns, the previous
  // receiver is not called any more.
  virtual void SetEvents(UsbDeviceEvents events) = 0;
};

}  // namespace sivrek::emulator
