#include "platform/os_version.h"

#include <windows.h>

namespace sivrek {

// The extended version information first, the basic form when that is refused; 0 when both fail.
int32_t OsMajorVersion() {
  OSVERSIONINFOEXA extended{};
  extended.dwOSVersionInfoSize = sizeof extended;
  if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&extended))) {
    return static_cast<int32_t>(extended.dwMajorVersion);
  }
  OSVERSIONINFOA basic{};
  basic.dwOSVersionInfoSize = sizeof basic;
  if (GetVersionExA(&basic)) return static_cast<int32_t>(basic.dwMajorVersion);
  return 0;
}

}  // namespace sivrek
