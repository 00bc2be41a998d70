/*
 * Tries the service manager's folder, then the system folder for root, then the user's own, and
 * takes the first that applies without checking that it exists.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "params/param_file.h"

namespace sivrek {
namespace {

constexpr char kSystemConfigFolder[] = "/etc/sivrek";

// An unset, empty or relative value fails here, so the next rule applies.
bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

std::string DefaultParamFolder() {
  if (const char* configured = std::getenv("CONFIGURATION_DIRECTORY"); IsAbsolute(configured)) {
    const std::string all(configured);
    // Without a ':' find returns npos, and substr keeps the whole value.
    return all.substr(0, all.find(':'));  // the service manager may list several
  }
  if (geteuid() == 0) return kSystemConfigFolder;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); IsAbsolute(xdg)) {
    return std::string(xdg) + "/sivrek";
  }
  if (const char* home = std::getenv("HOME"); IsAbsolute(home)) {
    return std::string(home) + "/.config/sivrek";
  }
  return kSystemConfigFolder;
}

}  // namespace sivrek
