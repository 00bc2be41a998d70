// Where the reader tuning file lives.
//
// On Windows the file is the system folder (as the platform reports it) followed directly by
// "\svtune3a91.bin". On other platforms it is "svtune3a91.bin" in a folder the host is given,
// by default the host's configuration folder (DefaultParamFolder).
#pragma once

#include <string>

namespace sivrek {

inline constexpr char kParamFileName[] = "svtune3a91.bin";

// The tuning file in `folder`. The separator follows the folder's own: a folder whose last
// separator is '\' (a Windows folder, such as the system folder) gets "\svtune3a91.bin", any
// other folder "/svtune3a91.bin"; a folder that already ends in a separator gets the bare name,
// and an empty folder gives the bare name (the current folder).
std::string ParamFilePathIn(const std::string& folder);

// The folder the tuning file is looked for in when the host is given none.
//   Linux and other POSIX systems: $CONFIGURATION_DIRECTORY when the service manager sets it (the
//   first of the folders it lists), else /etc/sivrek for root, else $XDG_CONFIG_HOME/sivrek or
//   ~/.config/sivrek for other users, else /etc/sivrek.
//   Windows: the system folder. Not built here: it belongs with the Windows platform layer.
std::string DefaultParamFolder();

}  // namespace sivrek
