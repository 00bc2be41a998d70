/*
 * Opens a camera's kernel handle from its display name and sends property requests through it. The
 * opener finds the request function once and shares it with the devices it makes. Each device
 * keeps the interfaces behind its handle alive and takes over the duty to leave the COM apartment,
 * so it should be destroyed on the thread that opened it.
 */
#include "platform/win32/ks_kernel_streaming.h"

// clang-format off
#define STRSAFE_NO_DEPRECATE
#include <dshow.h>
#include <ks.h>
#define __STREAMS__  // ksproxy.h declares IKsObject only for the streaming base classes
#include <ksproxy.h>
// clang-format on

#include "platform/win32/com_util.h"

namespace sivrek::win32 {
namespace {

constexpr IID kIidKsObject = {
    0x423C13A2, 0x2070, 0x11D0, {0x9E, 0xF7, 0x00, 0xAA, 0x00, 0xA2, 0x16, 0xA1}};

using KsDeviceControlFn = HRESULT(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PVOID, ULONG, PULONG);

class KernelStreamingDevice final : public KsDevice {
 public:
  // Must run on the thread that joined the apartment, because the thread id is recorded here.
  KernelStreamingDevice(bool uninitialize, ComPtr<IMoniker> moniker, ComPtr<IKsObject> object,
                        HANDLE handle, ComPtr<IBindCtx> context, KsDeviceControlFn control)
      : thread_(GetCurrentThreadId()),
        uninitialize_(uninitialize),
        moniker_(std::move(moniker)),
        object_(std::move(object)),
        handle_(handle),
        context_(std::move(context)),
        control_(control) {}

  ~KernelStreamingDevice() override {
    // The interfaces are released before CoUninitialize, since they must not be used once the
    // apartment is gone.
    moniker_.reset();
    object_.reset();
    handle_ = nullptr;  // the filter's; never closed here
    context_.reset();
    // The apartment is left once, and only by the thread that joined it.
    if (uninitialize_ && GetCurrentThreadId() == thread_) CoUninitialize();
  }

  int32_t KsProperty(KsPropertyBuffer buffer) override {
    ULONG returned = 0;
    // One buffer serves as input and output, so the reply overwrites the request. The returned
    // length is not passed on.
    return control_(handle_, kIoctlKsProperty, buffer.data(), static_cast<ULONG>(buffer.size()),
                    buffer.data(), static_cast<ULONG>(buffer.size()), &returned);
  }

 private:
  DWORD thread_;
  bool uninitialize_;
  ComPtr<IMoniker> moniker_;
  ComPtr<IKsObject> object_;
  HANDLE handle_;
  ComPtr<IBindCtx> context_;
  KsDeviceControlFn control_;
};

}  // namespace

void* KernelStreamingOpener::DeviceControl(int32_t* status) {
  std::lock_guard lock(lock_);
  // Only success is remembered; after a failure the next open tries again.
  if (control_ != nullptr) return control_;
  HMODULE module = LoadLibraryW(module_.c_str());
  if (module == nullptr) {
    *status = HRESULT_FROM_WIN32(GetLastError());
    return nullptr;
  }
  control_ = reinterpret_cast<void*>(GetProcAddress(module, kKsDeviceControlEntry));
  if (control_ == nullptr) {
    *status = HRESULT_FROM_WIN32(GetLastError());
    // The error is read before this call, which could replace it.
    FreeLibrary(module);
  }
  // Found, the module stays loaded: devices call into it.
  return control_;
}

std::unique_ptr<KsDevice> KernelStreamingOpener::OpenKsDevice(const std::wstring& displayName,
                                                              int32_t* status) {
  int32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  *status = 0;

  // The request entry first: without it the camera's registers cannot be reached at all.
  auto control = reinterpret_cast<KsDeviceControlFn>(DeviceControl(status));
  if (control == nullptr) return nullptr;

  const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE counts as well, as it too must be balanced by CoUninitialize. RPC_E_CHANGED_MODE does
  // not: the thread keeps the apartment it has.
  const bool uninitialize = SUCCEEDED(joined);
  ComPtr<IBindCtx> context;
  ComPtr<IMoniker> moniker;
  ComPtr<IKsObject> object;
  HANDLE handle = nullptr;
  HRESULT hr = CreateBindCtx(0, context.put());
  if (SUCCEEDED(hr)) {
    ULONG eaten = 0;
    hr = MkParseDisplayName(context.get(), displayName.c_str(), &eaten, moniker.put());
    if (SUCCEEDED(hr) && !moniker) hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) {
    hr = moniker->BindToObject(nullptr, nullptr, kIidKsObject, object.put_void());
    if (SUCCEEDED(hr) && !object) hr = E_NOINTERFACE;
  }
  if (SUCCEEDED(hr)) handle = object->KsGetObjectHandle();
  if (FAILED(hr) || handle == nullptr) {
    *status = FAILED(hr) ? hr : 0;
    // Released by hand, because the locals' destructors would run only after CoUninitialize.
    moniker.reset();
    object.reset();
    context.reset();
    if (uninitialize) CoUninitialize();
    return nullptr;
  }
  // From here the device, not this function, leaves the apartment.
  return std::make_unique<KernelStreamingDevice>(
      uninitialize, std::move(moniker), std::move(object), handle, std::move(context), control);
}

}  // namespace sivrek::win32
