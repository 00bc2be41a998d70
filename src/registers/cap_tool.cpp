#include "registers/cap_tool.h"

namespace sivrek {

namespace {
constexpr int32_t kEepromWindow = kVendorAddressOffset;  // a + 0x1F00 on the USB and library paths
}  // namespace

// device_ stays null here. Until SetUsbKind stores a non-zero kind, EEPROM bytes take the property
// path and fail in Request.
CapTool::CapTool(UsbMemory& usb) : ready_(1), usb_(&usb) {}

CapTool::CapTool(KsDeviceOpener& opener, const std::wstring& displayName) {
  int32_t status = kKsStatusOk;
  device_ = opener.OpenKsDevice(displayName, &status);
  lastStatus_.store(status, std::memory_order_relaxed);
  if (device_ != nullptr) {
    ready_ = 1;
    // The library shares requestLock_ so that its requests can be serialised with the channel's.
    // Channel methods call it without holding that lock, because std::mutex is not recursive.
    builtInLibrary_ = std::make_unique<ExtensionUnitLibrary>(*device_, requestLock_);
  }
}

// The built-in library refers to the device, so it goes first; the device then releases its
// connection (never the kernel handle itself).
CapTool::~CapTool() {
  builtInLibrary_.reset();
  device_.reset();
}

int32_t CapTool::Request(uint32_t id, uint32_t flags, const PropertyValues& values,
                         const PropertyData* data, PropertyRequest* reply) {
  // Returning before lastStatus_ is touched keeps the status of the failed open readable.
  if (ready_ == 0) return 0;
  // A USB channel is ready yet has no device, so this second check is what stops a null
  // dereference below.
  if (device_ == nullptr) {
    lastStatus_.store(kKsStatusInvalidHandle, std::memory_order_relaxed);
    return 0;
  }
  const Guid& set = compositeMode() == 1 ? kCameraControlSet : kExtensionUnitSet;
  const int32_t status = SendPropertyRequest(*device_, set, id, flags, values, data, reply);
  lastStatus_.store(status, std::memory_order_relaxed);
  return status == kKsStatusOk ? 1 : 0;
}

int32_t CapTool::GetProperty(uint32_t id, int32_t* value1, int32_t* value2, int32_t* value3,
                             PropertyData* data) {
  PropertyRequest reply;
  {
    std::lock_guard lock(requestLock_);
    if (Request(id, kPropertyGet, {}, nullptr, &reply) == 0) return 0;
  }
  if (value1 != nullptr) *value1 = reply.value1;
  if (value2 != nullptr) *value2 = reply.value2;
  if (value3 != nullptr) *value3 = reply.value3;
  if (data != nullptr) *data = reply.data;
  return 1;
}

int32_t CapTool::SetProperty(uint32_t id, int32_t value1, int32_t value2, int32_t value3,
                             const PropertyData* data) {
  std::lock_guard lock(requestLock_);
  return Request(id, kPropertySet, {value1, value2, value3}, data, nullptr);
}

int32_t CapTool::ReadMemory(int32_t space, uint16_t address, int32_t* value) {
  PropertyRequest reply;
  {
    // The address phase leaves its address in the camera for the next request, so one lock must
    // span both. Reading EEPROM byte 59 sends SET (59, 0, 2), then a GET whose Value1 is the byte.
    std::lock_guard lock(requestLock_);
    if (Request(kMemoryProperty, kPropertySet, {address, kMemoryAddressPhase, space}, nullptr,
                nullptr) == 0) {
      return 0;
    }
    if (Request(kMemoryProperty, kPropertyGet, {}, nullptr, &reply) == 0) return 0;
  }
  if (value != nullptr) *value = reply.value1;
  return 1;
}

int32_t CapTool::WriteMemory(int32_t space, uint16_t address, int32_t value) {
  std::lock_guard lock(requestLock_);
  if (Request(kMemoryProperty, kPropertySet, {address, kMemoryAddressPhase, space}, nullptr,
              nullptr) == 0) {
    return 0;
  }
  // The data phase carries neither address nor space and relies on the phase just sent: writing 5
  // sends (5, 1, 0).
  return Request(kMemoryProperty, kPropertySet, {value, kMemoryDataPhase, 0}, nullptr, nullptr);
}

int32_t CapTool::ReadEepromByte(uint16_t address, int32_t* value) {
  if (value == nullptr) return 0;
  if (usbKind() != 0) {
    if (usb_ == nullptr) return 0;
    uint8_t byte = 0;
    int32_t received = 0;
    // EEPROM address 59 (0x3B) is requested as 0x1F3B.
    const int32_t result = usb_->memoryRead(address + kEepromWindow, &byte, &received);
    // A transfer that brought no byte is a failed read, not a stale one.
    if (result < 0 || received != 1) return 0;
    *value = byte;
    return 1;
  }
  if (compositeMode() == 1) {
    VendorLibrary* library = vendorLibrary();
    if (library == nullptr) return 0;
    int32_t byte = 0;
    // No selection is taken here: a block operation already holds vendorLock_, and locking it
    // again on the same thread would never return.
    if (library->ReadByte(address + kEepromWindow, &byte) == 0) return 0;
    *value = byte & 0xFF;
    return 1;
  }
  int32_t byte = 0;
  if (ReadMemory(kEepromSpace, address, &byte) == 0) return 0;
  *value = byte & 0xFF;
  return 1;
}

int32_t CapTool::WriteEepromByte(uint16_t address, int32_t data) {
  // Masking happens before routing, so all three paths send the same byte: 300 (0x12C) goes out as
  // 0x2C.
  const uint8_t byte = static_cast<uint8_t>(data & 0xFF);
  if (usbKind() != 0) {
    if (usb_ == nullptr) return 0;
    return usb_->memoryWrite(address + kEepromWindow, byte) >= 0 ? 1 : 0;
  }
  if (compositeMode() == 1) {
    VendorLibrary* library = vendorLibrary();
    if (library == nullptr) return 0;
    return library->WriteByte(address + kEepromWindow, byte) != 0 ? 1 : 0;
  }
  return WriteMemory(kEepromSpace, address, byte);
}

VendorLibrary* CapTool::vendorLibrary() {
  if (attachedLibrary_ != nullptr) return attachedLibrary_;
  return builtInLibrary_.get();
}

VendorSelection CapTool::SelectVendorDevice() {
  return VendorSelection(vendorLibrary(), vendorLock_);
}

}  // namespace sivrek
