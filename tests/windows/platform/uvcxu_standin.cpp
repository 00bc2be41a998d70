// The stand-in UVCXUControl.dll of the Windows platform tests: the vendor library's entries,
// exported by ordinal only, each answered by the virtual camera in the same process (the
// composite cameras bound so far are its devices) and recorded. The record, one line per call
// "<ordinal> <first argument> <second argument>" (a pointer argument shows the value behind it
// after the call), is kept in memory (UvcxuCalls) and, when SIVREK_UVCXU_RECORD names a file,
// appended to it. Built without ordinal 52 as UVCXUControlPartial.dll.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/vendor_library.h"
#include "standin_control.h"

namespace {

std::mutex gLock;
std::string gCalls;

int32_t Forward(int32_t ordinal, int32_t a, int32_t* b) {
  static sivrek::wintest::VendorEntry entry = nullptr;
  if (entry == nullptr) {
    if (HMODULE camera = GetModuleHandleW(L"vcam.dll")) {
      entry = reinterpret_cast<sivrek::wintest::VendorEntry>(
          reinterpret_cast<void*>(GetProcAddress(camera, "VCamVendorEntry")));
    }
  }
  return entry != nullptr ? entry(ordinal, a, b) : 0;
}

int32_t Call(int32_t ordinal, int32_t a = 0, int32_t* b = nullptr, int32_t bValue = 0) {
  const int32_t result = Forward(ordinal, a, b);
  char line[64];
  std::snprintf(line, sizeof line, "%d %d %d\n", ordinal, a, b != nullptr ? *b : bValue);
  std::lock_guard lock(gLock);
  gCalls += line;
  char path[MAX_PATH];
  if (GetEnvironmentVariableA("SIVREK_UVCXU_RECORD", path, sizeof path) > 0) {
    if (FILE* f = std::fopen(path, "ab")) {
      std::fputs(line, f);
      std::fclose(f);
    }
  }
  return result;
}

}  // namespace

extern "C" {

namespace o = sivrek::vendor_ordinal;

int32_t WINAPI XuDeviceCount() { return Call(o::kDeviceCount); }
int32_t WINAPI XuSetCurrentDevice(int32_t index) { return Call(o::kSetCurrentDevice, index); }
int32_t WINAPI XuCurrentDeviceReady() { return Call(o::kCurrentDeviceReady); }
int32_t WINAPI XuCurrentDeviceReadyAlternate() { return Call(o::kCurrentDeviceReadyAlternate); }
int32_t WINAPI XuReleaseDevice() { return Call(o::kReleaseDevice); }
int32_t WINAPI XuReadByte(int32_t address, int32_t* value) {
  return Call(o::kReadByte, address, value);
}
int32_t WINAPI XuWriteByte(int32_t address, int32_t value) {
  int32_t v = value;
  return Call(o::kWriteByte, address, &v);
}
int32_t WINAPI XuAux2(int32_t argument) { return Call(o::kAuxOutputSelector2, argument); }
int32_t WINAPI XuAux3(int32_t argument) { return Call(o::kAuxOutputSelector3, argument); }
int32_t WINAPI XuAux5(int32_t argument) { return Call(o::kAuxOutputSelector5, argument); }

// The calls recorded so far (then forgotten): the length of the whole record; at most `size` - 1
// bytes of it are copied.
__declspec(dllexport) int32_t WINAPI UvcxuCalls(char* buffer, int32_t size) {
  std::lock_guard lock(gLock);
  const auto length = static_cast<int32_t>(gCalls.size());
  if (buffer != nullptr && size > 0) {
    const int32_t n = length < size - 1 ? length : size - 1;
    gCalls.copy(buffer, static_cast<std::size_t>(n));
    buffer[n] = '\0';
  }
  gCalls.clear();
  return length;
}

}  // extern "C"
