#include "reader/device_layer.h"

#include <array>
#include <span>

#include "device/capture_graph.h"
#include "device/usb_reader_protocol.h"
#include "pipeline/geometry.h"
#include "pipeline/image_transforms.h"
#include "platform/os_version.h"
#include "reader/aux_output.h"
#include "reader/param_loaders.h"
#include "reader/reader_registers.h"
#include "registers/eeprom_blocks.h"
#include "registers/eeprom_map.h"

namespace sivrek {
namespace {

constexpr char kLogQvFpiInit[] = "initVideo QvFPI_Init ret=%d\n";
constexpr char kLogQvFpiOpenFailed[] = "initVideo QvFPI_Open Failed ret=%d\n";
constexpr char kLogCreateCapToolFailed[] = "initVideo Create CapTool Failed\n";
constexpr char kLogBindFilterFailed[] = "initVideo BindFilter Failed\n";
constexpr char kLogReadEeprom[] =
    "initVideo ReadEPPROM Version=%d, ReaderInternalModel=%d, ParamsOk=%d, libusbType=%d\n";
constexpr char kLogInitGraphFailed[] = "initVideo InitCaptureGraphBuilder Failed\n";
constexpr char kLogSetMediaFormatFailed[] = "initVideo SetMediaFormat Failed\n";
constexpr char kLogRenderStreamFailed[] = "initVideo RenderStream Failed=%x\n";
constexpr char kLogSupportAuxDevice[] = "initVideo SupportAuxDevice=%d\n";
constexpr char kLogNoFramePath[] = "startCapture: the reader has no frame path\n";
constexpr char kLogPlatformNote[] = "initVideo %s\n";
constexpr char kLogCloseVideo[] = "closeVideo\n";

// USB readers of kind 2: release 0x0104 or product 0x0830.
constexpr uint16_t kErasedWord = 0xFFFF;
constexpr uint8_t kErasedByte = 0xFF;
constexpr int32_t kBlankCropWidth = 0xFFFF;

constexpr char kLogIdentityFallback[] = "initVideo ReadEPPROM address %d failed, %d taken\n";
constexpr char kLogStringFailed[] = "initVideo %s string not read, ret=%d\n";

// A read at open is tried this often before its fallback applies: one failed transfer must not
// change the reader's identity for the whole session.
constexpr int kIdentityReadTries = 3;

// One- or two-byte identity items: the value, or `fallback` (logged) when no try brought them all.
int32_t ReadItem(const RegisterDevice& registers, int32_t address, int32_t count, int32_t fallback,
                 DiagnosticLog& log) {
  std::array<uint8_t, 2> bytes{};
  for (int attempt = 0; attempt < kIdentityReadTries; ++attempt) {
    if (ReadEepromBlock(&registers, address, count,
                        std::span(bytes).first(static_cast<std::size_t>(count))) == count) {
      return count == 1 ? bytes[0] : bytes[0] | (bytes[1] << 8);
    }
  }
  log.Printf(kLogIdentityFallback, address, fallback);
  return fallback;
}

// A string descriptor of the USB reader into `text`, tried as often; empty (logged) when it
// cannot be read.
void ReadString(int (UsbTransport::*get)(std::span<char>), UsbTransport& usb, ReaderText& text,
                const char* what, DiagnosticLog& log) {
  int result = 0;
  for (int attempt = 0; attempt < kIdentityReadTries; ++attempt) {
    text.fill(0);
    result = (usb.*get)(text);
    if (result >= 0) return;
  }
  text.fill(0);
  log.Printf(kLogStringFailed, what, result);
}

}  // namespace

DeviceLayer::DeviceLayer(Host& host, ReaderPlatform platform)
    : host_(host),
      platform_(std::move(platform)),
      usb_(platform_.usb),
      usbMemory_(usb_),
      usbFrameBuffer_(static_cast<std::size_t>(kRawFrameWidth * kRawFrameHeight)),
      frameLoop_(host.clock, usb_, host.state, systemSuspended) {}

DeviceLayer::~DeviceLayer() { frameLoop_.Stop(); }

// ---------------------------------------------------------------- open and close

std::shared_ptr<ReaderDevice> DeviceLayer::initVideo(int32_t deviceIndex, int32_t* result) {
  int32_t ignored = 0;
  if (result == nullptr) result = &ignored;
  DiagnosticLog& log = host_.log;

  auto device = std::make_shared<ReaderDevice>();
  *result = 0;

  const int32_t found = usb_.QvFPI_Init();
  log.Printf(kLogQvFpiInit, found);
  readerSeen_.store(found > 0);
  for (const std::string& note : platform_.notes) log.Printf(kLogPlatformNote, note.c_str());
  if (found > 0) {
    if (!OpenUsbReader(*device, found, result)) return nullptr;
  } else if (!BindFilter(*device, *device, deviceIndex, platform_.capture,
                         platform_.kernelStreaming)) {
    // BindFilter counts the reader cameras it saw even when it could not bind the one asked for.
    readerSeen_.store(device->readerCount > 0);
    log.Printf(kLogBindFilterFailed);
    closeVideo(device.get());
    *result = kInitNoReader;
    return nullptr;
  } else if (platform_.vendorLibrary != nullptr) {
    device->registerChannel->UseVendorLibrary(platform_.vendorLibrary);
  }

  device->osMajorVersion = OsMajorVersion();
  ReadIdentity(*device);
  frameWidth.store(device->libusbType == kTransportUsbKind2 ? kRawFrameWidthKind2 : kRawFrameWidth);
  frameHeight.store(kRawFrameHeight);

  const RegisterDevice registers = RegistersOf(*device, host_.clock);
  ParamBlockWords block{};
  device->ParamsOk.store(ReadParamBlock(&registers, block));
  PublishParamBlock(*device, block);
  log.Printf(kLogReadEeprom, device->Version, device->ReaderInternalModel, device->ParamsOk.load(),
             device->libusbType);
  if (device->ParamsOk.load() <= 0) {
    *result = kNoReaderRecord;  // the register channel or parameter block failed
    closeVideo(device.get());
    return nullptr;
  }

  SetUpGeometry(*device);
  device->buffers = std::make_unique<FrameBuffers>();

  const ParamContext params{platform_.paramFile, host_.clientReaderModel.load(), host_.log,
                            host_.clock};
  if (device->libusbType != kTransportCamera) {
    SetUsbParams(*device, *device, params);
  } else {
    if (!InitCaptureGraphBuilder(*device, device->compositeDevice != 0, platform_.capture)) {
      log.Printf(kLogInitGraphFailed);
      closeVideo(device.get());
      return nullptr;
    }
    if (!SetMediaFormat(*device, device->compositeDevice != 0, frameWidth.load(),
                        frameHeight.load())) {
      log.Printf(kLogSetMediaFormatFailed);
      closeVideo(device.get());
      return nullptr;
    }
    const HResult rendered =
        device->captureBuilder->RenderStream(PinCategory::Preview, MajorType::Video,
                                             device->captureFilter, nullptr, device->grabberFilter);
    if (Failed(rendered)) {
      log.Printf(kLogRenderStreamFailed, static_cast<uint32_t>(rendered));
      closeVideo(device.get());
      return nullptr;
    }
    if (device->compositeDevice == 1) {
      SetCompositeMediaParams(*device, *device, params);
    } else {
      SetMediaParams(*device, *device, params);
    }
    device->sampleGrabber->SetBufferSamples(true);
    device->grabberCallback =
        std::make_shared<CSampleGrabberCB>(pipeline_, brightness_, host_.clock);
  }
  log.Printf(kLogSupportAuxDevice, device->SupportAuxDevice.load());
  if (device->SupportAuxDevice.load() != 0) AuxDevicePulse(*device);
  open_ = device;
  return device;
}

bool DeviceLayer::OpenUsbReader(ReaderDevice& device, int32_t readerCount, int32_t* result) {
  device.readerCount = readerCount;
  static_cast<void>(usb_.selectUsbDevice(0));  // the first of the readers just counted
  const int opened = usb_.QvFPI_Open();
  if (opened != 0) {
    host_.log.Printf(kLogQvFpiOpenFailed, opened);
    *result = kInitNoReader;
    closeVideo(&device);
    return false;
  }
  ReadString(&UsbTransport::getProductString, usb_, device.productName, "product", host_.log);
  ReadString(&UsbTransport::getManufacturerString, usb_, device.manufacturerName, "manufacturer",
             host_.log);
  // The ids come from the descriptor read when the device was listed; the open device has one.
  static_cast<void>(usb_.getDeviceIds(device.vendorId, device.productId, device.releaseNumber));
  device.libusbType =
      (device.releaseNumber == kUsbKind2ReleaseNumber || device.productId == kUsbKind2ProductId)
          ? kTransportUsbKind2
          : kTransportUsbKind1;
  device.registerChannel = std::make_unique<CapTool>(usbMemory_);
  device.registerChannel->SetUsbKind(device.libusbType);
  if (device.registerChannel->ready() == 0) {
    host_.log.Printf(kLogCreateCapToolFailed);
    *result = kNoReaderRecord;  // the register channel or parameter block failed
    closeVideo(&device);
    return false;
  }
  usbFrameSink_ = std::make_unique<UsbFrameSink>(pipeline_, brightness_, host_.clock);
  return true;
}

void DeviceLayer::ReadIdentity(ReaderDevice& device) {
  const RegisterDevice registers = RegistersOf(device, host_.clock);
  int32_t version = ReadItem(registers, kLayoutVersionAddress, 2, 0, host_.log);
  if (version == kErasedWord) version = 0;
  device.Version = static_cast<uint16_t>(version);

  int32_t geometryMode = 1;
  if (device.Version > 3) {
    geometryMode = ReadItem(registers, kGeometryModeAddress, 1, 1, host_.log);
    if (geometryMode == kErasedByte) geometryMode = 1;
  }
  device.geometryMode.store(geometryMode);
  device.SensorExposure.store(device.Version >= kSensorExposureLayoutVersion
                                  ? ReadItem(registers, kSensorExposureAddress, 1, 0, host_.log)
                                  : 0);
  device.sensorType = device.Version >= kSensorTypeLayoutVersion
                          ? ReadItem(registers, kSensorTypeAddress, 1, 0, host_.log)
                          : 0;
  int32_t model = ReadItem(registers, kReaderModelAddress, 2, 0, host_.log);
  if (model == kErasedWord) model = 0;
  if (model == 0 && host_.clientReaderModel.load() != 0) model = host_.clientReaderModel.load();
  device.ReaderInternalModel = model;
}

int32_t DeviceLayer::SetUpGeometry(ReaderDevice& device) {
  return SetUpRecordGeometry(device, &host_.log);
}

void DeviceLayer::AuxDevicePulse(ReaderDevice& device) {
  // The pulse's results show in the reader's output alone; the open goes on either way.
  static_cast<void>(SetAuxOutput(device, kAuxPulseOn, frameLoop_, host_.clock));
  host_.clock.Sleep(kAuxPulseMs);
  static_cast<void>(SetAuxOutput(device, kAuxPulseOff, frameLoop_, host_.clock));
}

void DeviceLayer::closeVideo(ReaderDevice* device) {
  if (device == nullptr) return;
  // Nothing the record holds is freed here while someone may still use it: a client call that
  // took a share of the record before the release may be reading its channel, filter or buffers.
  // The record lets go of them itself when its last share goes, the capture graph first and in
  // this order: media control, graph, capture builder, sample grabber, grabber filter, capture
  // filter; then the buffers, the register channel and the intake object. What must stop now
  // stops now: the sample grabber calls no intake any more, and the USB device is closed.
  if (device->sampleGrabber) device->sampleGrabber->SetCallback(nullptr, kGrabberCallbackBuffer);
  if (device->libusbType != kTransportCamera) {
    usb_.closeUsbDevice();
    usbFrameSink_.reset();
  }
  if (open_.get() == device) open_.reset();
  host_.log.Printf(kLogCloseVideo);
}

// ---------------------------------------------------------------- capture

int32_t DeviceLayer::startCapture(ReaderDevice* device, int32_t context, FrameResultFn callback) {
  if (device == nullptr) return kNoReaderRecord;
  ReaderDevice& d = *device;
  // A client's change of delivery mode on a camera stops and runs the same graph; it waits until
  // capture has started (and runs the graph again only while capture is started).
  const MutexLock turn(d.captureLock);
  if (d.ParamsOk.load() <= 0) {
    const RegisterDevice registers = RegistersOf(d, host_.clock);
    ParamBlockWords block = ParamBlockOf(d);
    const int32_t ok = ReadParamBlock(&registers, block);
    if (ok >= 0) PublishParamBlock(d, block);
    d.ParamsOk.store(ok);
    if (ok != 0) SetUpGeometry(d);
  }
  // The corrected image has room for the largest geometry since the record was opened: nothing
  // to allocate here.
  if (d.ParamsOk.load() <= 0) {
    const int32_t width = frameWidth.load();
    const int32_t height = frameHeight.load();
    d.geometry.Update([&](Geometry& g) {
      if (g.cropWidth != kBlankCropWidth) return false;
      g.cropX = 0;
      g.cropY = 0;
      g.cropWidth = width;
      g.cropHeight = static_cast<uint32_t>(height);
      return true;
    });
  }
  d.emptyTextureLimit.store(d.Version >= kSensorExposureLayoutVersion ? kEmptyTextureLimit
                                                                      : kEmptyTextureLimitOld);
  d.fingerAbsent.store(0);
  d.prevFingerAbsent.store(0);
  d.backgroundTaken.store(0);
  d.lastVerdict.store(0);
  d.lastContactVerdict.store(0);

  const IntakeStart start{device,           d.ParamsOk.load(),   d.Version,
                          d.osMajorVersion, std::move(callback), &host_.settleFinger};
  if (d.libusbType != kTransportCamera) {
    if (!usbFrameSink_ || !d.buffers) {
      host_.log.Printf(kLogNoFramePath);
      return kCaptureNotStarted;
    }
    usbFrameSink_->Start(start);
    const auto frameBytes =
        static_cast<std::size_t>(frameWidth.load()) * static_cast<std::size_t>(frameHeight.load());
    // One frame primes the reader before the frame thread runs; it is not delivered, and a
    // failure shows in the thread's own reads.
    static_cast<void>(usb_.readBulkFrame(FrameTrigger::frameTriggerOut,
                                         std::span(d.buffers->workFrame).first(frameBytes)));
    frameLoop_.Start([this, device] { UsbFramePass(*device); });
  } else {
    if (!d.grabberCallback || !d.sampleGrabber || !d.mediaControl) {
      host_.log.Printf(kLogNoFramePath);
      return kCaptureNotStarted;
    }
    d.grabberCallback->Start(start);
    d.sampleGrabber->SetCallback(d.grabberCallback, kGrabberCallbackBuffer);
    d.callbackContext.store(context);
    d.mediaControl->Run();
  }
  d.captureStarted = true;
  return kCaptureStarted;
}

void SmoothUsbFrame(std::span<uint8_t> frame, int32_t width, int32_t height,
                    const ReaderDevice& device) {
  // Outside full-frame mode the intake reads the crop window alone, so only the window is
  // smoothed (reading the column and the row beyond it), to the bytes whole-frame smoothing
  // gives it. A window moved by a control call between here and the intake's start of this
  // frame is smoothed as it should be from the next frame on.
  const Geometry g = device.geometry.Latest();
  if (device.modeFullFrame.load(std::memory_order_relaxed) != 0 ||
      !Smooth2x2Window(frame, width, height, static_cast<int32_t>(g.cropX),
                       static_cast<int32_t>(g.cropY), g.width(), g.height())) {
    Smooth2x2(frame, width, height);
  }
}

// One pass's frame work on the USB frame loop's thread: a frame read over the bus, smoothed and
// handed to the intake; a USB kind 2 reader that sent none is told so.
void DeviceLayer::UsbFramePass(ReaderDevice& device) {
  const FrameTrigger trigger = device.libusbType == kTransportUsbKind1
                                   ? FrameTrigger::frameTriggerOut
                                   : FrameTrigger::frameTriggerIn;
  const int32_t width = frameWidth.load();
  const int32_t height = frameHeight.load();
  const std::span<uint8_t> frame =
      std::span(usbFrameBuffer_)
          .first(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const int read = usb_.readBulkFrame(trigger, frame);
  if (read == 0) {
    SmoothUsbFrame(frame, width, height, device);
    usbFrameSink_->ProcessFrame(frame, width, height);
  } else if (device.libusbType == kTransportUsbKind2) {
    usbFrameSink_->NoFrame();
  }
}

int32_t DeviceLayer::stopCapture(ReaderDevice* device) {
  if (device == nullptr) return kNoReaderRecord;
  // Once this returns, no change of delivery mode runs the graph again.
  const MutexLock turn(device->captureLock);
  device->captureStarted = false;
  if (device->libusbType != kTransportCamera) {
    // The thread is waited for until it has ended, however long its last pass takes, so it never
    // touches a record, sink or device released after this.
    frameLoop_.Stop();
    return 1;
  }
  if (!device->mediaControl) return 1;
  return Failed(device->mediaControl->Stop()) ? -1 : 1;
}

int32_t DeviceLayer::releaseReader(ReaderDevice* device) {
  if (device == nullptr) return kNoReaderRecord;
  if (stopCapture(device) == -1) {
    // The graph would not stop: the record stays open and alive, but its samples reach no intake
    // any more, so a reader marked gone reports nothing and never shares the pipeline with the
    // next one.
    if (device->sampleGrabber) device->sampleGrabber->SetCallback(nullptr, kGrabberCallbackBuffer);
    if (open_.get() == device) stillOpen_.push_back(open_);
    return -1;
  }
  closeVideo(device);
  return 0;
}

}  // namespace sivrek
