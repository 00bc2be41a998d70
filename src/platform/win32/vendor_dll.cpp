/*
 * Loads the vendor DLL, binds its entries by ordinal and forwards the VendorLibrary calls to them.
 * Load is the only way to get an object, and it gives one only when every ordinal was found, so
 * the forwarding methods call their pointers without a test. The object owns the module and
 * unloads it when destroyed.
 */
#include "platform/win32/vendor_dll.h"

#include <windows.h>

#include <cstdio>

#include "platform/text.h"

namespace sivrek::win32 {

// The library's entries take and give 32-bit integers (one pointer for the byte read), with the
// platform's standard calling convention.
using NoArgument = int32_t(WINAPI*)();
using OneArgument = int32_t(WINAPI*)(int32_t);
using ReadEntry = int32_t(WINAPI*)(int32_t, int32_t*);
using WriteEntry = int32_t(WINAPI*)(int32_t, int32_t);

// Each pointer's type fixes its arguments and calling convention; on 32-bit Windows a mismatch
// with the DLL would upset the stack at the call.
struct VendorDll::Entries {
  NoArgument deviceCount = nullptr;
  OneArgument setCurrentDevice = nullptr;
  NoArgument currentDeviceReady = nullptr;
  NoArgument currentDeviceReadyAlternate = nullptr;
  NoArgument releaseDevice = nullptr;
  ReadEntry readByte = nullptr;
  WriteEntry writeByte = nullptr;
  OneArgument auxOutputSelector2 = nullptr;
  OneArgument auxOutputSelector3 = nullptr;
  OneArgument auxOutputSelector5 = nullptr;
};

namespace {

template <class Fn>
bool Bind(HMODULE module, int ordinal, Fn* entry) {
  // MAKEINTRESOURCEA puts the ordinal in the low word of the name pointer, with the rest zero,
  // which is how GetProcAddress tells an ordinal from a name.
  FARPROC found = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
  *entry = reinterpret_cast<Fn>(reinterpret_cast<void*>(found));
  return found != nullptr;
}

std::string Narrow(const std::wstring& text) {
  return WideToMultibyte(std::u16string(text.begin(), text.end()));
}

}  // namespace

std::unique_ptr<VendorDll> VendorDll::Load(const std::wstring& module, std::string* note) {
  std::string ignored;
  // A caller that wants no note gets a local string in its place, so the paths below can write
  // without testing.
  if (note == nullptr) note = &ignored;
  HMODULE handle = LoadLibraryW(module.c_str());
  if (handle == nullptr) {
    char text[160];
    std::snprintf(text, sizeof text, "%s not loaded (error %lu): built-in extension-unit access",
                  Narrow(module).c_str(), GetLastError());
    *note = text;
    return nullptr;
  }
  auto entries = std::make_unique<Entries>();
  namespace o = vendor_ordinal;
  // Zero stands for nothing missing, which works as long as no ordinal in vendor_ordinal is 0. The
  // chain stops at the first failed bind, so the note names that ordinal and the later slots stay
  // null. A new entry needs its own link here.
  int missing = 0;
  if (!Bind(handle, o::kDeviceCount, &entries->deviceCount))
    missing = o::kDeviceCount;
  else if (!Bind(handle, o::kSetCurrentDevice, &entries->setCurrentDevice))
    missing = o::kSetCurrentDevice;
  else if (!Bind(handle, o::kCurrentDeviceReady, &entries->currentDeviceReady))
    missing = o::kCurrentDeviceReady;
  else if (!Bind(handle, o::kCurrentDeviceReadyAlternate, &entries->currentDeviceReadyAlternate))
    missing = o::kCurrentDeviceReadyAlternate;
  else if (!Bind(handle, o::kReleaseDevice, &entries->releaseDevice))
    missing = o::kReleaseDevice;
  else if (!Bind(handle, o::kReadByte, &entries->readByte))
    missing = o::kReadByte;
  else if (!Bind(handle, o::kWriteByte, &entries->writeByte))
    missing = o::kWriteByte;
  else if (!Bind(handle, o::kAuxOutputSelector2, &entries->auxOutputSelector2))
    missing = o::kAuxOutputSelector2;
  else if (!Bind(handle, o::kAuxOutputSelector3, &entries->auxOutputSelector3))
    missing = o::kAuxOutputSelector3;
  else if (!Bind(handle, o::kAuxOutputSelector5, &entries->auxOutputSelector5))
    missing = o::kAuxOutputSelector5;

  const std::string name = Narrow(module);
  char text[160];
  if (missing != 0) {
    std::snprintf(text, sizeof text, "%s has no ordinal %d: built-in extension-unit access",
                  name.c_str(), missing);
    *note = text;
    // The module is let go before null is returned; the bound pointers die with the local entries
    // and are never called.
    FreeLibrary(handle);
    return nullptr;
  }
  std::snprintf(text, sizeof text, "%s loaded: vendor extension-unit access", name.c_str());
  *note = text;
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<VendorDll>(new VendorDll(handle, std::move(entries)));
}

VendorDll::VendorDll(void* module, std::unique_ptr<Entries> entries)
    : module_(module), entries_(std::move(entries)) {}

// module_ is never null here, because Load builds an object only from a loaded module. The entries
// are freed after this body, which only releases memory and calls nothing in the DLL.
VendorDll::~VendorDll() { FreeLibrary(static_cast<HMODULE>(module_)); }

int32_t VendorDll::DeviceCount() { return entries_->deviceCount(); }
// The entry's integer result is dropped, as the interface returns void; the same holds for the
// three AuxOutputSelector calls.
void VendorDll::SetCurrentDevice(int32_t index) { entries_->setCurrentDevice(index); }
int32_t VendorDll::CurrentDeviceReady() { return entries_->currentDeviceReady(); }
int32_t VendorDll::CurrentDeviceReadyAlternate() { return entries_->currentDeviceReadyAlternate(); }
int32_t VendorDll::ReleaseDevice() { return entries_->releaseDevice(); }
// The pointer goes to the DLL unchanged, and the DLL's own result comes back without translation.
int32_t VendorDll::ReadByte(int32_t address, int32_t* value) {
  return entries_->readByte(address, value);
}
int32_t VendorDll::WriteByte(int32_t address, int32_t value) {
  return entries_->writeByte(address, value);
}
void VendorDll::AuxOutputSelector2(int32_t argument) { entries_->auxOutputSelector2(argument); }
void VendorDll::AuxOutputSelector3(int32_t argument) { entries_->auxOutputSelector3(argument); }
void VendorDll::AuxOutputSelector5(int32_t argument) { entries_->auxOutputSelector5(argument); }

}  // namespace sivrek::win32
