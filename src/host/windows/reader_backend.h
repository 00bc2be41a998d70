// Where the host's reader comes from: the one seam that chooses between the reader emulator (of a
// kind named in the settings or on the command line) and the platform's own layers, which serve
// when no emulator is chosen.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/host_runtime.h"
#include "platform/clock.h"
#include "sivrek/reader_kind.h"

namespace sivrek::windows {

class ReaderBackend {
 public:
  virtual ~ReaderBackend() = default;
  // For the log and the console: "emulated camera reader", "no reader".
  virtual std::wstring Describe() const = 0;
  // What the reader layer reaches.
  virtual ReaderPlatform Platform(std::string paramFile) = 0;
  // Called once the runtime exists, before its supervisor starts: the backend's device arrivals
  // and removals go to it from here on.
  virtual void Attach(HostRuntime& runtime) = 0;
  // No more device events to the runtime (before it goes).
  virtual void Detach() = 0;
};

// The emulator kind the host is asked for: the switch /Emulator:KIND on the command line, else
// the value Emulator of HKLM\Software\Sivrek (usb1, usb2, camera or composite). `error` tells of a
// value that names no kind (which then chooses none).
std::optional<ReaderKind> ChosenEmulator(std::wstring_view commandLine, std::wstring& error);

// Whether settled-finger acceptance is to be on at start: the DWORD value SettleFinger of
// HKLM\Software\Sivrek is nonzero. Off when it is absent or of another type, as the class has
// always delivered (control code 1007 switches it while the host runs).
bool SettleFingerChosen();

// The backend for the choice: the emulator of `kind`, with a reader of that kind plugged in whose
// sensor sees two fingers placed and lifted in turn; or, without a kind, the Windows platform
// layers (src/platform/win32).
std::unique_ptr<ReaderBackend> MakeReaderBackend(std::optional<ReaderKind> kind, Clock& clock);

}  // namespace sivrek::windows
