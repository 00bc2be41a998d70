// The operating system's major version, as the reader record keeps it.
#pragma once

#include <cstdint>

namespace sivrek {

// The major version number (on Linux the kernel's), or 0 when it cannot be had.
int32_t OsMajorVersion();

}  // namespace sivrek
