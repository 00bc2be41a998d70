/*
 * Builds the Windows back ends once and hands out references to them, which stay valid as long as
 * the WindowsPlatform lives. The constructor also records three notes, in the order USB library,
 * vendor library, kernel-streaming proxy, and no missing library makes it fail.
 */
#include "platform/win32/windows_platform.h"

#include <windows.h>

#include "platform/text.h"
#include "platform/win32/dshow_capture_system.h"
#include "platform/win32/ks_kernel_streaming.h"
#include "platform/win32/libusb0_library.h"
#include "platform/win32/vendor_dll.h"

namespace sivrek::win32 {

// Members are destroyed in reverse order, so the vendor library goes first and the USB library
// last.
struct WindowsPlatform::Parts {
  explicit Parts(const WindowsPlatformModules& modules)
      : usb(modules.libusb0), kernelStreaming(modules.ksProxy) {}
  Libusb0Library usb;
  DirectShowCaptureSystem capture;
  KernelStreamingOpener kernelStreaming;
  std::unique_ptr<VendorDll> vendor;
};

WindowsPlatform::WindowsPlatform(const WindowsPlatformModules& modules)
    : parts_(std::make_unique<Parts>(modules)) {
  notes_.push_back(parts_->usb.note());
  std::string vendorNote;
  parts_->vendor = VendorDll::Load(modules.vendorLibrary, &vendorNote);
  notes_.push_back(vendorNote);
  // Loaded here only to learn what the note should say; the opener in Parts was given the same
  // module name and does not use this handle.
  HMODULE ks = LoadLibraryW(modules.ksProxy.c_str());
  const std::string ksName =
      WideToMultibyte(std::u16string(modules.ksProxy.begin(), modules.ksProxy.end()));
  if (ks == nullptr) {
    notes_.push_back(ksName + " not loaded: camera readers cannot be opened");
  } else {
    if (GetProcAddress(ks, kKsDeviceControlEntry) == nullptr) {
      notes_.push_back(ksName +
                       " has no KsSynchronousDeviceControl: camera readers cannot be opened");
    } else {
      notes_.push_back(ksName + " loaded: camera registers through kernel streaming");
    }
    FreeLibrary(ks);
  }
}

// Defined here because destroying parts_ needs the complete Parts type, which the header only
// declares.
WindowsPlatform::~WindowsPlatform() = default;

UsbLibrary& WindowsPlatform::usb() { return parts_->usb; }
CaptureSystem& WindowsPlatform::capture() { return parts_->capture; }
KsDeviceOpener& WindowsPlatform::kernelStreaming() { return parts_->kernelStreaming; }
// The platform keeps ownership; callers must neither delete the pointer nor use it after the
// platform is gone.
VendorLibrary* WindowsPlatform::vendorLibrary() { return parts_->vendor.get(); }

}  // namespace sivrek::win32
