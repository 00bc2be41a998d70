#include "host/windows/reader_backend.h"

#include <windows.h>

#include <atomic>
#include <thread>

#include "emulator/eeprom/eeprom_image.h"
#include "emulator/reader/emulated_hardware.h"
#include "emulator/reader/reader_scenes.h"
#include "host/windows/command_line.h"
#include "platform/win32/windows_platform.h"
#include "sivrek/client.h"

namespace sivrek::windows {
namespace {

constexpr wchar_t kSettingsKey[] = L"Software\\Sivrek";
constexpr wchar_t kEmulatorValue[] = L"Emulator";
constexpr wchar_t kEmulatorSwitch[] = L"Emulator";

std::wstring Widen(std::string_view text) { return std::wstring(text.begin(), text.end()); }

std::optional<ReaderKind> KindNamed(const std::wstring& name) {
  std::string narrow;
  for (wchar_t c : name) {
    // A character above 0x7F could turn into another one when cut down to a char, so it rules the
    // name out. Case is folded by hand for A to Z, so "Camera" is looked up as "camera" in any
    // locale.
    if (c > 0x7F) return std::nullopt;
    narrow += static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
  }
  return ReaderKindNamed(narrow);
}

// The emulated machine with one reader of the kind plugged in.
class EmulatorBackend final : public ReaderBackend {
 public:
  EmulatorBackend(ReaderKind kind, Clock& clock) : kind_(kind), clock_(clock), hardware_(clock) {}

  std::wstring Describe() const override {
    return L"emulated " + Widen(ReaderKindName(kind_)) + L" reader";
  }
  ReaderPlatform Platform(std::string paramFile) override {
    return hardware_.Platform(std::move(paramFile));
  }
  // To be called once per object, since stopping_ is never set back to false. The listener holds a
  // reference to the runtime, which has to live until Detach; it is set before the thread starts,
  // so that the arrival is reported.
  void Attach(HostRuntime& runtime) override {
    hardware_.SetDeviceListener([&runtime](uint32_t type, const std::u16string& name) {
      const auto record = emulator::InterfaceEventRecord(name);
      runtime.DeviceEvent(type, record.data());
    });
    // The reader is plugged in a second after start, as one plugged in after the host came up:
    // a client that asked for capture meanwhile sees it arrive (action 9).
    plugger_ = std::thread([this] {
      // Sleeps in 20 steps of 50 ms, so Detach waits for about one step and not the full second.
      for (uint32_t waited = 0; waited < kPlugDelayMs && !stopping_.load(); waited += kStepMs) {
        clock_.Sleep(kStepMs);
      }
      if (stopping_.load()) return;
      auto frames = emulator::FingerScene(kind_, emulator::EepromContents{},
                                          emulator::TwoFingersInTurn(), clock_, {11, 23});
      reader_ = hardware_.Plug({kind_, {}, frames});
    });
  }
  // The thread is joined before the listener is removed. A second call, as from the destructor,
  // finds nothing left to join.
  void Detach() override {
    stopping_.store(true);
    if (plugger_.joinable()) plugger_.join();
    hardware_.SetDeviceListener(nullptr);
  }
  ~EmulatorBackend() override { Detach(); }
  EmulatorBackend(const EmulatorBackend&) = delete;
  EmulatorBackend& operator=(const EmulatorBackend&) = delete;

 private:
  ReaderKind kind_;
  Clock& clock_;
  emulator::EmulatedHardware hardware_;
  std::shared_ptr<emulator::PluggedReader> reader_;
  static constexpr uint32_t kPlugDelayMs = 1000;
  static constexpr uint32_t kStepMs = 50;
  std::atomic<bool> stopping_{false};
  std::thread plugger_;
};

// The machine's own readers, through the Windows platform layers: DirectShow and kernel
// streaming for cameras, libusb-win32 for the USB kinds, the vendor's library when installed.
// Device events come from the platform's notifications, not from here.
class PlatformBackend final : public ReaderBackend {
 public:
  std::wstring Describe() const override {
    std::wstring text = L"Windows platform";
    for (const std::string& note : platform_.notes()) text += L"; " + Widen(note);
    return text;
  }
  ReaderPlatform Platform(std::string paramFile) override {
    return ReaderPlatform{
        platform_.usb(),           platform_.capture(),  platform_.kernelStreaming(),
        platform_.vendorLibrary(), std::move(paramFile), platform_.notes()};
  }
  void Attach(HostRuntime&) override {}
  void Detach() override {}

 private:
  win32::WindowsPlatform platform_;
};

}  // namespace

std::optional<ReaderKind> ChosenEmulator(std::wstring_view commandLine, std::wstring& error) {
  error.clear();
  std::wstring name;
  if (auto value = SwitchValue(commandLine, kEmulatorSwitch)) {
    // An empty value, as in "/Emulator:", still keeps the registry from being read and ends up as
    // no emulator, with no error.
    name = *value;
  } else {
    wchar_t buffer[64] = {};
    // One character is held back, so the zeroed last element ends the string even if the stored
    // value has no terminator. A longer value makes the query fail and counts as not set.
    DWORD size = sizeof buffer - sizeof(wchar_t);
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    const LONG rc = RegQueryValueExW(key, kEmulatorValue, nullptr, &type,
                                     reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    name = buffer;
  }
  if (name.empty()) return std::nullopt;
  auto kind = KindNamed(name);
  if (!kind) error = L"unknown emulator kind '" + name + L"' (usb1, usb2, camera or composite)";
  return kind;
}

bool SettleFingerChosen() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  const LONG rc = RegQueryValueExW(key, Widen(kSettleFingerValue).c_str(), nullptr, &type,
                                   reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_DWORD && value != 0;
}

std::unique_ptr<ReaderBackend> MakeReaderBackend(std::optional<ReaderKind> kind, Clock& clock) {
  if (kind) return std::make_unique<EmulatorBackend>(*kind, clock);
  (void)clock;
  return std::make_unique<PlatformBackend>();
}

}  // namespace sivrek::windows
