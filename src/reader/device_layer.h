// The reader layer of the host: opening a reader of any kind into a ready record (initVideo),
// releasing it (closeVideo), starting and stopping its capture with the USB frame thread, and
// handing control codes and information items on. It holds what is process-wide about the open
// reader (the frame size, the USB transport and its frame sink, the frame thread and its run
// flag, the pipeline's lasting state) and is owned by the host beside the supervisor that drives
// it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
#include "platform/usb_library.h"
#include "platform/vendor_library.h"
#include "reader/brightness.h"
#include "reader/frame_intake.h"
#include "reader/reader_device.h"

namespace sivrek {

inline constexpr int32_t kInitNoReader = -1;       // no reader present (or it cannot be opened)
inline constexpr int32_t kAuxPulseOn = 0xFF05FF;   // selector 5 at level 255 ...
inline constexpr int32_t kAuxPulseOff = 0xFF0500;  // ... and at level 0, 10 ms later
inline constexpr uint32_t kAuxPulseMs = 10;
inline constexpr uint32_t kFramePassPauseMs = 100;
inline constexpr uint32_t kInfoPausePollMs = 50;
inline constexpr uint32_t kSuspendedPollMs = 10;
inline constexpr int32_t kEmptyTextureLimitOld = 35;  // layout versions below 7
inline constexpr int32_t kEmptyTextureLimit = 20;

// What the reader layer reaches outside the host.
struct ReaderPlatform {
  UsbLibrary& usb;
  CaptureSystem& capture;
  KsDeviceOpener& kernelStreaming;
  VendorLibrary* vendorLibrary = nullptr;  // the vendor's library of composite cameras, if any
  std::string paramFile;                   // the tuning file's path
  // What the platform found of the libraries it loads (one short line each), written to the
  // diagnostic log at each open so a technician sees which reached the reader.
  std::vector<std::string> notes{};
};

// Control codes and information items on the open reader; the controls of the host fill it in.
class ReaderControlHandler {
 public:
  virtual ~ReaderControlHandler() = default;
  virtual int32_t ApplyControlCode(ReaderDevice* device, int32_t code, int32_t value,
                                   ByteArray block) = 0;
  virtual int32_t GetInfoItem(ReaderDevice* device, int32_t item, ExchangeBuffer exchange) = 0;
};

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
  int32_t ApplyControlCode(ReaderDevice* device, int32_t code, int32_t value,
                           ByteArray block) override;
  int32_t GetInfoItem(ReaderDevice* device, int32_t item, ExchangeBuffer exchange) override;
  bool readerSeenAtLastOpen() const override { return readerSeen_.load(); }

  // The control codes and information items; without a handler every code but 1004 and every
  // item answer as without a reader.
  void SetControlHandler(ReaderControlHandler* handler) { controls_ = handler; }

  // Process-wide values of the open reader.
  std::atomic<int32_t> frameWidth{kRawFrameWidth};
  std::atomic<int32_t> frameHeight{kRawFrameHeight};
  std::atomic<bool> frameThreadRunning{false};
  std::atomic<int32_t> systemSuspended{0};  // set while the system is suspended

  UsbTransport& usb() { return usb_; }
  PipelineState& pipeline() { return pipeline_; }
  const ReaderPlatform& platform() const { return platform_; }
  // Runs GeometrySetup on the record's parameter block and publishes the result. Returns the
  // setup's result (1 valid).
  int32_t SetUpGeometry(ReaderDevice& device);

 private:
  bool OpenUsbReader(ReaderDevice& device, int32_t readerCount, int32_t* result);
  void ReadIdentity(ReaderDevice& device);
  void AuxDevicePulse(ReaderDevice& device);
  void UsbFrameThread(ReaderDevice* device);
  void JoinFrameThread();

  Host& host_;
  ReaderPlatform platform_;
  UsbTransport usb_;
  UsbTransportMemory usbMemory_;
  PipelineState pipeline_;
  BrightnessControl brightness_;
  std::unique_ptr<UsbFrameSink> usbFrameSink_;
  std::thread usbFrameThread_;
  std::vector<uint8_t> usbFrameBuffer_;
  ReaderControlHandler* controls_ = nullptr;
  // Records whose camera graph refused to stop: they stay open (their capture may still run) and
  // are kept until the layer goes.
  std::vector<std::shared_ptr<ReaderDevice>> stillOpen_;
  std::shared_ptr<ReaderDevice> open_;  // the record initVideo handed out, until released
  // Whether the last open found a reader (a USB reader on the bus, or reader cameras among the
  // video input devices), whether or not it opened.
  std::atomic<bool> readerSeen_{false};
};

}  // namespace sivrek
