#include "platform/files.h"

#include <windows.h>

namespace sivrek {

bool RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  return MoveFileExA(from.c_str(), to.c_str(), 0) != 0;
}

}  // namespace sivrek
