// The reader's control codes and information items: what CtrlReader (and CtrlReaderBlock) change
// on the open reader, and what GetReaderInfo reads from it. The client interface reaches them as
// the core's ReaderCodes; they work on the reader layer's record, its USB frame loop (the bus
// turns of the information items that need the bus, the auxiliary outputs) and, through the
// register channel, the reader. Both calls may run on several client threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/reader_layer.h"
#include "reader/reader_device.h"
#include "reader/usb_frame_loop.h"
#include "registers/register_device.h"

namespace sivrek {

class Host;

// The codes, items and block layouts are the client interface's (sivrek/client.h).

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

class ReaderControls final : public ReaderCodes {
 public:
  // `frameLoop` is the reader layer's USB frame loop; `geometrySetup` sets up a record's geometry
  // from its paramBlock (SetUpRecordGeometry when not given). Both outlive this object.
  ReaderControls(Host& host, UsbFrameLoop& frameLoop, GeometrySetupFn geometrySetup = {});

  ReaderControls(const ReaderControls&) = delete;
  ReaderControls& operator=(const ReaderControls&) = delete;

  // A control code with its value and, for the block codes, its block; `device` is null when no
  // reader is open (every code but 1004 then answers -2). A block code without a block, or with
  // a block shorter than its layout, answers 0 and changes nothing.
  int32_t ApplyControlCode(ReaderDevice* device, int32_t code, int32_t value,
                           ByteArray block) override;

  // An information item. The client's input is in the first 16 bytes of `exchange`; the reply is
  // left at its start and never runs past its 64 bytes. The number of reply bytes, 0 when there
  // is none, a negative read result for item 9991, -2 without a reader. An item that needs the
  // USB bus takes its turn on the frame loop first.
  int32_t GetInfoItem(ReaderDevice* device, int32_t item, ExchangeBuffer exchange) override;

 private:
  int32_t DeliveryMode(ReaderDevice& device, int32_t value);
  void SwitchDelivery(ReaderDevice& device, int32_t value);
  int32_t CropWindow(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t WriteParamBlock(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t Exposure(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t SensorExposure(ReaderDevice& device, int32_t value);
  int32_t RawWrite(ReaderDevice& device, std::span<const uint8_t> block);
  int32_t RawRead(ReaderDevice& device, std::span<uint8_t> block);
  int32_t Item(ReaderDevice& device, int32_t item, ExchangeBuffer exchange);
  int32_t EepromTextItem(ReaderDevice& device, ExchangeBuffer exchange);
  static int32_t VerdictItem(const ReaderDevice& device, ExchangeBuffer exchange);
  int32_t RawReadItem(ReaderDevice& device, ExchangeBuffer exchange);

  Host& host_;
  UsbFrameLoop& frameLoop_;
  GeometrySetupFn geometrySetup_;
  std::mutex eepromTextLock_;  // item 207's use of the record's eepromText
};

}  // namespace sivrek
