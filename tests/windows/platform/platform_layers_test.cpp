// The Windows platform layers one by one, each against its virtual device under Wine: DirectShow
// finding, binding and streaming the virtual camera; kernel-streaming requests reaching its
// register model; the vendor library bound by ordinal and its fallbacks; libusb-win32 over the
// stand-in libusb0.dll; the profile functions. Run by run_under_wine.sh with vcam.dll registered
// and the stand-ins beside the program.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "device/capture_graph.h"
#include "device/usb_transport.h"
#include "emulator/eeprom/eeprom_image.h"
#include "params/ini_file.h"
#include "params/param_file.h"
#include "platform/os_version.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/win32/dshow_capture_system.h"
#include "platform/win32/ks_kernel_streaming.h"
#include "platform/win32/libusb0_library.h"
#include "platform/win32/vendor_dll.h"
#include "registers/vendor_binding.h"
#include "test_cameras.h"

namespace {

using namespace sivrek;
using namespace sivrek::wintest;
using namespace std::chrono_literals;

// Checks the Windows platform layers end to end against virtual devices and collects each
// expectation in one Checks object, whose Finish gives the exit code. wmain registers three
// cameras, then Bind fills two OpenCamera entries that the streaming, control and vendor sections
// go on using, so Bind has to run before them; a section whose camera did not bind returns early.
// Faults are switched on and the camera's records read back through registry values, and after a
// switch the test sleeps at least 60 ms because the camera may answer from a value up to 50 ms
// old. The USB and profile sections depend on none of this.
constexpr int32_t kRefused = static_cast<int32_t>(0x8007001Fu);

// Cuts each UTF-16 unit down to one char, so only ASCII text comes through intact; here it serves
// printing alone.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Counts the samples and checks their size; notes a sample that arrives while it is closed.
class CountingCallback final : public SampleGrabberCallback {
 public:
  // Runs on the camera's streaming thread while the test thread reads the counters, which is why
  // they are atomic. A whole 640 x 480 RGB24 sample is 640 * 480 * 3 = 921,600 bytes.
  HResult BufferCB(double, const uint8_t*, int32_t length) override {
    ++samples;
    if (length != 640 * 480 * 3) ++wrongSize;
    if (closed) ++afterClose;
    return kS_OK;
  }
  std::atomic<int> samples{0};
  std::atomic<int> wrongSize{0};
  std::atomic<int> afterClose{0};
  // Set by the test once Stop has returned; from then on a sample also counts in afterClose.
  std::atomic<bool> closed{false};
};

// What Bind leaves for the later sections. While bound is false the pointers in objects must not
// be followed.
struct OpenCamera {
  ReaderIdentity identity;
  CaptureObjects objects;
  bool bound = false;
};

void Enumeration(Checks& check, win32::DirectShowCaptureSystem& capture) {
  check.Section("DirectShow: the video input category");
  std::vector<std::shared_ptr<DeviceMoniker>> devices;
  check(capture.EnumVideoInputDevices(&devices) == kS_OK, "the category lists devices");
  // The count is exact, so another capture device in the same Wine prefix makes this fail.
  check(devices.size() == 3, "three cameras (a decoy and two readers): %d",
        static_cast<int>(devices.size()));
  int named = 0;
  for (const auto& d : devices) {
    std::shared_ptr<PropertyBag> bag;
    std::u16string name;
    std::u16string friendly;
    // A camera counts only when all three calls succeed; one missing name leaves named below 3.
    if (d->BindToStorage(&bag) == kS_OK && d->GetDisplayName(&name) == kS_OK &&
        bag->Read(u"FriendlyName", &friendly) == kS_OK) {
      ++named;
      std::printf("     %s: %s\n", Narrow(friendly).c_str(), Narrow(name).c_str());
    }
  }
  check(named == 3, "each has a display name and a friendly name");
  std::u16string missing;
  std::shared_ptr<PropertyBag> bag;
  devices[0]->BindToStorage(&bag);
  check(bag && Failed(bag->Read(u"NoSuchValue", &missing)), "a missing property fails");
}

// Binds the camera (index 0) and the composite camera (index 1), which the later sections use.
void Bind(Checks& check, win32::DirectShowCaptureSystem& capture, KsDeviceOpener& ks,
          OpenCamera (&cameras)[2]) {
  check.Section("BindFilter over DirectShow and kernel streaming");
  for (int32_t index : {0, 1}) {
    OpenCamera& c = cameras[index];
    // The index counts readers, not devices: the decoy has vendor id 1d6b and is passed over. The
    // plain reader comes before the composite one because their instance names first differ at "#"
    // against "&", and "#" sorts first.
    c.bound = BindFilter(c.identity, c.objects, index, capture, ks);
    check(c.bound, "camera %d found, bound and its register channel ready", index);
    check(c.identity.readerCount == 2, "the decoy is not counted: readerCount %d",
          c.identity.readerCount);
    check(c.identity.vendorId == 0x3A91 && c.identity.productId == 0x0909, "ids %04x:%04x",
          c.identity.vendorId, c.identity.productId);
    // Compares with the index itself, which works because index 0 is the plain camera and index 1
    // the composite one.
    check(c.identity.compositeDevice == index, "compositeDevice %d", c.identity.compositeDevice);
    check(std::string(c.identity.productName.data()) ==
              (index == 0 ? "Virtual reader" : "Virtual composite reader"),
          "product name \"%s\"", c.identity.productName.data());
    // The register channel is dereferenced below, so a camera that failed to bind has to stop
    // here.
    if (!c.bound) continue;
    // EEPROM bytes over the extension unit: camera 0 through property 16, the composite one
    // through the built-in replacement of the vendor library over the same requests.
    const std::vector<uint8_t> expected = emulator::BuildEepromImage();
    CapTool& channel = *c.objects.registerChannel;
    int same = 0;
    std::optional<VendorSelection> selection;
    // Held in an optional so that the selection, needed for the composite camera alone, lives
    // until the read loop is over.
    if (index == 1) selection.emplace(channel.SelectVendorDevice());
    for (uint16_t a = 0; a < 64; ++a) {
      int32_t value = -1;
      // A read reports success as 1, and only the low eight bits of the value are compared with
      // the image.
      if (channel.ReadEepromByte(a, &value) == 1 && (value & 0xFF) == expected[a]) ++same;
    }
    check(same == 64, "64 EEPROM bytes read over kernel streaming match the camera's (%d)", same);
  }
  OpenCamera none;
  // Asking past the last reader still walks the whole category, so readerCount comes out as 2
  // although nothing is bound.
  check(!BindFilter(none.identity, none.objects, 2, capture, ks) && none.identity.readerCount == 2,
        "index 2 is not there; both readers counted");
}

// Takes one camera through the whole life of a graph, then through two faults. The steps build on
// each other: the format is set before the stream is rendered, the callback registered before Run,
// and the graph released at the end.
void Streaming(Checks& check, win32::DirectShowCaptureSystem& capture, OpenCamera& c) {
  check.Section("The capture graph: format, render, run, samples, stop");
  if (!c.bound) return;
  check(InitCaptureGraphBuilder(c.objects, false, capture), "graph, grabber and builder created");
  // The format refused first, then accepted.
  SetFault(L"RefuseFormat", true);
  // The camera rereads a fault once its last reading is 50 ms old, so 60 ms is enough for the
  // switch to be seen.
  std::this_thread::sleep_for(60ms);
  check(!SetMediaFormat(c.objects, false, 640, 480), "a refused format fails SetMediaFormat");
  SetFault(L"RefuseFormat", false);
  std::this_thread::sleep_for(60ms);
  // Read after the refused attempt on purpose: the camera counts a SetFormat before it looks at
  // the fault, so the refusal has already raised this number.
  const DWORD formats = Recorded(L"FormatsSet");
  check(SetMediaFormat(c.objects, false, 640, 480), "640 x 480 RGB24 set");
  check(Recorded(L"FormatsSet") == formats + 1, "the camera saw one SetFormat");
  const HResult rendered = c.objects.captureBuilder->RenderStream(
      PinCategory::Preview, MajorType::Video, c.objects.captureFilter, nullptr,
      c.objects.grabberFilter);
  check(Succeeded(rendered), "the preview stream rendered into the grabber: 0x%08x",
        static_cast<unsigned>(rendered));
  auto callback = std::make_shared<CountingCallback>();
  check(c.objects.sampleGrabber->SetCallback(callback, kGrabberCallbackBuffer) == kS_OK,
        "buffer callback registered");
  const HResult run = c.objects.mediaControl->Run();
  check(Succeeded(run), "Run: 0x%08x", static_cast<unsigned>(run));
  // The camera waits 33 ms between frames, which gives about 1000 / 33 = 30 samples in this
  // second, a little fewer with the rendering time. The limits of 20 and 40 leave room for a busy
  // machine.
  std::this_thread::sleep_for(1s);
  const int seen = callback->samples;
  check(seen >= 20 && seen <= 40, "about 30 samples in a second: %d", seen);
  check(callback->wrongSize == 0, "every sample 921,600 bytes");
  FilterState state = FilterState::Stopped;
  c.objects.mediaControl->GetState(500, &state);
  check(state == FilterState::Running, "running");

  // Frames stopping: the graph runs on, no sample comes.
  SetFault(L"StopFrames", true);
  // Lets the fault take effect and a frame already under way arrive before the count is taken. The
  // 400 ms that follow would otherwise bring about 12 samples.
  std::this_thread::sleep_for(200ms);
  const int before = callback->samples;
  std::this_thread::sleep_for(400ms);
  check(callback->samples == before, "no samples while the camera sends none");
  SetFault(L"StopFrames", false);
  // Up to 50 ms pass before the camera sees the change; the remaining 450 ms are good for about 13
  // frames, so asking for more than 5 leaves a wide margin.
  std::this_thread::sleep_for(500ms);
  check(callback->samples > before + 5, "samples again once it sends");

  check(c.objects.mediaControl->Stop() == kS_OK, "Stop");
  // Set only after Stop has returned. The filter joins its streaming thread inside Stop, so a
  // callback from here on would mean that the thread outlived it.
  callback->closed = true;
  std::this_thread::sleep_for(200ms);
  check(callback->afterClose == 0, "no sample after Stop returned");

  // Run failing. Wine's graph does not pass a filter's failure on (it answers S_OK); the host
  // does not look at the result either: what counts is that nothing streams.
  SetFault(L"FailRun", true);
  std::this_thread::sleep_for(60ms);
  callback->closed = false;
  const int stopped = callback->samples;
  // The filter's Run returns its failure before it counts, so this number must stay as it is.
  const DWORD runs = Recorded(L"Runs");
  // A graph that pauses the filter on the way to Run does start its streaming thread, but the
  // filter is not marked as running and the thread delivers nothing.
  const HResult failedRun = c.objects.mediaControl->Run();
  std::printf("     Run with the camera's Run failing: 0x%08x\n", static_cast<unsigned>(failedRun));
  std::this_thread::sleep_for(300ms);
  check(callback->samples == stopped && Recorded(L"Runs") == runs,
        "a camera whose Run fails sends no sample");
  SetFault(L"FailRun", false);
  c.objects.mediaControl->Stop();
  c.objects.ReleaseGraph();
}

// Uses the composite camera. It sets values through the DirectShow interfaces and through kernel
// streaming and compares them with what the camera itself recorded, which shows that both routes
// end in the same camera.
void Controls(Checks& check, KsDeviceOpener& ks, OpenCamera& c) {
  check.Section("Camera controls and kernel-streaming faults");
  if (!c.bound) return;
  CameraControls& controls = c.objects.captureFilter->controls();
  check(controls.OffersVideoProcAmp() && controls.OffersCameraControl(), "both control sets");
  check(controls.SetVideoProcAmp(VideoProcAmpProperty::Gamma, 123, kControlFlagsManual) == 0,
        "gamma set");
  int32_t value = 0;
  int32_t flags = 0;
  controls.GetVideoProcAmp(VideoProcAmpProperty::Gamma, &value, &flags);
  check(value == 123 && flags == kControlFlagsManual, "gamma reads back 123, manual");
  // Gamma is written to the registry as soon as it changes, so no pause is needed before reading
  // it.
  check(Recorded(L"Gamma") == 123, "the camera recorded gamma 123");
  // Exposure through the camera-control property set over kernel streaming.
  CapTool& channel = *c.objects.registerChannel;
  check(channel.SetProperty(4, -7) == 1, "exposure step -7 over kernel streaming");
  int32_t step = 0;
  const int32_t got = channel.GetProperty(4, &step);
  check(got == 1 && step == -7, "and read back: %d", step);
  // The record is an unsigned DWORD: -7 is stored as 0xFFFFFFF9 and the cast brings the sign back.
  check(static_cast<int32_t>(Recorded(L"ExposureStep")) == -7, "the camera recorded step -7");

  SetFault(L"FailKs", true);
  std::this_thread::sleep_for(60ms);
  int32_t byte = 0;
  const int32_t refused = channel.GetProperty(4, &step);
  // The channel reports failure as a plain 0 and keeps the HRESULT in lastStatus, so both have to
  // be checked.
  check(refused == 0 && channel.lastStatus() == kRefused,
        "a failing request gives 0, its status kept: 0x%08x",
        static_cast<unsigned>(channel.lastStatus()));
  check(channel.WriteEepromByte(3, 1) == 0 || channel.ReadEepromByte(3, &byte) == 0,
        "EEPROM bytes fail with it");
  SetFault(L"FailKs", false);
  std::this_thread::sleep_for(60ms);
  check(channel.GetProperty(4, &step) == 1, "requests work again");

  int32_t status = 0;
  // A separate opener given a module name that does not exist; the one used by the bound cameras
  // is left alone. The expected status is the HRESULT form of the loader's own error.
  win32::KernelStreamingOpener absent(L"no-such-ksproxy.ax");
  const bool opened = absent.OpenKsDevice(std::wstring(kCameraPath), &status) != nullptr;
  check(!opened && status == static_cast<int32_t>(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)),
        "without ksproxy.ax no channel, status 0x%08x", static_cast<unsigned>(status));
  // The category in this name is the real one, but no such instance is registered under it.
  const bool unknown = ks.OpenKsDevice(L"@device:sw:{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\nosuch",
                                       &status) != nullptr;
  check(!unknown && status != 0, "an unknown display name gives no channel: 0x%08x",
        static_cast<unsigned>(status));
}

std::string TakeCalls(HMODULE module) {
  using Calls = int32_t(WINAPI*)(char*, int32_t);
  auto calls =
      reinterpret_cast<Calls>(reinterpret_cast<void*>(GetProcAddress(module, "UvcxuCalls")));
  if (calls == nullptr) return "?";
  std::vector<char> text(65536);
  calls(text.data(), static_cast<int32_t>(text.size()));
  return text.data();
}

// On the composite camera, which the stand-in then has as its device.
void Vendor(Checks& check, OpenCamera& c) {
  check.Section("The vendor library by ordinal");
  if (!c.bound) return;
  std::string note;
  auto library = win32::VendorDll::Load(win32::kVendorLibraryModule, &note);
  std::printf("     %s\n", note.c_str());
  // Everything below needs the library, so the section ends here when it did not load.
  if (!check(library != nullptr, "UVCXUControl.dll loaded with all ten ordinals")) return;
  HMODULE module = GetModuleHandleW(L"UVCXUControl.dll");
  // Throws away whatever was recorded up to now, so that the list compared below begins with the
  // device selection.
  TakeCalls(module);
  // The channel is given the bare pointer while ownership stays with library here; it has to be
  // taken back before this function returns.
  c.objects.registerChannel->UseVendorLibrary(library.get());
  const std::vector<uint8_t> expected = emulator::BuildEepromImage();
  {
    // The block bounds the selection's life: leaving it makes the release call, ordinal 43, which
    // the expected list has before the call with ordinal 33.
    VendorSelection selection = c.objects.registerChannel->SelectVendorDevice();
    check(selection.selected(), "device selected through ordinals 40, 42, 57");
    int32_t value = 0;
    check(
        c.objects.registerChannel->ReadEepromByte(5, &value) == 1 && (value & 0xFF) == expected[5],
        "EEPROM byte 5 through ordinal 7: %d", value & 0xFF);
    check(c.objects.registerChannel->WriteEepromByte(200, 0x5A) == 1, "byte 200 written");
    check(c.objects.registerChannel->ReadEepromByte(200, &value) == 1 && (value & 0xFF) == 0x5A,
          "and read back");
  }
  library->AuxOutputSelector5(2);
  const std::string calls = TakeCalls(module);
  std::printf("%s", calls.c_str());
  // The addresses in the record are the EEPROM offset plus 0x1F00: byte 5 is 7936 + 5 = 7941 and
  // byte 200 is 7936 + 200 = 8136. The value 0x5A appears as 90.
  check(calls == "40 0 0\n42 0 0\n57 0 0\n7 7941 " + std::to_string(expected[5]) +
                     "\n6 8136 90\n7 8136 90\n43 0 0\n33 2 0\n",
        "the ordinals and arguments the stand-in recorded");

  std::string partialNote;
  // One missing ordinal must turn the whole library down; otherwise a later call would go through
  // a null entry.
  const bool partial = win32::VendorDll::Load(L"UVCXUControlPartial.dll", &partialNote) != nullptr;
  check(!partial && partialNote.find("no ordinal 52") != std::string::npos,
        "a library without ordinal 52 is not used: %s", partialNote.c_str());
  std::string absentNote;
  const bool absentLoaded = win32::VendorDll::Load(L"NoSuchXuControl.dll", &absentNote) != nullptr;
  check(!absentLoaded && absentNote.find("not loaded") != std::string::npos,
        "an absent library: %s", absentNote.c_str());
  // Detaches the library before its owner goes out of scope, since the channel lives on in the
  // caller's OpenCamera.
  c.objects.registerChannel->UseVendorLibrary(nullptr);
  VendorSelection builtIn = c.objects.registerChannel->SelectVendorDevice();
  int32_t value = 0;
  // The byte written through the library is found again over kernel streaming, because both routes
  // reach one emulated EEPROM.
  check(builtIn.selected() && c.objects.registerChannel->ReadEepromByte(200, &value) == 1 &&
            (value & 0xFF) == 0x5A,
        "the built-in replacement reads the byte the library wrote");
  check(TakeCalls(module).empty(), "and calls nothing of the library");
}

// Drives the transport through two plugged readers, a frame that does not arrive, a reader pulled
// out while open, and a missing library.
void Usb(Checks& check) {
  check.Section("libusb-win32 over the stand-in libusb0.dll");
  win32::Libusb0Library usb;
  std::printf("     %s\n", usb.note().c_str());
  if (!check(usb.loaded(), "libusb0.dll loaded")) return;
  usb.Init();
  // Gives the module already loaded by usb, so that the controls act on the very devices the
  // transport will see.
  HMODULE module = GetModuleHandleW(L"libusb0.dll");
  using Plug = void (*)(const char*);
  using Unplug = void (*)();
  auto plug =
      reinterpret_cast<Plug>(reinterpret_cast<void*>(GetProcAddress(module, "StandInUsbPlug")));
  auto unplug =
      reinterpret_cast<Unplug>(reinterpret_cast<void*>(GetProcAddress(module, "StandInUsbUnplug")));
  using Ignore = void (*)(const char*, int);
  auto ignore = reinterpret_cast<Ignore>(
      reinterpret_cast<void*>(GetProcAddress(module, "StandInUsbIgnoreTriggers")));
  if (!check(plug != nullptr && unplug != nullptr && ignore != nullptr,
             "the stand-in's controls")) {
    return;
  }
  // The order matters: the checks below expect usb1 as reader 0 and usb2 as reader 1.
  plug("usb1");
  plug("usb2");

  UsbTransport transport(usb);
  check(transport.QvFPI_Init() == 2, "two readers found by vendor 0x3A91");
  for (int32_t index : {0, 1}) {
    check(transport.selectUsbDevice(index) == 0, "reader %d selected", index);
    check(transport.QvFPI_Open() == 0,
          "reader %d opened (configuration, interface, endpoint, notice)", index);
    int32_t vendor = 0;
    int32_t product = 0;
    int32_t release = 0;
    check(transport.getDeviceIds(vendor, product, release) == 0 && vendor == 0x3A91 &&
              product == (index == 0 ? 0x0821 : 0x0830),
          "ids %04x:%04x release %04x", vendor, product, release);
    std::array<char, 80> text{};
    check(transport.getProductString(text) > 0, "product \"%s\"", text.data());
    const std::vector<uint8_t> expected = emulator::BuildEepromImage();
    int same = 0;
    for (int32_t a = 0; a < 32; ++a) {
      uint8_t byte = 0;
      // A result of zero or more counts as success here. EEPROM byte a is read at 0x1F00 + a.
      if (transport.memoryRead(0x1F00 + a, &byte) >= 0 && byte == expected[a]) ++same;
    }
    check(same == 32, "32 EEPROM bytes through memoryRead (%d)", same);
    // One byte per pixel: 307,200 bytes for reader 0 and 153,600 for reader 1. The two readers
    // also take their frame trigger in opposite directions.
    const std::size_t size = index == 0 ? 640 * 480 : 320 * 480;
    std::vector<uint8_t> frame(size);
    const auto trigger = index == 0 ? FrameTrigger::frameTriggerOut : FrameTrigger::frameTriggerIn;
    check(transport.readBulkFrame(trigger, frame) == 0, "a whole frame of %d bytes",
          static_cast<int>(size));
    if (index == 0) {
      // A frame that never comes: the reap runs out after 500 ms with the library's time-out,
      // which reaches the transport as the seam's.
      ignore("usb1", 1);
      const auto begin = std::chrono::steady_clock::now();
      const int timedOut = transport.readBulkFrame(trigger, frame);
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - begin);
      // The lower limit shows that the wait really ran, with 50 ms to spare for timer steps; the
      // upper one catches a read that hangs on.
      check(timedOut == kUsbErrorTimeout && waited >= 450ms && waited < 2s,
            "no frame: time-out -110 after %d ms (%d)", static_cast<int>(waited.count()), timedOut);
      // Only one trigger was to be ignored, so this read shows that the transport recovers from a
      // time-out without being reopened.
      check(transport.readBulkFrame(trigger, frame) == 0, "the next frame comes whole");
    }
    // Reader 0 is closed before the loop selects reader 1.
    transport.closeUsbDevice();
  }
  check(transport.selectUsbDevice(0) == 0 && transport.QvFPI_Open() == 0, "reader 0 open again");
  // Pulled out while the transport has it open; the next read must report a missing device rather
  // than run into the time-out.
  unplug();
  std::vector<uint8_t> frame(640 * 480);
  const int gone = transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame);
  check(gone == kUsbErrorNoDevice, "a reader pulled out: -19 (%d)", gone);
  // Closing has to work on a device that is already gone as well.
  transport.closeUsbDevice();
  check(transport.QvFPI_Init() == 0, "and no longer found");

  win32::Libusb0Library absent(L"no-such-libusb0.dll");
  check(!absent.loaded() && absent.note().find("no USB readers") != std::string::npos,
        "without libusb0.dll: %s", absent.note().c_str());
  // Init is called although nothing was loaded, to show that the layer gets through it and simply
  // finds no readers.
  absent.Init();
  UsbTransport none(absent);
  check(none.QvFPI_Init() == 0 && none.QvFPI_Open() == kUsbErrorNoDevice,
        "no readers, and opening gives -19");
}

// Writes a small file, reads it with the Windows reader and compares one hard case with the
// portable IniFile, so that both agree on the same text.
void Profile(Checks& check) {
  check.Section("The tuning file through the profile functions");
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  const std::string path = std::string(folder) + "sivrek-profile-test.ini";
  {
    std::ofstream out(path, std::ios::binary);
    // Opened as binary so that the line ends stay exactly as written. The lines cover a quoted
    // value, a section asked for in another case and a number followed by a note.
    out << "[ReaderID]\r\n6 = \"Tuned\"\r\n[tuned_8]\r\nExposure=150\r\nMaxLuma = -12 ; note\r\n";
  }
  auto platform = OpenPlatformProfile(path);
  if (!check(platform != nullptr, "Windows has its own profile reader")) return;
  const IniFile portable = IniFile::Load(path);
  check(platform->ReadString("readerid", "6", "", 32) == "Tuned", "quotes stripped, case ignored");
  check(platform->ReadInt("TUNED_8", "exposure", 0) == 150, "an integer");
  // Compared with the portable reader instead of a fixed number: what matters is that a tuning
  // file means the same to both.
  check(platform->ReadInt("tuned_8", "MaxLuma", 7) == portable.ReadInt("tuned_8", "MaxLuma", 7),
        "a value with a note after it: %d", platform->ReadInt("tuned_8", "MaxLuma", 7));
  check(platform->ReadInt("tuned_8", "Missing", 44) == 44, "a missing key gives the default");
  // The size includes the terminating zero, so 3 leaves room for two letters of "Tuned".
  check(platform->ReadString("ReaderID", "6", "", 3) == "Tu", "cut to the buffer");
  DeleteFileA(path.c_str());

  char system[MAX_PATH] = {};
  GetSystemDirectoryA(system, MAX_PATH);
  // The default folder is expected to be the system directory, which is asked for separately
  // above.
  const std::string tuning = ParamFilePathIn(DefaultParamFolder());
  check(tuning == std::string(system) + "\\svtune3a91.bin", "the tuning file: %s", tuning.c_str());
  const int32_t major = OsMajorVersion();
  check(major >= 5, "the system's major version: %d", major);
}

}  // namespace

// Sets up the registry, runs the sections in the order they depend on each other, and removes the
// cameras again whatever the checks said.
int wmain() {
  Checks check;
  // Has to come before the capture system is used, as DirectShow objects are created through COM.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  RegisterCamera(L"Decoy webcam", kDecoyPath);
  RegisterCamera(L"Virtual reader", kCameraPath);
  RegisterCamera(L"Virtual composite reader", kCompositePath);
  // Faults are kept in the registry and outlast a process, so one left on by a run that broke off
  // is cleared first.
  for (const wchar_t* fault : {L"RefuseFormat", L"FailRun", L"StopFrames", L"FailKs"}) {
    SetFault(fault, false);
  }
  HMODULE ks = LoadLibraryW(L"ksproxy.ax");
  check(ks != nullptr && GetProcAddress(ks, "KsStandInTag") != nullptr,
        "the stand-in ksproxy.ax is the one loaded");
  {
    win32::DirectShowCaptureSystem capture;
    win32::KernelStreamingOpener opener;
    // Declared after capture and opener, so the cameras and the objects they hold are destroyed
    // before those two.
    OpenCamera cameras[2];
    Enumeration(check, capture);
    Bind(check, capture, opener, cameras);
    Streaming(check, capture, cameras[0]);
    Controls(check, opener, cameras[1]);
    Vendor(check, cameras[1]);
  }
  Usb(check);
  Profile(check);
  // Done after the block above has released the filters bound through these instances.
  for (const wchar_t* path : {kDecoyPath, kCameraPath, kCompositePath}) UnregisterCamera(path);
  return check.Finish();
}
