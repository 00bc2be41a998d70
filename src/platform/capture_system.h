// What the camera kind needs of the platform's capture stack: the system's video input devices
// (device monikers with display names and a property bag holding the friendly name), binding a
// device to its capture filter, the filter's stream configuration and controls, a filter graph
// with a sample grabber that hands each sample to a callback, the capture graph builder that finds
// interfaces and renders streams, and running and stopping the graph.
//
// On Windows this is DirectShow; the emulator answers for its cameras. The shapes follow
// DirectShow's closely so that the host's own algorithms (finding the reader among the devices,
// building the graph, choosing the format) are written once, above this seam. Objects are shared
// like COM objects: whoever holds a pointer holds a reference. Statuses are the platform's
// (HRESULT values), passed through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/camera_controls.h"

namespace sivrek {

using HResult = int32_t;

inline constexpr HResult kS_OK = 0;
inline constexpr HResult kS_FALSE = 1;
inline constexpr HResult kE_FAIL = static_cast<HResult>(0x80004005u);
inline constexpr HResult kE_NOTIMPL = static_cast<HResult>(0x80004001u);
inline constexpr HResult kE_NOINTERFACE = static_cast<HResult>(0x80004002u);
inline constexpr HResult kE_POINTER = static_cast<HResult>(0x80004003u);
inline constexpr HResult kE_OUTOFMEMORY = static_cast<HResult>(0x8007000Eu);
inline constexpr HResult kE_INVALIDARG = static_cast<HResult>(0x80070057u);
inline constexpr HResult kVFW_E_NOT_CONNECTED = static_cast<HResult>(0x80040209u);
inline constexpr HResult kVFW_E_CANNOT_CONNECT = static_cast<HResult>(0x80040217u);
inline constexpr HResult kVFW_E_INVALIDMEDIATYPE = static_cast<HResult>(0x80040200u);
inline constexpr HResult kREGDB_E_CLASSNOTREG = static_cast<HResult>(0x80040154u);

inline constexpr bool Succeeded(HResult status) { return status >= 0; }
inline constexpr bool Failed(HResult status) { return status < 0; }

// Media type identifiers (GUIDs on the platform; the platform layer maps them).
enum class MajorType : int32_t { None, Video, Interleaved, Audio, Other };
enum class SubType : int32_t { None, RGB24, RGB32, YUY2, MJPG, Other };
enum class FormatType : int32_t { None, VideoInfo, VideoInfo2, Other };
enum class PinCategory : int32_t { Capture, Preview };

struct RectL {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

struct BitmapInfoHeader {
  uint32_t biSize = 0;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 0;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

inline constexpr uint32_t kBitmapInfoHeaderSize = 40;
inline constexpr uint32_t kVideoInfoHeaderSize = 88;  // two rectangles, rates, frame time, header

struct VideoInfoHeader {
  RectL rcSource;
  RectL rcTarget;
  uint32_t dwBitRate = 0;
  uint32_t dwBitErrorRate = 0;
  int64_t AvgTimePerFrame = 0;  // 100 ns units
  BitmapInfoHeader bmiHeader;
};

// A media type with its format block. `video` is the format block when `formattype` is
// VideoInfo and `cbFormat` is at least 88 bytes; other format blocks are not carried.
struct MediaType {
  MajorType majortype = MajorType::None;
  SubType subtype = SubType::None;
  bool bFixedSizeSamples = false;
  bool bTemporalCompression = false;
  uint32_t lSampleSize = 0;
  FormatType formattype = FormatType::None;
  uint32_t cbFormat = 0;
  VideoInfoHeader video;
};

// A filter that can be added to a graph.
class Filter {
 public:
  virtual ~Filter() = default;
};

// The camera's capture filter, with its camera-control and video-processing properties.
class CaptureFilter : public Filter {
 public:
  virtual CameraControls& controls() = 0;
};

// The capture pin's stream configuration.
class StreamConfig {
 public:
  virtual ~StreamConfig() = default;
  virtual HResult GetFormat(MediaType* type) = 0;
  virtual HResult SetFormat(const MediaType& type) = 0;
  // The number of capability entries and the size of one capability structure in bytes.
  virtual HResult GetNumberOfCapabilities(int32_t* count, int32_t* size) = 0;
  // Entry `index`: its media type, and its capability structure written to `caps` (which has
  // the size GetNumberOfCapabilities reported).
  virtual HResult GetStreamCaps(int32_t index, MediaType* type, std::span<uint8_t> caps) = 0;
};

// A frame in the camera's own format, as a capture stack that streams it unconverted holds it:
// the top row of the picture first, rows of `stride` bytes. YUYV holds two bytes a pixel, luma
// first; RGB24 three, red, green, blue.
enum class FramePixels : int32_t { YUYV, RGB24 };

struct CameraFrame {
  FramePixels format = FramePixels::YUYV;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  std::span<const uint8_t> bytes;
};

// What the sample grabber calls for each sample once registered for buffer callbacks.
// The grabber's callback. The host asks for the buffer form only (selector 1); the platform's
// other form, one call per media sample, is never selected, so the seam does not carry it.
class SampleGrabberCallback {
 public:
  virtual ~SampleGrabberCallback() = default;
  virtual HResult BufferCB(double sampleTime, const uint8_t* buffer, int32_t bufferLength) = 0;
  // A stack that receives frames in another format than the grabber's offers each frame here
  // first: a callback that takes it answers anything but E_NOTIMPL, and the frame is done with;
  // E_NOTIMPL (the default) asks for it as a converted sample through BufferCB. DirectShow's
  // grabber converts itself and never calls this.
  virtual HResult FrameCB(double sampleTime, const CameraFrame& frame) {
    static_cast<void>(sampleTime);
    static_cast<void>(frame);
    return kE_NOTIMPL;
  }
};

inline constexpr int32_t kGrabberCallbackBuffer = 1;  // SetCallback's selector of BufferCB

class SampleGrabber : public Filter {
 public:
  virtual HResult SetMediaType(const MediaType& type) = 0;
  virtual HResult SetBufferSamples(bool buffer) = 0;
  // Registers `callback` (null unregisters). The callback object must outlive its registration;
  // the platform calls it on the graph's streaming thread.
  virtual HResult SetCallback(std::shared_ptr<SampleGrabberCallback> callback, int32_t which) = 0;
};

enum class FilterState : int32_t { Stopped = 0, Paused = 1, Running = 2 };

// The filter graph with its media control (run, stop, state).
class FilterGraph {
 public:
  virtual ~FilterGraph() = default;
  virtual HResult AddFilter(std::shared_ptr<Filter> filter, const std::u16string& name) = 0;
  virtual HResult Run() = 0;
  // Stops the graph; when it returns, no sample callback runs any more.
  virtual HResult Stop() = 0;
  virtual HResult GetState(uint32_t timeoutMs, FilterState* state) = 0;
};

class CaptureGraphBuilder {
 public:
  virtual ~CaptureGraphBuilder() = default;
  virtual HResult SetFiltergraph(std::shared_ptr<FilterGraph> graph) = 0;
  // The stream configuration of the filter's pin of that category and media type.
  virtual HResult FindStreamConfig(PinCategory category, MajorType type,
                                   const std::shared_ptr<CaptureFilter>& filter,
                                   std::shared_ptr<StreamConfig>* config) = 0;
  // Connects the source's pin of that category and media type to the sink, through whatever
  // filters the graph needs (`intermediate` may be null).
  virtual HResult RenderStream(PinCategory category, MajorType type,
                               const std::shared_ptr<Filter>& source,
                               const std::shared_ptr<Filter>& intermediate,
                               const std::shared_ptr<Filter>& sink) = 0;
};

// A device's property bag (its storage).
class PropertyBag {
 public:
  virtual ~PropertyBag() = default;
  virtual HResult Read(const std::u16string& name, std::u16string* value) = 0;
};

// A device moniker of the video input category.
class DeviceMoniker {
 public:
  virtual ~DeviceMoniker() = default;
  virtual HResult BindToStorage(std::shared_ptr<PropertyBag>* bag) = 0;
  virtual HResult GetDisplayName(std::u16string* name) = 0;
  virtual HResult BindToObject(std::shared_ptr<CaptureFilter>* filter) = 0;
};

class CaptureSystem {
 public:
  virtual ~CaptureSystem() = default;

  // The video input devices in the platform's order. S_OK with at least one device, S_FALSE for
  // an empty category, a failure when the device enumerator or the category is not available.
  virtual HResult EnumVideoInputDevices(std::vector<std::shared_ptr<DeviceMoniker>>* devices) = 0;
  virtual HResult CreateFilterGraph(std::shared_ptr<FilterGraph>* graph) = 0;
  virtual HResult CreateSampleGrabber(std::shared_ptr<SampleGrabber>* grabber) = 0;
  virtual HResult CreateCaptureGraphBuilder(std::shared_ptr<CaptureGraphBuilder>* builder) = 0;
};

}  // namespace sivrek
