/*
 * Turns libusb's hotplug reports into Windows-style device-interface events. Start opens a libusb
 * context, registers the callback and runs a thread that handles libusb's events; on that thread
 * Callback builds a name and a record for the device and hands them to onEvent_. Stop undoes these
 * steps in reverse, and context_ being non-null marks the object as started.
 */
#include "host/linux/usb_hotplug.h"

#include <libusb.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/device_event.h"

namespace sivrek::daemon {
namespace {

// {A5DCBF10-6530-11D2-901F-00C04FB951ED} as the platform lays a GUID out in memory.
constexpr std::array<unsigned char, 16> kUsbDeviceClass = {
    0x10, 0xBF, 0xDC, 0xA5, 0x30, 0x65, 0xD2, 0x11, 0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED};
constexpr char kUsbDeviceClassText[] = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr int kHotplugPollMs = 100;

// Writes the value lowest byte first, whatever the machine's own order: 0x00000005 becomes 05 00
// 00 00.
void PutWord(std::vector<unsigned char>& out, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

// Bus number, a dash, then the port path joined by dots: bus 1, ports 2 and 4 give "1-2.4". A
// device without a port path, such as a root hub, or a failed query gives port 0, as in "1-0".
std::string Instance(libusb_device* device) {
  std::array<uint8_t, 8> ports{};
  const int n = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
  std::string instance = std::to_string(libusb_get_bus_number(device)) + "-";
  if (n <= 0) return instance + "0";
  for (int i = 0; i < n; ++i) {
    if (i > 0) instance += ".";
    instance += std::to_string(ports[static_cast<std::size_t>(i)]);
  }
  return instance;
}

}  // namespace

std::u16string UsbInterfaceName(uint16_t vendorId, uint16_t productId,
                                const std::string& instance) {
  // The ids are padded to four digits: vendor 0x1234, product 0xAB and instance "1-2.4" give
  // \\?\USB#VID_1234&PID_00AB#1-2.4# and then the class text. The text is plain ASCII, so widening
  // it byte by byte yields valid UTF-16.
  char text[64];
  std::snprintf(text, sizeof text, "\\\\?\\USB#VID_%04X&PID_%04X#", vendorId, productId);
  const std::string name = std::string(text) + instance + "#" + kUsbDeviceClassText;
  return std::u16string(name.begin(), name.end());
}

std::vector<unsigned char> InterfaceEventRecord(const std::u16string& name) {
  // The one extra character is the terminator, which stays zero from the vector's fill: a name of
  // 5 characters takes 12 bytes after the offset. The maximum below keeps a very short name from
  // making the record smaller than the header.
  const std::size_t size = kInterfaceNameOffset + (name.size() + 1) * 2;
  std::vector<unsigned char> record(std::max(size, kInterfaceEventHeaderSize), 0);
  PutWord(record, 0, static_cast<uint32_t>(record.size()));
  PutWord(record, 4, kDeviceTypeInterface);
  std::memcpy(record.data() + 12, kUsbDeviceClass.data(), kUsbDeviceClass.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    record[kInterfaceNameOffset + 2 * i] = static_cast<unsigned char>(name[i] & 0xFF);
    record[kInterfaceNameOffset + 2 * i + 1] = static_cast<unsigned char>(name[i] >> 8);
  }
  return record;
}

UsbHotplug::UsbHotplug(EventFn onEvent) : onEvent_(std::move(onEvent)) {}

UsbHotplug::~UsbHotplug() { Stop(); }

bool UsbHotplug::Start(std::string& error) {
  // A second Start while running changes nothing and reports success.
  if (context_ != nullptr) return true;
  const int init = libusb_init(&context_);
  if (init != 0) {
    error = std::string("libusb_init: ") + libusb_error_name(init);
    context_ = nullptr;
    return false;
  }
  if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) {
    error = "this libusb cannot report hotplug";
    libusb_exit(context_);
    // Back to null, so that Stop has nothing to do and a later Start begins afresh.
    context_ = nullptr;
    return false;
  }
  // Without the enumerate flag libusb reports changes from now on; devices already plugged in
  // bring no arrival.
  const int registered = libusb_hotplug_register_callback(
      context_,
      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                        LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
      LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
      LIBUSB_HOTPLUG_MATCH_ANY,
      [](libusb_context* context, libusb_device* device, libusb_hotplug_event event, void* self) {
        return Callback(context, device, static_cast<int>(event), self);
      },
      this, &handle_);
  if (registered != LIBUSB_SUCCESS) {
    error = std::string("libusb_hotplug_register_callback: ") + libusb_error_name(registered);
    libusb_exit(context_);
    context_ = nullptr;
    return false;
  }
  registered_ = true;
  stopping_.store(false);
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// The order matters: the flag silences Callback and ends the loop, the join makes sure nobody uses
// the context, and only then is it freed. It must not be called from onEvent_, since the listening
// thread would then join itself.
void UsbHotplug::Stop() {
  if (context_ == nullptr) return;
  stopping_.store(true);
  if (registered_) {
    libusb_hotplug_deregister_callback(context_, handle_);  // also wakes the loop
    registered_ = false;
  }
  if (thread_.joinable()) thread_.join();
  libusb_exit(context_);
  context_ = nullptr;
}

void UsbHotplug::Loop() {
  while (!stopping_.load()) {
    // At most 100,000 microseconds, so the loop looks at stopping_ again within about 100 ms even
    // if no event comes.
    timeval step{0, kHotplugPollMs * 1000};
    libusb_handle_events_timeout_completed(context_, &step, nullptr);
  }
}

int UsbHotplug::Callback(libusb_context*, libusb_device* device, int event, void* self) {
  auto* hotplug = static_cast<UsbHotplug*>(self);
  // Returning 0 keeps the callback registered with libusb; any other value would remove it, which
  // is why the failure path below returns 0 too.
  if (hotplug->stopping_.load()) return 0;
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) != 0) return 0;
  const uint32_t type =
      event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? kDeviceArrival : kDeviceRemoveComplete;
  const std::vector<unsigned char> record = InterfaceEventRecord(
      UsbInterfaceName(descriptor.idVendor, descriptor.idProduct, Instance(device)));
  // The record lives until this call returns, so a receiver that needs it longer has to copy it.
  hotplug->onEvent_(type, record.data());
  return 0;
}

}  // namespace sivrek::daemon
