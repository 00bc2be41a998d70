// The stand-in ksproxy.ax of the Windows platform tests: Wine's own KsSynchronousDeviceControl
// stops the process, so the tests load this one (WINEDLLOVERRIDES ksproxy.ax=n) and it hands
// each request to the virtual camera in the same process. KsStandInTag tells it from Wine's.
#include <windows.h>

#include "standin_control.h"

extern "C" {

__declspec(dllexport) HRESULT WINAPI
    KsSynchronousDeviceControl(HANDLE handle, ULONG code, PVOID in, ULONG inLength, PVOID out,
                               ULONG outLength, PULONG returned) {
  static sivrek::wintest::KsDeviceControlEntry forward = nullptr;
  if (forward == nullptr) {
    if (HMODULE camera = GetModuleHandleW(L"vcam.dll")) {
      forward = reinterpret_cast<sivrek::wintest::KsDeviceControlEntry>(
          reinterpret_cast<void*>(GetProcAddress(camera, "VCamKsDeviceControl")));
    }
  }
  if (forward == nullptr) {
    if (returned != nullptr) *returned = 0;
    return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  }
  return forward(handle, code, in, inLength, out, outLength, returned);
}

__declspec(dllexport) int WINAPI KsStandInTag() { return 1; }

}  // extern "C"
