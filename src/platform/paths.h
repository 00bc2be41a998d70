// Where the host keeps its files on this platform.
#pragma once

#include <string>

namespace sivrek {

// The folder the diagnostic log is written to when nothing else is configured: "c:\" on Windows;
// elsewhere the host's state folder ($STATE_DIRECTORY when the service manager sets it, else
// /var/lib/sivrek for root, else $XDG_STATE_HOME/sivrek or ~/.local/state/sivrek).
std::string DefaultLogFolder();

}  // namespace sivrek
