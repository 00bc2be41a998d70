// The reader's control codes and information items: what CtrlReader (and CtrlReaderBlock) change
// on the open reader, and what GetReaderInfo reads from it.
//
// ReaderControls holds the process-wide values the codes and items need beside the reader record:
// the Host (clock, log, the pending auxiliary controls, clientReaderModel), the USB transport of
// the USB kinds, the USB frame thread's run flag, and how the geometry is set up again on a
// record after a parameter-block re-read. The reader layer owns one and hands its
// ApplyControlCode and GetInfoItem calls to it. Both may run on several client threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "core/reader_layer.h"
#include "device/reader_device.h"
#include "registers/register_device.h"

namespace sivrek {

class Host;
class DiagnosticLog;
class UsbTransport;

// ---- Control codes. Number codes take the client's 32-bit value; block codes take a data block
// of the layout named beside them (16-bit words and 32-bit integers little-endian).
inline constexpr int32_t kControlCropWindow = 990;       // block, 8 bytes: x, y, width, height
inline constexpr int32_t kControlDeliveryMode = 991;     // number
inline constexpr int32_t kControlParamBlock = 992;       // block, 34 bytes: offset, length, block
inline constexpr int32_t kControlHeaderBlock = 994;      // block, 10 bytes
inline constexpr int32_t kControlGeometryMode = 996;     // block, 1 byte
inline constexpr int32_t kControlExposure = 997;         // block, 4 bytes: signed exposure
inline constexpr int32_t kControlSensorExposure = 998;   // number: its low byte
inline constexpr int32_t kControlRawWrite = 999;         // block, 6 + n bytes
inline constexpr int32_t kControlEepromText = 1001;      // block, 40 bytes
inline constexpr int32_t kControlLayoutVersion = 1002;   // block, 2 bytes
inline constexpr int32_t kControlReaderModel = 1003;     // block, 2 bytes
// 1004, the client reader model, is kControlClientReaderModel (core/reader_layer.h).
inline constexpr int32_t kControlSensorType = 1005;      // block, 2 bytes
inline constexpr int32_t kControlAuxOutput = 1006;       // number: level in byte 0, selector byte 1
inline constexpr int32_t kControlRawRead = 9991;         // block, 6 + n bytes

// Block sizes of the fixed layouts, and the request part of the raw-access blocks.
inline constexpr std::size_t kCropBlockSize = 8;
inline constexpr std::size_t kParamWriteBlockSize = 34;
inline constexpr std::size_t kExposureBlockSize = 4;
inline constexpr std::size_t kWordBlockSize = 2;
inline constexpr std::size_t kRawRequestSize = 6;

// Values of code 991.
inline constexpr int32_t kDeliveryRawWindow = 36;
inline constexpr int32_t kDeliveryCorrected = 37;
inline constexpr int32_t kDeliveryFullFrame = 38;

// Code 1006 on the USB kinds: selectors 3, 2, 5 travel as 1, 0, 2; level 255 as 1.
inline constexpr int32_t kAuxSelectorMap[][2] = {{3, 1}, {2, 0}, {5, 2}};
inline constexpr int32_t kUsbAuxLevelOn = 1;

// ---- Information items.
inline constexpr int32_t kInfoCanvasWidth = 201;
inline constexpr int32_t kInfoCanvasHeight = 202;
inline constexpr int32_t kInfoConstantTwo = 203;
inline constexpr int32_t kInfoResolution = 204;
inline constexpr int32_t kInfoParamBlock = 205;
inline constexpr int32_t kInfoProductName = 206;
inline constexpr int32_t kInfoEepromText = 207;
inline constexpr int32_t kInfoReaderCount = 208;
inline constexpr int32_t kInfoParamsOk = 209;
inline constexpr int32_t kInfoSupportAuxDevice = 210;
inline constexpr int32_t kInfoManufacturerName = 211;
inline constexpr int32_t kInfoSensorExposure = 300;
inline constexpr int32_t kInfoDeviceIds = 1921;
inline constexpr int32_t kInfoRawRead = 9991;

inline constexpr int32_t kInfoConstantTwoValue = 2;
inline constexpr int32_t kInfoResolutionValue = 500;  // the fixed value sent with each image
// The longest raw read that fits the exchange buffer behind its 6-byte request.
inline constexpr int32_t kInfoRawReadLimit =
    static_cast<int32_t>(kExchangeBufferSize - kRawRequestSize);

// ---- The hand-shake with the USB frame thread.
inline constexpr uint32_t kFramePassWaitMs = 500;  // the longest an item waits for frameEvent
inline constexpr uint32_t kFramePassPollMs = 5;    // how often it looks

// How a record's geometry is set up again from its paramBlock (code 991 value 37).
using GeometrySetupFn = std::function<void(ReaderDevice& device)>;

// The geometry set-up the reader layer uses when it has no other: GeometrySetup on the record's
// paramBlock, productId and geometryMode, against the raw frame of the record's transport kind
// (320 x 480 for USB kind 2, 640 x 480 otherwise), published to the frame thread. Refusals are
// logged to `log` (may be null).
void SetUpRecordGeometry(ReaderDevice& device, DiagnosticLog* log);

// Keeps a record's infoPause at 1 while any information request on it is in progress. Two
// requests that overlap share the one flag: the flag goes back to 0 only when the last of them
// ends, so the frame thread never starts a transfer under a request that is still running.
class InfoPauseTurns {
 public:
  InfoPauseTurns() = default;
  InfoPauseTurns(const InfoPauseTurns&) = delete;
  InfoPauseTurns& operator=(const InfoPauseTurns&) = delete;

  void Begin(ReaderDevice& device);
  void End(ReaderDevice& device);
  // Requests in progress on `device`.
  int32_t InProgress(const ReaderDevice& device);

 private:
  std::mutex lock_;
  std::map<const ReaderDevice*, int32_t> inProgress_;
};

class ReaderControls {
 public:
  // `usb` is the process's USB transport (null when the host has none); `frameThreadRunning` is
  // the USB frame thread's run flag; `geometrySetup` sets up a record's geometry from its
  // paramBlock (SetUpRecordGeometry when not given). All of them outlive this object.
  ReaderControls(Host& host, UsbTransport* usb, std::atomic<bool>& frameThreadRunning,
                 GeometrySetupFn geometrySetup = {});

  ReaderControls(const ReaderControls&) = delete;
  ReaderControls& operator=(const ReaderControls&) = delete;

  // A control code with its value and, for the block codes, its block; `device` is null when no
  // reader is open (every code but 1004 then answers -2). A block code without a block, or with
  // a block shorter than its layout, answers 0 and changes nothing.
  int32_t ApplyControlCode(ReaderDevice* device, int32_t code, int32_t value, ByteArray block);

  // An information item. The client's input is in the first 16 bytes of `exchange`; the reply is
  // left at its start and never runs past its 64 bytes. The number of reply bytes, 0 when there
  // is none, a negative read result for item 9991, -2 without a reader.
  int32_t GetInfoItem(ReaderDevice* device, int32_t item, ExchangeBuffer exchange);

  InfoPauseTurns& infoPauseTurns() { return pauses_; }

 private:
  RegisterDevice RegistersOf(ReaderDevice& device) const;

  int32_t DeliveryMode(ReaderDevice& device, int32_t value);
  int32_t CropWindow(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t WriteParamBlock(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t Exposure(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t SensorExposure(ReaderDevice& device, int32_t value);
  int32_t RawWrite(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t RawRead(ReaderDevice& device, std::span<uint8_t> block);
  int32_t AuxOutput(ReaderDevice& device, int32_t value);

  void WaitForFramePass(ReaderDevice& device);
  int32_t Item(ReaderDevice& device, int32_t item, ExchangeBuffer exchange);
  int32_t EepromTextItem(ReaderDevice& device, ExchangeBuffer exchange);
  int32_t RawReadItem(ReaderDevice& device, ExchangeBuffer exchange);

  Host& host_;
  UsbTransport* usb_;
  std::atomic<bool>& frameThreadRunning_;
  GeometrySetupFn geometrySetup_;
  InfoPauseTurns pauses_;
  std::mutex eepromTextLock_;  // item 207's use of the record's eepromText
};

}  // namespace sivrek
