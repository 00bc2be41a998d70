// The capture seam over DirectShow: the system device enumerator's video input category with
// its monikers and property bags, capture filters with their stream configuration,
// IAMCameraControl and IAMVideoProcAmp, the filter graph with its media control, the sample
// grabber with a buffer callback and the capture graph builder.
//
// Every object handed out holds its own references and releases them when the last share of it
// goes, so the order in which the reader record lets go of its parts is the order the interfaces
// are released in. Statuses are DirectShow's HRESULTs, unchanged. Each call joins the calling
// thread to a COM apartment first (the multithreaded one, unless the thread already has one).
#pragma once

#include "platform/capture_system.h"

namespace sivrek::win32 {

class DirectShowCaptureSystem final : public CaptureSystem {
 public:
  HResult EnumVideoInputDevices(std::vector<std::shared_ptr<DeviceMoniker>>* devices) override;
  HResult CreateFilterGraph(std::shared_ptr<FilterGraph>* graph) override;
  HResult CreateSampleGrabber(std::shared_ptr<SampleGrabber>* grabber) override;
  HResult CreateCaptureGraphBuilder(std::shared_ptr<CaptureGraphBuilder>* builder) override;
};

}  // namespace sivrek::win32
