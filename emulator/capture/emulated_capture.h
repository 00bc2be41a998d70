// The emulated capture stack of the camera kind: the system's list of video input devices with
// their monikers, display names and friendly names, each camera's capture filter with its stream
// configuration and controls, and filter graphs that stream RGB24 samples into a sample grabber
// while they run.
//
// A camera's picture comes from a grey FrameSource (empty sensor, finger scenes); each sample is
// the picture as a 640 x 480 camera delivers it: blue, green, red bytes per pixel, the bottom row
// of the picture first. Samples are paced through the Clock, about 30 a second.
//
// Everything a test or a client developer may want to look at is recorded (filters added to a
// graph, formats set, media types given to the grabber, streams rendered, runs and stops), and
// every step can be made to fail on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/usb/frame_source.h"
#include "platform/capture_system.h"
#include "platform/clock.h"

namespace sivrek::emulator {

inline constexpr int32_t kCameraWidth = 640;
inline constexpr int32_t kCameraHeight = 480;
inline constexpr int32_t kCameraSampleSize = kCameraWidth * kCameraHeight * 3;
inline constexpr uint32_t kCameraFramePeriodMs = 33;
inline constexpr int32_t kVideoStreamConfigCapsSize = 128;  // size of one capability structure

// The format a camera reports before anything was set: 640 x 480 RGB24 at 30 frames a second.
MediaType CameraDefaultFormat();

// How one emulated camera behaves; every field may be changed before the camera is bound.
struct VideoDeviceConfig {
  std::u16string displayName;  // the moniker's display name (device path and more)
  std::optional<std::u16string> friendlyName = u"Emulated fingerprint camera";

  // Where the stream configuration is found: on the capture pin for interleaved media, for
  // video media, or not at all.
  bool streamConfigInterleaved = false;
  bool streamConfigVideo = true;

  MediaType currentFormat = CameraDefaultFormat();
  std::vector<MediaType> capabilities = {CameraDefaultFormat()};

  // Faults on demand.
  bool failBindToStorage = false;
  bool failGetDisplayName = false;
  bool failSecondDisplayName = false;  // the first display-name read works, later ones fail
  bool failBindToObject = false;
  bool failGetFormat = false;
  bool failGetStreamCaps = false;
  HResult setFormatResult = kS_OK;
  HResult stopResult = kS_OK;  // a graph with this camera refuses to stop when failing
  HResult renderResult = kS_OK;

  std::shared_ptr<CameraControls> controls;  // the filter's controls; a default set when null
  std::shared_ptr<FrameSource> frames;       // the picture; a flat empty sensor when null
};

// What the emulator has seen of one camera, for tests and for client developers.
struct VideoDeviceRecord {
  std::vector<std::u16string> addedAs;       // names the camera's filter was added to graphs under
  std::vector<MediaType> formatsSet;         // SetFormat calls, in order
  std::vector<MediaType> grabberMediaTypes;  // SetMediaType calls on grabbers it streams into
  int32_t renders = 0;                       // successful RenderStream calls with it as source
  int32_t runs = 0;
  int32_t stops = 0;
  int64_t samples = 0;  // samples delivered to a callback
};

class EmulatedVideoDevice;

class EmulatedCaptureSystem final : public CaptureSystem {
 public:
  explicit EmulatedCaptureSystem(Clock& clock);
  ~EmulatedCaptureSystem() override;

  // Plugs a camera in at the end of the device list; returns it for later inspection.
  std::shared_ptr<EmulatedVideoDevice> Plug(VideoDeviceConfig setup);
  // Pulls a camera out: it leaves the device list, and a graph streaming from it stops
  // delivering samples.
  void Unplug(const std::shared_ptr<EmulatedVideoDevice>& camera);

  // Faults of the system itself.
  std::atomic<bool> failDeviceEnum{false};
  std::atomic<bool> failCreateGraph{false};
  std::atomic<bool> failCreateGrabber{false};
  std::atomic<bool> failCreateBuilder{false};
  std::atomic<bool> failGrabberMediaType{false};

  // Live graphs and builders, for tests that check what the host released.
  int32_t LiveGraphs() const { return liveGraphs_.load(); }

  HResult EnumVideoInputDevices(std::vector<std::shared_ptr<DeviceMoniker>>* devices) override;
  HResult CreateFilterGraph(std::shared_ptr<FilterGraph>* graph) override;
  HResult CreateSampleGrabber(std::shared_ptr<SampleGrabber>* grabber) override;
  HResult CreateCaptureGraphBuilder(std::shared_ptr<CaptureGraphBuilder>* builder) override;

  Clock& clock() { return clock_; }
  std::atomic<int32_t>& liveGraphCounter() { return liveGraphs_; }

 private:
  Clock& clock_;
  std::mutex lock_;
  std::vector<std::shared_ptr<EmulatedVideoDevice>> cameras_;
  std::atomic<int32_t> liveGraphs_{0};
};

// One emulated camera: its moniker and its capture filter.
class EmulatedVideoDevice {
 public:
  explicit EmulatedVideoDevice(VideoDeviceConfig setup);

  VideoDeviceConfig& config() { return config_; }
  VideoDeviceRecord Record();
  bool plugged() const { return plugged_.load(); }

  // Used by the emulated stack.
  std::mutex& lock() { return lock_; }
  VideoDeviceRecord& record() { return record_; }
  void SetPlugged(bool plugged) { plugged_.store(plugged); }
  CameraControls& controls();
  FrameSource& frames();

 private:
  std::mutex lock_;
  VideoDeviceConfig config_;
  VideoDeviceRecord record_;
  std::atomic<bool> plugged_{true};
};

// A simple set of camera controls: every property can be set and read back, and each set is
// recorded in order. Used when a camera is given no controls of its own.
class RecordingCameraControls final : public CameraControls {
 public:
  struct Set {
    bool cameraControl;  // true: camera control, false: video processing
    int32_t property;
    int32_t value;
    int32_t flags;
  };

  std::vector<Set> Sets();

  bool OffersCameraControl() override { return true; }
  int32_t SetCameraControl(CameraControlProperty property, int32_t value, int32_t flags) override;
  int32_t GetCameraControl(CameraControlProperty property, int32_t* value, int32_t* flags) override;
  bool OffersVideoProcAmp() override { return true; }
  int32_t SetVideoProcAmp(VideoProcAmpProperty property, int32_t value, int32_t flags) override;
  int32_t GetVideoProcAmp(VideoProcAmpProperty property, int32_t* value, int32_t* flags) override;

 private:
  int32_t Record(bool cameraControl, int32_t property, int32_t value, int32_t flags);
  // The value and flags last set (0 and manual when never set).
  int32_t Latest(bool cameraControl, int32_t property, int32_t* value, int32_t* flags);

  std::mutex lock_;
  std::vector<Set> sets_;
};

// Renders one camera sample from a grey picture: B = G = R = the grey value, bottom row first.
void RenderCameraSample(std::span<const uint8_t> grey, int32_t width, int32_t height,
                        std::span<uint8_t> sample);

}  // namespace sivrek::emulator
