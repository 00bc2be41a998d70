#include "reader/aux_output.h"

#include "platform/usb_library.h"
#include "reader/reader_registers.h"
#include "registers/sensor_registers.h"
#include "sivrek/client.h"

namespace sivrek {

// The USB transport's results reach the client as they are; the one the client interface names is
// a reader gone from the bus.
static_assert(kUsbErrorNoDevice == kNoUsbDevice);

int32_t SetAuxOutput(ReaderDevice& device, int32_t value, UsbFrameLoop& frameLoop, Clock& clock) {
  const int32_t level = value & 0xFF;
  const int32_t selector = (value >> 8) & 0xFF;
  if (device.libusbType == kTransportUsbKind1 || device.libusbType == kTransportUsbKind2) {
    int32_t usbSelector = selector;
    for (const auto& [from, to] : kAuxSelectorMap) {
      if (selector == from) usbSelector = to;
    }
    const int32_t sent =
        frameLoop.AuxControl(usbSelector, level == kAuxLevelOn ? kUsbAuxLevelOn : level);
    return sent == kUsbErrorNoDevice ? kNoUsbDevice : sent;
  }
  if (device.compositeDevice != 0 && device.SupportAuxDevice.load(std::memory_order_relaxed) != 0) {
    const RegisterDevice registers = RegistersOf(device, clock);
    return SetAuxDevice(&registers, selector, level);
  }
  return 0;
}

}  // namespace sivrek
