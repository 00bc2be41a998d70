#include "emulator/usb/emulated_usb_library.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <set>
#include <utility>

#include "device/usb_reader_protocol.h"
#include "emulator/usb/usb_descriptors.h"

namespace sivrek::emulator {
namespace {

constexpr int kMaxBus = 127;
constexpr int kFirstDevnum = 2;  // 1 is the bus's root hub
constexpr std::size_t kStringBufferSize = 255;

// Pads to three digits, 7 giving "007", so that bus names sorted as text are also in numeric
// order.
std::string ThreeDigits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", n);
  return text;
}

// The returned pointer points into `storage`, which the caller must keep alive while using it.
// Null when the device's configuration bytes do not parse.
const UsbConfigDescriptor* FirstConfig(const EmulatedUsbDevice& device,
                                       std::optional<UsbConfigDescriptor>& storage) {
  storage = ParseConfigurationDescriptor(device.ConfigurationDescriptor());
  return storage ? &*storage : nullptr;
}

}  // namespace

class EmulatedUsbLibrary::Handle final : public UsbDeviceHandle {
 public:
  Handle(EmulatedUsbLibrary& l, std::shared_ptr<EmulatedUsbDevice> d, UsbDeviceId i)
      : library(l), device(std::move(d)), id(i) {
    std::lock_guard lock(library.lock_);
    library.handles_.insert(this);
  }
  // Takes the handle off the list before its members are destroyed; InterfaceClaimed reads
  // `claimed` through that list under the same lock.
  ~Handle() override {
    std::lock_guard lock(library.lock_);
    library.handles_.erase(this);
  }
  EmulatedUsbLibrary& library;
  const std::shared_ptr<EmulatedUsbDevice> device;
  const UsbDeviceId id;
  std::set<int> claimed;  // guarded by the library's lock
};

// One bulk read that can be used again and again: SubmitAsync sets `transfer` and `pending`, and
// reaping clears `pending`, after which it may be submitted once more.
class EmulatedUsbLibrary::Request final : public UsbAsyncRequest {
 public:
  Request(EmulatedUsbLibrary& l, std::shared_ptr<EmulatedUsbDevice> d, uint8_t ep)
      : library(l), device(std::move(d)), endpoint(ep) {}
  ~Request() override {
    // Destroying a request that is still in flight withdraws it first, so the device stops using
    // the caller's buffer.
    if (pending) library.Withdraw(*this);
  }
  EmulatedUsbLibrary& library;
  const std::shared_ptr<EmulatedUsbDevice> device;
  const uint8_t endpoint;
  BulkTransferId transfer = 0;
  bool pending = false;  // used by the one thread that owns the request
};

EmulatedUsbLibrary::EmulatedUsbLibrary(Clock& clock) : clock_(clock) {}

// The event functions hold a plain pointer to this library, so they are cleared while its members
// still exist. The devices are copied out first: calling SetEvents under `lock_` could deadlock
// with a device that holds its own lock and is waiting for `lock_` in an event.
EmulatedUsbLibrary::~EmulatedUsbLibrary() {
  std::vector<std::shared_ptr<EmulatedUsbDevice>> devices;
  {
    std::lock_guard lock(lock_);
    for (const Slot& s : slots_) devices.push_back(s.device);
  }
  for (const auto& d : devices) d->SetEvents({});
}

// The caller holds `lock_`. The pointers are moved out rather than dropped with the slots, so a
// device's destructor cannot run under the lock.
std::vector<std::shared_ptr<EmulatedUsbDevice>> EmulatedUsbLibrary::TakeGoneLocked() {
  std::vector<std::shared_ptr<EmulatedUsbDevice>> gone;
  for (Slot& s : slots_) {
    if (!s.present) gone.push_back(std::move(s.device));
  }
  std::erase_if(slots_, [](const Slot& s) { return !s.present; });
  return gone;
}

// A device pulled out reports nothing any more, so it no longer needs to know this library:
// its handles and requests, which may outlive the library, reach it without the events. The
// devices are let go of here, never from inside one of their own calls (the unplugged event
// comes with the device's lock held).
void EmulatedUsbLibrary::LetGo(std::vector<std::shared_ptr<EmulatedUsbDevice>> gone) {
  for (const auto& device : gone) device->SetEvents({});
  gone.clear();
}

int EmulatedUsbLibrary::KnownDeviceCount() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(slots_.size());
}

UsbDeviceId EmulatedUsbLibrary::Plug(std::shared_ptr<EmulatedUsbDevice> device, int bus) {
  bus = std::clamp(bus, 1, kMaxBus);
  UsbDeviceId id = 0;
  std::vector<std::shared_ptr<EmulatedUsbDevice>> gone;
  {
    std::lock_guard lock(lock_);
    gone = TakeGoneLocked();
    id = nextDeviceId_++;
    // Device numbers count up per bus and are not reused: the first device on a bus gets 2, the
    // next 3, even if the first has been pulled out by then.
    auto [it, fresh] = nextDevnum_.try_emplace(bus, kFirstDevnum);
    (void)fresh;
    slots_.push_back({id, bus, it->second++, device, true});
  }
  UsbDeviceEvents events;
  events.bulkCompleted = [this](const BulkCompletion& c) {
    std::lock_guard lock(lock_);
    completions_[c.id] = c;
  };
  // Only marks the slot. The device is inside its own call here, with its lock held, so the slot
  // and its reference are left for a later sweep.
  events.unplugged = [this, id] {
    std::lock_guard lock(lock_);
    for (Slot& s : slots_) {
      if (s.id == id) s.present = false;
    }
  };
  device->SetEvents(std::move(events));
  LetGo(std::move(gone));
  return id;
}

void EmulatedUsbLibrary::Unplug(UsbDeviceId id) {
  std::shared_ptr<EmulatedUsbDevice> device;
  {
    std::lock_guard lock(lock_);
    for (const Slot& s : slots_) {
      if (s.id == id) device = s.device;
    }
  }
  // Runs without `lock_`, because the device raises `unplugged` during this call and that event
  // takes the lock to mark the slot. The sweep below then finds the slot marked. An unknown id
  // skips this step but still sweeps.
  if (device) device->Unplug();
  std::vector<std::shared_ptr<EmulatedUsbDevice>> gone;
  {
    std::lock_guard lock(lock_);
    gone = TakeGoneLocked();
  }
  LetGo(std::move(gone));
}

void EmulatedUsbLibrary::Init() {
  std::lock_guard lock(lock_);
  initialised_ = true;
}

// Adds busses and never removes one: a bus whose devices have all gone stays listed, empty after
// the next FindDevices. The result counts only the new names, so a repeated scan gives 0.
int EmulatedUsbLibrary::FindBusses() {
  std::lock_guard lock(lock_);
  std::set<int> busses;
  for (const Slot& s : slots_) busses.insert(s.bus);
  int added = 0;
  for (int bus : busses) {
    const std::string name = ThreeDigits(bus);
    const bool known = std::any_of(scanned_.begin(), scanned_.end(),
                                   [&](const UsbBus& b) { return b.dirname == name; });
    if (!known) {
      scanned_.push_back({name, {}});
      ++added;
    }
  }
  std::sort(scanned_.begin(), scanned_.end(),
            [](const UsbBus& a, const UsbBus& b) { return a.dirname < b.dirname; });
  return added;
}

int EmulatedUsbLibrary::FindDevices() {
  std::vector<Slot> present;
  std::vector<std::shared_ptr<EmulatedUsbDevice>> gone;
  {
    std::lock_guard lock(lock_);
    gone = TakeGoneLocked();
    present = slots_;
  }
  LetGo(std::move(gone));
  // The descriptors come from the devices, outside the lock.
  std::map<std::string, std::vector<UsbDevice>> found;
  for (const Slot& s : present) {
    UsbDevice d;
    d.id = s.id;
    d.filename = ThreeDigits(s.devnum);
    const auto descriptor = ParseDeviceDescriptor(s.device->DeviceDescriptor());
    if (!descriptor) continue;  // a device that cannot describe itself does not enumerate
    d.descriptor = *descriptor;
    // A configuration that does not parse leaves the device listed, with an empty `config`.
    if (auto config = ParseConfigurationDescriptor(s.device->ConfigurationDescriptor())) {
      d.config.push_back(std::move(*config));
    }
    found[ThreeDigits(s.bus)].push_back(std::move(d));
  }

  std::lock_guard lock(lock_);
  std::set<UsbDeviceId> before;
  for (const UsbBus& b : scanned_) {
    for (const UsbDevice& d : b.devices) before.insert(d.id);
  }
  int changes = 0;
  std::set<UsbDeviceId> after;
  for (UsbBus& b : scanned_) {
    // Only busses already found by FindBusses are filled, so that must run first; devices on a bus
    // not yet scanned are dropped from this result. A bus without devices gets an empty list.
    b.devices = std::move(found[b.dirname]);
    for (const UsbDevice& d : b.devices) {
      after.insert(d.id);
      if (before.count(d.id) == 0) ++changes;
    }
  }
  // Arrivals and departures both count. With ids 1 and 2 before and 2 and 3 after, the result is
  // 2. A device plugged in again has a new id, so it counts as one gone and one new.
  for (UsbDeviceId id : before) {
    if (after.count(id) == 0) ++changes;
  }
  return changes;
}

std::vector<UsbBus> EmulatedUsbLibrary::GetBusses() {
  std::lock_guard lock(lock_);
  return scanned_;
}

std::unique_ptr<UsbDeviceHandle> EmulatedUsbLibrary::Open(const UsbDevice& device) {
  std::shared_ptr<EmulatedUsbDevice> target;
  {
    std::lock_guard lock(lock_);
    for (const Slot& s : slots_) {
      if (s.id == device.id && s.present) target = s.device;
    }
  }
  // A planned fault is used up here even if the device was not found; its error value is dropped,
  // as Open can only return no handle.
  if (TakeFault(HostCall::kOpen)) return nullptr;
  if (!target || !target->Plugged()) return nullptr;
  return std::make_unique<Handle>(*this, std::move(target), device.id);
}

// The handle is owned by the parameter and so is destroyed by this call, which takes it off the
// open list along with its claims. Null or a handle of another kind gives the invalid error.
int EmulatedUsbLibrary::Close(std::unique_ptr<UsbDeviceHandle> handle) {
  return dynamic_cast<Handle*>(handle.get()) != nullptr ? 0 : kUsbErrorInvalid;
}

int EmulatedUsbLibrary::SetConfiguration(UsbDeviceHandle& handle, int configuration) {
  auto* h = dynamic_cast<Handle*>(&handle);
  // Arguments are checked before the fault is taken, so a malformed call does not use up a planned
  // failure.
  if (h == nullptr || configuration < 0 || configuration > UINT8_MAX) return kUsbErrorInvalid;
  if (auto fault = TakeFault(HostCall::kSetConfiguration)) return *fault;
  {
    std::lock_guard lock(lock_);
    if (!h->claimed.empty()) return kUsbErrorBusy;
  }
  if (h->device->SetConfiguration(static_cast<uint8_t>(configuration))) return 0;
  // The device returns false both for an unknown value and when it is gone; asking whether it is
  // plugged tells the two apart.
  return h->device->Plugged() ? kUsbErrorInvalid : kUsbErrorNoDevice;
}

int EmulatedUsbLibrary::ClaimInterface(UsbDeviceHandle& handle, int interfaceNumber) {
  auto* h = dynamic_cast<Handle*>(&handle);
  if (h == nullptr) return kUsbErrorInvalid;
  if (auto fault = TakeFault(HostCall::kClaimInterface)) return *fault;
  if (!h->device->Plugged()) return kUsbErrorNoDevice;
  std::optional<UsbConfigDescriptor> storage;
  const UsbConfigDescriptor* config = FirstConfig(*h->device, storage);
  const bool exists =
      config != nullptr &&
      std::any_of(config->interfaces.begin(), config->interfaces.end(), [&](const UsbInterface& i) {
        // The alternate settings of one interface share its number, so looking at the first is
        // enough.
        return !i.altsettings.empty() && i.altsettings.front().bInterfaceNumber == interfaceNumber;
      });
  if (!exists) return kUsbErrorNotFound;
  std::lock_guard lock(lock_);
  h->claimed.insert(interfaceNumber);
  return 0;
}

int EmulatedUsbLibrary::ReleaseInterface(UsbDeviceHandle& handle, int interfaceNumber) {
  auto* h = dynamic_cast<Handle*>(&handle);
  if (h == nullptr) return kUsbErrorInvalid;
  if (!h->device->Plugged()) return kUsbErrorNoDevice;
  std::lock_guard lock(lock_);
  return h->claimed.erase(interfaceNumber) == 1 ? 0 : kUsbErrorInvalid;
}

// One fault is kept per kind of call: a second one set before the first is used replaces it.
void EmulatedUsbLibrary::FailNextCall(HostCall call, int error) {
  std::lock_guard lock(lock_);
  faults_[call] = error;
}

std::optional<int> EmulatedUsbLibrary::TakeFault(HostCall call) {
  std::lock_guard lock(lock_);
  auto it = faults_.find(call);
  if (it == faults_.end()) return std::nullopt;
  const int error = it->second;
  faults_.erase(it);
  return error;
}

int EmulatedUsbLibrary::OpenHandleCount() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(handles_.size());
}

bool EmulatedUsbLibrary::InterfaceClaimed(UsbDeviceId id, int interfaceNumber) const {
  std::lock_guard lock(lock_);
  return std::any_of(handles_.begin(), handles_.end(), [&](const Handle* h) {
    return h->id == id && h->claimed.count(interfaceNumber) != 0;
  });
}

void EmulatedUsbLibrary::WaitFor(int timeoutMs) {
  clock_.Sleep(timeoutMs <= 0 ? kForeverWaitMs : static_cast<uint32_t>(timeoutMs));
}

int EmulatedUsbLibrary::ControlMsg(UsbDeviceHandle& handle, int requestType, int request, int value,
                                   int index, std::span<uint8_t> data, int timeoutMs) {
  auto* h = dynamic_cast<Handle*>(&handle);
  if (h == nullptr || data.size() > UINT16_MAX) return kUsbErrorInvalid;
  const UsbSetup setup{static_cast<uint8_t>(requestType), static_cast<uint8_t>(request),
                       static_cast<uint16_t>(value), static_cast<uint16_t>(index),
                       static_cast<uint16_t>(data.size())};
  if ((request == kRequestMemoryRead || request == kRequestMemoryWrite) &&
      framesInFlight_.load() > 0) {
    ++memoryDuringFrames_;
  }
  const ControlResult r = h->device->Control(setup, data);
  switch (r.outcome) {
    case ControlOutcome::kDone:
      return static_cast<int>(std::min(r.length, data.size()));
    case ControlOutcome::kStalled:
      return kUsbErrorPipe;
    case ControlOutcome::kNoAnswer:
      WaitFor(timeoutMs);
      return kUsbErrorTimeout;
    case ControlOutcome::kGone:
      break;
  }
  return kUsbErrorNoDevice;
}

int EmulatedUsbLibrary::GetStringSimple(UsbDeviceHandle& handle, int index,
                                        std::span<char> buffer) {
  if (buffer.empty() || index <= 0 || index > UINT8_MAX) return kUsbErrorInvalid;
  constexpr int kGetDescriptorIn = 0x80;
  constexpr int kStringType = 3 << 8;
  std::array<uint8_t, kStringBufferSize> raw{};

  int r = ControlMsg(handle, kGetDescriptorIn, kRequestGetDescriptor, kStringType, 0, raw,
                     kStringTimeoutMs);
  if (r < 0) return r;
  if (r < 4) return kUsbErrorIo;
  const int langid = raw[2] | (raw[3] << 8);

  raw.fill(0);
  r = ControlMsg(handle, kGetDescriptorIn, kRequestGetDescriptor, kStringType | index, langid, raw,
                 kStringTimeoutMs);
  if (r < 0) return r;
  if (r < 2 || raw[0] > r || raw[1] != kDescriptorTypeString) return kUsbErrorIo;

  std::size_t out = 0;
  for (std::size_t at = 2; at + 1 < raw[0] && out + 1 < buffer.size(); at += 2) {
    const bool ascii = (raw[at] & 0x80) == 0 && raw[at + 1] == 0;
    buffer[out++] = ascii ? static_cast<char>(raw[at]) : '?';
  }
  buffer[out] = '\0';
  return static_cast<int>(out);
}

int EmulatedUsbLibrary::BulkSetupAsync(UsbDeviceHandle& handle,
                                       std::unique_ptr<UsbAsyncRequest>* request,
                                       uint8_t endpoint) {
  auto* h = dynamic_cast<Handle*>(&handle);
  if (h == nullptr || request == nullptr) return kUsbErrorInvalid;
  if (auto fault = TakeFault(HostCall::kBulkSetup)) return *fault;
  if (!h->device->Plugged()) return kUsbErrorNoDevice;
  std::optional<UsbConfigDescriptor> storage;
  const UsbConfigDescriptor* config = FirstConfig(*h->device, storage);
  bool bulk = false;
  if (config != nullptr) {
    for (const UsbInterface& i : config->interfaces) {
      for (const UsbInterfaceDescriptor& alt : i.altsettings) {
        for (const UsbEndpointDescriptor& ep : alt.endpoints) {
          bulk |=
              ep.bEndpointAddress == endpoint && (ep.bmAttributes & 0x03) == kUsbEndpointTypeBulk;
        }
      }
    }
  }
  if (!bulk) return kUsbErrorInvalid;
  *request = std::make_unique<Request>(*this, h->device, endpoint);
  return 0;
}

int EmulatedUsbLibrary::SubmitAsync(UsbAsyncRequest& request, std::span<uint8_t> buffer) {
  auto* r = dynamic_cast<Request*>(&request);
  // The size limit lets Finish return the byte count as an int. A request carries one transfer at
  // a time.
  if (r == nullptr || r->pending || buffer.size() > INT_MAX) return kUsbErrorInvalid;
  if (auto fault = TakeFault(HostCall::kSubmit)) return *fault;
  BulkTransferId id = 0;
  {
    std::lock_guard lock(lock_);
    id = nextTransferId_++;
  }
  // The device may report completion before this returns. That is not lost, since the event files
  // it under `id`, whether or not the request has stored that id yet.
  switch (r->device->SubmitBulkIn(r->endpoint, buffer, id)) {
    case BulkSubmitResult::kQueued:
      r->transfer = id;
      r->pending = true;
      ++framesInFlight_;
      return 0;
    case BulkSubmitResult::kNoEndpoint:
      return kUsbErrorNotFound;
    case BulkSubmitResult::kGone:
      break;
  }
  return kUsbErrorNoDevice;
}

// Removes the record as it is read, so a completion is handed out once and the map does not grow.
std::optional<BulkCompletion> EmulatedUsbLibrary::TakeCompletion(BulkTransferId id) {
  std::lock_guard lock(lock_);
  auto it = completions_.find(id);
  if (it == completions_.end()) return std::nullopt;
  BulkCompletion c = it->second;
  completions_.erase(it);
  return c;
}

// When the device went away, bytes that had arrived before are not reported; the host gets only
// the error.
int EmulatedUsbLibrary::Finish(Request& request, const BulkCompletion& completion) {
  request.pending = false;
  if (completion.outcome == BulkOutcome::kGone) return kUsbErrorNoDevice;
  return static_cast<int>(completion.length);
}

int EmulatedUsbLibrary::ReapAsync(UsbAsyncRequest& request, int timeoutMs) {
  auto* r = dynamic_cast<Request*>(&request);
  if (r == nullptr || !r->pending) return kUsbErrorInvalid;
  const int result = ReapPending(*r, timeoutMs);
  // ReapPending clears `pending` on each of its paths, time-out included, so the count taken at
  // submission is given back here exactly once.
  if (!r->pending) --framesInFlight_;
  return result;
}

int EmulatedUsbLibrary::ReapPending(Request& request, int timeoutMs) {
  Request* r = &request;
  // The bus time is slept before the first look, so data that is already waiting still costs it.
  if (const uint32_t busTime = bulkReadMs_.load(); busTime > 0) {
    clock_.Sleep(busTime);
    timeoutMs = timeoutMs > static_cast<int>(busTime) ? timeoutMs - static_cast<int>(busTime) : 0;
  }
  if (auto c = TakeCompletion(r->transfer)) return Finish(*r, *c);
  WaitFor(timeoutMs);
  if (auto c = TakeCompletion(r->transfer)) return Finish(*r, *c);
  // A successful cancel means no completion will follow, so the request can be submitted again
  // without a late result turning up under the old id.
  if (r->device->CancelBulk(r->transfer)) {
    r->pending = false;
    return kUsbErrorTimeout;
  }
  // It completed between the two looks; its completion has been recorded.
  if (auto c = TakeCompletion(r->transfer)) return Finish(*r, *c);
  // Neither cancelled nor recorded: the request is closed all the same, so it does not stay in
  // flight for ever.
  r->pending = false;
  return kUsbErrorIo;
}

// Cancelling comes first: after it the device no longer writes to the buffer, and a completion
// that got in before it is already recorded. Taking that record then keeps it from staying in the
// map with nobody to collect it.
void EmulatedUsbLibrary::Withdraw(Request& request) {
  request.device->CancelBulk(request.transfer);
  TakeCompletion(request.transfer);
  if (request.pending) --framesInFlight_;
  request.pending = false;
}

// As in Close, the parameter's destruction frees the request, and a transfer still pending is
// withdrawn by its destructor.
int EmulatedUsbLibrary::FreeAsync(std::unique_ptr<UsbAsyncRequest> request) {
  return dynamic_cast<Request*>(request.get()) != nullptr ? 0 : kUsbErrorInvalid;
}

}  // namespace sivrek::emulator
