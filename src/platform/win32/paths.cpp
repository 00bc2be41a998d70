#include "platform/paths.h"

namespace sivrek {

std::string DefaultLogFolder() { return "c:\\"; }

}  // namespace sivrek
