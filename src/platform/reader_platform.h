// What the reader layer reaches outside the host, as each platform puts it together: the USB
// library, the camera stack (capture and the camera's registers), the vendor's library of
// composite cameras, the tuning file, and what the platform found of the libraries it loads.
// Assembled in src/platform/win32 (windows_platform.h), src/platform/linux (linux_platform.h)
// and by the emulated machine.
#pragma once

#include <string>
#include <vector>

#include "platform/capture_system.h"
#include "platform/ks_device.h"
#include "platform/usb_library.h"
#include "platform/vendor_library.h"

namespace sivrek {

struct ReaderPlatform {
  UsbLibrary& usb;
  CaptureSystem& capture;
  KsDeviceOpener& kernelStreaming;
  VendorLibrary* vendorLibrary = nullptr;  // the vendor's library of composite cameras, if any
  std::string paramFile;                   // the tuning file's path
  // What the platform found of the libraries it loads (one short line each), written to the
  // diagnostic log at each open so a technician sees which reached the reader.
  std::vector<std::string> notes{};
};

}  // namespace sivrek
