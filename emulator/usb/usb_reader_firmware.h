// The firmware of an emulated reader of USB kind 1 or 2: its descriptors (the reader's vendor id,
// a product id and release number that select the kind, manufacturer and product strings, one
// bulk IN endpoint for frames), 256 bytes of reader memory holding the EEPROM image behind the
// memory requests, the open notice, the auxiliary outputs, frame triggers and the bulk frames they
// start. Faults can be switched on at any time: a chosen request refused, unanswered or answered
// without data, frames cut short or never sent, the reader pulled out in the middle of a frame.
//
// Thread-safe: the host drives it from the USB frame thread and from client threads at once, and
// the umockdev attachment from umockdev's own thread.
//
// How the firmware sends frames: a frame trigger renders one frame from the frame source and
// streams it into the bulk IN transfers pending at that moment, oldest first; a transfer completes
// when it is full or when the frame ends in it (a short transfer). Bytes for which no transfer is
// pending are lost, as with the reader's small line buffer: the host must submit its transfer
// before it triggers. Kind 1 knows the OUT trigger only; kind 2 answers both triggers (it keeps the
// OUT trigger of the first kind).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/usb_reader_protocol.h"
#include "emulator/usb/emulated_usb_device.h"
#include "emulator/usb/frame_source.h"
#include "emulator/usb/usb_descriptors.h"
#include "sivrek/reader_kind.h"

namespace sivrek::emulator {

inline constexpr uint16_t kKind1ProductId = 0x0821;
inline constexpr uint16_t kKind1ReleaseNumber = 0x0106;
inline constexpr uint16_t kKind2ProductId = kUsbKind2ProductId;
inline constexpr uint16_t kKind2ReleaseNumber = kUsbKind2ReleaseNumber;
inline constexpr char kReaderManufacturer[] = "Morvane Inc.";
inline constexpr char kKind1Product[] = "USB Fingerprint Reader";
inline constexpr char kKind2Product[] = "USB Fingerprint Reader S";
inline constexpr uint8_t kFrameEndpoint = 0x82;   // bulk IN
inline constexpr uint8_t kStatusEndpoint = 0x81;  // interrupt IN, only with firstEndpointNotBulk
inline constexpr uint8_t kStringManufacturer = 1;
inline constexpr uint8_t kStringProduct = 2;
inline constexpr uint8_t kStringSerial = 3;

struct UsbReaderConfig {
  ReaderKind kind = ReaderKind::UsbKind1;
  uint16_t productId = kKind1ProductId;
  uint16_t releaseNumber = kKind1ReleaseNumber;
  std::string manufacturer = kReaderManufacturer;
  std::string product = kKind1Product;
  std::string serial = "0001";
  // The initial reader memory (EEPROM image): up to 256 bytes from address 0; what it does not
  // cover reads 0xFF, like erased EEPROM; bytes past 256 are ignored.
  std::vector<uint8_t> memory;
  // Where frames come from; a flat frame of the empty-sensor level when not given.
  std::shared_ptr<FrameSource> frames;
  // A descriptor fault: interface 0 lists an interrupt endpoint before the bulk endpoint.
  bool firstEndpointNotBulk = false;

  // The usual reader of each kind, with the given memory image.
  static UsbReaderConfig Kind1(std::vector<uint8_t> memory = {});
  static UsbReaderConfig Kind2(std::vector<uint8_t> memory = {});
};

// What a faulty request does instead of its work.
enum class RequestFault {
  kNone,
  kRefuse,   // stalls
  kTimeout,  // never answers
  kNoData,   // an IN request answers with no data stage bytes (OUT requests behave normally)
};

inline constexpr int kFaultForever = -1;

class UsbReaderFirmware final : public EmulatedUsbDevice {
 public:
  explicit UsbReaderFirmware(UsbReaderConfig config);
  ~UsbReaderFirmware() override;

  UsbReaderFirmware(const UsbReaderFirmware&) = delete;
  UsbReaderFirmware& operator=(const UsbReaderFirmware&) = delete;

  ReaderKind kind() const { return config_.kind; }
  int FrameWidth() const;
  int FrameHeight() const { return kUsbFrameHeight; }
  std::size_t FrameSize() const;

  // ---- EmulatedUsbDevice
  std::vector<uint8_t> DeviceDescriptor() const override;
  std::vector<uint8_t> ConfigurationDescriptor() const override;
  bool Plugged() const override;
  void Unplug() override;
  bool SetConfiguration(uint8_t value) override;
  ControlResult Control(const UsbSetup& setup, std::span<uint8_t> data) override;
  BulkSubmitResult SubmitBulkIn(uint8_t endpoint, std::span<uint8_t> buffer,
                                BulkTransferId id) override;
  bool CancelBulk(BulkTransferId id) override;
  void SetEvents(UsbDeviceEvents events) override;

  // ---- Faults. Each applies to the next `times` occasions (kFaultForever: until cleared).
  // Vendor request `request` (one of the kRequest... numbers) fails as `fault`.
  void SetRequestFault(uint8_t request, RequestFault fault, int times = kFaultForever);
  // Requests for string descriptors (GET_DESCRIPTOR of type 3) fail as `fault`.
  void SetStringFault(RequestFault fault, int times = kFaultForever);
  // Frames stop after `bytes` bytes.
  void SetShortFrames(std::size_t bytes, int times = kFaultForever);
  // Frame triggers are acknowledged, but no frame follows.
  void IgnoreFrameTriggers(int times = kFaultForever);
  // The next frame stops after `bytes` bytes and the reader is pulled out at that point.
  void UnplugDuringNextFrame(std::size_t bytes);
  void ClearFaults();
  // A worn EEPROM cell: the byte at `address` reads `stuck` from now on and ignores writes.
  void WearOutCell(std::size_t address, uint8_t stuck);

  // ---- What the reader has seen and holds.
  std::array<uint8_t, kUsbReaderMemorySize> Memory() const;
  void WriteMemory(std::size_t address, std::span<const uint8_t> bytes);
  std::optional<uint8_t> AuxLevel(uint8_t selector) const;      // last level set, if any
  std::vector<std::pair<uint8_t, uint8_t>> AuxHistory() const;  // (selector, level), in order
  int OpenNotices() const;
  int FrameTriggers() const;    // triggers accepted, both kinds of trigger
  uint64_t FramesSent() const;  // frames that went out whole
  uint64_t FramesLost() const;  // frames of which some bytes found no transfer pending
  std::size_t PendingTransfers() const;
  // The control requests received, oldest first. This and the auxiliary history keep the last
  // kHistorySize entries.
  std::vector<UsbSetup> Requests() const;
  static constexpr std::size_t kHistorySize = 1024;

 private:
  struct Fault {
    RequestFault fault = RequestFault::kNone;
    int times = 0;
  };
  struct PendingTransfer {
    BulkTransferId id;
    std::span<uint8_t> buffer;
    std::size_t filled;
  };

  ControlResult VendorRequestLocked(const UsbSetup& setup, std::span<uint8_t> data);
  bool TakeCountedLocked(int& times);
  void SendFrameLocked();
  void UnplugLocked();

  const UsbReaderConfig config_;
  const UsbDeviceDescriptor deviceDescriptor_;
  const UsbConfigDescriptor configDescriptor_;
  const StandardDescriptors standard_;
  const std::shared_ptr<FrameSource> frames_;

  mutable std::mutex lock_;
  UsbDeviceEvents events_;
  bool plugged_ = true;
  uint8_t configuration_ = 1;  // the host's USB stack configured the reader on arrival
  std::array<uint8_t, kUsbReaderMemorySize> memory_{};
  std::array<bool, kUsbReaderMemorySize> worn_{};  // cells that keep their value
  std::map<uint8_t, uint8_t> auxLevels_;
  std::deque<std::pair<uint8_t, uint8_t>> auxHistory_;
  int openNotices_ = 0;
  int frameTriggers_ = 0;
  uint64_t frameSequence_ = 0;
  uint64_t framesSent_ = 0;
  uint64_t framesLost_ = 0;
  std::deque<UsbSetup> requests_;
  std::deque<PendingTransfer> pending_;
  std::vector<uint8_t> frame_;  // the frame being sent, reused

  std::map<uint8_t, Fault> requestFaults_;
  Fault stringFault_{RequestFault::kNone, 0};
  std::size_t shortFrameBytes_ = 0;
  int shortFrameTimes_ = 0;
  int ignoreTriggerTimes_ = 0;
  std::optional<std::size_t> unplugAfterBytes_;
};

}  // namespace sivrek::emulator
