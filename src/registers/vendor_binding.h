// The binding of the extension-unit library of composite cameras: choosing the library's device
// before a block of byte transfers (or one register access, or one auxiliary switch) and
// releasing it afterwards, and the built-in replacement that answers the library's entries over
// the camera's own extension unit, so composite cameras work without the vendor's library.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/ks_device.h"
#include "platform/vendor_library.h"

namespace sivrek {

// The most devices a selection tries, whatever the library counts.
inline constexpr int32_t kVendorDeviceLimit = 256;

// Device selection: n = ordinal 40 (at most kVendorDeviceLimit); for i = 0 .. n-1 make device i
// current (ordinal 42) and accept it when ordinal 57, or else ordinal 52, answers non-zero.
// False when no device qualified; nothing is then to be released.
[[nodiscard]] bool SelectVendorDevice(VendorLibrary& library);

// Release after the operation: ordinal 43, whose result is returned unchanged.
int32_t ReleaseVendorDevice(VendorLibrary& library);

// One selection of the library's device, held for a block of operations. The library has one
// current device for the whole process, so a selection also holds `lock` from selection to
// release: two threads never interleave their blocks on it. Releases on destruction unless
// Release was called.
class VendorSelection {
 public:
  VendorSelection() = default;  // selected nothing
  VendorSelection(VendorLibrary* library, std::mutex& lock);
  VendorSelection(VendorSelection&& other) noexcept;
  VendorSelection& operator=(VendorSelection&&) = delete;
  VendorSelection(const VendorSelection&) = delete;
  VendorSelection& operator=(const VendorSelection&) = delete;
  ~VendorSelection();

  bool selected() const { return selected_; }
  VendorLibrary& library() { return *library_; }

  // Ends the selection; returns the release's result (0 when nothing was selected).
  int32_t Release();

 private:
  std::unique_lock<std::mutex> lock_;
  VendorLibrary* library_ = nullptr;
  bool selected_ = false;
};

// The extension-unit property the built-in replacement switches the auxiliary outputs with:
// SET (output, argument, 0), output being the selector (2, 3 or 5) and argument the library's
// 1 or 2.
inline constexpr uint32_t kAuxOutputProperty = 20;
inline constexpr int32_t kAuxOutput2 = 2;
inline constexpr int32_t kAuxOutput3 = 3;
inline constexpr int32_t kAuxOutput5 = 5;

// The built-in replacement of the vendor's library, over the extension unit of one camera. It
// addresses one device (index 0): the camera of the channel it belongs to. The byte entries
// serve the window from kVendorAddressOffset up, address a + 0x1F00 being EEPROM byte a, through
// the two-phase access of property 16 in the EEPROM space; they work only while the device is
// current (between selection and release). `requestLock` is the register channel's own lock, so
// the library's address and data phases never interleave with the channel's.
class ExtensionUnitLibrary final : public VendorLibrary {
 public:
  ExtensionUnitLibrary(KsDevice& device, std::mutex& requestLock)
      : device_(device), requestLock_(requestLock) {}

  int32_t DeviceCount() override;
  void SetCurrentDevice(int32_t index) override;
  int32_t CurrentDeviceReady() override;
  int32_t CurrentDeviceReadyAlternate() override;
  int32_t ReleaseDevice() override;
  int32_t ReadByte(int32_t address, int32_t* value) override;
  int32_t WriteByte(int32_t address, int32_t value) override;
  void AuxOutputSelector2(int32_t argument) override;
  void AuxOutputSelector3(int32_t argument) override;
  void AuxOutputSelector5(int32_t argument) override;

 private:
  bool Current();
  // The EEPROM address a byte entry's address stands for, or -1 outside the window.
  static int32_t EepromAddress(int32_t address);
  int32_t Probe();
  void AuxOutput(int32_t output, int32_t argument);

  KsDevice& device_;
  std::mutex& requestLock_;
  std::mutex stateLock_;
  int32_t current_ = -1;
};

}  // namespace sivrek
