// Cameras of the virtual camera filter for the test programs: instances of the video input
// category written straight into the registry (the filter's class, a friendly name, the
// DevicePath and the scene it plays), and the faults and records of standin_control.h.
#pragma once

#include <windows.h>

#include <string>

#include "standin_control.h"

namespace sivrek::wintest {

// A camera's moniker display name is what the host finds readers by. A real camera's is
// "@device:pnp:" and its device path; an instance registered here is "@device:sw:", the category
// and the instance's name, so each instance is named after its device path (without the "\\?\"
// and the "\global", which a key name cannot hold): the display name then carries the same
// text between its first two '#' as a real camera's does.
inline constexpr wchar_t kDecoyPath[] =
    L"\\\\?\\usb#vid_1d6b&pid_0102#5&11aa22&0&0001#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
inline constexpr wchar_t kCameraPath[] =
    L"\\\\?\\usb#vid_3a91&pid_0909#6&1b2c3d4e&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}"
    L"\\global";
inline constexpr wchar_t kCompositePath[] =
    L"\\\\?\\usb#vid_3a91&pid_0909&mi_00#6&2c3d4e5f&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}"
    L"\\global";

inline void SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// The instance name for a device path: the path from "usb#" up to "\global".
inline std::wstring InstanceName(const std::wstring& devicePath) {
  std::wstring name = devicePath;
  const std::size_t start = name.find(L"usb#");
  if (start != std::wstring::npos) name = name.substr(start);
  const std::size_t end = name.find(L'\\');
  if (end != std::wstring::npos) name = name.substr(0, end);
  return name;
}

inline std::wstring InstanceKey(const std::wstring& instance) {
  return std::wstring(L"CLSID\\") + kVideoInputCategoryText + L"\\Instance\\" + instance;
}

// Monikers are listed in the order of the instance names.
inline bool RegisterCamera(const std::wstring& friendlyName, const std::wstring& devicePath,
                           const std::wstring& scene = L"finger") {
  const std::wstring instance = InstanceName(devicePath);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, InstanceKey(instance).c_str(), 0, nullptr, 0, KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  SetString(key, L"CLSID", kClsidVirtualCameraText);
  SetString(key, L"FriendlyName", friendlyName);
  SetString(key, L"DevicePath", devicePath);
  SetString(key, L"Scene", scene);
  RegCloseKey(key);
  return true;
}

inline void UnregisterCamera(const std::wstring& devicePath) {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, InstanceKey(InstanceName(devicePath)).c_str());
}

inline void SetFault(const wchar_t* name, bool on) { WriteDword(kControlKey, name, on ? 1 : 0); }

inline DWORD Recorded(const wchar_t* name) { return ReadDword(kRecordKey, name); }

}  // namespace sivrek::wintest
