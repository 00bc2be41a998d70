// A COM client of Sivrek.exe on the Windows platform layers, no emulator chosen: it creates the
// host's class out of process, asks for capture before the reader is open, takes the reader's
// handle and polls through IDispatch as a script would, expecting reader opened (9), finger
// placed (2), an image (1) of the finger and finger lifted (3). The reader is the virtual camera
// ("camera") or a kind-1 reader behind the stand-in libusb0.dll ("usb"). Until the client has
// asked for capture the reader's EEPROM cannot be read, so the host's opens fail and are retried,
// and the open that succeeds comes after the client's BeginCapture.
// The composite camera ("composite") is reached through the stand-in vendor library, with a
// tuning file in the system folder that has brightness control switch the camera's gamma.
//   com_host_test.exe camera|composite|usb
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "sivrek/client.h"
#include "test_cameras.h"
#include "test_scenes.h"

namespace {

using namespace sivrek;
using namespace sivrek::wintest;
using namespace std::chrono_literals;

constexpr wchar_t kLibusb0Key[] = L"Software\\SivrekTest\\Libusb0";

GUID GuidOf(const char* text) {
  GUID g{};
  std::wstring wide(text, text + std::strlen(text));
  CLSIDFromString(wide.c_str(), &g);
  return g;
}

// Invokes a method of the dispatch interface; `args` in the method's order.
HRESULT Invoke(IDispatch* d, DISPID id, std::vector<VARIANT> args) {
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                   nullptr);
}

VARIANT Long(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}

VARIANT LongRef(LONG* v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4 | VT_BYREF;
  x.plVal = v;
  return x;
}

VARIANT VariantRef(VARIANT* v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_VARIANT | VT_BYREF;
  x.pvarVal = v;
  return x;
}

LONG Simple(IDispatch* d, DISPID id, LONG a) {
  LONG ret = 0;
  Invoke(d, id, {Long(a), LongRef(&ret)});
  return ret;
}

struct Action {
  LONG code = kActionNone;
  LONG param1 = 0;
  LONG size = 0;
  std::vector<uint8_t> data;
};

Action Poll(IDispatch* d, LONG handle) {
  Action a;
  VARIANT buffer;
  VariantInit(&buffer);
  buffer.vt = VT_ARRAY | VT_UI1;
  buffer.parray = SafeArrayCreateVector(VT_UI1, 0, kImageBufferSize);
  Invoke(
      d, kDispGetSensorAction,
      {Long(handle), LongRef(&a.code), LongRef(&a.param1), VariantRef(&buffer), LongRef(&a.size)});
  if (a.code == kActionImage && (buffer.vt & VT_ARRAY) != 0 && buffer.parray != nullptr) {
    void* bytes = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(buffer.parray, &bytes))) {
      const LONG n =
          std::min<LONG>(a.size, static_cast<LONG>(buffer.parray->rgsabound[0].cElements));
      a.data.assign(static_cast<uint8_t*>(bytes),
                    static_cast<uint8_t*>(bytes) + std::max<LONG>(n, 0));
      SafeArrayUnaccessData(buffer.parray);
    }
  }
  VariantClear(&buffer);
  return a;
}

std::string xuRecord;  // where the stand-in vendor library records its calls, if anywhere

std::string ReadText(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    std::fclose(f);
  }
  return text;
}

void Capture(Checks& check, const std::wstring& section, const wchar_t* hold) {
  const bool usb = section == L"usb";
  const bool composite = section == L"composite";
  check.Section(usb         ? "COM: a kind-1 USB reader through libusb0.dll"
                : composite ? "COM: the composite camera, brightness control"
                            : "COM: the virtual camera");
  // The dual interface, used through its IDispatch part (the class answers IDispatch itself
  // with its event interface).
  IDispatch* d = nullptr;
  const HRESULT created = CoCreateInstance(GuidOf(kClsidFpDevCtl), nullptr, CLSCTX_LOCAL_SERVER,
                                           GuidOf(kIidIFpDevCtl), reinterpret_cast<void**>(&d));
  if (!check(SUCCEEDED(created) && d != nullptr, "FpDevCtl created out of process: 0x%08lx",
             static_cast<unsigned long>(created))) {
    return;
  }
  LONG logging = 0;
  const HRESULT invoked = Invoke(d, kDispOpenLogger, {Long(1), LongRef(&logging)});
  check(SUCCEEDED(invoked) && logging == 1, "OpenLogger through IDispatch: 0x%08lx, %ld",
        static_cast<unsigned long>(invoked), logging);
  // Capture asked for first: the reader's arrival is then an action of this client.
  Simple(d, kDispBeginCapture, 0);
  SetFault(hold, false);
  LONG handle = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (handle <= 0 && std::chrono::steady_clock::now() < end) {
    handle = Simple(d, kDispOpenReader, 0);
    if (handle <= 0) std::this_thread::sleep_for(50ms);
  }
  if (!check(handle > 0, "OpenReader gives the reader's handle: %ld", handle)) {
    // What the host wrote while it tried.
    if (FILE* log = std::fopen("c:\\QvFingerLog.txt", "rb")) {
      char line[256];
      while (std::fgets(line, sizeof line, log) != nullptr) std::printf("     log: %s", line);
      std::fclose(log);
    }
  } else {
    Simple(d, kDispSensorSelect, handle);
    std::vector<Action> seen;
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool lifted = false;
    while (!lifted && std::chrono::steady_clock::now() < until) {
      Action a = Poll(d, handle);
      if (a.code == kActionNone) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const bool afterImage =
          !seen.empty() && std::any_of(seen.begin(), seen.end(),
                                       [](const Action& x) { return x.code == kActionImage; });
      lifted = a.code == kActionFingerLifted && afterImage;
      seen.push_back(std::move(a));
    }
    std::string codes;
    for (const Action& a : seen) codes += std::to_string(a.code) + " ";
    std::size_t image = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].code == kActionImage) {
        image = i;
        break;
      }
    }
    check(!seen.empty() && seen.front().code == kActionReaderOpened, "reader opened (9) first: %s",
          codes.c_str());
    check(image < seen.size() && image > 0 && seen[image - 1].code == kActionFingerPlaced,
          "finger placed (2), then image ready (1)");
    check(lifted, "finger lifted (3) after the image");
    if (image < seen.size()) {
      check(seen[image].size == 280 * 360 && seen[image].param1 == 1, "a 280 x 360 image (%ld)",
            seen[image].size);
      auto scene = LoopingFingerScene(usb         ? ReaderKind::UsbKind1
                                      : composite ? ReaderKind::CompositeCamera
                                                  : ReaderKind::Camera);
      const double difference = CanvasDifference(seen[image].data, *scene);
      check(difference < 12.0, "the image is the finger, straightened: difference %.1f",
            difference);
    }
    if (composite) {
      // An empty sensor is brighter than the file's MaxLuma: at exposure step -6 the control
      // switches the gamma the loader set (140) to 100.
      for (int i = 0; i < 100 && Recorded(L"Gamma") != 100; ++i) std::this_thread::sleep_for(50ms);
      check(Recorded(L"Gamma") == 100, "brightness control moved the camera's gamma to 100: %lu",
            static_cast<unsigned long>(Recorded(L"Gamma")));
      check(!xuRecord.empty() && ReadText(xuRecord).find("\n7 ") != std::string::npos,
            "the EEPROM was read through the vendor library's ordinal 7");
    }
    Simple(d, kDispStopCapture, handle);
    Simple(d, kDispCloseReader, handle);
  }
  d->Release();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Checks check;
  const std::wstring section = argc > 1 ? argv[1] : L"camera";
  char system[MAX_PATH] = {};
  GetSystemDirectoryA(system, MAX_PATH);
  const std::string tuningFile = std::string(system) + "\\svtune3a91.bin";
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (const wchar_t* path : {kDecoyPath, kCameraPath, kCompositePath}) UnregisterCamera(path);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kLibusb0Key, L"Readers");
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kLibusb0Key, L"Unplugged");
  DeleteFileW(L"c:\\QvFingerLog.txt");
  if (section == L"usb") {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, kLibusb0Key, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                    nullptr);
    SetString(key, L"Readers", L"usb1");
    RegCloseKey(key);
  } else if (section == L"composite") {
    RegisterCamera(L"Virtual composite reader", kCompositePath);
    if (const char* record = std::getenv("SIVREK_UVCXU_RECORD")) xuRecord = record;
    if (!xuRecord.empty()) DeleteFileA(xuRecord.c_str());
    std::ofstream tuning(tuningFile, std::ios::binary);
    tuning << "[ReaderID]\r\n6=Virtual\r\n[Virtual_8]\r\nExposure=144\r\nGamma=140\r\n"
              "CalcCounts=3\r\nMaxLuma=15000\r\nMinLuma=1000\r\n";
  } else {
    RegisterCamera(L"Decoy webcam", kDecoyPath);
    RegisterCamera(L"Virtual reader", kCameraPath);
  }
  const wchar_t* hold = section == L"usb" ? L"RefuseMemoryReads" : L"FailKs";
  SetFault(hold, true);
  Capture(check, section, hold);
  SetFault(hold, false);
  for (const wchar_t* path : {kDecoyPath, kCameraPath, kCompositePath}) UnregisterCamera(path);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kLibusb0Key, L"Readers");
  DeleteFileA(tuningFile.c_str());
  CoUninitialize();
  return check.Finish();
}
