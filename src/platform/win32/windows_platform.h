// What the reader layer reaches on a Windows machine, put together once at start-up: DirectShow
// for the camera kind, kernel streaming for its registers, libusb-win32 (libusb0.dll) for the
// USB kinds and, for composite cameras, the vendor's UVCXUControl.dll when it is installed.
// A missing library does not stop the host: without libusb0.dll it serves without USB readers,
// without the vendor library composite cameras use the built-in extension-unit access, and
// without KsSynchronousDeviceControl camera readers do not open. notes() says what was found.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/capture_system.h"
#include "platform/ks_device.h"
#include "platform/usb_library.h"
#include "platform/vendor_library.h"

namespace sivrek::win32 {

struct WindowsPlatformModules {
  std::wstring libusb0 = L"libusb0.dll";
  std::wstring vendorLibrary = L"UVCXUControl.dll";
  std::wstring ksProxy = L"ksproxy.ax";
};

class WindowsPlatform {
 public:
  explicit WindowsPlatform(const WindowsPlatformModules& modules = {});
  ~WindowsPlatform();

  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;

  UsbLibrary& usb();
  CaptureSystem& capture();
  KsDeviceOpener& kernelStreaming();
  // The vendor's library, or null when the built-in replacement is to serve.
  VendorLibrary* vendorLibrary();

  // One line for each library: loaded from where, or missing and what serves instead.
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::vector<std::string> notes_;
};

}  // namespace sivrek::win32
