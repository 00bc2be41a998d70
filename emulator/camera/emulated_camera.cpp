/*
 * Emulates a camera in memory that clients reach by kernel-streaming property requests, by
 * filter-style control calls and by vendor library calls. The paths meet in shared state: requests
 * and vendor calls use the same EEPROM and aux outputs, while requests and filter calls use the
 * same camera control values. Accepted writes are logged as events that a test can read back.
 * Fault switches make chosen operations fail, and lock_ guards the mutable state, so helpers that
 * do not lock rely on their caller holding it. A separate registry finds a camera by its device
 * name and opens a channel to it.
 */
#include "emulator/camera/emulated_camera.h"

#include <algorithm>
#include <cwctype>

#include "registers/vendor_binding.h"

namespace sivrek::emulator {

namespace {

// Inclusive bound: 0xFFFF is still accepted, 0x10000 is not.
constexpr int32_t kLargestAddress = 0xFFFF;
// Exclusive bound: the valid spaces are 0, 1 and 2.
constexpr int32_t kSpaceCount = 3;

// The kernel-streaming device of an opened camera: forwards each request. It keeps the camera
// alive, so a channel outliving an unplug still gets answers (failures).
class CameraKsDevice final : public KsDevice {
 public:
  explicit CameraKsDevice(std::shared_ptr<EmulatedCamera> camera) : camera_(std::move(camera)) {}
  int32_t KsProperty(KsPropertyBuffer buffer) override { return camera_->KsProperty(buffer); }

 private:
  std::shared_ptr<EmulatedCamera> camera_;
};

// Applied to both sides of a name comparison, so device names that differ only in letter case
// match.
std::wstring Lowered(const std::wstring& text) {
  std::wstring lowered = text;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](wchar_t c) {
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  });
  return lowered;
}

// Fills the text from the right, one nibble per step, so short values keep their leading zeros:
// 0x1A2 gives 2, then a, then 1, then 0, which reads "01a2".
std::wstring Hex4(uint16_t value) {
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring text(4, L'0');
  for (int i = 3; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = digits[value & 0xF];
    value = static_cast<uint16_t>(value >> 4);
  }
  return text;
}

// Compares the whole word, so a get or set flag combined with other bits is not accepted.
bool IsRequestKind(uint32_t flags) { return flags == kPropertyGet || flags == kPropertySet; }

bool ValidFlags(int32_t flags) {
  return flags == kControlFlagsAuto || flags == kControlFlagsManual;
}

// An enum variable can hold a number outside its enumerators, so the range is checked on the
// integer. Both ends, Pan and Focus, are included.
bool StandardCameraControl(CameraControlProperty property) {
  const auto p = static_cast<int32_t>(property);
  return p >= static_cast<int32_t>(CameraControlProperty::Pan) &&
         p <= static_cast<int32_t>(CameraControlProperty::Focus);
}

bool StandardVideoProcAmp(VideoProcAmpProperty property) {
  const auto p = static_cast<int32_t>(property);
  return p >= static_cast<int32_t>(VideoProcAmpProperty::Brightness) &&
         p <= static_cast<int32_t>(VideoProcAmpProperty::Gain);
}

bool IsAuxOutput(int32_t output) {
  return output == kAuxOutput2 || output == kAuxOutput3 || output == kAuxOutput5;
}

// Negative values travel as their two's complement bits: -1 is stored as 0xFFFFFFFF.
void PutValues(KsPropertyBuffer buffer, const PropertyValues& values) {
  StoreWord(buffer, kRequestValue1Offset, static_cast<uint32_t>(values.value1));
  StoreWord(buffer, kRequestValue2Offset, static_cast<uint32_t>(values.value2));
  StoreWord(buffer, kRequestValue3Offset, static_cast<uint32_t>(values.value3));
}

}  // namespace

// OpenKsDevice calls shared_from_this, which throws std::bad_weak_ptr unless a shared_ptr already
// owns the camera. Creating cameras here guarantees that owner.
std::shared_ptr<EmulatedCamera> EmulatedCamera::Create(CameraConfig config) {
  return std::shared_ptr<EmulatedCamera>(new EmulatedCamera(std::move(config)));
}

// eeprom_ reads config_ because the parameter has already been moved from. This needs config_ to
// be declared before eeprom_, since members are initialised in declaration order.
EmulatedCamera::EmulatedCamera(CameraConfig config)
    : config_(std::move(config)), eeprom_(config_.eeprom) {
  // Register 0 answers with the sensor type, so a client can read it through the memory property.
  sensorRegisters_[0] = config_.sensorType;
  // Seeded so that a read before the first write returns the configured step; other controls
  // without a stored value read as 0 with manual flags.
  cameraControl_[static_cast<int32_t>(CameraControlProperty::Exposure)] = {config_.exposureStep,
                                                                           kControlFlagsManual};
}

// Takes no lock, and must not: OpenKsDevice calls it while holding lock_. That works because it
// reads only config_, which is not changed after construction. A composite camera with ids 0x1234
// and 0x00AB gets "vid_1234&pid_00ab&mi_00" in its name.
std::wstring EmulatedCamera::displayName() const {
  std::wstring name =
      L"@device:pnp:\\\\?\\usb#vid_" + Hex4(config_.vendorId) + L"&pid_" + Hex4(config_.productId);
  if (config_.composite) name += L"&mi_00";
  name += L"#" + config_.instance + L"#{65e8773d-8f56-11d0-a3b9-00a0c9118956}\\global";
  return name;
}

// Converts one wide character to one char16_t, which is correct only while config_.instance is
// ASCII too; the other parts are literals and hex digits.
std::u16string EmulatedCamera::monikerDisplayName() const {
  const std::wstring name = displayName();
  return {name.begin(), name.end()};  // the name is ASCII
}

// The checks run in a fixed order: a wrong name wins over a forced failure, which wins over an
// unplugged camera. The status pointer may be null.
std::unique_ptr<KsDevice> EmulatedCamera::OpenKsDevice(const std::wstring& name, int32_t* status) {
  int32_t result = kKsStatusOk;
  bool nullHandle = false;
  {
    std::lock_guard lock(lock_);
    if (Lowered(name) != Lowered(displayName())) {
      result = kKsStatusNotFound;
    } else if (openFailure_ != kKsStatusOk) {
      result = openFailure_;
    } else if (unplugged_) {
      result = kKsStatusDeviceGone;
    }
    nullHandle = nullHandle_;
  }
  if (status != nullptr) *status = result;
  // With nullHandle_ set, the caller sees kKsStatusOk together with a null device, so success must
  // not be judged by the status alone.
  if (result != kKsStatusOk || nullHandle) return nullptr;
  return std::make_unique<CameraKsDevice>(shared_from_this());
}

// Answers one request in place: results of a get are written back into the same buffer. Failures
// are checked in the order unplugged, refused, bad flags, unknown set.
int32_t EmulatedCamera::KsProperty(KsPropertyBuffer buffer) {
  std::function<void(std::span<const uint8_t, kKsPropertyBufferSize>)> observer;
  {
    std::lock_guard lock(lock_);
    // The observer is copied under the lock but called without it, so it may call the camera's
    // locking methods. It sees requests that are refused later as well, and if it unplugs the
    // camera, this very request already fails.
    observer = observer_;
  }
  if (observer) observer(buffer);

  std::lock_guard lock(lock_);
  if (unplugged_) return kKsStatusDeviceGone;
  const PropertyRequest request = DecodeRequest(buffer);
  // Looks for a refusal of this exact kind first, then for one stored with flags 0, which covers
  // gets and sets alike. If id 5 is refused under kPropertySet with one status and under 0 with
  // another, a set gets the first and a get the second.
  for (uint32_t flags : {request.flags, 0u}) {
    if (auto refused = refusedRequests_.find({request.set, request.id, flags});
        refused != refusedRequests_.end()) {
      return refused->second;
    }
  }
  if (!IsRequestKind(request.flags)) return kKsStatusInvalidParameter;
  if (request.set == kExtensionUnitSet) return HandleExtensionUnit(request, buffer);
  if (request.set == kCameraControlSet) return HandleCameraControlSet(request, buffer);
  return kKsStatusSetNotFound;
}

// Called by KsProperty with lock_ held and flags already known to be get or set. The properties
// that break out of the switch share the plain store-and-return code below it.
int32_t EmulatedCamera::HandleExtensionUnit(const PropertyRequest& request,
                                            KsPropertyBuffer buffer) {
  switch (request.id) {
    case kMemoryProperty:
      return HandleMemory(request, buffer);
    case kMirrorProperty:
    case kFlickerProperty:
    case kVerticalProperty:
      break;
    case kAuxOutputProperty:
      if (request.flags == kPropertySet) {
        if (!IsAuxOutput(request.value1) || (request.value2 != 1 && request.value2 != 2)) {
          return kKsStatusInvalidParameter;
        }
        // Only 1 or 2 can be stored here, so after requests alone a 0 from AuxOutput means the
        // output was never switched.
        auxOutputs_[request.value1] = request.value2;
        Record({CameraEventKind::AuxOutput, CameraPath::ExtensionUnit, request.value1,
                request.value2, 0, 0});
        return kKsStatusOk;
      }
      return kKsStatusNotFound;  // the outputs are switched, not read
    default:
      return kKsStatusNotFound;
  }
  // The lookup creates a missing entry, so a get before any set answers with a default
  // StoredProperty, and ExtensionUnitProperty returns a value for that id from then on.
  StoredProperty& stored = extensionUnit_[request.id];
  if (request.flags == kPropertySet) {
    stored.values = {request.value1, request.value2, request.value3};
    stored.data = request.data;
    Record({CameraEventKind::ExtensionUnitSet, CameraPath::ExtensionUnit,
            static_cast<int32_t>(request.id), request.value1, request.value2, request.value3});
    return kKsStatusOk;
  }
  PutValues(buffer, stored.values);
  std::copy(stored.data.begin(), stored.data.end(), buffer.begin() + kRequestDataOffset);
  return kKsStatusOk;
}

// Expects the caller to hold lock_.
bool EmulatedCamera::MemoryRefused(int32_t space, int32_t address) const {
  return refusedMemory_.contains({space, address});
}

// Memory access takes two requests: a set in the address phase selects a space and address, then a
// get reads the cell or a set in the data phase writes it. The selection stays until the next
// accepted address phase and does not advance. To write 7 to sensor register 0x10, send value1
// 0x10 with value3 kSensorSpace, then value1 7 in the data phase.
int32_t EmulatedCamera::HandleMemory(const PropertyRequest& request, KsPropertyBuffer buffer) {
  if (request.flags == kPropertyGet) {
    int32_t value = 0;
    if (selectedSpace_ == kEepromSpace) {
      const auto byte = eeprom_.Read(static_cast<std::size_t>(selectedAddress_));
      if (!byte) return kKsStatusInvalidParameter;
      value = *byte;
    } else {
      const auto& bank = selectedSpace_ == kSensorSpace ? sensorRegisters_ : controllerRegisters_;
      // A register that was never written reads as 0, since value keeps its initial zero.
      if (auto found = bank.find(selectedAddress_); found != bank.end()) value = found->second;
    }
    StoreWord(buffer, kRequestValue1Offset, static_cast<uint32_t>(value));
    return kKsStatusOk;
  }
  if (request.value2 == kMemoryAddressPhase) {
    const int32_t space = request.value3;
    const int32_t address = request.value1;
    if (space < 0 || space >= kSpaceCount || address < 0 || address > kLargestAddress) {
      return kKsStatusInvalidParameter;
    }
    if (space == kEepromSpace && static_cast<std::size_t>(address) >= eeprom_.size()) {
      return kKsStatusInvalidParameter;
    }
    // Refusal is tested before the selection changes, so a rejected address phase leaves the
    // earlier selection in force for later reads and writes. The data phase does not test it
    // again.
    if (MemoryRefused(space, address)) return kKsStatusRefused;
    selectedSpace_ = space;
    selectedAddress_ = address;
    return kKsStatusOk;
  }
  if (request.value2 != kMemoryDataPhase) return kKsStatusInvalidParameter;
  switch (selectedSpace_) {
    case kEepromSpace: {
      // Keeps the low byte only: 0x1A5 is written as 0xA5. WriteByte, by contrast, rejects values
      // above 0xFF.
      const auto byte = static_cast<uint8_t>(request.value1 & 0xFF);
      if (!eeprom_.Write(static_cast<std::size_t>(selectedAddress_), byte)) {
        return kKsStatusInvalidParameter;
      }
      Record(
          {CameraEventKind::EepromWrite, CameraPath::ExtensionUnit, selectedAddress_, byte, 0, 0});
      break;
    }
    case kSensorSpace:
      sensorRegisters_[selectedAddress_] = request.value1;
      Record({CameraEventKind::SensorWrite, CameraPath::ExtensionUnit, selectedAddress_,
              request.value1, 0, 0});
      break;
    // The address phase admits only three spaces, so what is left here is the controller's.
    // Registers keep the full 32-bit value, with no masking.
    default:
      controllerRegisters_[selectedAddress_] = request.value1;
      Record({CameraEventKind::ControllerWrite, CameraPath::ExtensionUnit, selectedAddress_,
              request.value1, 0, 0});
      break;
  }
  return kKsStatusOk;
}

// Reads and writes the same cameraControl_ map as SetCameraControl and GetCameraControl, keyed by
// the property number. The offered switch, the flag check and refusedCameraControls_ belong to
// those calls and have no effect on this path.
int32_t EmulatedCamera::HandleCameraControlSet(const PropertyRequest& request,
                                               KsPropertyBuffer buffer) {
  if (request.id != kCameraExposureProperty && request.id != kCameraMirrorProperty &&
      request.id != kCameraVerticalProperty) {
    return kKsStatusNotFound;
  }
  const auto property = static_cast<int32_t>(request.id);
  if (request.flags == kPropertySet) {
    cameraControl_[property] = {request.value1, request.value2};
    Record({CameraEventKind::CameraControlSet, CameraPath::CameraControlSet, property,
            request.value1, request.value2, 0});
    return kKsStatusOk;
  }
  const auto found = cameraControl_.find(property);
  const auto [value, flags] = found != cameraControl_.end()
                                  ? found->second
                                  : std::pair<int32_t, int32_t>{0, kControlFlagsManual};
  // A get returns the value, its flags and the capabilities in that order, while a set takes the
  // flags from value2.
  PutValues(buffer, {value, flags, kCapabilities});
  return kKsStatusOk;
}

bool EmulatedCamera::OffersCameraControl() {
  std::lock_guard lock(lock_);
  return offersCameraControl_;
}

// The order of the checks decides which status wins when several apply: an unplugged camera that
// also offers no interface answers kControlStatusNoInterface. Nothing is stored or recorded unless
// all of them pass.
int32_t EmulatedCamera::SetCameraControl(CameraControlProperty property, int32_t value,
                                         int32_t flags) {
  std::lock_guard lock(lock_);
  if (!offersCameraControl_) return kControlStatusNoInterface;
  if (unplugged_) return kKsStatusDeviceGone;
  if (!StandardCameraControl(property)) return kControlStatusUnsupported;
  if (!ValidFlags(flags)) return kKsStatusInvalidParameter;
  if (refusedCameraControls_.contains(property)) return kControlStatusFailed;
  const auto id = static_cast<int32_t>(property);
  cameraControl_[id] = {value, flags};
  Record({CameraEventKind::CameraControlSet, CameraPath::FilterControls, id, value, flags, 0});
  return kControlStatusOk;
}

int32_t EmulatedCamera::GetCameraControl(CameraControlProperty property, int32_t* value,
                                         int32_t* flags) {
  std::lock_guard lock(lock_);
  if (!offersCameraControl_) return kControlStatusNoInterface;
  if (unplugged_) return kKsStatusDeviceGone;
  if (!StandardCameraControl(property)) return kControlStatusUnsupported;
  if (refusedCameraControls_.contains(property)) return kControlStatusFailed;
  const auto found = cameraControl_.find(static_cast<int32_t>(property));
  const auto stored = found != cameraControl_.end()
                          ? found->second
                          : std::pair<int32_t, int32_t>{0, kControlFlagsManual};
  // Either output pointer may be null when the caller wants just one of the two. On failure
  // neither is written.
  if (value != nullptr) *value = stored.first;
  if (flags != nullptr) *flags = stored.second;
  return kControlStatusOk;
}

bool EmulatedCamera::OffersVideoProcAmp() {
  std::lock_guard lock(lock_);
  return offersVideoProcAmp_;
}

// Checks in the same order as SetCameraControl, but the values live in videoProcAmp_, which
// property requests do not reach.
int32_t EmulatedCamera::SetVideoProcAmp(VideoProcAmpProperty property, int32_t value,
                                        int32_t flags) {
  std::lock_guard lock(lock_);
  if (!offersVideoProcAmp_) return kControlStatusNoInterface;
  if (unplugged_) return kKsStatusDeviceGone;
  if (!StandardVideoProcAmp(property)) return kControlStatusUnsupported;
  if (!ValidFlags(flags)) return kKsStatusInvalidParameter;
  if (refusedVideoProcAmp_.contains(property)) return kControlStatusFailed;
  videoProcAmp_[property] = {value, flags};
  Record({CameraEventKind::VideoProcAmpSet, CameraPath::FilterControls,
          static_cast<int32_t>(property), value, flags, 0});
  return kControlStatusOk;
}

int32_t EmulatedCamera::GetVideoProcAmp(VideoProcAmpProperty property, int32_t* value,
                                        int32_t* flags) {
  std::lock_guard lock(lock_);
  if (!offersVideoProcAmp_) return kControlStatusNoInterface;
  if (unplugged_) return kKsStatusDeviceGone;
  if (!StandardVideoProcAmp(property)) return kControlStatusUnsupported;
  if (refusedVideoProcAmp_.contains(property)) return kControlStatusFailed;
  const auto found = videoProcAmp_.find(property);
  const auto stored = found != videoProcAmp_.end()
                          ? found->second
                          : std::pair<int32_t, int32_t>{0, kControlFlagsManual};
  if (value != nullptr) *value = stored.first;
  if (flags != nullptr) *flags = stored.second;
  return kControlStatusOk;
}

int32_t EmulatedCamera::DeviceCount() {
  std::lock_guard lock(lock_);
  return unplugged_ ? 0 : vendorCount_;
}

// Accepts any index and records it, even one that belongs to no camera; the vendor calls find out
// later through VendorCurrent.
void EmulatedCamera::SetCurrentDevice(int32_t index) {
  std::lock_guard lock(lock_);
  vendorCurrent_ = index;
  Record({CameraEventKind::VendorSelect, CameraPath::VendorLibrary, index, 0, 0, 0});
}

// Needs lock_ held by the caller. After SetVendorDevices(3, 2), only SetCurrentDevice(2) makes
// this camera current. Unplugging leaves the selection alone, so a replugged camera is current
// again without a new select.
bool EmulatedCamera::VendorCurrent() const { return !unplugged_ && vendorCurrent_ == vendorIndex_; }

int32_t EmulatedCamera::CurrentDeviceReady() {
  std::lock_guard lock(lock_);
  return VendorCurrent() && vendorReady_ ? 1 : 0;
}

int32_t EmulatedCamera::CurrentDeviceReadyAlternate() {
  std::lock_guard lock(lock_);
  return VendorCurrent() && vendorReadyAlternate_ ? 1 : 0;
}

int32_t EmulatedCamera::ReleaseDevice() {
  std::lock_guard lock(lock_);
  // -1 is no ordinary device index, so the vendor reads, writes and aux calls stop working until
  // the next select. This happens whatever result is configured to be returned.
  vendorCurrent_ = -1;
  Record({CameraEventKind::VendorRelease, CameraPath::VendorLibrary, 0, 0, 0, 0});
  return vendorReleaseResult_;
}

// Returns 1 on success and 0 on failure. Vendor addresses are shifted: kVendorAddressOffset is
// EEPROM cell 0, and kVendorAddressOffset + 3 is cell 3.
int32_t EmulatedCamera::ReadByte(int32_t address, int32_t* value) {
  std::lock_guard lock(lock_);
  const int32_t eeprom = address - kVendorAddressOffset;
  // The lower bound must be tested before the cast to size_t below, which would turn a negative
  // cell number into a huge one. The upper bound is left to eeprom_.Read, which returns no byte on
  // failure.
  if (!VendorCurrent() || value == nullptr || address < kVendorAddressOffset ||
      MemoryRefused(kEepromSpace, eeprom)) {
    return 0;
  }
  const auto byte = eeprom_.Read(static_cast<std::size_t>(eeprom));
  if (!byte) return 0;
  *value = *byte;
  return 1;
}

int32_t EmulatedCamera::WriteByte(int32_t address, int32_t value) {
  std::lock_guard lock(lock_);
  const int32_t eeprom = address - kVendorAddressOffset;
  if (!VendorCurrent() || address < kVendorAddressOffset || value < 0 || value > 0xFF ||
      MemoryRefused(kEepromSpace, eeprom)) {
    return 0;
  }
  if (!eeprom_.Write(static_cast<std::size_t>(eeprom), static_cast<uint8_t>(value))) return 0;
  // Records the cell number without the vendor offset, so the event's address matches one written
  // through the extension unit.
  Record({CameraEventKind::EepromWrite, CameraPath::VendorLibrary, eeprom, value, 0, 0});
  return 1;
}

// With no return value to report failure, a call while the camera is not current is dropped and
// leaves no event. The argument is stored as given, without the 1 or 2 check of the extension
// unit.
void EmulatedCamera::VendorAux(int32_t output, int32_t argument) {
  std::lock_guard lock(lock_);
  if (!VendorCurrent()) return;
  auxOutputs_[output] = argument;
  Record({CameraEventKind::AuxOutput, CameraPath::VendorLibrary, output, argument, 0, 0});
}

void EmulatedCamera::AuxOutputSelector2(int32_t argument) { VendorAux(kAuxOutput2, argument); }
void EmulatedCamera::AuxOutputSelector3(int32_t argument) { VendorAux(kAuxOutput3, argument); }
void EmulatedCamera::AuxOutputSelector5(int32_t argument) { VendorAux(kAuxOutput5, argument); }

// The caller must hold lock_. At kEventLimit the oldest event makes room, so the log keeps the
// latest ones and its size stays bounded.
void EmulatedCamera::Record(CameraEvent event) {
  if (events_.size() == kEventLimit) events_.pop_front();
  events_.push_back(event);
}

// Returns a copy, oldest first, that later requests do not change.
std::vector<CameraEvent> EmulatedCamera::Events() const {
  std::lock_guard lock(lock_);
  return {events_.begin(), events_.end()};
}

std::vector<CameraEvent> EmulatedCamera::EventsOf(CameraEventKind kind) const {
  std::lock_guard lock(lock_);
  std::vector<CameraEvent> events;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(events),
               [kind](const CameraEvent& e) { return e.kind == kind; });
  return events;
}

void EmulatedCamera::ClearEvents() {
  std::lock_guard lock(lock_);
  events_.clear();
}

std::vector<uint8_t> EmulatedCamera::Eeprom() const {
  std::lock_guard lock(lock_);
  return eeprom_.Image();
}

void EmulatedCamera::LoadEeprom(std::vector<uint8_t> image) {
  std::lock_guard lock(lock_);
  eeprom_.Load(std::move(image));
}

int32_t EmulatedCamera::SensorRegister(int32_t reg) const {
  std::lock_guard lock(lock_);
  const auto found = sensorRegisters_.find(reg);
  return found != sensorRegisters_.end() ? found->second : 0;
}

// Leaves no event, unlike a sensor write that arrives through HandleMemory.
void EmulatedCamera::SetSensorRegister(int32_t reg, int32_t value) {
  std::lock_guard lock(lock_);
  sensorRegisters_[reg] = value;
}

int32_t EmulatedCamera::ControllerRegister(int32_t reg) const {
  std::lock_guard lock(lock_);
  const auto found = controllerRegisters_.find(reg);
  return found != controllerRegisters_.end() ? found->second : 0;
}

std::optional<PropertyValues> EmulatedCamera::ExtensionUnitProperty(uint32_t id) const {
  std::lock_guard lock(lock_);
  const auto found = extensionUnit_.find(id);
  if (found == extensionUnit_.end()) return std::nullopt;
  return found->second.values;
}

// Returns nothing for a control that has no stored value, where GetCameraControl would answer 0
// with manual flags. Exposure has a value from construction on.
std::optional<std::pair<int32_t, int32_t>> EmulatedCamera::CameraControlValue(
    int32_t property) const {
  std::lock_guard lock(lock_);
  const auto found = cameraControl_.find(property);
  if (found == cameraControl_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::pair<int32_t, int32_t>> EmulatedCamera::VideoProcAmpValue(
    VideoProcAmpProperty property) const {
  std::lock_guard lock(lock_);
  const auto found = videoProcAmp_.find(property);
  if (found == videoProcAmp_.end()) return std::nullopt;
  return found->second;
}

int32_t EmulatedCamera::AuxOutput(int32_t output) const {
  std::lock_guard lock(lock_);
  const auto found = auxOutputs_.find(output);
  return found != auxOutputs_.end() ? found->second : 0;
}

// Flags of 0 refuse both gets and sets. The status is handed back to the client as it is, and a
// second call with the same key replaces it.
void EmulatedCamera::RefuseRequest(const Guid& set, uint32_t id, uint32_t flags, int32_t status) {
  std::lock_guard lock(lock_);
  refusedRequests_[{set, id, flags}] = status;
}

// Applies to later address phases and, for the EEPROM space, to each vendor read and write.
void EmulatedCamera::RefuseMemory(int32_t space, int32_t address) {
  std::lock_guard lock(lock_);
  refusedMemory_.insert({space, address});
}

// The address must not be negative, because the cast would turn -1 into the largest size_t.
void EmulatedCamera::WearOutEepromCell(int32_t address, uint8_t stuck) {
  std::lock_guard lock(lock_);
  eeprom_.WearOut(static_cast<std::size_t>(address), stuck);
}

void EmulatedCamera::RefuseCameraControl(CameraControlProperty property) {
  std::lock_guard lock(lock_);
  refusedCameraControls_.insert(property);
}

void EmulatedCamera::RefuseVideoProcAmp(VideoProcAmpProperty property) {
  std::lock_guard lock(lock_);
  refusedVideoProcAmp_.insert(property);
}

void EmulatedCamera::SetOffersCameraControl(bool offered) {
  std::lock_guard lock(lock_);
  offersCameraControl_ = offered;
}

void EmulatedCamera::SetOffersVideoProcAmp(bool offered) {
  std::lock_guard lock(lock_);
  offersVideoProcAmp_ = offered;
}

// ownIndex is the index that selects this camera; count is only what DeviceCount reports and is
// not compared with it.
void EmulatedCamera::SetVendorDevices(int32_t count, int32_t ownIndex) {
  std::lock_guard lock(lock_);
  vendorCount_ = count;
  vendorIndex_ = ownIndex;
}

void EmulatedCamera::SetVendorReadiness(bool ready, bool readyAlternate) {
  std::lock_guard lock(lock_);
  vendorReady_ = ready;
  vendorReadyAlternate_ = readyAlternate;
}

void EmulatedCamera::SetVendorReleaseResult(int32_t result) {
  std::lock_guard lock(lock_);
  vendorReleaseResult_ = result;
}

// Affects new opens only; channels already open keep working. kKsStatusOk switches the failure
// off.
void EmulatedCamera::FailOpen(int32_t status) {
  std::lock_guard lock(lock_);
  openFailure_ = status;
}

void EmulatedCamera::GiveNullHandle(bool null) {
  std::lock_guard lock(lock_);
  nullHandle_ = null;
}

// Open channels stay valid objects but answer kKsStatusDeviceGone. Registers, controls and EEPROM
// keep their contents, so the same channels work again after Replug.
void EmulatedCamera::Unplug() {
  std::lock_guard lock(lock_);
  unplugged_ = true;
}

void EmulatedCamera::Replug() {
  std::lock_guard lock(lock_);
  unplugged_ = false;
}

// Returns the fault switches to one ready vendor device at index 0 and plugs the camera back in.
// Stored values, events, the observer and the vendor selection remain, and eeprom_ is not touched,
// so this does not undo WearOutEepromCell.
void EmulatedCamera::ClearFaults() {
  std::lock_guard lock(lock_);
  refusedRequests_.clear();
  refusedMemory_.clear();
  refusedCameraControls_.clear();
  refusedVideoProcAmp_.clear();
  offersCameraControl_ = true;
  offersVideoProcAmp_ = true;
  vendorCount_ = 1;
  vendorIndex_ = 0;
  vendorReady_ = true;
  vendorReadyAlternate_ = true;
  vendorReleaseResult_ = 1;
  openFailure_ = kKsStatusOk;
  nullHandle_ = false;
  unplugged_ = false;
}

// An empty function removes the observer. A request that has already copied the old one may still
// call it after this returns.
void EmulatedCamera::OnRequest(
    std::function<void(std::span<const uint8_t, kKsPropertyBufferSize>)> observer) {
  std::lock_guard lock(lock_);
  observer_ = std::move(observer);
}

void EmulatedCameras::Add(std::shared_ptr<EmulatedCamera> camera) {
  std::lock_guard lock(lock_);
  cameras_.push_back(std::move(camera));
}

// Drops every entry for this camera, so one added twice is gone after a single call. Open channels
// hold their own reference and go on working.
void EmulatedCameras::Remove(const std::shared_ptr<EmulatedCamera>& camera) {
  std::lock_guard lock(lock_);
  std::erase(cameras_, camera);
}

// The first camera with a matching name is used, and if it fails to open, no later one is tried.
std::unique_ptr<KsDevice> EmulatedCameras::OpenKsDevice(const std::wstring& displayName,
                                                        int32_t* status) {
  std::shared_ptr<EmulatedCamera> match;
  {
    std::lock_guard lock(lock_);
    const std::wstring wanted = Lowered(displayName);
    for (const auto& camera : cameras_) {
      if (Lowered(camera->displayName()) == wanted) {
        match = camera;
        break;
      }
    }
  }
  if (match == nullptr) {
    if (status != nullptr) *status = kKsStatusNotFound;
    return nullptr;
  }
  // Opened after the list lock is released, so the registry is not blocked meanwhile. The
  // shared_ptr in match keeps the camera alive even if another thread removes it now.
  return match->OpenKsDevice(displayName, status);
}

}  // namespace sivrek::emulator
