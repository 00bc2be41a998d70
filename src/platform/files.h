// File operations whose behaviour differs between platforms and matters to the host.
#pragma once

#include <string>

namespace sivrek {

// Renames `from` to `to`, failing (returning false) when `to` already exists: an existing file is
// never replaced. Windows' own rename behaves this way; other platforms are made to.
bool RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace sivrek
