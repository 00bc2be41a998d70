// Device arrival and removal: the service control handler passes every device-interface event
// here; only arrivals and removals of devices with the reader's vendor id are kept, recorded in
// devEvent for the supervisor's next pass. Nothing else is done on the notification thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/host.h"
#include "platform/device_event.h"

namespace sivrek {

// The reader's vendor id as device-interface names carry it: "VID_3A91".
inline constexpr std::array<char16_t, 9> kReaderVendorText = [] {
  constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::array<char16_t, 9> text{u'V', u'I', u'D', u'_'};
  for (std::size_t i = 0; i < 4; ++i)
    text[4 + i] = kDigits[(kReaderVendorId >> (12 - 4 * i)) & 0xF];
  return text;
}();

// Handles one device event: `eventData` is the platform's event record (its first 32-bit word is
// the record's size in bytes, which bounds the name). Always returns 0.
uint32_t DeviceEventNotify(Host& host, uint32_t eventType, const void* eventData);

// 1 when the device-interface name belongs to a device with the reader vendor id, else 0.
int32_t MatchReaderInterface(std::u16string_view name);

}  // namespace sivrek
