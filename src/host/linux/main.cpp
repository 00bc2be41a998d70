// sivrekd: the host of the fingerprint reader as a D-Bus daemon.
#include <iostream>
#include <string>
#include <vector>

#include "host/linux/daemon.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for before any parsing, so help or version is answered even beside an invalid option;
  // the first of them wins.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << sivrek::daemon::DaemonUsage();
      return 0;
    }
    if (a == "--version") {
      std::cout << "sivrekd " SIVREK_VERSION "\n";
      return 0;
    }
  }
  sivrek::daemon::DaemonOptions options;
  std::string error;
  // Bad usage exits with 2 before the daemon starts; otherwise RunDaemon's result is the exit
  // status.
  if (!sivrek::daemon::ParseDaemonOptions(args, options, error)) {
    std::cerr << "sivrekd: " << error << "\nsee sivrekd --help\n";
    return 2;
  }
  return sivrek::daemon::RunDaemon(options);
}
