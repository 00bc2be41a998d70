// sivrekctl's commands, on sivrekd over D-Bus or on a host it runs in process on the emulated
// machine; the commands see the host only as its client interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "action_notice.h"
#include "core/client_interface.h"
#include "emulator/reader/emulated_hardware.h"
#include "emulator/reader/scene_choice.h"
#include "host/host_runtime.h"

namespace sivrek::tools {

struct Options {
  bool emulate = false;     // the host in this process on an emulated reader (--emulate)
  bool sessionBus = false;  // sivrekd on the session bus instead of the system bus
  ReaderKind kind = ReaderKind::UsbKind1;
  bool log = false;         // switch the diagnostic log on
  std::string logFolder;    // where it goes; the host's default when empty
  std::string paramFolder;  // where the tuning file is looked for; the default when empty
  std::string outFolder = "sivrek-images";
  int32_t images = 2;  // capture: stop after this many images
  std::chrono::seconds timeout{30};
  std::string command;                 // capture, status, info, mode, crop, ...
  std::vector<std::string> arguments;  // the command's own words
  std::string writeFile;               // params --write FILE
  std::string eepromFile;  // the emulated reader's EEPROM: loaded when it exists, saved at exit
  emulator::SceneChoice scene;  // what the emulated reader's sensor shows during a capture
  bool liveStatus = false;      // capture: the status line is refreshed in place (a terminal)
};

// Parses the command line; on a mistake returns false with the message in `error`.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);
std::string Usage();
std::string Version();

// The in-process host on an emulated reader of the chosen kind.
class EmulatedSession {
 public:
  EmulatedSession(const Options& options, std::ostream& out);
  ~EmulatedSession();

  HostRuntime& runtime() { return *runtime_; }
  FpDevCtl& client() { return *client_; }
  emulator::EmulatedHardware& hardware() { return hardware_; }

 private:
  emulator::EmulatedHardware hardware_;
  std::shared_ptr<emulator::PluggedReader> reader_;
  std::string eepromFile_;
  std::ostream& out_;
  std::unique_ptr<HostRuntime> runtime_;
  std::unique_ptr<FpDevCtl> client_;
};

// Each returns the process exit code. `notice` (none in process) is what they wait on.
int RunCapture(const Options& options, ClientInterface& client, std::ostream& out,
               ActionNotice* notice = nullptr);
int RunStatus(const Options& options, ClientInterface& client, std::ostream& out,
              ActionNotice* notice = nullptr);
// The technicians' commands: info, mode, crop, exposure, aux, model, eeprom, params.
int RunTechnician(const Options& options, ClientInterface& client, std::ostream& out,
                  ActionNotice* notice = nullptr);
// The open reader's handle, waiting at most `limit` for one; 0 or less when there is none.
int32_t WaitForReader(ClientInterface& client, ActionNotice* notice,
                      std::chrono::milliseconds limit);
// How long status and the technicians' commands wait for a reader before saying there is none.
inline constexpr std::chrono::milliseconds kNoReaderAfter{1000};
int Run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace sivrek::tools
