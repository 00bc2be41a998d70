// Device-interface events as the platform delivers them: the event types the host acts on, and
// the layout of the event record (size, device type and a reserved word, 32 bits each, the
// interface class GUID, then the zero-terminated wide-character interface name). The Windows
// service's control handler receives them from the system; the Linux daemon and the emulator
// build them the same way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sivrek {

inline constexpr uint32_t kDeviceArrival = 0x8000;
inline constexpr uint32_t kDeviceRemoveComplete = 0x8004;
inline constexpr uint32_t kDeviceTypeInterface = 5;

inline constexpr std::size_t kInterfaceEventHeaderSize = 32;
inline constexpr std::size_t kInterfaceNameOffset = 28;

}  // namespace sivrek
