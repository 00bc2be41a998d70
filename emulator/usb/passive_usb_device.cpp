/*
 * Builds one fixed set of descriptors at construction and serves the standard requests from it
 * until the device is unplugged. The methods here share the plugged state, the configuration value
 * and the event handlers, and take lock_ before touching them. Once unplugged the device stays so,
 * and requests, configuration changes and transfers then fail.
 */
#include "emulator/usb/passive_usb_device.h"

#include <utility>

namespace sivrek::emulator {
namespace {

StandardDescriptors MakeDescriptors(uint16_t vendorId, uint16_t productId, uint16_t release,
                                    const std::string& product) {
  UsbDeviceDescriptor d;
  d.bcdUSB = 0x0200;
  d.bMaxPacketSize0 = 64;
  d.idVendor = vendorId;
  d.idProduct = productId;
  d.bcdDevice = release;
  d.iProduct = 1;
  d.bNumConfigurations = 1;
  UsbConfigDescriptor c;
  c.bConfigurationValue = 1;
  c.bmAttributes = 0x80;
  c.bMaxPower = 50;
  // One interface with a single alternate setting keeps the configuration well formed without
  // offering an endpoint.
  c.interfaces.push_back(UsbInterface{{UsbInterfaceDescriptor{}}});
  std::u16string text(product.begin(), product.end());
  return {BuildDeviceDescriptor(d), BuildConfigurationDescriptor(c), {text}};
}

}  // namespace

PassiveUsbDevice::PassiveUsbDevice(uint16_t vendorId, uint16_t productId, uint16_t releaseNumber,
                                   std::string product)
    : standard_(MakeDescriptors(vendorId, productId, releaseNumber, product)) {}

bool PassiveUsbDevice::Plugged() const {
  std::lock_guard lock(lock_);
  return plugged_;
}

// The handler runs while lock_, a non-recursive mutex, is held, so it must not call this device's
// locking methods. The early return keeps a second call from reporting the unplug twice.
void PassiveUsbDevice::Unplug() {
  std::lock_guard lock(lock_);
  if (!plugged_) return;
  plugged_ = false;
  if (events_.unplugged) events_.unplugged();
}

bool PassiveUsbDevice::SetConfiguration(uint8_t value) {
  std::lock_guard lock(lock_);
  if (!plugged_ || value > 1) return false;
  configuration_ = value;
  return true;
}

ControlResult PassiveUsbDevice::Control(const UsbSetup& setup, std::span<uint8_t> data) {
  std::lock_guard lock(lock_);
  if (!plugged_) return {ControlOutcome::kGone, 0};
  if (auto standard = AnswerStandardRequest(setup, data, standard_, configuration_)) {
    return *standard;
  }
  return {ControlOutcome::kStalled, 0};
}

BulkSubmitResult PassiveUsbDevice::SubmitBulkIn(uint8_t, std::span<uint8_t>, BulkTransferId) {
  std::lock_guard lock(lock_);
  return plugged_ ? BulkSubmitResult::kNoEndpoint : BulkSubmitResult::kGone;
}

void PassiveUsbDevice::SetEvents(UsbDeviceEvents events) {
  std::lock_guard lock(lock_);
  events_ = std::move(events);
}

}  // namespace sivrek::emulator
