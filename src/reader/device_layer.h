// The reader layer of the host: opening a reader of any kind into a ready record (initVideo),
// releasing it (closeVideo), and starting and stopping its capture with the USB frame loop. It
// holds what is process-wide about the open reader (the frame size, the USB transport and its
// frame sink, the frame loop, the pipeline's lasting state) and is owned by the host beside the
// supervisor that drives it. The host's controls work on the records it opens, through the frame
// loop's bus turns where they need the USB bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/host.h"
#include "core/reader_layer.h"
#include "device/usb_memory_adapter.h"
#include "device/usb_transport.h"
#include "pipeline/pipeline_state.h"
#include "platform/capture_system.h"
#include "platform/ks_device.h"
#include "platform/reader_platform.h"
#include "platform/usb_library.h"
#include "platform/vendor_library.h"
#include "reader/brightness.h"
#include "reader/frame_intake.h"
#include "reader/reader_device.h"
#include "reader/usb_frame_loop.h"

namespace sivrek {

inline constexpr int32_t kInitNoReader = -1;       // no reader present (or it cannot be opened)
inline constexpr int32_t kAuxPulseOn = 0xFF05FF;   // selector 5 at level 255 ...
inline constexpr int32_t kAuxPulseOff = 0xFF0500;  // ... and at level 0, 10 ms later
inline constexpr uint32_t kAuxPulseMs = 10;
inline constexpr int32_t kEmptyTextureLimitOld = 35;  // layout versions below 7
inline constexpr int32_t kEmptyTextureLimit = 20;

// The USB frame thread's smoothing of a frame it read, before the intake takes it: the whole frame
// in full-frame mode, otherwise the crop window alone, which is all the intake reads.
void SmoothUsbFrame(std::span<uint8_t> frame, int32_t width, int32_t height,
                    const ReaderDevice& device);

class DeviceLayer final : public ReaderLayer {
 public:
  DeviceLayer(Host& host, ReaderPlatform platform);
  ~DeviceLayer() override;

  DeviceLayer(const DeviceLayer&) = delete;
  DeviceLayer& operator=(const DeviceLayer&) = delete;

  std::shared_ptr<ReaderDevice> initVideo(int32_t deviceIndex, int32_t* result) override;
  void closeVideo(ReaderDevice* device);
  [[nodiscard]] int32_t startCapture(ReaderDevice* device, int32_t context,
                                     FrameResultFn callback) override;
  int32_t stopCapture(ReaderDevice* device) override;
  int32_t releaseReader(ReaderDevice* device) override;
  bool readerSeenAtLastOpen() const override { return readerSeen_.load(); }

  // Process-wide values of the open reader.
  std::atomic<int32_t> frameWidth{kRawFrameWidth};
  std::atomic<int32_t> frameHeight{kRawFrameHeight};
  std::atomic<int32_t> systemSuspended{0};  // set while the system is suspended

  UsbTransport& usb() { return usb_; }
  UsbFrameLoop& frameLoop() { return frameLoop_; }
  PipelineState& pipeline() { return pipeline_; }
  const ReaderPlatform& platform() const { return platform_; }
  // Runs GeometrySetup on the record's parameter block and publishes the result. Returns the
  // setup's result (1 valid).
  int32_t SetUpGeometry(ReaderDevice& device);

 private:
  bool OpenUsbReader(ReaderDevice& device, int32_t readerCount, int32_t* result);
  void ReadIdentity(ReaderDevice& device);
  void AuxDevicePulse(ReaderDevice& device);
  void UsbFramePass(ReaderDevice& device);

  Host& host_;
  ReaderPlatform platform_;
  UsbTransport usb_;
  UsbTransportMemory usbMemory_;
  PipelineState pipeline_;
  BrightnessControl brightness_;
  std::unique_ptr<UsbFrameSink> usbFrameSink_;
  AlignedBytes usbFrameBuffer_;  // the frame the transfer fills, on a 64-byte boundary
  UsbFrameLoop frameLoop_;
  // Records whose camera graph refused to stop: they stay open (their capture may still run) and
  // are kept until the layer goes.
  std::vector<std::shared_ptr<ReaderDevice>> stillOpen_;
  std::shared_ptr<ReaderDevice> open_;  // the record initVideo handed out, until released
  // Whether the last open found a reader (a USB reader on the bus, or reader cameras among the
  // video input devices), whether or not it opened.
  std::atomic<bool> readerSeen_{false};
};

}  // namespace sivrek
