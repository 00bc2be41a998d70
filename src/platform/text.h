// Conversion of the platform's wide-character texts (UTF-16, as device names and friendly names
// come) to the multibyte texts the host stores and hands to clients.
#pragma once

#include <string>
#include <string_view>

namespace sivrek {

// The text in the system's multibyte code page: the ANSI code page on Windows, UTF-8 elsewhere.
// Characters the code page cannot hold become '?'.
std::string WideToMultibyte(std::u16string_view text);

// Copies `text` into `out` of `size` bytes as a zero-terminated text, cut to fit: at most
// size - 1 bytes, and never in the middle of a UTF-8 character. Returns the bytes copied.
std::size_t CopyTextCut(std::string_view text, char* out, std::size_t size);

}  // namespace sivrek
