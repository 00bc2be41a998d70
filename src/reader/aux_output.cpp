#include "reader/aux_output.h"

#include "reader/reader_registers.h"
#include "registers/sensor_registers.h"
#include "sivrek/client.h"

namespace sivrek {

int32_t SetAuxOutput(ReaderDevice& device, int32_t value, UsbFrameLoop& frameLoop, Clock& clock) {
  const int32_t level = value & 0xFF;
  const int32_t selector = (value >> 8) & 0xFF;
  if (device.libusbType == kTransportUsbKind1 || device.libusbType == kTransportUsbKind2) {
    int32_t usbSelector = selector;
    for (const auto& [from, to] : kAuxSelectorMap) {
      if (selector == from) usbSelector = to;
    }
    return frameLoop.AuxControl(usbSelector, level == kAuxLevelOn ? kUsbAuxLevelOn : level);
  }
  if (device.compositeDevice != 0 && device.SupportAuxDevice.load(std::memory_order_relaxed) != 0) {
    const RegisterDevice registers = RegistersOf(device, clock);
    return SetAuxDevice(&registers, selector, level);
  }
  return 0;
}

}  // namespace sivrek
