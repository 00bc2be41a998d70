#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>

namespace sivrek {
namespace {

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// A folder of the host's by the service manager's and the XDG rules: the first folder the service
// manager lists in `managerVariable`, else `systemFolder` for root, else $`xdgVariable`/sivrek,
// else
// ~/`homeFolder`/sivrek, else `systemFolder`.
std::string HostFolder(const char* managerVariable, const char* systemFolder,
                       const char* xdgVariable, const char* homeFolder) {
  if (const char* managed = std::getenv(managerVariable); IsAbsolute(managed)) {
    const std::string all(managed);
    return all.substr(0, all.find(':'));  // the service manager may list several
  }
  if (geteuid() == 0) return systemFolder;
  if (const char* xdg = std::getenv(xdgVariable); IsAbsolute(xdg)) {
    return std::string(xdg) + "/sivrek";
  }
  if (const char* home = std::getenv("HOME"); IsAbsolute(home)) {
    return std::string(home) + "/" + homeFolder + "/sivrek";
  }
  return systemFolder;
}

}  // namespace

std::string DefaultLogFolder() {
  return HostFolder("STATE_DIRECTORY", "/var/lib/sivrek", "XDG_STATE_HOME", ".local/state");
}

std::string DefaultParamFolder() {
  return HostFolder("CONFIGURATION_DIRECTORY", "/etc/sivrek", "XDG_CONFIG_HOME", ".config");
}

}  // namespace sivrek
