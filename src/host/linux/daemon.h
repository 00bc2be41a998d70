// sivrekd: the host as a daemon on D-Bus. It creates the host, publishes the client object,
// takes the bus name, starts the supervisor and listens for USB arrival and removal; SIGTERM or
// SIGINT runs the stop path, and the daemon exits 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "emulator/reader/scene_choice.h"
#include "sivrek/reader_kind.h"

namespace sivrek::daemon {

struct DaemonOptions {
  bool sessionBus = false;            // the session bus instead of the system bus
  std::optional<ReaderKind> emulate;  // an emulated reader instead of real USB readers
  std::string group = "sivrek";       // who may change the reader, beside root
  std::string logFolder;              // the diagnostic log's folder; the default if empty
  std::string paramFolder;            // the tuning file's folder; the default if empty
  bool log = false;                   // the diagnostic log on from the start
  emulator::SceneChoice scene;        // what the emulated reader's sensor shows
};

// Parses the command line (without the program name); false with the message in `error`.
bool ParseDaemonOptions(const std::vector<std::string>& args, DaemonOptions& options,
                        std::string& error);
std::string DaemonUsage();

// Serves until SIGTERM or SIGINT; returns the exit code (0 after a clean stop, 1 when the bus
// could not be reached or the name could not be had, or the bus went away).
int RunDaemon(const DaemonOptions& options);

}  // namespace sivrek::daemon
