/*
 * Joins folder and file name purely as text, without touching the disk.
 */
#include "params/param_file.h"

namespace sivrek {

std::string ParamFilePathIn(const std::string& folder) {
  if (folder.empty()) return kParamFileName;
  const char last = folder.back();
  if (last == '/' || last == '\\') return folder + kParamFileName;
  const std::size_t separator = folder.find_last_of("/\\");
  // With no separator at all, as in "data", the join is '/'.
  const char* join = (separator != std::string::npos && folder[separator] == '\\') ? "\\" : "/";
  return folder + join + kParamFileName;
}

}  // namespace sivrek
