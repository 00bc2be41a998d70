/*
 * Joins a USB library and a camera back end into what the reader layer uses on Linux. The
 * constructor builds both once: a Libusb1Library with a filtering wrapper around it, and the
 * camera back end it was given, or NoCameras when that is null. USB calls go through the wrapper,
 * which thins out the device lists and forwards the other calls as they are. One camera object
 * answers for both the capture system and the register channel. The references handed out point
 * into these parts, so the LinuxPlatform must outlive their users.
 */
#include "platform/linux/linux_platform.h"

#include <libusb.h>

#include <utility>
#include <vector>

#include "platform/libusb1/libusb1_library.h"

namespace sivrek {
namespace {

class NoCameras final : public CameraBackEnd {
 public:
  // Null is accepted here. kS_FALSE with an emptied list is also what V4l2Cameras answers when it
  // finds no reader, so callers need no special case.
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

// The USB kinds' view of the machine's USB devices. libusb-1.0 lists every device, the camera
// readers too, whose video function belongs to uvcvideo; the platform's USB library lists only the
// devices bound to it, never a camera. So a device with a video interface is left out here: the
// camera stack serves it, and the USB kinds never try to claim it.
class UsbReadersOnly final : public UsbLibrary {
 public:
  explicit UsbReadersOnly(UsbLibrary& library) : library_(library) {}

  // Looks at every alternate setting of every interface in every configuration: one video setting
  // anywhere leaves out the whole device, its other interfaces included.
  static bool HasVideoFunction(const UsbDevice& device) {
    for (const UsbConfigDescriptor& config : device.config) {
      for (const UsbInterface& interface : config.interfaces) {
        for (const UsbInterfaceDescriptor& setting : interface.altsettings) {
          if (setting.bInterfaceClass == kVideoClass) return true;
        }
      }
    }
    return false;
  }

  void Init() override { library_.Init(); }
  int FindBusses() override { return library_.FindBusses(); }
  int FindDevices() override { return library_.FindDevices(); }
  // The filter acts on the returned list alone. A bus whose devices all have a video interface
  // stays in the list with no devices.
  std::vector<UsbBus> GetBusses() override {
    std::vector<UsbBus> busses = library_.GetBusses();
    for (UsbBus& bus : busses) {
      std::erase_if(bus.devices, HasVideoFunction);
    }
    return busses;
  }
  // Makes no check for a video interface. The handle is the wrapped library's own, which is why
  // the calls below can pass it back unchanged.
  std::unique_ptr<UsbDeviceHandle> Open(const UsbDevice& device) override {
    return library_.Open(device);
  }
  int Close(std::unique_ptr<UsbDeviceHandle> handle) override {
    return library_.Close(std::move(handle));
  }
  int SetConfiguration(UsbDeviceHandle& handle, int configuration) override {
    return library_.SetConfiguration(handle, configuration);
  }
  int ClaimInterface(UsbDeviceHandle& handle, int interfaceNumber) override {
    return library_.ClaimInterface(handle, interfaceNumber);
  }
  int ReleaseInterface(UsbDeviceHandle& handle, int interfaceNumber) override {
    return library_.ReleaseInterface(handle, interfaceNumber);
  }
  int ControlMsg(UsbDeviceHandle& handle, int requestType, int request, int value, int index,
                 std::span<uint8_t> data, int timeoutMs) override {
    return library_.ControlMsg(handle, requestType, request, value, index, data, timeoutMs);
  }
  int GetStringSimple(UsbDeviceHandle& handle, int index, std::span<char> buffer) override {
    return library_.GetStringSimple(handle, index, buffer);
  }
  int BulkSetupAsync(UsbDeviceHandle& handle, std::unique_ptr<UsbAsyncRequest>* request,
                     uint8_t endpoint) override {
    return library_.BulkSetupAsync(handle, request, endpoint);
  }
  int SubmitAsync(UsbAsyncRequest& request, std::span<uint8_t> buffer) override {
    return library_.SubmitAsync(request, buffer);
  }
  int ReapAsync(UsbAsyncRequest& request, int timeoutMs) override {
    return library_.ReapAsync(request, timeoutMs);
  }
  int FreeAsync(std::unique_ptr<UsbAsyncRequest> request) override {
    return library_.FreeAsync(std::move(request));
  }

 private:
  static constexpr uint8_t kVideoClass = 0x0E;
  UsbLibrary& library_;
};

// libusb_get_version needs no context, so this note can be made in the constructor, before Init
// has run.
std::string UsbNote() {
  const libusb_version* v = libusb_get_version();
  return "libusb-1.0 " + std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
         std::to_string(v->micro) + ": USB readers";
}

}  // namespace

std::unique_ptr<CameraBackEnd> NoCameraStack() { return std::make_unique<NoCameras>(); }

// Members are built from top to bottom and destroyed in reverse. The wrapper keeps a reference to
// libusb, so libusb must stay declared above it.
struct LinuxPlatform::Parts {
  Libusb1Library libusb;
  UsbReadersOnly usb{libusb};
  std::unique_ptr<CameraBackEnd> cameras;
};

LinuxPlatform::LinuxPlatform(std::unique_ptr<CameraBackEnd> cameras)
    : parts_(std::make_unique<Parts>()) {
  parts_->cameras = cameras ? std::move(cameras) : NoCameraStack();
  notes_.push_back(UsbNote());
  notes_.push_back(parts_->cameras->note());
}

// Defaulted here and not in the header, because the unique_ptr needs the complete Parts to delete
// it.
LinuxPlatform::~LinuxPlatform() = default;

UsbLibrary& LinuxPlatform::usb() { return parts_->usb; }
CaptureSystem& LinuxPlatform::capture() { return *parts_->cameras; }
KsDeviceOpener& LinuxPlatform::kernelStreaming() { return *parts_->cameras; }

ReaderPlatform LinuxPlatform::Platform(std::string paramFile) {
  return ReaderPlatform{usb(), capture(), kernelStreaming(), vendorLibrary(), std::move(paramFile),
                        notes_};
}

}  // namespace sivrek
