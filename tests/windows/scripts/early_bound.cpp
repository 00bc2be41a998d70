// Captures one finger through Sivrek.FpDevCtl bound early, through the IFpDevCtl interface.
// Needs the header and the GUID file widl or midl generates from src/host/windows/sivrek.idl
// (sivrek_h.h, sivrek_i.c; the build writes them to build/mingw/src/host/windows/generated/
// host/windows), include/sivrek/client.h, and ole32, oleaut32 and uuid:
//   x86_64-w64-mingw32-g++ -municode -I<generated>/host/windows -Iinclude early_bound.cpp
//       <generated>/host/windows/sivrek_i.c -lole32 -loleaut32 -luuid
// Prints "image <width>x<height>" and ends 0 when a finger came within 60 s.
#include <windows.h>

#include <cstdio>

#include "sivrek/client.h"
#include "sivrek_h.h"

int wmain() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CLSID clsid;
  CLSIDFromProgID(L"Sivrek.FpDevCtl", &clsid);
  IFpDevCtl* reader = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IFpDevCtl,
                              reinterpret_cast<void**>(&reader)))) {
    return 1;
  }
  LONG handle = 0, ret = 0;
  for (int i = 0; i < 100 && handle <= 0; ++i) {  // 0 or -1: no reader yet, ask again later
    reader->OpenReader(0, &handle);
    if (handle <= 0) Sleep(100);
  }
  reader->BeginCapture(handle, &ret);
  VARIANT image;  // Empty: the host puts a byte array of the image's size in it
  VariantInit(&image);
  LONG code = 0, param1 = 0, size = 0;
  for (int polls = 0; polls < 3000 && code != sivrek::kActionImage; ++polls) {
    VariantClear(&image);
    reader->GetSensorAction(handle, &code, &param1, &image, &size);
    if (code == sivrek::kActionNone) Sleep(20);
  }
  if (code == sivrek::kActionImage && image.vt == (VT_ARRAY | VT_UI1)) {
    std::printf("image %ldx%ld\n", static_cast<long>(size / sivrek::kImageHeight),
                static_cast<long>(sivrek::kImageHeight));
  }
  reader->StopCapture(handle, &ret);
  reader->CloseReader(handle, &ret);
  VariantClear(&image);
  reader->Release();
  CoUninitialize();
  return code == sivrek::kActionImage ? 0 : 1;
}
