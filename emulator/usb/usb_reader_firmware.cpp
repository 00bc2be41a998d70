#include "emulator/usb/usb_reader_firmware.h"

#include <algorithm>
#include <cstring>

namespace sivrek::emulator {
namespace {

constexpr uint16_t kUsb20 = 0x0200;
constexpr uint8_t kClassVendorSpecific = 0xFF;
constexpr uint8_t kControlPacketSize = 64;
constexpr uint16_t kBulkPacketSize = 512;
constexpr uint16_t kInterruptPacketSize = 8;
constexpr uint8_t kInterruptInterval = 10;
constexpr uint8_t kBusPowered = 0x80;
constexpr uint8_t kMaxPower100mA = 50;  // in 2 mA units
constexpr uint8_t kReaderConfiguration = 1;

std::u16string Widen(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  // The step through unsigned char stops sign extension where char is signed: byte 0xE9 becomes
  // U+00E9, not U+FFE9.
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

UsbDeviceDescriptor MakeDeviceDescriptor(const UsbReaderConfig& c) {
  UsbDeviceDescriptor d;
  d.bcdUSB = kUsb20;
  d.bMaxPacketSize0 = kControlPacketSize;
  d.idVendor = kReaderVendorId;
  d.idProduct = c.productId;
  d.bcdDevice = c.releaseNumber;
  d.iManufacturer = kStringManufacturer;
  d.iProduct = kStringProduct;
  d.iSerialNumber = kStringSerial;
  d.bNumConfigurations = 1;
  return d;
}

UsbConfigDescriptor MakeConfigDescriptor(const UsbReaderConfig& c) {
  UsbInterfaceDescriptor alt;
  alt.bInterfaceNumber = 0;
  alt.bAlternateSetting = 0;
  alt.bInterfaceClass = kClassVendorSpecific;
  // The extra endpoint must go in ahead of the frame endpoint, so that a host which simply takes
  // the first endpoint meets one of the wrong type.
  if (c.firstEndpointNotBulk) {
    alt.endpoints.push_back(
        {kStatusEndpoint, kUsbEndpointTypeInterrupt, kInterruptPacketSize, kInterruptInterval});
  }
  alt.endpoints.push_back({kFrameEndpoint, kUsbEndpointTypeBulk, kBulkPacketSize, 0});
  UsbConfigDescriptor config;
  config.bConfigurationValue = kReaderConfiguration;
  config.bmAttributes = kBusPowered;
  config.bMaxPower = kMaxPower100mA;
  config.interfaces.push_back(UsbInterface{{alt}});
  return config;
}

}  // namespace

UsbReaderConfig UsbReaderConfig::Kind1(std::vector<uint8_t> memory) {
  UsbReaderConfig c;
  c.memory = std::move(memory);
  return c;
}

UsbReaderConfig UsbReaderConfig::Kind2(std::vector<uint8_t> memory) {
  UsbReaderConfig c;
  c.kind = ReaderKind::UsbKind2;
  c.productId = kKind2ProductId;
  c.releaseNumber = kKind2ReleaseNumber;
  c.product = kKind2Product;
  c.memory = std::move(memory);
  return c;
}

// The initialisers read config_ and not the parameter, which has been moved from; config_ must
// therefore be declared ahead of the members built from it.
UsbReaderFirmware::UsbReaderFirmware(UsbReaderConfig config)
    : config_(std::move(config)),
      deviceDescriptor_(MakeDeviceDescriptor(config_)),
      configDescriptor_(MakeConfigDescriptor(config_)),
      standard_{BuildDeviceDescriptor(deviceDescriptor_),
                BuildConfigurationDescriptor(configDescriptor_),
                {Widen(config_.manufacturer), Widen(config_.product), Widen(config_.serial)}},
      frames_(config_.frames ? config_.frames : std::make_shared<FlatFrameSource>()) {
  // Cells the supplied image does not cover stay at 0xFF, and an image longer than the memory is
  // cut.
  memory_.fill(0xFF);
  std::copy_n(config_.memory.begin(), std::min(config_.memory.size(), memory_.size()),
              memory_.begin());
  // Sized once, since the kind and with it the frame dimensions do not change after construction.
  frame_.resize(FrameSize());
}

UsbReaderFirmware::~UsbReaderFirmware() = default;

int UsbReaderFirmware::FrameWidth() const {
  return config_.kind == ReaderKind::UsbKind2 ? kUsbKind2FrameWidth : kUsbKind1FrameWidth;
}

std::size_t UsbReaderFirmware::FrameSize() const {
  return static_cast<std::size_t>(FrameWidth()) * static_cast<std::size_t>(FrameHeight());
}

std::vector<uint8_t> UsbReaderFirmware::DeviceDescriptor() const { return standard_.device; }

std::vector<uint8_t> UsbReaderFirmware::ConfigurationDescriptor() const {
  return standard_.configuration;
}

bool UsbReaderFirmware::Plugged() const {
  std::lock_guard lock(lock_);
  return plugged_;
}

void UsbReaderFirmware::Unplug() {
  std::lock_guard lock(lock_);
  UnplugLocked();
}

// Needs lock_ held. Each waiting transfer is reported as gone with the bytes it had received,
// oldest first, and the unplug event comes last. A transfer leaves the queue before its handler
// runs, and the handlers run under the lock. A second call does nothing.
void UsbReaderFirmware::UnplugLocked() {
  if (!plugged_) return;
  plugged_ = false;
  while (!pending_.empty()) {
    const PendingTransfer t = pending_.front();
    pending_.pop_front();
    if (events_.bulkCompleted) events_.bulkCompleted({t.id, BulkOutcome::kGone, t.filled});
  }
  if (events_.unplugged) events_.unplugged();
}

// Value 0 is accepted and leaves the device unconfigured: SubmitBulkIn then finds no endpoint,
// though transfers queued earlier stay in place.
bool UsbReaderFirmware::SetConfiguration(uint8_t value) {
  std::lock_guard lock(lock_);
  if (!plugged_) return false;
  if (value != 0 && value != kReaderConfiguration) return false;
  configuration_ = value;
  return true;
}

void UsbReaderFirmware::SetEvents(UsbDeviceEvents events) {
  std::lock_guard lock(lock_);
  events_ = std::move(events);
}

ControlResult UsbReaderFirmware::Control(const UsbSetup& setup, std::span<uint8_t> data) {
  std::lock_guard lock(lock_);
  if (!plugged_) return {ControlOutcome::kGone, 0};
  // Recorded before any fault or check, so refused requests show up in the history too. Beyond
  // kHistorySize the oldest entry is dropped.
  requests_.push_back(setup);
  if (requests_.size() > kHistorySize) requests_.pop_front();
  constexpr uint8_t kStandardIn = 0x80;
  constexpr uint16_t kStringDescriptorType = 3;
  // The counter test must stay last: it uses up one fault, and the tests before it make sure that
  // only string descriptor requests do so.
  if (setup.bmRequestType == kStandardIn && setup.bRequest == kRequestGetDescriptor &&
      (setup.wValue >> 8) == kStringDescriptorType && TakeCountedLocked(stringFault_.times)) {
    switch (stringFault_.fault) {
      case RequestFault::kRefuse:
        return {ControlOutcome::kStalled, 0};
      case RequestFault::kTimeout:
        return {ControlOutcome::kNoAnswer, 0};
      case RequestFault::kNoData:
        return {ControlOutcome::kDone, 0};
      case RequestFault::kNone:
        break;
    }
  }
  if (auto standard = AnswerStandardRequest(setup, data, standard_, configuration_)) {
    return *standard;
  }
  return VendorRequestLocked(setup, data);
}

// Decides whether a counted fault strikes now, and uses up one count. Zero means off, a positive
// count runs down and a negative one never ends: with 2 the calls give true, true, false, while -1
// gives true each time.
bool UsbReaderFirmware::TakeCountedLocked(int& times) {
  if (times == 0) return false;
  if (times > 0) --times;
  return true;
}

ControlResult UsbReaderFirmware::VendorRequestLocked(const UsbSetup& s, std::span<uint8_t> data) {
  constexpr ControlResult kStall{ControlOutcome::kStalled, 0};
  constexpr ControlResult kDone{ControlOutcome::kDone, 0};

  // Only the requests of the reader's kind, with their own request type, are known; anything
  // else stalls, as the reader's firmware does.
  const bool isKind2 = config_.kind == ReaderKind::UsbKind2;
  // First pass over the request: it only settles which direction the request must have, so that a
  // malformed one stalls before it can change state or use up a fault.
  uint8_t expectedType = 0;
  switch (s.bRequest) {
    case kRequestOpenNotice:
    case kRequestAuxControl:
    case kRequestFrameTriggerOut:
    case kRequestMemoryWrite:
      expectedType = kVendorOut;
      break;
    case kRequestMemoryRead:
      expectedType = kVendorIn;
      break;
    case kRequestFrameTriggerIn:
      if (!isKind2) return kStall;
      expectedType = kVendorIn;
      break;
    default:
      return kStall;
  }
  if (s.bmRequestType != expectedType) return kStall;
  const bool wantsOneByte = s.bRequest == kRequestMemoryRead;
  // Only the memory read has a data stage. Both frame triggers must ask for no bytes, even the one
  // sent in the IN direction, because the frame itself travels over the bulk endpoint.
  if (wantsOneByte ? s.wLength < 1 : s.wLength != 0) return kStall;

  RequestFault fault = RequestFault::kNone;
  if (auto it = requestFaults_.find(s.bRequest); it != requestFaults_.end()) {
    // The fault is copied out before the entry is erased on its last count. Entries with a
    // negative count stay until they are replaced or cleared.
    if (TakeCountedLocked(it->second.times)) fault = it->second.fault;
    if (it->second.times == 0) requestFaults_.erase(it);
  }
  switch (fault) {
    case RequestFault::kRefuse:
      return kStall;
    case RequestFault::kTimeout:
      return {ControlOutcome::kNoAnswer, 0};
    case RequestFault::kNoData:
      // An IN request ends here as done but without effect, so a trigger hit by this fault sends
      // no frame and is not counted. An OUT request has no data to withhold and carries on as
      // normal.
      if (expectedType == kVendorIn) return kDone;
      break;
    case RequestFault::kNone:
      break;
  }

  switch (s.bRequest) {
    case kRequestOpenNotice:
      ++openNotices_;
      return kDone;
    case kRequestAuxControl: {
      const auto selector = static_cast<uint8_t>(s.wIndex & 0xFF);
      const auto level = static_cast<uint8_t>(s.wValue & 0xFF);
      // The map holds the latest level for each selector, while the history below keeps the order
      // of the changes, repeats included.
      auxLevels_[selector] = level;
      auxHistory_.emplace_back(selector, level);
      if (auxHistory_.size() > kHistorySize) auxHistory_.pop_front();
      return kDone;
    }
    case kRequestMemoryWrite:
      // A write to a worn cell is still answered as done, so the host can notice the failure only
      // by reading the cell back.
      if (!worn_[s.wIndex & 0xFF]) memory_[s.wIndex & 0xFF] = static_cast<uint8_t>(s.wValue & 0xFF);
      return kDone;
    case kRequestMemoryRead:
      // The setup may ask for a byte while the caller supplies no room for one.
      if (data.empty()) return kStall;
      data[0] = memory_[s.wIndex & 0xFF];
      return {ControlOutcome::kDone, 1};
    case kRequestFrameTriggerOut:
    case kRequestFrameTriggerIn:
      // Counted before the ignore test, so FrameTriggers includes ignored triggers. These do not
      // render, advance the frame number or use up a short frame or a planned unplug.
      ++frameTriggers_;
      if (TakeCountedLocked(ignoreTriggerTimes_)) return kDone;
      SendFrameLocked();
      return kDone;
    default:
      return kStall;
  }
}

void UsbReaderFirmware::SendFrameLocked() {
  frames_->Render(frameSequence_++, FrameWidth(), FrameHeight(), frame_);

  std::size_t length = frame_.size();
  if (TakeCountedLocked(shortFrameTimes_)) length = std::min(length, shortFrameBytes_);
  const std::optional<std::size_t> unplugAt = std::exchange(unplugAfterBytes_, std::nullopt);
  if (unplugAt) length = std::min(length, *unplugAt);

  std::size_t sent = 0;
  while (sent < length && !pending_.empty()) {
    PendingTransfer& t = pending_.front();
    const std::size_t n = std::min(length - sent, t.buffer.size() - t.filled);
    std::memcpy(t.buffer.data() + t.filled, frame_.data() + sent, n);
    t.filled += n;
    sent += n;
    const bool full = t.filled == t.buffer.size();
    const bool frameEnded = sent == length && !unplugAt;
    if (full || frameEnded) {
      const PendingTransfer done = t;
      pending_.pop_front();
      if (events_.bulkCompleted) {
        events_.bulkCompleted({done.id, BulkOutcome::kCompleted, done.filled});
      }
    }
  }
  if (length == 0 && !unplugAt && !pending_.empty()) {
    // A frame of no bytes is a zero-length packet: it ends the oldest transfer at once.
    const PendingTransfer done = pending_.front();
    pending_.pop_front();
    if (events_.bulkCompleted) events_.bulkCompleted({done.id, BulkOutcome::kCompleted, 0});
  }
  if (sent < length)
    ++framesLost_;
  else if (length == frame_.size())
    ++framesSent_;
  if (unplugAt) UnplugLocked();
}

BulkSubmitResult UsbReaderFirmware::SubmitBulkIn(uint8_t endpoint, std::span<uint8_t> buffer,
                                                 BulkTransferId id) {
  std::lock_guard lock(lock_);
  if (!plugged_) return BulkSubmitResult::kGone;
  if (configuration_ != kReaderConfiguration || endpoint != kFrameEndpoint) {
    return BulkSubmitResult::kNoEndpoint;
  }
  // Only a view of the buffer is stored, and a later frame writes through it. The caller must keep
  // the memory alive until the transfer completes, is reported gone or is cancelled.
  pending_.push_back({id, buffer, 0});
  return BulkSubmitResult::kQueued;
}

// A cancelled transfer raises no event. False means the id is not waiting, for instance because it
// has already completed or the device was unplugged.
bool UsbReaderFirmware::CancelBulk(BulkTransferId id) {
  std::lock_guard lock(lock_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [id](const PendingTransfer& t) { return t.id == id; });
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

// Replaces any earlier fault for the same request. A negative count lasts until the fault is
// replaced or cleared.
void UsbReaderFirmware::SetRequestFault(uint8_t request, RequestFault fault, int times) {
  std::lock_guard lock(lock_);
  if (fault == RequestFault::kNone || times == 0) {
    requestFaults_.erase(request);
    return;
  }
  requestFaults_[request] = {fault, times};
}

void UsbReaderFirmware::SetStringFault(RequestFault fault, int times) {
  std::lock_guard lock(lock_);
  stringFault_ = {fault, fault == RequestFault::kNone ? 0 : times};
}

// A size at or above the full frame shortens nothing, yet such frames still use up the count.
void UsbReaderFirmware::SetShortFrames(std::size_t bytes, int times) {
  std::lock_guard lock(lock_);
  shortFrameBytes_ = bytes;
  shortFrameTimes_ = times;
}

void UsbReaderFirmware::IgnoreFrameTriggers(int times) {
  std::lock_guard lock(lock_);
  ignoreTriggerTimes_ = times;
}

// Waits for the next frame that is really sent. With 0 the device vanishes before any byte
// arrives; a size beyond the frame lets it all through first.
void UsbReaderFirmware::UnplugDuringNextFrame(std::size_t bytes) {
  std::lock_guard lock(lock_);
  unplugAfterBytes_ = bytes;
}

// Removes planned faults only: worn cells, memory contents, counters and histories stay. The short
// frame size may keep its old value, as a count of zero disables it.
void UsbReaderFirmware::ClearFaults() {
  std::lock_guard lock(lock_);
  requestFaults_.clear();
  stringFault_ = {RequestFault::kNone, 0};
  shortFrameTimes_ = 0;
  ignoreTriggerTimes_ = 0;
  unplugAfterBytes_.reset();
}

// Fixes the cell against the host's write requests from now on. Nothing here makes a worn cell
// writable again.
void UsbReaderFirmware::WearOutCell(std::size_t address, uint8_t stuck) {
  std::lock_guard lock(lock_);
  if (address >= memory_.size()) return;
  memory_[address] = stuck;
  worn_[address] = true;
}

std::array<uint8_t, kUsbReaderMemorySize> UsbReaderFirmware::Memory() const {
  std::lock_guard lock(lock_);
  return memory_;
}

// Sets cells directly, worn ones included, and drops whatever would run past the end of the
// memory.
void UsbReaderFirmware::WriteMemory(std::size_t address, std::span<const uint8_t> bytes) {
  std::lock_guard lock(lock_);
  for (std::size_t i = 0; i < bytes.size() && address + i < memory_.size(); ++i) {
    memory_[address + i] = bytes[i];
  }
}

// An empty result means the selector was never set, which differs from a level of 0.
std::optional<uint8_t> UsbReaderFirmware::AuxLevel(uint8_t selector) const {
  std::lock_guard lock(lock_);
  auto it = auxLevels_.find(selector);
  if (it == auxLevels_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<uint8_t, uint8_t>> UsbReaderFirmware::AuxHistory() const {
  std::lock_guard lock(lock_);
  return {auxHistory_.begin(), auxHistory_.end()};
}

int UsbReaderFirmware::OpenNotices() const {
  std::lock_guard lock(lock_);
  return openNotices_;
}

int UsbReaderFirmware::FrameTriggers() const {
  std::lock_guard lock(lock_);
  return frameTriggers_;
}

uint64_t UsbReaderFirmware::FramesSent() const {
  std::lock_guard lock(lock_);
  return framesSent_;
}

uint64_t UsbReaderFirmware::FramesLost() const {
  std::lock_guard lock(lock_);
  return framesLost_;
}

std::size_t UsbReaderFirmware::PendingTransfers() const {
  std::lock_guard lock(lock_);
  return pending_.size();
}

std::vector<UsbSetup> UsbReaderFirmware::Requests() const {
  std::lock_guard lock(lock_);
  return {requests_.begin(), requests_.end()};
}

}  // namespace sivrek::emulator
