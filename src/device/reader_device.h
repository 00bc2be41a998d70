// The record of the open reader. It lives from a successful initVideo to closeVideo and owns its
// buffers, its register channel and its capture objects; the supervisor holds it, and client calls
// take a share of it for the length of the call.
//
// The reader layer fills in the record's fields; the core only passes the record around. A new
// record is empty: every number zero, every text empty, no buffer allocated. Releasing a record,
// whole or half built, is its destructor.
//
// Words that one thread writes while another polls them (the frame thread, client threads running
// control codes and information items, the supervisor) are atomics; the rest are written while
// the reader is being opened, before the record is published, or on the thread that reads them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/auto_reset_event.h"
#include "platform/capture_system.h"
#include "registers/cap_tool.h"
#include "registers/eeprom_map.h"
#include "pipeline/geometry.h"
#include "pipeline/pipeline_state.h"

namespace sivrek {

class CSampleGrabberCB;

inline constexpr std::size_t kReaderTextSize = 80;          // productName, manufacturerName, eepromText
inline constexpr std::size_t kCaptureDeviceSlots = 8;       // deviceNames entries

// Transport kinds, the values of `libusbType`.
inline constexpr int32_t kTransportCamera = 0;
inline constexpr int32_t kTransportUsbKind1 = 1;
inline constexpr int32_t kTransportUsbKind2 = 2;

// One capture device found at open (camera kind): its moniker display name and friendly name.
// An entry whose friendly name is empty was never set.
struct CaptureDeviceName {
  std::u16string displayName;
  std::u16string friendlyName;
};

using ReaderText = std::array<char, kReaderTextSize>;  // zero-terminated; the zeros end the text

struct ReaderDevice {
  ReaderDevice() = default;
  // The capture graph goes first: once it is released no sample callback can run any more, so
  // nothing that follows is touched by a streaming thread while it is taken apart.
  ~ReaderDevice() {
    mediaControl.reset();
    graphBuilder.reset();
    captureBuilder.reset();
    sampleGrabber.reset();
    grabberFilter.reset();
    captureFilter.reset();
    buffers.reset();
    registerChannel.reset();
    grabberCallback.reset();
  }
  ReaderDevice(const ReaderDevice&) = delete;
  ReaderDevice& operator=(const ReaderDevice&) = delete;

  // ---- Graph and device objects (camera kind, but the register channel for every kind). Each
  // holds one reference; the graph holds the capture filter too once it was added to it.
  std::shared_ptr<FilterGraph> graphBuilder;
  std::shared_ptr<FilterGraph> mediaControl;  // the same graph, as run / stop / state
  std::shared_ptr<CaptureGraphBuilder> captureBuilder;
  std::shared_ptr<Filter> grabberFilter;
  std::shared_ptr<SampleGrabber> sampleGrabber;  // the grabber filter's own interface
  std::shared_ptr<CaptureFilter> captureFilter;
  std::shared_ptr<CSampleGrabberCB> grabberCallback;  // the camera intake object
  std::unique_ptr<CapTool> registerChannel;

  // ---- Identity
  ReaderText productName{};       // USB product string, or the camera's friendly name
  ReaderText manufacturerName{};  // USB manufacturer string, or the camera kind's maker
  ReaderText eepromText{};        // the EEPROM's 40-byte text in the first 40 bytes, on request
  int32_t vendorId = 0;
  int32_t productId = 0;
  int32_t releaseNumber = 0;      // bcdDevice, USB kinds only
  std::atomic<int32_t> ParamsOk{0};  // last parameter-block read: 1 valid, 0 mismatch, -1 failed

  // ---- Frame pipeline settings and state
  std::atomic<uint8_t> modeCorrected{0};  // corrected images without detection
  std::atomic<uint8_t> modeRawWindow{0};  // the raw crop window without detection
  std::atomic<uint8_t> modeFullFrame{0};  // whole raw frames
  std::array<uint16_t, kParamBlockWordCount> paramBlock{};  // copy of the EEPROM block, word 14 checksum
  ReaderDevice* selfRef = nullptr;                      // the record itself, from capture start
  // The geometry fields (crop window, corrected and canvas sizes, trapezoid span, map
  // coefficients, invertImage, rawOrientation, placementFlip, detector limits) as one geometry:
  // control calls publish a whole new one, the frame thread takes it between two frames.
  GeometryExchange geometry;
  // The working buffers (workFrame, correctedImage, backgroundImage, filterWork, outputImage),
  // taken at once when the parameter block has proved valid at open.
  std::unique_ptr<FrameBuffers> buffers;
  std::atomic<int32_t> geometryMode{0};  // EEPROM byte 140; 1 selects the trapezoid correction
  std::atomic<int32_t> callbackContext{0};
  std::atomic<int32_t> emptyTextureLimit{0};
  std::atomic<int32_t> prevFingerAbsent{0};
  std::atomic<int32_t> fingerAbsent{0};
  std::atomic<int32_t> backgroundTaken{0};
  std::atomic<int32_t> FilterBackground{0};
  std::atomic<int32_t> VerticalCorrected{0};
  std::atomic<int32_t> MirrorCorrected{0};
  std::atomic<int32_t> ForceCheckFingerLeave{0};

  // ---- Transport and reader description
  int32_t compositeDevice = 0;  // 1 when the camera is interface 0 of a composite device
  int32_t libusbType = 0;       // transport kind: 0 camera kind, 1 USB kind 1, 2 USB kind 2
  int32_t readerCount = 0;      // matching readers found at open
  std::array<CaptureDeviceName, kCaptureDeviceSlots> deviceNames{};
  int32_t sensorType = 0;
  int32_t ReaderInternalModel = 0;
  std::atomic<int32_t> SensorExposure{0};
  std::atomic<int32_t> SupportAuxDevice{0};
  int32_t osMajorVersion = 0;
  uint16_t Version = 0;  // EEPROM layout version
  std::atomic<int32_t> CalcCounts{0};
  std::atomic<int32_t> MaxLuma{0};
  std::atomic<int32_t> MinLuma{0};
  std::atomic<int32_t> infoPause{0};  // 1 while an information request needs the USB bus
  AutoResetEvent frameEvent;          // signalled by the USB frame thread after each pass
};

}  // namespace sivrek
