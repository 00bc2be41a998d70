#include "registers/vendor_binding.h"

#include <algorithm>
#include <utility>

#include "registers/property_request.h"

namespace sivrek {

namespace {
constexpr int32_t kOwnDevice = 0;      // the one device the built-in replacement addresses
constexpr int32_t kReleaseResult = 1;  // what its release answers
constexpr int32_t kLargestEepromAddress = 0xFFFF;
}  // namespace

// A count of zero or less skips the loop and gives false. The device accepted stays current for
// the calls that follow.
bool SelectVendorDevice(VendorLibrary& library) {
  const int32_t count = std::min(library.DeviceCount(), kVendorDeviceLimit);
  for (int32_t i = 0; i < count; ++i) {
    library.SetCurrentDevice(i);
    if (library.CurrentDeviceReady() != 0 || library.CurrentDeviceReadyAlternate() != 0) {
      return true;
    }
  }
  return false;
}

int32_t ReleaseVendorDevice(VendorLibrary& library) { return library.ReleaseDevice(); }

VendorSelection::VendorSelection(VendorLibrary* library, std::mutex& lock)
    : lock_(lock), library_(library) {
  if (library_ != nullptr) selected_ = SelectVendorDevice(*library_);
  if (!selected_) lock_.unlock();
}

// The source is left unselected, so its destructor neither releases the device nor unlocks a
// second time.
VendorSelection::VendorSelection(VendorSelection&& other) noexcept
    : lock_(std::move(other.lock_)),
      library_(other.library_),
      selected_(std::exchange(other.selected_, false)) {}

VendorSelection::~VendorSelection() { Release(); }

int32_t VendorSelection::Release() {
  if (!selected_) return 0;
  // Cleared first so that a second call, such as the destructor's after an explicit release, does
  // nothing and answers 0.
  selected_ = false;
  const int32_t result = ReleaseVendorDevice(*library_);
  // Unlocked last: a thread let in earlier could select a device and then lose it to this release.
  lock_.unlock();
  return result;
}

int32_t ExtensionUnitLibrary::DeviceCount() { return 1; }

void ExtensionUnitLibrary::SetCurrentDevice(int32_t index) {
  std::lock_guard lock(stateLock_);
  current_ = index;
}

bool ExtensionUnitLibrary::Current() {
  std::lock_guard lock(stateLock_);
  return current_ == kOwnDevice;
}

// A device is usable when it is ours and answers a read of property 16, which changes nothing.
int32_t ExtensionUnitLibrary::Probe() {
  if (!Current()) return 0;
  std::lock_guard lock(requestLock_);
  PropertyRequest reply;
  return SendPropertyRequest(device_, kExtensionUnitSet, kMemoryProperty, kPropertyGet, {}, nullptr,
                             &reply) == kKsStatusOk
             ? 1
             : 0;
}

int32_t ExtensionUnitLibrary::CurrentDeviceReady() { return Probe(); }
int32_t ExtensionUnitLibrary::CurrentDeviceReadyAlternate() { return Probe(); }

int32_t ExtensionUnitLibrary::ReleaseDevice() {
  std::lock_guard lock(stateLock_);
  current_ = -1;
  return kReleaseResult;
}

int32_t ExtensionUnitLibrary::EepromAddress(int32_t address) {
  // Tested before subtracting, so a very negative address cannot overflow. 0x1F00 gives 0, 0x11EFF
  // gives 0xFFFF, and 0x1EFF or 0x11F00 gives -1.
  if (address < kVendorAddressOffset) return -1;
  const int32_t eeprom = address - kVendorAddressOffset;
  return eeprom <= kLargestEepromAddress ? eeprom : -1;
}

int32_t ExtensionUnitLibrary::ReadByte(int32_t address, int32_t* value) {
  const int32_t eeprom = EepromAddress(address);
  if (eeprom < 0 || value == nullptr || !Current()) return 0;
  // Held over both requests: the set names the address and the get that follows fetches its byte,
  // so another address phase in between would change which byte comes back.
  std::lock_guard lock(requestLock_);
  if (SendPropertyRequest(device_, kExtensionUnitSet, kMemoryProperty, kPropertySet,
                          {eeprom, kMemoryAddressPhase, kEepromSpace}, nullptr,
                          nullptr) != kKsStatusOk) {
    return 0;
  }
  PropertyRequest reply;
  if (SendPropertyRequest(device_, kExtensionUnitSet, kMemoryProperty, kPropertyGet, {}, nullptr,
                          &reply) != kKsStatusOk) {
    return 0;
  }
  *value = reply.value1 & 0xFF;
  return 1;
}

int32_t ExtensionUnitLibrary::WriteByte(int32_t address, int32_t value) {
  const int32_t eeprom = EepromAddress(address);
  // A value above 255 is refused here, not masked, before a request is sent.
  if (eeprom < 0 || value < 0 || value > 0xFF || !Current()) return 0;
  std::lock_guard lock(requestLock_);
  if (SendPropertyRequest(device_, kExtensionUnitSet, kMemoryProperty, kPropertySet,
                          {eeprom, kMemoryAddressPhase, kEepromSpace}, nullptr,
                          nullptr) != kKsStatusOk) {
    return 0;
  }
  return SendPropertyRequest(device_, kExtensionUnitSet, kMemoryProperty, kPropertySet,
                             {value, kMemoryDataPhase, 0}, nullptr, nullptr) == kKsStatusOk
             ? 1
             : 0;
}

void ExtensionUnitLibrary::AuxOutput(int32_t output, int32_t argument) {
  if (!Current()) return;
  std::lock_guard lock(requestLock_);
  SendPropertyRequest(device_, kExtensionUnitSet, kAuxOutputProperty, kPropertySet,
                      {output, argument, 0}, nullptr, nullptr);
}

void ExtensionUnitLibrary::AuxOutputSelector2(int32_t argument) {
  AuxOutput(kAuxOutput2, argument);
}
void ExtensionUnitLibrary::AuxOutputSelector3(int32_t argument) {
  AuxOutput(kAuxOutput3, argument);
}
void ExtensionUnitLibrary::AuxOutputSelector5(int32_t argument) {
  AuxOutput(kAuxOutput5, argument);
}

}  // namespace sivrek
