// What the reader layer reaches on a Linux machine, put together once at start-up: libusb-1.0
// for the USB kinds, and a camera back end for the camera kinds. Without one (the default) there
// is no camera stack: only USB readers are found, and the camera kind is served on Windows.
// notes() says what was found.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/capture_system.h"
#include "platform/ks_device.h"
#include "platform/reader_platform.h"
#include "platform/usb_library.h"
#include "platform/vendor_library.h"

namespace sivrek {

// A camera stack as the reader layer sees it: the capture system that finds and streams camera
// readers, and the channel to their registers.
class CameraBackEnd : public CaptureSystem, public KsDeviceOpener {
 public:
  // One short line for the diagnostic log: what serves camera readers, or that nothing does.
  virtual std::string note() const = 0;
};

// No camera stack: no video input device is ever found, and nothing can be created or opened.
std::unique_ptr<CameraBackEnd> NoCameraStack();

class LinuxPlatform {
 public:
  // libusb-1.0, and `cameras` for camera readers (no camera stack when null).
  explicit LinuxPlatform(std::unique_ptr<CameraBackEnd> cameras = nullptr);
  ~LinuxPlatform();

  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  UsbLibrary& usb();
  CaptureSystem& capture();
  KsDeviceOpener& kernelStreaming();
  // No vendor library on Linux: composite cameras use the built-in extension-unit access.
  VendorLibrary* vendorLibrary() { return nullptr; }

  // One line for each part: the USB library and the camera back end.
  const std::vector<std::string>& notes() const { return notes_; }

  // The reader layer's outside world on this machine, with the tuning file at `paramFile`.
  ReaderPlatform Platform(std::string paramFile);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::vector<std::string> notes_;
};

}  // namespace sivrek
