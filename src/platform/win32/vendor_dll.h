// The vendor's extension-unit library of composite cameras, UVCXUControl.dll, loaded from the
// system's search path and bound by ordinal only. Every entry the host uses must be there: a
// library that lacks one is let go again, and the built-in replacement over the camera's
// extension unit serves instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/vendor_library.h"

namespace sivrek::win32 {

inline constexpr wchar_t kVendorLibraryModule[] = L"UVCXUControl.dll";

class VendorDll final : public VendorLibrary {
 public:
  // Loads `module` and binds the ten ordinals. Null when the library is absent or an ordinal is
  // missing; `note` then says which, and otherwise where the library was loaded from.
  static std::unique_ptr<VendorDll> Load(const std::wstring& module, std::string* note);
  ~VendorDll() override;

  VendorDll(const VendorDll&) = delete;
  VendorDll& operator=(const VendorDll&) = delete;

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

  struct Entries;

 private:
  VendorDll(void* module, std::unique_ptr<Entries> entries);

  void* module_;
  std::unique_ptr<Entries> entries_;
};

}  // namespace sivrek::win32
