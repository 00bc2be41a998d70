#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"

namespace sivrek {
namespace {

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

std::string DefaultLogFolder() {
  if (const char* state = std::getenv("STATE_DIRECTORY"); IsAbsolute(state)) {
    std::string first(state);
    return first.substr(0, first.find(':'));  // the service manager may list several
  }
  if (geteuid() == 0) return "/var/lib/sivrek";
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); IsAbsolute(xdg)) {
    return std::string(xdg) + "/sivrek";
  }
  if (const char* home = std::getenv("HOME"); IsAbsolute(home)) {
    return std::string(home) + "/.local/state/sivrek";
  }
  return "/var/lib/sivrek";
}

}  // namespace sivrek
