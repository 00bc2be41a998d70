#include "platform/profile.h"

namespace sivrek {

// No private-profile functions here: the portable reader serves.
std::unique_ptr<ProfileFile> OpenPlatformProfile(const std::string&) { return nullptr; }

}  // namespace sivrek
