// The whole host in process on the Windows platform layers, no emulator chosen: it finds the
// virtual camera through DirectShow, reads its EEPROM over kernel streaming (or the stand-in
// vendor library for the composite camera), captures a finger and hands the image to a client;
// it opens USB readers of both kinds through the stand-in libusb0.dll and survives their removal;
// brightness control moves the camera's gamma; and it keeps serving through the camera's faults.
#include <windows.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "emulator/reader/emulated_hardware.h"
#include "host/host_runtime.h"
#include "integration/client_driver.h"
#include "log/diagnostic_log.h"
#include "platform/win32/windows_platform.h"
#include "test_cameras.h"
#include "test_scenes.h"

namespace {

using namespace sivrek;
using namespace sivrek::wintest;
using namespace std::chrono_literals;
using test::ClientDriver;
using test::ReceivedAction;

// GetTempPathA ends its result with a backslash, so the name is appended directly. An existing
// folder is fine: every host of the run shares it, which lets Composite place a tuning file there
// beforehand.
std::string TempFolder() {
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  std::string path = std::string(folder) + "sivrek-host-test";
  CreateDirectoryA(path.c_str(), nullptr);
  return path;
}

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed check
// on its text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The host of a Windows machine: the Windows platform layers behind the reader layer.
struct WindowsHost {
  explicit WindowsHost(const win32::WindowsPlatformModules& modules = {})
      : folder(TempFolder()),
        platform(modules),
        runtime(SystemClock(), LogPathIn(folder),
                ReaderPlatform{platform.usb(), platform.capture(), platform.kernelStreaming(),
                               platform.vendorLibrary(), folder + "\\svtune3a91.bin",
                               platform.notes()}) {
    // The log of the previous host is removed before the client opens the logger, so each host's
    // checks search its own lines.
    DeleteFileA(LogPathIn(folder).c_str());
    client = runtime.NewClient();
    int32_t ret = 0;
    client->OpenLogger(1, ret);
  }
  // Stops the runtime while the client and the platform layers still exist; the members are
  // destroyed after this body has run.
  ~WindowsHost() { runtime.Stop(); }

  // Starts the host, waits up to 15 seconds for a reader and begins the capture on it. A result of
  // zero or less means that no reader came and no capture was begun; the result of BeginCapture
  // itself is not passed on.
  int32_t StartAndBeginCapture(ClientDriver& driver) {
    runtime.Start();
    const int32_t handle = driver.WaitForReader(15s);
    int32_t ret = 0;
    if (handle > 0) client->BeginCapture(handle, ret);
    return handle;
  }
  std::string Log() const { return ReadFile(LogPathIn(folder)); }
  void Event(uint32_t type, const std::wstring& name) {
    // wchar_t has 16 bits on Windows, so the name is copied unit by unit. The record lives until
    // DeviceEvent returns.
    const auto record = emulator::InterfaceEventRecord(std::u16string(name.begin(), name.end()));
    runtime.DeviceEvent(type, record.data());
  }

  // The order of these members matters: the runtime is built from the folder and the platform
  // layers, so both must be initialised before it and outlive it.
  std::string folder;
  win32::WindowsPlatform platform;
  HostRuntime runtime;
  std::unique_ptr<FpDevCtl> client;
};

// Turns the actions into text for the check messages: a finger placed and then an image gives "2 1
// ".
std::string Codes(const std::vector<ReceivedAction>& seen) {
  std::string codes;
  for (const auto& a : seen) codes += std::to_string(a.code) + " ";
  return codes;
}

// Brings the machine to a known state, with no test camera registered and these four faults off.
// Each section calls it first, so what an earlier section or a broken-off run left behind does not
// count.
void ClearCameras() {
  for (const wchar_t* path : {kDecoyPath, kCameraPath, kCompositePath}) UnregisterCamera(path);
  for (const wchar_t* fault : {L"RefuseFormat", L"FailRun", L"StopFrames", L"FailKs"}) {
    SetFault(fault, false);
  }
  std::this_thread::sleep_for(60ms);
}

// Actions 2 and 1 with a straightened image, then 3.
void CaptureFinger(Checks& check, WindowsHost& host, ClientDriver& driver, int32_t handle,
                   const emulator::FingerSceneSource* scene) {
  std::vector<ReceivedAction> seen;
  const bool image = driver.PollUntil(handle, kActionImage, seen, 15s);
  // The size test comes first: with a single action, size() - 2 would wrap round to a huge index.
  // The image must be last and the finger placement directly before it.
  check(image && seen.size() >= 2 && seen[seen.size() - 2].code == kActionFingerPlaced,
        "finger placed (2), then image ready (1): %s", Codes(seen).c_str());
  if (!image) return;
  // One byte per pixel, so 100800 bytes.
  check(seen.back().dataSize == 280 * 360 && seen.back().param1 == 1, "a 280 x 360 image");
  if (scene != nullptr) {
    const double difference = CanvasDifference(seen.back().data, *scene);
    check(difference < 12.0, "the image is the finger, straightened: difference %.1f", difference);
    // Emptied so that the message about the lift lists just what came after the image.
    seen.clear();
    const bool lifted = driver.PollUntil(handle, kActionFingerLifted, seen, 10s);
    check(lifted, "finger lifted (3): %s", Codes(seen).c_str());
  }
  (void)host;
}

void Camera(Checks& check) {
  check.Section("A camera reader through DirectShow and kernel streaming");
  ClearCameras();
  // A second camera that is not the reader, so opening the right one takes more than finding any
  // camera.
  RegisterCamera(L"Decoy webcam", kDecoyPath);
  RegisterCamera(L"Virtual reader", kCameraPath);
  WindowsHost host;
  ClientDriver driver(*host.client);
  const int32_t handle = host.StartAndBeginCapture(driver);
  // Without a reader the remaining checks would mean nothing, so the section prints the host's log
  // and ends.
  if (!check(handle > 0, "the reader opened: handle %d", handle)) {
    std::printf("%s", host.Log().c_str());
    return;
  }
  const std::string log = host.Log();
  check(
      log.find("libusbType=0") != std::string::npos && log.find("ParamsOk=1") != std::string::npos,
      "its EEPROM read over kernel streaming: the parameter block is valid");
  auto scene = LoopingFingerScene(ReaderKind::Camera);
  CaptureFinger(check, host, driver, handle, scene.get());

  // Pulled out: the camera stops and its requests fail, the removal reaches the host.
  SetFault(L"StopFrames", true);
  SetFault(L"FailKs", true);
  // Unregistered before the event is sent, so that a search started by the event no longer finds
  // the reader.
  UnregisterCamera(kCameraPath);
  host.Event(
      kDeviceRemoveComplete,
      L"\\\\?\\USB#VID_3A91&PID_0909#6&1b2c3d4e&0&0000#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  std::vector<ReceivedAction> seen;
  check(driver.PollUntil(handle, kActionReaderRemoved, seen, 5s), "reader removed (10)");
  int32_t again = 0;
  // The decoy is still registered here, so this also shows that the host does not take it instead.
  host.client->OpenReader(0, again);
  check(again <= 0, "no reader afterwards: %d", again);
}

void Composite(Checks& check) {
  check.Section("A composite camera through the vendor library, brightness control");
  ClearCameras();
  RegisterCamera(L"Virtual composite reader", kCompositePath);
  const std::string folder = TempFolder();
  {
    // The inner block closes the file, and so writes it out, before a host is created that may
    // read it.
    std::ofstream tuning(folder + "\\svtune3a91.bin", std::ios::binary);
    tuning << "[ReaderID]\r\n6=Virtual\r\n[Virtual_8]\r\nExposure=144\r\nGamma=140\r\n"
              "CalcCounts=3\r\nMaxLuma=15000\r\nMinLuma=1000\r\n";
  }
  HMODULE xu = LoadLibraryW(L"UVCXUControl.dll");
  using Calls = int32_t(WINAPI*)(char*, int32_t);
  // The cast goes through void* because a direct cast between unrelated function pointer types
  // draws a compiler warning.
  auto calls = reinterpret_cast<Calls>(reinterpret_cast<void*>(GetProcAddress(xu, "UvcxuCalls")));
  // Made before the host exists: the check below wants the record to begin with the host's own
  // calls.
  calls(nullptr, 0);
  // Noted beforehand, because the counter may already hold sets from earlier runs.
  const DWORD gammaSets = Recorded(L"GammaSets");
  {
    WindowsHost host;
    check(host.platform.vendorLibrary() != nullptr, "the vendor library is in use: %s",
          host.platform.notes()[1].c_str());
    ClientDriver driver(*host.client);
    const int32_t handle = host.StartAndBeginCapture(driver);
    if (check(handle > 0, "the composite reader opened: handle %d", handle)) {
      std::vector<char> text(1 << 20);
      calls(text.data(), static_cast<int32_t>(text.size()));
      const std::string record = text.data();
      std::size_t reads = 0;
      // The leading line break makes this match lines that start with 7 alone; "57 0 0" does not
      // count.
      for (std::size_t at = record.find("\n7 "); at != std::string::npos;
           at = record.find("\n7 ", at + 1))
        ++reads;
      // rfind with position 0 tests for a prefix, so the three calls must be the first ones and in
      // this order.
      check(record.rfind("40 0 0\n42 0 0\n57 0 0\n", 0) == 0 && reads >= 30,
            "its EEPROM read through the library's ordinals (40, 42, 57, %d reads by 7)",
            static_cast<int>(reads));
      check(host.Log().find("initVideo UVCXUControl.dll loaded") != std::string::npos,
            "the log says the vendor library serves");
      auto scene = LoopingFingerScene(ReaderKind::CompositeCamera);
      CaptureFinger(check, host, driver, handle, scene.get());
      // An empty sensor is brighter than MaxLuma: at exposure step -6 the control sets gamma 100.
      for (int i = 0; i < 100 && Recorded(L"Gamma") != 100; ++i) std::this_thread::sleep_for(50ms);
      // The value alone could be left over from an earlier run. Two further sets are required, one
      // for the starting 140 and one for the move to 100.
      check(Recorded(L"Gamma") == 100 && Recorded(L"GammaSets") >= gammaSets + 2,
            "brightness control moved the camera's gamma from 140 to 100: %lu",
            static_cast<unsigned long>(Recorded(L"Gamma")));
    }
  }
  {
    // The same camera again, but with a library name that cannot be loaded, which makes the
    // platform fall back to its own replacement. The first host has stopped by now, as its block
    // has ended.
    win32::WindowsPlatformModules modules;
    modules.vendorLibrary = L"NoSuchXuControl.dll";
    WindowsHost host(modules);
    check(host.platform.vendorLibrary() == nullptr, "without the library: %s",
          host.platform.notes()[1].c_str());
    ClientDriver driver(*host.client);
    const int32_t handle = host.StartAndBeginCapture(driver);
    check(handle > 0 && host.Log().find("ParamsOk=1") != std::string::npos,
          "the built-in replacement reads the EEPROM: handle %d", handle);
    check(host.Log().find("initVideo NoSuchXuControl.dll not loaded") != std::string::npos,
          "the log says the built-in replacement serves");
    check(calls(nullptr, 0) == 0, "and the library is not called");
    if (handle > 0) CaptureFinger(check, host, driver, handle, nullptr);
  }
  DeleteFileA((folder + "\\svtune3a91.bin").c_str());
}

void Usb(Checks& check) {
  check.Section("USB readers through the stand-in libusb0.dll");
  ClearCameras();
  // The loader gives one module per process for this name, so the plug and unplug entries act on
  // the same USB bus that the host sees.
  HMODULE module = LoadLibraryW(L"libusb0.dll");
  using Plug = void (*)(const char*);
  using Unplug = void (*)();
  auto plug =
      reinterpret_cast<Plug>(reinterpret_cast<void*>(GetProcAddress(module, "StandInUsbPlug")));
  auto unplug =
      reinterpret_cast<Unplug>(reinterpret_cast<void*>(GetProcAddress(module, "StandInUsbUnplug")));
  for (const char* kind : {"usb1", "usb2"}) {
    const bool two = std::string(kind) == "usb2";
    WindowsHost host;
    // Plugged before the host starts, so its first search can find the reader.
    plug(kind);
    ClientDriver driver(*host.client);
    const int32_t handle = host.StartAndBeginCapture(driver);
    if (!check(handle > 0, "%s: the reader opened: handle %d", kind, handle)) continue;
    check(host.Log().find(two ? "libusbType=2" : "libusbType=1") != std::string::npos,
          "%s: opened as its kind", kind);
    auto scene = LoopingFingerScene(two ? ReaderKind::UsbKind2 : ReaderKind::UsbKind1);
    // Kind 2 passes no scene: its actions and image size are checked, but not the picture.
    CaptureFinger(check, host, driver, handle, two ? nullptr : scene.get());
    // The device goes first and the event follows, as with a real removal, so the host handles the
    // event with the reader already out of reach.
    unplug();
    host.Event(
        kDeviceRemoveComplete,
        two ? L"\\\\?\\USB#VID_3A91&PID_0830#7&2e3f0001&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"
            : L"\\\\?\\USB#VID_3A91&PID_0821#7&2e3f0001&0&1#{a5dcbf10-6530-11d2-901f-"
              L"00c04fb951ed}");
    std::vector<ReceivedAction> seen;
    check(driver.PollUntil(handle, kActionReaderRemoved, seen, 5s), "%s: reader removed (10)",
          kind);
  }
}

// The host keeps serving through the camera's faults, and takes the reader once they are gone.
void Faults(Checks& check) {
  check.Section("Faults of the camera");
  // A fault that keeps the reader from opening, with the text the host must log for it.
  struct OpenFault {
    const wchar_t* fault;
    const char* logged;
  };
  for (const OpenFault& f : {OpenFault{L"RefuseFormat", "initVideo SetMediaFormat Failed"},
                             OpenFault{L"FailKs", "ParamsOk=-1"}}) {
    ClearCameras();
    RegisterCamera(L"Virtual reader", kCameraPath);
    SetFault(f.fault, true);
    WindowsHost host;
    host.runtime.Start();
    // Leaves the host time to try the camera and write its log before the client asks.
    std::this_thread::sleep_for(1500ms);
    int32_t handle = 0;
    host.client->OpenReader(0, handle);
    const std::string log = host.Log();
    check(handle <= 0 && log.find(f.logged) != std::string::npos,
          "%ls: no reader (%d), the log says \"%s\"", f.fault, handle, f.logged);
    std::array<uint8_t, 64> info{};
    int32_t ret = 0;
    // The handle is zero or less here. The call must come back with an error code and not hang or
    // fail in some other way.
    host.client->GetReaderInfo(handle, 205, info, ret);
    check(ret == -2, "%ls: a client call still answers, without a reader: %d", f.fault, ret);
    // Cleared while the same host keeps running, so the reader must be picked up without a
    // restart.
    SetFault(f.fault, false);
    ClientDriver driver(*host.client);
    const int32_t opened = driver.WaitForReader(10s);
    check(opened > 0, "%ls gone: the host opens the reader on a later pass: %d", f.fault, opened);
  }

  {
    ClearCameras();
    RegisterCamera(L"Virtual reader", kCameraPath);
    SetFault(L"FailRun", true);
    WindowsHost host;
    ClientDriver driver(*host.client);
    const int32_t handle = host.StartAndBeginCapture(driver);
    check(handle > 0, "FailRun: the reader opens: %d", handle);
    std::vector<ReceivedAction> seen;
    // Not even a finger placement may arrive: `seen` collects the other actions too, and it has to
    // stay empty for the whole 2.5 seconds.
    check(!driver.PollUntil(handle, kActionImage, seen, 2500ms) && seen.empty(),
          "FailRun: no frames, no actions: %s", Codes(seen).c_str());
    std::array<uint8_t, 64> info{};
    int32_t ret = 0;
    host.client->GetReaderInfo(handle, 207, info, ret);
    check(ret > 0, "FailRun: the reader still answers (item 207: %d)", ret);
    SetFault(L"FailRun", false);
  }

  {
    ClearCameras();
    RegisterCamera(L"Virtual reader", kCameraPath);
    WindowsHost host;
    ClientDriver driver(*host.client);
    const int32_t handle = host.StartAndBeginCapture(driver);
    if (check(handle > 0, "StopFrames: the reader opens: %d", handle)) {
      std::vector<ReceivedAction> seen;
      // Shows that frames were flowing, so that the silence afterwards can be put down to the
      // fault.
      check(driver.PollUntil(handle, kActionImage, seen, 10s), "StopFrames: an image first");
      SetFault(L"StopFrames", true);
      std::this_thread::sleep_for(200ms);
      seen.clear();
      // Takes out the actions that were queued before the frames stopped; otherwise they would be
      // counted as new ones below.
      while (driver.Poll(handle).code != kActionNone) {
      }
      check(!driver.PollUntil(handle, kActionImage, seen, 5s) && seen.empty(),
            "StopFrames: frames stop, nothing more comes: %s", Codes(seen).c_str());
      int32_t ret = 0;
      host.client->CtrlReader(handle, 991, 0, ret);
      SetFault(L"StopFrames", false);
      // Polls the same handle without opening the reader again, so the capture itself must have
      // resumed.
      check(driver.PollUntil(handle, kActionImage, seen, 10s), "StopFrames gone: images again");
    }
  }
  // Leaves no test camera or fault behind for whatever runs next on this machine.
  ClearCameras();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Checks check;
  // Done before any section, since DirectShow is built on COM and the hosts are created on this
  // thread.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::wstring only = argc > 1 ? argv[1] : L"";
  // Without an argument all four sections run; with "usb", for example, just that one does.
  auto run = [&](const wchar_t* name, void (*section)(Checks&)) {
    if (only.empty() || only == name) section(check);
  };
  run(L"camera", Camera);
  run(L"composite", Composite);
  run(L"usb", Usb);
  run(L"faults", Faults);
  return check.Finish();
}
