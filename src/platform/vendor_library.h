// The extension-unit library of composite cameras: the entries the host uses, each known by its
// ordinal. All arguments and results are 32-bit integers (the byte read takes one pointer).
//
// Implementations: the vendor's library loaded by ordinal (Windows, when installed), the
// built-in replacement over the camera's extension unit (registers/vendor_binding.h) and the
// emulated camera.
#pragma once

#include <cstdint>

namespace sivrek {

// The ordinals of the entries, for a loader that binds the vendor's library.
namespace vendor_ordinal {
inline constexpr int kDeviceCount = 40;
inline constexpr int kSetCurrentDevice = 42;
inline constexpr int kCurrentDeviceReady = 57;
inline constexpr int kCurrentDeviceReadyAlternate = 52;
inline constexpr int kReleaseDevice = 43;
inline constexpr int kReadByte = 7;
inline constexpr int kWriteByte = 6;
inline constexpr int kAuxOutputSelector2 = 34;
inline constexpr int kAuxOutputSelector3 = 32;
inline constexpr int kAuxOutputSelector5 = 33;
}  // namespace vendor_ordinal

// The host adds this offset to EEPROM addresses and sensor register numbers alike before it
// hands them to the byte entries.
inline constexpr int32_t kVendorAddressOffset = 0x1F00;

class VendorLibrary {
 public:
  virtual ~VendorLibrary() = default;

  // Ordinal 40: the number of devices the library can address.
  virtual int32_t DeviceCount() = 0;
  // Ordinal 42: makes device `index` the library's current device.
  virtual void SetCurrentDevice(int32_t index) = 0;
  // Ordinal 57: non-zero when the current device can be used.
  virtual int32_t CurrentDeviceReady() = 0;
  // Ordinal 52: the second test, asked when ordinal 57 gave 0; non-zero when usable.
  virtual int32_t CurrentDeviceReadyAlternate() = 0;
  // Ordinal 43: ends the use of the current device; the result goes back to the caller as is.
  virtual int32_t ReleaseDevice() = 0;

  // Ordinal 7: reads the byte at `address` (offset included) into `*value`; non-zero on success.
  virtual int32_t ReadByte(int32_t address, int32_t* value) = 0;
  // Ordinal 6: writes `value` (0-255) at `address` (offset included); non-zero on success.
  virtual int32_t WriteByte(int32_t address, int32_t value) = 0;

  // Ordinals 34, 32 and 33: the auxiliary outputs the host calls selectors 2, 3 and 5; the
  // argument is 1 or 2. No result is relied on.
  virtual void AuxOutputSelector2(int32_t argument) = 0;
  virtual void AuxOutputSelector3(int32_t argument) = 0;
  virtual void AuxOutputSelector5(int32_t argument) = 0;
};

}  // namespace sivrek
