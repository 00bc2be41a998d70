#include "platform/linux/linux_platform.h"

#include <libusb.h>

#include <utility>

#include "platform/libusb1/libusb1_library.h"

namespace sivrek {
namespace {

class NoCameras final : public CameraBackEnd {
 public:
  HResult EnumVideoInputDevices(std::vector<std::shared_ptr<DeviceMoniker>>* devices) override {
    if (devices != nullptr) devices->clear();
    return kS_FALSE;
  }
  HResult CreateFilterGraph(std::shared_ptr<FilterGraph>*) override { return kREGDB_E_CLASSNOTREG; }
  HResult CreateSampleGrabber(std::shared_ptr<SampleGrabber>*) override {
    return kREGDB_E_CLASSNOTREG;
  }
  HResult CreateCaptureGraphBuilder(std::shared_ptr<CaptureGraphBuilder>*) override {
    return kREGDB_E_CLASSNOTREG;
  }
  std::unique_ptr<KsDevice> OpenKsDevice(const std::wstring&, int32_t* status) override {
    if (status != nullptr) *status = kE_FAIL;
    return nullptr;
  }
  std::string note() const override { return "no camera stack: camera readers are not found"; }
};

std::string UsbNote() {
  const libusb_version* v = libusb_get_version();
  return "libusb-1.0 " + std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
         std::to_string(v->micro) + ": USB readers";
}

}  // namespace

std::unique_ptr<CameraBackEnd> NoCameraStack() { return std::make_unique<NoCameras>(); }

struct LinuxPlatform::Parts {
  Libusb1Library usb;
  std::unique_ptr<CameraBackEnd> cameras;
};

LinuxPlatform::LinuxPlatform(std::unique_ptr<CameraBackEnd> cameras)
    : parts_(std::make_unique<Parts>()) {
  parts_->cameras = cameras ? std::move(cameras) : NoCameraStack();
  notes_.push_back(UsbNote());
  notes_.push_back(parts_->cameras->note());
}

LinuxPlatform::~LinuxPlatform() = default;

UsbLibrary& LinuxPlatform::usb() { return parts_->usb; }
CaptureSystem& LinuxPlatform::capture() { return *parts_->cameras; }
KsDeviceOpener& LinuxPlatform::kernelStreaming() { return *parts_->cameras; }

ReaderPlatform LinuxPlatform::Platform(std::string paramFile) {
  return ReaderPlatform{usb(), capture(), kernelStreaming(), vendorLibrary(), std::move(paramFile),
                        notes_};
}

}  // namespace sivrek
