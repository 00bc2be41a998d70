// The camera stack of a Linux machine as the reader layer sees it: there is none, so only USB
// readers are found; the camera kind is a Windows reader.
#pragma once

#include "platform/capture_system.h"
#include "platform/ks_device.h"

namespace sivrek::daemon {

class NoCameraStack final : public CaptureSystem, public KsDeviceOpener {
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
};

}  // namespace sivrek::daemon
