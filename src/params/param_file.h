// Where the reader tuning file lives.
//
// On Windows the file is the system folder (as the platform reports it) followed directly by
// "\svtune3a91.bin". On other platforms it is "svtune3a91.bin" in a folder the host is given,
// by default the host's configuration folder (DefaultParamFolder, platform/paths.h).
#pragma once

#include <string>

namespace sivrek {

inline constexpr char kParamFileName[] = "svtune3a91.bin";

// The tuning file in `folder`. The separator follows the folder's own: a folder whose last
// separator is '\' (a Windows folder, such as the system folder) gets "\svtune3a91.bin", any
// other folder "/svtune3a91.bin"; a folder that already ends in a separator gets the bare name,
// and an empty folder gives the bare name (the current folder).
std::string ParamFilePathIn(const std::string& folder);

}  // namespace sivrek
