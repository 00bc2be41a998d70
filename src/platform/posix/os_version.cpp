#include "platform/os_version.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace sivrek {

int32_t OsMajorVersion() {
  utsname name{};
  if (uname(&name) != 0) return 0;
  return static_cast<int32_t>(std::strtol(name.release, nullptr, 10));
}

}  // namespace sivrek
