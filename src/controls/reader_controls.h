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
#include "reader/reader_device.h"
#include "registers/register_device.h"

namespace sivrek {

class Host;
class DiagnosticLog;
class UsbTransport;

// The codes, items and block layouts are the client interface's (sivrek/client.h).

// Code 1006 on the USB kinds: selectors 3, 2, 5 travel as 1, 0, 2; level 255 as 1.
inline constexpr int32_t kAuxSelectorMap[][2] = {{3, 1}, {2, 0}, {5, 2}};
inline constexpr int32_t kUsbAuxLevelOn = 1;

// ---- The hand-shake with the USB frame thread.
inline constexpr uint32_t kFramePassWaitMs = 500;  // the longest an item waits for frameEvent,
                                                   // and for the frame thread's turn before it
inline constexpr uint32_t kFramePassPollMs = 5;    // how often it looks

// Items answered from the record alone: they never touch the bus, so they take no pause and never
// wait for the USB frame thread. Every other item pauses the frame thread while it runs.
inline constexpr int32_t kItemsWithoutBus[] = {
    kInfoCanvasWidth,      kInfoCanvasHeight,   kInfoConstantTwo, kInfoResolution,
    kInfoProductName,      kInfoReaderCount,    kInfoParamsOk,    kInfoSupportAuxDevice,
    kInfoManufacturerName, kInfoSensorExposure, kInfoDeviceIds,   kInfoLastVerdict,
};
bool ItemNeedsBus(int32_t item);

// How a record's geometry is set up again from its paramBlock (code 991 value 37).
using GeometrySetupFn = std::function<void(ReaderDevice& device)>;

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
  int32_t DeliveryMode(ReaderDevice& device, int32_t value);
  int32_t CropWindow(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t WriteParamBlock(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t Exposure(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t SensorExposure(ReaderDevice& device, int32_t value);
  int32_t RawWrite(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t RawRead(ReaderDevice& device, std::span<uint8_t> block);
  int32_t AuxOutput(ReaderDevice& device, int32_t value);

  // The frame thread's turn before a request that needs the bus: see GetInfoItem.
  void WaitForFrameTurn(ReaderDevice& device);
  void WaitForFramePass(ReaderDevice& device);
  int32_t Item(ReaderDevice& device, int32_t item, ExchangeBuffer exchange);
  int32_t EepromTextItem(ReaderDevice& device, ExchangeBuffer exchange);
  static int32_t VerdictItem(const ReaderDevice& device, ExchangeBuffer exchange);
  int32_t RawReadItem(ReaderDevice& device, ExchangeBuffer exchange);

  Host& host_;
  UsbTransport* usb_;
  std::atomic<bool>& frameThreadRunning_;
  GeometrySetupFn geometrySetup_;
  InfoPauseTurns pauses_;
  // While the frame thread runs, requests that need the bus take it one at a time, and the frame
  // thread makes a pass between two of them: the record and its frame-pass count when the last
  // such request ended.
  std::mutex busTurnLock_;
  const ReaderDevice* lastBusRequestOn_ = nullptr;
  uint32_t passesAtLastBusRequest_ = 0;
  std::mutex eepromTextLock_;  // item 207's use of the record's eepromText
};

}  // namespace sivrek
