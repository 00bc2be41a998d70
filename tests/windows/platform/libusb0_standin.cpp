// The stand-in libusb0.dll of the Windows platform tests: the libusb-win32 0.1 interface (the
// records and entries of platform/win32/libusb0_abi.h) over the emulator's USB bus, with the
// emulator's reader firmware of USB kinds 1 and 2 playing a finger scene. Results are those of
// libusb-win32: its time-out is -116, the other codes errno values.
//
// Which readers are plugged at usb_init: the registry value HKCU\Software\SivrekTest\Libusb0
// "Readers" (REG_SZ, "usb1", "usb2" or "usb1,usb2"; none when absent). Pulling them out: the
// DWORD "Unplugged" there set to 1 (seen at the next call) or StandInUsbUnplug in the process.
#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/reader_scenes.h"
#include "emulator/usb/emulated_usb_library.h"
#include "emulator/usb/usb_reader_firmware.h"
#include "platform/clock.h"
#include "platform/win32/libusb0_abi.h"
#include "standin_control.h"
#include "test_scenes.h"

using namespace sivrek;
using namespace sivrek::libusb0;
using emulator::EmulatedUsbLibrary;
using emulator::UsbReaderConfig;
using emulator::UsbReaderFirmware;

// What the host holds after usb_open. It owns one open handle of the emulated library; usb_close
// hands that handle back and deletes this shell.
struct sivrek::libusb0::usb_dev_handle {
  std::unique_ptr<UsbDeviceHandle> handle;
};

namespace {

constexpr wchar_t kKey[] = L"Software\\SivrekTest\\Libusb0";

// One listed device in the C layout the host reads. The pointers inside `dev` lead into the
// vectors of the same record, so a record lives behind a unique_ptr and moves between lists
// without changing its address.
struct Record {
  UsbDevice device;  // as the emulated library listed it
  usb_device dev{};
  std::vector<usb_config_descriptor> configs;
  std::vector<std::vector<usb_interface>> interfaces;
  // One entry per interface, with the interfaces of all configurations in a row; `endpoints`
  // likewise has one entry per alternate setting. BuildRecord walks both with running indexes.
  std::vector<std::vector<usb_interface_descriptor>> altsettings;
  std::vector<std::vector<usb_endpoint_descriptor>> endpoints;
};

// What the host's opaque async context points to. The request is filled in by usb_bulk_setup_async
// and moved out by usb_free_async.
struct Context {
  std::unique_ptr<UsbAsyncRequest> request;
};

// The state behind all exports. `lock` guards the plugged readers and the record lists; the
// transfer calls run in the library without holding it, so a reap waiting for its time-out does
// not hold up StandInUsbUnplug.
struct StandIn {
  std::mutex lock;
  std::unique_ptr<EmulatedUsbLibrary> library;
  // The id is what Unplug needs; the firmware pointer is kept so that a test can still steer a
  // plugged reader.
  std::vector<std::pair<UsbDeviceId, std::shared_ptr<UsbReaderFirmware>>> plugged;
  usb_bus bus{};
  std::vector<std::unique_ptr<Record>> records;  // listed now
  std::vector<std::unique_ptr<Record>> gone;     // kept: the host may still name them
};

// Built on first use, which C++ makes thread-safe, and shared by every export in the process.
StandIn& S() {
  static StandIn s;
  return s;
}

// Translates the time-out alone. Byte counts and other error codes pass through, so a result of 64
// stays 64.
int Classic(int result) { return result == kUsbErrorTimeout ? kErrorTimeout : result; }

// The caller holds the lock and the library exists. A kind other than "usb2" is plugged as kind 1.
void PlugLocked(StandIn& s, const std::string& kind) {
  const bool two = kind == "usb2";
  UsbReaderConfig config = two ? UsbReaderConfig::Kind2(emulator::BuildEepromImage())
                               : UsbReaderConfig::Kind1(emulator::BuildEepromImage());
  config.frames = wintest::LoopingFingerScene(two ? ReaderKind::UsbKind2 : ReaderKind::UsbKind1);
  auto firmware = std::make_shared<UsbReaderFirmware>(config);
  s.plugged.emplace_back(s.library->Plug(firmware), firmware);
}

// The caller holds the lock. The records stay listed until the next usb_find_devices, so pointers
// the host already has remain valid.
void UnplugAllLocked(StandIn& s) {
  for (auto& [id, firmware] : s.plugged) s.library->Unplug(id);
  s.plugged.clear();
}

// The registry's "Unplugged" switch, seen at each call.
void CheckUnplugged(StandIn& s) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kKey, L"Unplugged", RRF_RT_REG_DWORD, nullptr, &value,
                   &size) == ERROR_SUCCESS &&
      value != 0) {
    // Taken here and not by the callers: the mutex is not recursive, so calling this with the lock
    // held would deadlock. While the switch stays on, later calls find nothing plugged and do
    // nothing.
    std::lock_guard lock(s.lock);
    if (!s.plugged.empty()) UnplugAllLocked(s);
  }
}

// The virtual devices' RefuseMemoryReads switch (standin_control.h), read at most every 50 ms.
bool MemoryReadsRefused() {
  static std::mutex lock;
  static bool refused = false;
  static ULONGLONG read = 0;
  std::lock_guard guard(lock);
  const ULONGLONG now = GetTickCount64();
  // Zero marks the first call. After a registry read at tick 1000, calls up to 1049 reuse the
  // answer and the one at 1050 reads again.
  if (read == 0 || now - read >= 50) {
    refused = wintest::Fault(L"RefuseMemoryReads");
    read = now;
  }
  return refused;
}

// The negated errno EPIPE, which is how libusb reports a stalled control request.
constexpr int kStall = -32;

// Works in two passes. The first copies the descriptors into the vectors with null links; the
// second sets the links, because a growing vector may move its elements and leave earlier pointers
// dangling.
void BuildRecord(Record& r) {
  const UsbDevice& d = r.device;
  std::memset(&r.dev, 0, sizeof r.dev);
  // The zeroed record and the limit of one less than the path size keep a cut-off name terminated.
  std::strncpy(r.dev.filename, d.filename.c_str(), kPathMax - 1);
  const UsbDeviceDescriptor& s = d.descriptor;
  // The leading pairs here and below are the length and type that USB defines for each descriptor:
  // 18 and 1 for a device, 9 and 2 for a configuration, 9 and 4 for an interface, 7 and 5 for an
  // endpoint.
  r.dev.descriptor = {18,
                      1,
                      s.bcdUSB,
                      s.bDeviceClass,
                      s.bDeviceSubClass,
                      s.bDeviceProtocol,
                      s.bMaxPacketSize0,
                      s.idVendor,
                      s.idProduct,
                      s.bcdDevice,
                      s.iManufacturer,
                      s.iProduct,
                      s.iSerialNumber,
                      static_cast<uint8_t>(d.config.size())};
  r.configs.resize(d.config.size());
  r.interfaces.resize(d.config.size());
  for (std::size_t c = 0; c < d.config.size(); ++c) {
    const UsbConfigDescriptor& config = d.config[c];
    for (const UsbInterface& iface : config.interfaces) {
      r.altsettings.emplace_back();
      for (const UsbInterfaceDescriptor& alt : iface.altsettings) {
        r.endpoints.emplace_back();
        for (const UsbEndpointDescriptor& ep : alt.endpoints) {
          r.endpoints.back().push_back({7, 5, ep.bEndpointAddress, ep.bmAttributes,
                                        ep.wMaxPacketSize, ep.bInterval, 0, 0, nullptr, 0});
        }
        r.altsettings.back().push_back(
            {9, 4, alt.bInterfaceNumber, alt.bAlternateSetting,
             static_cast<uint8_t>(alt.endpoints.size()), alt.bInterfaceClass,
             alt.bInterfaceSubClass, alt.bInterfaceProtocol, alt.iInterface, nullptr, nullptr, 0});
      }
    }
  }
  // Pointers only once every vector has its final size.
  std::size_t a = 0;
  // Neither index is reset between configurations, as the first pass appended in this same order.
  // Two interfaces with one and two alternate settings use a = 0, 1 and e = 0, then 1 and 2.
  std::size_t e = 0;
  for (std::size_t c = 0; c < d.config.size(); ++c) {
    const UsbConfigDescriptor& config = d.config[c];
    for (const UsbInterface& iface : config.interfaces) {
      std::vector<usb_interface_descriptor>& alts = r.altsettings[a++];
      for (std::size_t i = 0; i < iface.altsettings.size(); ++i) {
        // An alternate setting without endpoints gets a plain null, since data() of an empty
        // vector need not be null.
        alts[i].endpoint = r.endpoints[e].empty() ? nullptr : r.endpoints[e].data();
        ++e;
      }
      r.interfaces[c].push_back({alts.data(), static_cast<int>(alts.size())});
    }
    // Filled in after the interface loop, when this configuration's interface array has stopped
    // growing and its address is final.
    r.configs[c] = {9,
                    2,
                    0,
                    static_cast<uint8_t>(config.interfaces.size()),
                    config.bConfigurationValue,
                    config.iConfiguration,
                    config.bmAttributes,
                    config.bMaxPower,
                    r.interfaces[c].data(),
                    nullptr,
                    0};
  }
  r.dev.config = r.configs.empty() ? nullptr : r.configs.data();
}

}  // namespace

extern "C" {

__declspec(dllexport) void usb_init() {
  StandIn& s = S();
  std::lock_guard lock(s.lock);
  // A repeated call keeps the library and its plugged readers; StandInUsbPlug relies on this.
  if (s.library) return;
  s.library = std::make_unique<EmulatedUsbLibrary>(SystemClock());
  s.library->Init();
  std::strcpy(s.bus.dirname, "bus-0");
  wchar_t readers[64] = {};
  DWORD size = sizeof readers;
  if (RegGetValueW(HKEY_CURRENT_USER, kKey, L"Readers", RRF_RT_REG_SZ, nullptr, readers, &size) ==
      ERROR_SUCCESS) {
    std::wstring list(readers);
    std::size_t start = 0;
    while (start <= list.size()) {
      // Without a further comma, find gives npos and min turns it into the end of the list.
      // "usb1,usb2" has 9 characters: the first comma is at 4, the next start is 5, the second end
      // is 9, and start = 10 ends the loop.
      const std::size_t comma = std::min(list.find(L',', start), list.size());
      const std::wstring kind = list.substr(start, comma - start);
      if (kind == L"usb1" || kind == L"usb2") PlugLocked(s, std::string(kind.begin(), kind.end()));
      start = comma + 1;
    }
  }
}

__declspec(dllexport) void usb_set_debug(int) {}

__declspec(dllexport) int usb_find_busses() { return 0; }

__declspec(dllexport) int usb_find_devices() {
  StandIn& s = S();
  if (!s.library) return 0;
  // Before the lock, because CheckUnplugged takes it itself.
  CheckUnplugged(s);
  std::lock_guard lock(s.lock);
  s.library->FindBusses();
  const int changes = s.library->FindDevices();
  std::vector<std::unique_ptr<Record>> now;
  for (const UsbBus& bus : s.library->GetBusses()) {
    for (const UsbDevice& device : bus.devices) {
      std::unique_ptr<Record> kept;
      for (auto& r : s.records) {
        // A device still present keeps its record, and with it the usb_device address the host may
        // have stored. The null test skips records already moved out in this scan.
        if (r && r->device.id == device.id) kept = std::move(r);
      }
      if (!kept) {
        kept = std::make_unique<Record>();
        kept->device = device;
        BuildRecord(*kept);
      }
      now.push_back(std::move(kept));
    }
  }
  // What is left was not found this time, so the device is gone.
  for (auto& r : s.records) {
    if (r) s.gone.push_back(std::move(r));
  }
  s.records = std::move(now);
  s.bus.devices = nullptr;
  usb_device* previous = nullptr;
  // The links are rebuilt from scratch, as the neighbours of a kept record may have changed.
  for (auto& r : s.records) {
    r->dev.bus = &s.bus;
    r->dev.prev = previous;
    r->dev.next = nullptr;
    if (previous != nullptr)
      previous->next = &r->dev;
    else
      s.bus.devices = &r->dev;
    previous = &r->dev;
  }
  return changes;
}

__declspec(dllexport) usb_bus* usb_get_busses() {
  StandIn& s = S();
  return s.library ? &s.bus : nullptr;
}

__declspec(dllexport) usb_dev_handle* usb_open(usb_device* device) {
  StandIn& s = S();
  if (!s.library || device == nullptr) return nullptr;
  UsbDevice which;
  {
    std::lock_guard lock(s.lock);
    bool found = false;
    for (auto& r : s.records) {
      // Compares addresses without reading through the host's pointer. A device that has moved to
      // `gone` is not found, and the open returns null.
      if (&r->dev == device) {
        which = r->device;
        found = true;
      }
    }
    if (!found) return nullptr;
  }
  std::unique_ptr<UsbDeviceHandle> handle = s.library->Open(which);
  if (!handle) return nullptr;
  return new usb_dev_handle{std::move(handle)};
}

__declspec(dllexport) int usb_close(usb_dev_handle* handle) {
  if (handle == nullptr) return -22;
  // The shell is deleted whatever Close returns, so the host must not use the handle again even
  // after an error.
  const int result = S().library->Close(std::move(handle->handle));
  delete handle;
  return Classic(result);
}

__declspec(dllexport) int usb_set_configuration(usb_dev_handle* handle, int configuration) {
  CheckUnplugged(S());
  return Classic(S().library->SetConfiguration(*handle->handle, configuration));
}

__declspec(dllexport) int usb_claim_interface(usb_dev_handle* handle, int number) {
  return Classic(S().library->ClaimInterface(*handle->handle, number));
}

__declspec(dllexport) int usb_release_interface(usb_dev_handle* handle, int number) {
  return Classic(S().library->ReleaseInterface(*handle->handle, number));
}

__declspec(dllexport) int usb_control_msg(usb_dev_handle* handle, int requestType, int request,
                                          int value, int index, char* bytes, int size,
                                          int timeout) {
  CheckUnplugged(S());
  // The refusal covers memory reads alone; other control requests still reach the reader.
  if (request == sivrek::kRequestMemoryRead && MemoryReadsRefused()) return kStall;
  // A zero or negative size becomes an empty span instead of a huge unsigned length.
  std::span<uint8_t> data(reinterpret_cast<uint8_t*>(bytes),
                          size > 0 ? static_cast<std::size_t>(size) : 0);
  return Classic(
      S().library->ControlMsg(*handle->handle, requestType, request, value, index, data, timeout));
}

__declspec(dllexport) int usb_get_string_simple(usb_dev_handle* handle, int index, char* buffer,
                                                size_t length) {
  return Classic(
      S().library->GetStringSimple(*handle->handle, index, std::span<char>(buffer, length)));
}

__declspec(dllexport) int usb_bulk_setup_async(usb_dev_handle* handle, void** context,
                                               unsigned char endpoint) {
  if (handle == nullptr || context == nullptr) return -22;
  // Owned here until the setup succeeds. On failure it is freed and the host's context pointer
  // stays as it was.
  auto c = std::make_unique<Context>();
  const int result = S().library->BulkSetupAsync(*handle->handle, &c->request, endpoint);
  if (result < 0) return Classic(result);
  *context = c.release();
  return 0;
}

__declspec(dllexport) int usb_submit_async(void* context, char* bytes, int size) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || !c->request) return -22;
  return Classic(S().library->SubmitAsync(
      *c->request,
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes), static_cast<std::size_t>(size))));
}

__declspec(dllexport) int usb_reap_async(void* context, int timeout) {
  CheckUnplugged(S());
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || !c->request) return -22;
  return Classic(S().library->ReapAsync(*c->request, timeout));
}

__declspec(dllexport) int usb_cancel_async(void* context) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || !c->request) return -22;
  S().library->ReapAsync(*c->request, 1);  // a reap that runs out withdraws the transfer
  return 0;
}

__declspec(dllexport) int usb_free_async(void** context) {
  if (context == nullptr || *context == nullptr) return -22;
  auto* c = static_cast<Context*>(*context);
  // The context is deleted and the host's pointer cleared even if FreeAsync reports an error, so a
  // second call with the same variable returns -22.
  const int result = c->request ? S().library->FreeAsync(std::move(c->request)) : 0;
  delete c;
  *context = nullptr;
  return Classic(result);
}

__declspec(dllexport) char* usb_strerror() {
  // Static because the caller gets a pointer into it, and not const because the interface returns
  // char*.
  static char text[] = "stand-in libusb0";
  return text;
}

// For tests in the same process: plug a reader ("usb1" or "usb2") or pull every reader out.
__declspec(dllexport) void StandInUsbPlug(const char* kind) {
  // Called before locking, since it takes the same lock. On the first call it also plugs the
  // readers named in the registry, and this one comes on top.
  usb_init();
  StandIn& s = S();
  std::lock_guard lock(s.lock);
  if (s.library) PlugLocked(s, kind);
}

// The readers of `kind` ("usb1" or "usb2") acknowledge the next `times` frame triggers and send
// no frame.
__declspec(dllexport) void StandInUsbIgnoreTriggers(const char* kind, int times) {
  StandIn& s = S();
  std::lock_guard lock(s.lock);
  const ReaderKind wanted =
      std::string(kind) == "usb2" ? ReaderKind::UsbKind2 : ReaderKind::UsbKind1;
  // Reaches the readers plugged at this moment; one plugged later starts without the setting.
  for (auto& [id, firmware] : s.plugged) {
    if (firmware->kind() == wanted) firmware->IgnoreFrameTriggers(times);
  }
}

__declspec(dllexport) void StandInUsbUnplug() {
  StandIn& s = S();
  std::lock_guard lock(s.lock);
  if (s.library) UnplugAllLocked(s);
}

}  // extern "C"
