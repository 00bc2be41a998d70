/*
 * Supplies the default folders: a fixed one for logs, the Windows system directory for parameters.
 */
#include "platform/paths.h"

#include <windows.h>

namespace sivrek {

std::string DefaultLogFolder() { return "c:\\"; }

std::string DefaultParamFolder() {
  char folder[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
  // A buffer that is too small yields the size needed, above MAX_PATH, and not a copied length.
  if (length == 0 || length > MAX_PATH) return {};
  return std::string(folder, length);
}

}  // namespace sivrek
