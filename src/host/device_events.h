// Device arrival and removal: the service control handler passes every device-interface event
// here; only arrivals and removals of devices with the reader's vendor id are kept, recorded in
// devEvent for the supervisor's next pass. Nothing else is done on the notification thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/host.h"

namespace sivrek {

inline constexpr uint32_t kDbtDeviceArrival = 0x8000;
inline constexpr uint32_t kDbtDeviceRemoveComplete = 0x8004;
inline constexpr uint32_t kDbtDeviceTypeInterface = 5;

// Layout of a device-interface event: size, device type and a reserved word (32 bits each), the
// interface class GUID, then the zero-terminated wide-character interface name.
inline constexpr std::size_t kInterfaceEventHeaderSize = 32;
inline constexpr std::size_t kInterfaceNameOffset = 28;

inline constexpr char16_t kReaderVendorText[] = u"VID_3A91";

// Handles one device event: `eventData` is the platform's event record (its first 32-bit word is
// the record's size in bytes, which bounds the name). Always returns 0.
uint32_t DeviceEventNotify(Host& host, uint32_t eventType, const void* eventData);

// 1 when the device-interface name belongs to a device with the reader vendor id, else 0.
int32_t MatchReaderInterface(std::u16string_view name);

}  // namespace sivrek
