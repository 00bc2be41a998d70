// Device arrival and removal on Linux: libusb's hotplug reports every USB device that comes or
// goes, and each report becomes the event the platform's device notifications would bring (an
// arrival 0x8000 or a removal 0x8004 with a device-interface record whose name is built the
// platform's way, \\?\USB#VID_vvvv&PID_pppp#instance#{class}), so the host's matching rule
// decides which devices count, as it does for the Windows service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct libusb_context;
struct libusb_device;

namespace sivrek::daemon {

// The device-interface name of a USB device: vendor and product id in upper-case hexadecimal,
// the instance (bus number and port path), and the class of all USB devices.
std::u16string UsbInterfaceName(uint16_t vendorId, uint16_t productId, const std::string& instance);

// The platform's device-interface event record for `name`: the header with the record's size,
// the device type 5 and the class, then the zero-terminated UTF-16 name.
std::vector<unsigned char> InterfaceEventRecord(const std::u16string& name);

class UsbHotplug {
 public:
  using EventFn = std::function<void(uint32_t eventType, const void* eventData)>;

  explicit UsbHotplug(EventFn onEvent);
  ~UsbHotplug();  // Stop

  UsbHotplug(const UsbHotplug&) = delete;
  UsbHotplug& operator=(const UsbHotplug&) = delete;

  // Starts listening; false (with the reason in `error`) when libusb cannot report hotplug.
  bool Start(std::string& error);
  // Stops listening; no event is delivered after it returns.
  void Stop();

 private:
  static int Callback(libusb_context* context, libusb_device* device, int event, void* self);
  void Loop();

  EventFn onEvent_;
  libusb_context* context_ = nullptr;
  int handle_ = 0;
  bool registered_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace sivrek::daemon
