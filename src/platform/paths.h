// Where the host keeps its files on this platform.
#pragma once

#include <string>

namespace sivrek {

// The folder the diagnostic log is written to when nothing else is configured: "c:\" on Windows;
// elsewhere the host's state folder ($STATE_DIRECTORY when the service manager sets it, else
// /var/lib/sivrek for root, else $XDG_STATE_HOME/sivrek or ~/.local/state/sivrek).
std::string DefaultLogFolder();

// The folder the tuning file is looked for in when the host is given none.
//   Windows: the system folder.
//   Linux and other POSIX systems: $CONFIGURATION_DIRECTORY when the service manager sets it (the
//   first of the folders it lists), else /etc/sivrek for root, else $XDG_CONFIG_HOME/sivrek or
//   ~/.config/sivrek for other users, else /etc/sivrek.
std::string DefaultParamFolder();

}  // namespace sivrek
