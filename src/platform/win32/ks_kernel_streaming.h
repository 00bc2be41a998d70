// The kernel-streaming seam on Windows: a camera's device moniker, parsed from its display name,
// bound to the capture filter's IKsObject, whose kernel handle carries property requests through
// KsSynchronousDeviceControl. That function lives in ksproxy.ax and is loaded at run time, so a
// system without it leaves the register channel not ready instead of stopping the process.
#pragma once

#include <mutex>
#include <string>

#include "platform/ks_device.h"

namespace sivrek::win32 {

inline constexpr wchar_t kKsProxyModule[] = L"ksproxy.ax";
inline constexpr char kKsDeviceControlEntry[] = "KsSynchronousDeviceControl";

class KernelStreamingOpener final : public KsDeviceOpener {
 public:
  // `module` is where KsSynchronousDeviceControl is looked for, at the first open; once found it
  // stays loaded for the life of the process.
  explicit KernelStreamingOpener(std::wstring module = kKsProxyModule)
      : module_(std::move(module)) {}

  // Null with the status of the first failing step: the module or its entry missing
  // (HRESULT_FROM_WIN32 of the loader's error), parsing, binding, the handle (0 with a null
  // handle).
  std::unique_ptr<KsDevice> OpenKsDevice(const std::wstring& displayName, int32_t* status) override;

 private:
  // The request entry, or null with the loader's error in `*status`.
  void* DeviceControl(int32_t* status);

  std::wstring module_;
  std::mutex lock_;
  void* control_ = nullptr;
};

}  // namespace sivrek::win32
