// What the virtual devices of the Windows platform tests share with the programs that drive
// them: the registry keys the faults are switched in and the records are kept in (so a host in
// another process sees the same), and the entries vcam.dll offers the stand-ins loaded beside it.
#pragma once

#include <windows.h>

#include <cstdint>

namespace sivrek::wintest {

// HKEY_CURRENT_USER\<kControlKey>: DWORD values, non-zero switches a fault on.
//   RefuseFormat  the capture pin refuses every SetFormat
//   FailRun       the filter's Run fails
//   StopFrames    the streaming thread stops delivering samples
//   FailKs        every kernel-streaming request answers kKsStatusRefused, and the stand-in
//                 vendor library's byte reads and writes fail
//   RefuseMemoryReads  the stand-in libusb0.dll's readers stall every memoryRead request
inline constexpr wchar_t kControlKey[] = L"Software\\SivrekTest\\VCam";
// HKEY_CURRENT_USER\<kRecordKey>: what the cameras saw, DWORD values:
//   Samples, Runs, Stops, FormatsSet, KsRequests, ExposureStep (signed), ExposureSets,
//   Gamma, GammaSets
inline constexpr wchar_t kRecordKey[] = L"Software\\SivrekTest\\VCam\\Record";

// {6D1C7A52-3B0E-4C2A-9E53-2F4B8C1D9A01}
inline constexpr CLSID kClsidVirtualCamera = {
    0x6D1C7A52, 0x3B0E, 0x4C2A, {0x9E, 0x53, 0x2F, 0x4B, 0x8C, 0x1D, 0x9A, 0x01}};
inline constexpr wchar_t kClsidVirtualCameraText[] = L"{6D1C7A52-3B0E-4C2A-9E53-2F4B8C1D9A01}";
inline constexpr wchar_t kVideoInputCategoryText[] = L"{860BB310-5D01-11D0-BD3B-00A0C911CE86}";

// Entries of vcam.dll for the stand-ins in the same process.
using KsDeviceControlEntry = HRESULT(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PVOID, ULONG, PULONG);
using VendorEntry = int32_t(WINAPI*)(int32_t ordinal, int32_t a, int32_t* b);

inline DWORD ReadDword(const wchar_t* key, const wchar_t* name, DWORD fallback = 0) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return fallback;
  }
  return value;
}

inline void WriteDword(const wchar_t* key, const wchar_t* name, DWORD value) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
      ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
}

inline bool Fault(const wchar_t* name) { return ReadDword(kControlKey, name) != 0; }

}  // namespace sivrek::wintest
