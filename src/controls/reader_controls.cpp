#include "controls/reader_controls.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "core/host.h"
#include "device/usb_reader_protocol.h"
#include "pipeline/geometry.h"
#include "reader/aux_output.h"
#include "reader/reader_registers.h"
#include "registers/eeprom_blocks.h"
#include "registers/eeprom_map.h"
#include "registers/sensor_registers.h"

namespace sivrek {
namespace {

constexpr auto relaxed = std::memory_order_relaxed;

constexpr uint8_t kErasedTextByte = 0xFF;
constexpr uint16_t kFlipLayoutVersion = 8;  // from this layout on the raw orientation is a row flip

bool IsUsbKind(const ReaderDevice& device) {
  return device.libusbType == kTransportUsbKind1 || device.libusbType == kTransportUsbKind2;
}

uint16_t Word(std::span<const uint8_t> bytes, std::size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

void PutWord(std::span<uint8_t> bytes, std::size_t offset, uint16_t word) {
  bytes[offset] = static_cast<uint8_t>(word & 0xFF);
  bytes[offset + 1] = static_cast<uint8_t>(word >> 8);
}

// The block of a block code when it holds at least `size` bytes; none otherwise (no block, as
// CtrlReader hands on, or one shorter than its layout).
std::optional<std::span<uint8_t>> BlockOf(const ByteArray& block, std::size_t size) {
  if (!block || block->size() < size) return std::nullopt;
  return *block;
}

// How many of `count` bytes from `address` on the raw-access codes and item 9991 may touch. None
// below the raw area at 200. On the USB kinds only the low 8 bits of an address travel, so the
// transport reaches addresses up to 255 and no further: a range running past them would wrap
// round onto the identity and calibration bytes at the bottom of the EEPROM. A write must fit
// whole (else it is refused); a read is cut to the bytes that can be reached.
int32_t RawReach(const ReaderDevice& device, int64_t address, int32_t count) {
  if (address < kRawAreaAddress || count <= 0) return 0;
  if (IsUsbKind(device)) {
    const int64_t end = static_cast<int64_t>(kUsbReaderMemorySize);
    if (address >= end) return 0;
    return static_cast<int32_t>(std::min<int64_t>(count, end - address));
  }
  return count;
}

// Writes `text` (at most `limit` characters, ending at its first zero) into the exchange buffer
// with its terminating zero and answers its length without the zero. A text that does not fit
// the 64-byte buffer is cut after 63 characters, so the zero still fits and the client receives
// the first 63 characters.
int32_t PutText(ExchangeBuffer exchange, const char* text, std::size_t limit) {
  const std::size_t n = std::min(strnlen(text, limit), exchange.size() - 1);
  std::memcpy(exchange.data(), text, n);
  exchange[n] = 0;
  return static_cast<int32_t>(n);
}

int32_t PutNumber(ExchangeBuffer exchange, int32_t value) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%d", value);
  return PutText(exchange, text.data(), text.size());
}

int32_t PutReaderText(ExchangeBuffer exchange, const ReaderText& text) {
  return PutText(exchange, text.data(), text.size());
}

// Where on the delivered image a finger off the middle lies. The crop window reaches the canvas
// with its rows reversed by the placement, reversed again by a raw orientation step (a row flip,
// or a half turn before layout 8) and by a vertical correction (a row flip, or a half turn with
// the mirror key); the half turns reverse its columns too.
const char* SideOnImage(ContactSide side, const ReaderDevice& device) {
  const bool raw = device.geometry.Latest().rawOrientation != 0;
  const bool rawHalfTurn = raw && device.Version < kFlipLayoutVersion;
  const bool vertical = device.VerticalCorrected.load(relaxed) != 0;
  const bool verticalHalfTurn = vertical && device.MirrorCorrected.load(relaxed) != 0;
  const bool rowsReversed = (1 + (raw ? 1 : 0) + (vertical ? 1 : 0)) % 2 == 1;
  const bool columnsReversed = ((rawHalfTurn ? 1 : 0) + (verticalHalfTurn ? 1 : 0)) % 2 == 1;
  switch (side) {
    case ContactSide::kAbove:
      return rowsReversed ? "bottom" : "top";
    case ContactSide::kBelow:
      return rowsReversed ? "top" : "bottom";
    case ContactSide::kLeft:
      return columnsReversed ? "right" : "left";
    case ContactSide::kRight:
      return columnsReversed ? "left" : "right";
    case ContactSide::kMiddle:
      break;
  }
  return nullptr;
}

// One verdict word as text: its name, then its figures when the detector took them, and for a
// finger off the middle the part of the delivered image it lies in.
std::size_t FormatVerdict(const DetectorFigures& f, const ReaderDevice& device,
                          std::span<char> text) {
  std::size_t n = 0;
  auto add = [&](int written) {
    if (written > 0) n = std::min(n + static_cast<std::size_t>(written), text.size() - 1);
  };
  add(std::snprintf(text.data(), text.size(), "%s", VerdictName(f.verdict)));
  if (f.figures) {
    add(std::snprintf(text.data() + n, text.size() - n, " t=%d m=%d cov=%d", f.texture, f.change,
                      f.coverage));
  }
  const char* side = f.verdict == Verdict::kNotCentred ? SideOnImage(f.side, device) : nullptr;
  if (side != nullptr) add(std::snprintf(text.data() + n, text.size() - n, " on=%s", side));
  if (f.verdict == Verdict::kAccepted && f.settle != SettleCause::kNone) {
    add(std::snprintf(text.data() + n, text.size() - n, " %s frame=%d", SettleCauseName(f.settle),
                      f.settleFrame));
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------- ReaderControls

ReaderControls::ReaderControls(Host& host, UsbFrameLoop& frameLoop, GeometrySetupFn geometrySetup)
    : host_(host), frameLoop_(frameLoop), geometrySetup_(std::move(geometrySetup)) {
  if (!geometrySetup_) {
    geometrySetup_ = [this](ReaderDevice& device) { SetUpRecordGeometry(device, &host_.log); };
  }
}

int32_t ReaderControls::ApplyControlCode(ReaderDevice* device, int32_t code, int32_t value,
                                         ByteArray block) {
  if (code == kControlClientReaderModel) {
    host_.clientReaderModel.store(value, relaxed);
    return 0;
  }
  if (code == kControlSettleFinger) {
    host_.settleFinger.store(value != 0 ? 1 : 0, relaxed);
    return 0;
  }
  if (device == nullptr) return kNoReaderRecord;
  ReaderDevice& d = *device;

  // An EEPROM block of a fixed layout written as it stands at `address`.
  auto writeFixed = [&](int32_t address, std::size_t size) -> int32_t {
    const auto b = BlockOf(block, size);
    if (!b) return 0;
    const RegisterDevice registers = RegistersOf(d, host_.clock);
    return WriteEepromBlock(&registers, address, 0, static_cast<int32_t>(size), *b);
  };

  switch (code) {
    case kControlCropWindow: {
      const auto b = BlockOf(block, kCropBlockSize);
      return b ? CropWindow(d, *b) : 0;
    }
    case kControlDeliveryMode:
      return DeliveryMode(d, value);
    case kControlParamBlock: {
      const auto b = BlockOf(block, kParamWriteBlockSize);
      return b ? WriteParamBlock(d, *b) : 0;
    }
    case kControlHeaderBlock: {
      const auto b = BlockOf(block, static_cast<std::size_t>(kEepromHeaderSize));
      if (!b) return 0;
      // Only a camera of its own has its header written; other readers answer the block size.
      if (d.libusbType != kTransportCamera || d.compositeDevice != 0) return kEepromHeaderSize;
      const RegisterDevice registers = RegistersOf(d, host_.clock);
      return WriteEepromBlock(&registers, kEepromHeaderAddress, 0, kEepromHeaderSize, *b);
    }
    case kControlGeometryMode:
      return writeFixed(kGeometryModeAddress, 1);
    case kControlExposure: {
      const auto b = BlockOf(block, kExposureBlockSize);
      return b ? Exposure(d, *b) : 0;
    }
    case kControlSensorExposure:
      return SensorExposure(d, value);
    case kControlRawWrite: {
      const auto b = BlockOf(block, kRawRequestSize);
      return b ? RawWrite(d, *b) : 0;
    }
    case kControlEepromText:
      return writeFixed(kEepromTextAddress, static_cast<std::size_t>(kEepromTextSize));
    case kControlLayoutVersion:
      return writeFixed(kLayoutVersionAddress, kWordBlockSize);
    case kControlReaderModel:
      return writeFixed(kReaderModelAddress, kWordBlockSize);
    case kControlSensorType:
      return writeFixed(kSensorTypeAddress, kWordBlockSize);
    case kControlAuxOutput:
      return SetAuxOutput(d, value, frameLoop_, host_.clock);
    case kControlRawRead: {
      const auto b = BlockOf(block, kRawRequestSize);
      return b ? RawRead(d, *b) : 0;
    }
    default:
      return 0;
  }
}

int32_t ReaderControls::CropWindow(ReaderDevice& device, std::span<const uint8_t> block) {
  const uint16_t x = Word(block, 0);
  const uint16_t y = Word(block, 2);
  const uint16_t width = Word(block, 4);
  const uint16_t height = Word(block, 6);
  // The window reaches the frame thread with its next frame; one the geometry cannot take
  // (outside the raw frame, or one its correction cannot work with) is logged and left out.
  device.geometry.Update(
      [&](Geometry& g) { return SetCropWindow(g, x, y, width, height, &host_.log) == 1; });
  return 0;
}

int32_t ReaderControls::DeliveryMode(ReaderDevice& device, int32_t value) {
  // A camera's graph is stopped around the change, so that no sample is processed half in the
  // old mode and half in the new one. Capture start and stop on the supervisor thread stop and run
  // the same graph: the change takes its turn with them, and runs the graph again only while
  // capture is started, so a capture stopped meanwhile stays stopped.
  FilterGraph* graph = device.libusbType == kTransportCamera ? device.mediaControl.get() : nullptr;
  if (graph == nullptr) {
    SwitchDelivery(device, value);
    return 0;
  }
  const MutexLock captureTurn(device.captureLock);
  FilterState state = FilterState::Stopped;
  const bool wasRunning = Succeeded(graph->GetState(0, &state)) && state == FilterState::Running;
  if (wasRunning) graph->Stop();
  SwitchDelivery(device, value);
  if (wasRunning && device.captureStarted) graph->Run();
  return 0;
}

void ReaderControls::SwitchDelivery(ReaderDevice& device, int32_t value) {
  const uint8_t rawWindow = value == kDeliveryRawWindow ? 1 : 0;
  const uint8_t corrected = value == kDeliveryCorrected ? 1 : 0;
  const uint8_t fullFrame = value == kDeliveryFullFrame ? 1 : 0;
  // The switches being cleared go first, so the capture thread never sees two of them set.
  if (rawWindow == 0) device.modeRawWindow.store(0);
  if (corrected == 0) device.modeCorrected.store(0);
  if (fullFrame == 0) device.modeFullFrame.store(0);
  if (rawWindow != 0) device.modeRawWindow.store(1);
  if (corrected != 0) device.modeCorrected.store(1);
  if (fullFrame != 0) device.modeFullFrame.store(1);
  if (value != kDeliveryCorrected) return;

  // Read into a block of its own and published whole: two clients re-reading at once never
  // hand the geometry set-up a block half of one read and half of the other.
  const RegisterDevice registers = RegistersOf(device, host_.clock);
  ParamBlockWords block = ParamBlockOf(device);
  const int32_t ok = ReadParamBlock(&registers, block);
  if (ok >= 0) PublishParamBlock(device, block);
  device.ParamsOk.store(ok);
  // A block with a bad checksum leaves the geometry as it was; a failed read sets it up again
  // from the block as it stands.
  if (ok != 0) geometrySetup_(device);
}

int32_t ReaderControls::WriteParamBlock(ReaderDevice& device, std::span<const uint8_t> block) {
  const uint16_t offset = Word(block, 0);
  uint16_t length = Word(block, 2);
  if (length != kParamBlockSize || offset > kParamBlockSize - 1) return 0;
  if (offset + length > kParamBlockSize) length = static_cast<uint16_t>(kParamBlockSize - offset);

  const std::span<const uint8_t> bytes =
      block.subspan(4, static_cast<std::size_t>(kParamBlockSize));
  std::array<uint16_t, kParamBlockWordCount> words{};
  for (std::size_t k = 0; k < words.size(); ++k) words[k] = Word(bytes, 2 * k);
  if (ParamBlockChecksum(words) != words.back()) return 0;

  const RegisterDevice registers = RegistersOf(device, host_.clock);
  return WriteEepromBlock(&registers, kParamBlockAddress, offset, length, bytes);
}

int32_t ReaderControls::Exposure(ReaderDevice& device, std::span<const uint8_t> block) {
  if (device.libusbType != kTransportCamera) return 0;
  const auto x = static_cast<int32_t>(
      static_cast<uint32_t>(block[0]) | static_cast<uint32_t>(block[1]) << 8 |
      static_cast<uint32_t>(block[2]) << 16 | static_cast<uint32_t>(block[3]) << 24);
  const RegisterDevice registers = RegistersOf(device, host_.clock);
  if (device.geometry.Latest().invertImage != 0) {
    SetCameraExposure(&registers, x);
  } else {
    SetSensorExposure(&registers, x);
  }
  return 0;
}

int32_t ReaderControls::SensorExposure(ReaderDevice& device, int32_t value) {
  const RegisterDevice registers = RegistersOf(device, host_.clock);
  // The exposure byte is read at open only from layout version 7 on: an older layout is raised
  // to 7 first.
  if (device.Version < kSensorExposureLayoutVersion) {
    std::array<uint8_t, kWordBlockSize> version{};
    PutWord(version, 0, kSensorExposureLayoutVersion);
    // The code's result is the exposure byte's write; a version that did not take shows in the
    // next open's reads.
    static_cast<void>(WriteEepromBlock(&registers, kLayoutVersionAddress, 0,
                                       static_cast<int32_t>(version.size()), version));
  }
  const std::array<uint8_t, 1> exposure = {static_cast<uint8_t>(value & 0xFF)};
  return WriteEepromBlock(&registers, kSensorExposureAddress, 0, 1, exposure);
}

int32_t ReaderControls::RawWrite(ReaderDevice& device, std::span<const uint8_t> block) {
  const int32_t base = block[0];
  const int32_t offset = block[2];
  const int32_t count = block[4];
  if (block.size() < kRawRequestSize + static_cast<std::size_t>(count)) return 0;
  if (base < kRawAreaAddress || count == 0 ||
      RawReach(device, int64_t{base} + offset, count) != count) {
    return 0;
  }
  const RegisterDevice registers = RegistersOf(device, host_.clock);
  return WriteEepromBlock(&registers, base, offset, count, block.subspan(kRawRequestSize));
}

int32_t ReaderControls::RawRead(ReaderDevice& device, std::span<uint8_t> block) {
  const int32_t address = Word(block, 0);
  const int32_t asked = Word(block, 4);
  if (block.size() < kRawRequestSize + static_cast<std::size_t>(asked)) return 0;
  const int32_t count = RawReach(device, address, asked);
  if (count == 0) return 0;
  const RegisterDevice registers = RegistersOf(device, host_.clock);
  return ReadEepromBlock(&registers, address, count, block.subspan(kRawRequestSize));
}

// ---------------------------------------------------------------- information items

bool ItemNeedsBus(int32_t item) {
  return std::find(std::begin(kItemsWithoutBus), std::end(kItemsWithoutBus), item) ==
         std::end(kItemsWithoutBus);
}

int32_t ReaderControls::GetInfoItem(ReaderDevice* device, int32_t item, ExchangeBuffer exchange) {
  if (device == nullptr) return kNoReaderRecord;
  if (!ItemNeedsBus(item)) return Item(*device, item, exchange);
  const FrameBusTurns::BusTurn turn = frameLoop_.TakeBus();
  return Item(*device, item, exchange);
}

int32_t ReaderControls::Item(ReaderDevice& device, int32_t item, ExchangeBuffer exchange) {
  switch (item) {
    case kInfoLastVerdict:
      return VerdictItem(device, exchange);
    case kInfoCanvasWidth:
      return PutNumber(exchange, device.geometry.Latest().canvasWidth);
    case kInfoCanvasHeight:
      return PutNumber(exchange, device.geometry.Latest().canvasHeight);
    case kInfoConstantTwo:
      return PutNumber(exchange, kInfoConstantTwoValue);
    case kInfoResolution:
      return PutNumber(exchange, kImageResolution);
    case kInfoParamBlock: {
      // Read afresh; the reply is written only when the block is valid, and the item answers
      // the block's size in every case.
      const RegisterDevice registers = RegistersOf(device, host_.clock);
      std::array<uint16_t, kParamBlockWordCount> words{};
      if (ReadParamBlock(&registers, words) == 1) {
        for (std::size_t k = 0; k < words.size(); ++k) PutWord(exchange, 2 * k, words[k]);
      }
      return kParamBlockSize;
    }
    case kInfoProductName:
      return PutReaderText(exchange, device.productName);
    case kInfoEepromText:
      return EepromTextItem(device, exchange);
    case kInfoReaderCount:
      return PutNumber(exchange, device.readerCount);
    case kInfoParamsOk:
      return PutNumber(exchange, device.ParamsOk.load());
    case kInfoSupportAuxDevice:
      exchange[0] = static_cast<uint8_t>(device.SupportAuxDevice.load(relaxed) & 0xFF);
      return 1;
    case kInfoManufacturerName:
      return PutReaderText(exchange, device.manufacturerName);
    case kInfoSensorExposure:
      exchange[0] = static_cast<uint8_t>(device.SensorExposure.load(relaxed) & 0xFF);
      return 1;
    case kInfoDeviceIds:
      PutWord(exchange, 0, static_cast<uint16_t>(device.vendorId & 0xFFFF));
      PutWord(exchange, 2, static_cast<uint16_t>(device.productId & 0xFFFF));
      return 4;
    case kInfoRawRead:
      return RawReadItem(device, exchange);
    default:
      return 0;
  }
}

int32_t ReaderControls::VerdictItem(const ReaderDevice& device, ExchangeBuffer exchange) {
  // The latest verdict; when the sensor is empty now, also the last verdict on a frame that had
  // something on it, so that a client asking after the finger left still learns why it was not
  // taken.
  const DetectorFigures latest = DetectorFigures::Unpack(device.lastVerdict.load(relaxed));
  const uint64_t contactWord = device.lastContactVerdict.load(relaxed);
  std::array<char, kExchangeBufferSize> text{};
  std::size_t n = 0;
  if (latest.verdict == Verdict::kNoFinger && contactWord != 0) {
    // The empty sensor's own figures are left out, so that the longest pair still fits.
    n = static_cast<std::size_t>(std::max(
        0, std::snprintf(text.data(), text.size(), "%s last=", VerdictName(latest.verdict))));
    n += FormatVerdict(DetectorFigures::Unpack(contactWord), device,
                       std::span<char>(text).subspan(n));
  } else {
    n = FormatVerdict(latest, device, text);
  }
  return PutText(exchange, text.data(), n);
}

int32_t ReaderControls::EepromTextItem(ReaderDevice& device, ExchangeBuffer exchange) {
  const RegisterDevice registers = RegistersOf(device, host_.clock);
  std::array<uint8_t, kEepromTextSize> read{};
  const int32_t result = ReadEepromBlock(&registers, kEepromTextAddress, kEepromTextSize, read);
  if (result < 0) return 0;
  // eepromText is the record's own copy, kept between requests (a composite camera whose vendor
  // device cannot be selected reads nothing and answers the copy as it stands). It changes only
  // with a whole text, and requests that come at once take turns on it.
  std::lock_guard lock(eepromTextLock_);
  if (result == kEepromTextSize) {
    std::memcpy(device.eepromText.data(), read.data(), read.size());
    if (read[0] == kErasedTextByte) device.eepromText[0] = 0;
  }
  return PutReaderText(exchange, device.eepromText);
}

int32_t ReaderControls::RawReadItem(ReaderDevice& device, ExchangeBuffer exchange) {
  const int32_t address = Word(exchange, 0);
  // A count beyond what fits behind the request is cut to the 58 bytes that do: the client
  // receives the request and 58 bytes, 64 in all.
  const int32_t count =
      RawReach(device, address, std::min<int32_t>(Word(exchange, 4), kInfoRawReadLimit));
  if (count == 0) return 0;
  const RegisterDevice registers = RegistersOf(device, host_.clock);
  const int32_t read =
      ReadEepromBlock(&registers, address, count, exchange.subspan(kRawRequestSize));
  return read > 0 ? read + static_cast<int32_t>(kRawRequestSize) : read;
}

}  // namespace sivrek
