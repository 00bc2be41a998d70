// The record of the open reader. It lives from a successful initVideo to closeVideo and owns its
// buffers, its register channel and its capture objects; the supervisor holds it, and client calls
// take a share of it for the length of the call.
//
// The record is made of parts, each with its own writers:
//   ReaderIdentity     (device/reader_identity.h) the capture graph's discovery and the USB open;
//   CaptureObjects     (device/capture_graph.h)   the open: register channel, filter and graph;
//   ReaderEeprom       the open's EEPROM reads; the control codes that write the EEPROM again;
//   ReaderTuning       the tuning-file loaders at open (param_loaders.h);
//   DeliverySwitches   control code 991;
//   IntakeState        the intakes on the capture thread (and the capture start, which resets it);
//   CaptureTurns       capture start and stop, and control code 991 on a running camera.
// The USB bus's turns between information requests and the USB frame thread are not the
// record's: they belong to the one USB bus, and the frame loop (usb_frame_loop.h) keeps them.
// Functions that write one part take that part, so a module's signature says what it may change.
//
// A new record is empty: every number zero, every text empty, no buffer allocated. Releasing a
// record, whole or half built, is its destructor. Words that one thread writes while another polls
// them are atomics; the rest are written while the reader is being opened, before the record is
// published, or on the thread that reads them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "device/capture_graph.h"
#include "device/reader_identity.h"
#include "pipeline/geometry.h"
#include "pipeline/pipeline_state.h"
#include "platform/annotated_mutex.h"
#include "registers/eeprom_map.h"

namespace sivrek {

class CSampleGrabberCB;

// What the EEPROM says about the reader, read at open.
struct ReaderEeprom {
  ReaderText eepromText{};  // the EEPROM's 40-byte text in the first 40 bytes, on request
  uint16_t Version = 0;     // EEPROM layout version
  int32_t ReaderInternalModel = 0;
  int32_t osMajorVersion = 0;            // the system's, when the reader was opened
  std::atomic<int32_t> geometryMode{0};  // EEPROM byte 140; 1 selects the trapezoid correction
  std::atomic<int32_t> ParamsOk{0};  // last parameter-block read: 1 valid, 0 mismatch, -1 failed
  // Copy of the EEPROM block, word 14 checksum. Re-reads at capture start and by control code
  // 991 run on different threads: the block is read into a copy of its own and changes whole,
  // under paramBlockLock, and is read whole (ParamBlockOf).
  Mutex paramBlockLock;
  std::array<uint16_t, kParamBlockWordCount> paramBlock SIVREK_GUARDED_BY(paramBlockLock){};
};

using ParamBlockWords = std::array<uint16_t, kParamBlockWordCount>;

inline ParamBlockWords ParamBlockOf(ReaderEeprom& eeprom) {
  const MutexLock lock(eeprom.paramBlockLock);
  return eeprom.paramBlock;
}

inline void PublishParamBlock(ReaderEeprom& eeprom, const ParamBlockWords& block) {
  const MutexLock lock(eeprom.paramBlockLock);
  eeprom.paramBlock = block;
}

// The tuning file's settings of the reader, which the loaders write at open. sensorType and
// SensorExposure are read from the reader first, and the loaders may replace them; control codes
// 998 and 1005 write them again.
struct ReaderTuning {
  int32_t sensorType = 0;
  std::atomic<int32_t> SensorExposure{0};
  std::atomic<int32_t> SupportAuxDevice{0};
  std::atomic<int32_t> FilterBackground{0};
  std::atomic<int32_t> VerticalCorrected{0};
  std::atomic<int32_t> MirrorCorrected{0};
  std::atomic<int32_t> ForceCheckFingerLeave{0};
  std::atomic<int32_t> CalcCounts{0};
  std::atomic<int32_t> MaxLuma{0};
  std::atomic<int32_t> MinLuma{0};
};

// What the intakes deliver instead of detected fingers (control code 991).
struct DeliverySwitches {
  std::atomic<uint8_t> modeCorrected{0};  // corrected images without detection
  std::atomic<uint8_t> modeRawWindow{0};  // the raw crop window without detection
  std::atomic<uint8_t> modeFullFrame{0};  // whole raw frames
};

// The intakes' state between two frames.
struct IntakeState {
  std::atomic<int32_t> callbackContext{0};
  std::atomic<int32_t> emptyTextureLimit{0};
  std::atomic<int32_t> prevFingerAbsent{0};
  std::atomic<int32_t> fingerAbsent{0};
  std::atomic<int32_t> backgroundTaken{0};
  // The detector's verdict on the last frame it examined, and on the last one that had something
  // on the sensor (DetectorFigures::Pack words; 0 is no-finger without figures). Capture start
  // clears both; information item 301 reads them without a bus turn.
  std::atomic<uint64_t> lastVerdict{0};
  std::atomic<uint64_t> lastContactVerdict{0};
};

// Capture start and stop run on the supervisor thread, control code 991 on a client's thread; on a
// camera both stop and run its graph, and capture start fills in the intake's start record. They
// take turns under captureLock, and 991 runs the graph again only while capture is started.
struct CaptureTurns {
  Mutex captureLock;
  // Capture started and not stopped since.
  bool captureStarted SIVREK_GUARDED_BY(captureLock) = false;
};

struct ReaderDevice : ReaderIdentity,
                      CaptureObjects,
                      ReaderEeprom,
                      ReaderTuning,
                      DeliverySwitches,
                      IntakeState,
                      CaptureTurns {
  ReaderDevice() = default;
  // The capture graph goes first: once it is released no sample callback can run any more, so
  // nothing that follows is touched by a streaming thread while it is taken apart.
  ~ReaderDevice() {
    ReleaseGraph();
    buffers.reset();
    registerChannel.reset();
    grabberCallback.reset();
  }
  ReaderDevice(const ReaderDevice&) = delete;
  ReaderDevice& operator=(const ReaderDevice&) = delete;

  std::shared_ptr<CSampleGrabberCB> grabberCallback;  // the camera intake object

  // The geometry fields (crop window, corrected and canvas sizes, trapezoid span, map
  // coefficients, invertImage, rawOrientation, placementFlip, detector limits) as one geometry:
  // control calls publish a whole new one, the frame thread takes it between two frames.
  GeometryExchange geometry;
  // The working buffers (workFrame, correctedImage, backgroundImage, filterWork, outputImage),
  // taken at once when the parameter block has proved valid at open.
  std::unique_ptr<FrameBuffers> buffers;
};

class DiagnosticLog;

// Sets up the record's geometry from its parameter block: GeometrySetup on paramBlock, productId
// and geometryMode, against the raw frame of the record's transport kind (320 x 480 for USB kind
// 2, 640 x 480 otherwise), published whole to the frame thread. Refusals are logged to `log` (may
// be null). Returns the set-up's result (1 valid).
int32_t SetUpRecordGeometry(ReaderDevice& device, DiagnosticLog* log);

}  // namespace sivrek
