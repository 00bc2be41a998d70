#include "host/device_events.h"

#include <cstring>
#include <string>

namespace sivrek {
namespace {

constexpr char kLogArrival[] = "DeviceEventNotify DBT_DEVICEARRIVAL\n";
constexpr char kLogArrivalMatched[] = "DeviceEventNotify DBT_DEVICEARRIVAL pHSensor->devEvent=%x\n";
constexpr char kLogRemoval[] = "DeviceEventNotify DBT_DEVICEREMOVECOMPLETE\n";
constexpr char kLogRemovalMatched[] =
    "DeviceEventNotify DBT_DEVICEREMOVECOMPLETE pHSensor->devEvent=%x\n";

constexpr std::size_t kNameCut = 1000;  // characters removed from the second '#' on

// The interface name of an event record, bounded by the record's own size and its terminator.
// The name may sit unaligned for char16_t within the record, so it is copied out.
std::u16string InterfaceName(const void* eventData) {
  if (eventData == nullptr) return {};
  const auto* bytes = static_cast<const unsigned char*>(eventData);
  uint32_t size = 0;
  std::memcpy(&size, bytes, sizeof size);
  if (size <= kInterfaceNameOffset) return {};
  const std::size_t limit = (size - kInterfaceNameOffset) / sizeof(char16_t);
  const unsigned char* name = bytes + kInterfaceNameOffset;
  std::size_t length = 0;
  while (length < limit) {
    char16_t c;
    std::memcpy(&c, name + length * sizeof c, sizeof c);
    if (c == u'\0') break;
    ++length;
  }
  std::u16string copy(length, u'\0');
  if (length > 0) std::memcpy(copy.data(), name, length * sizeof(char16_t));
  return copy;
}

char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c; }

}  // namespace

int32_t MatchReaderInterface(std::u16string_view name) {
  std::u16string rest(name);
  // Everything up to and including the first '#' goes.
  if (const std::size_t first = rest.find(u'#'); first != std::u16string::npos) {
    rest.erase(0, first + 1);
  }
  // From the next '#' on, up to 1,000 characters go; without one, from the start.
  const std::size_t second = rest.find(u'#');
  rest.erase(second == std::u16string::npos ? 0 : second, kNameCut);
  for (char16_t& c : rest) c = UpperAscii(c);
  return rest.find(kReaderVendorText.data()) != std::u16string::npos ? 1 : 0;
}

uint32_t DeviceEventNotify(Host& host, uint32_t eventType, const void* eventData) {
  HSensor& s = host.state.sensor;
  if (eventType == kDeviceArrival) {
    host.log.Printf(kLogArrival);
    if (MatchReaderInterface(InterfaceName(eventData)) != 0) {
      s.devEvent.store(kDeviceArrival, std::memory_order_relaxed);
      host.log.Printf(kLogArrivalMatched, s.devEvent.load(std::memory_order_relaxed));
    }
  } else if (eventType == kDeviceRemoveComplete) {
    host.log.Printf(kLogRemoval);
    if (MatchReaderInterface(InterfaceName(eventData)) != 0) {
      s.devEvent.store(kDeviceRemoveComplete, std::memory_order_relaxed);
      host.log.Printf(kLogRemovalMatched, s.devEvent.load(std::memory_order_relaxed));
    }
  }
  return 0;
}

}  // namespace sivrek
