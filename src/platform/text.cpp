#include "platform/text.h"

#include <cstring>

namespace sivrek {

std::size_t CopyTextCut(std::string_view text, char* out, std::size_t size) {
  if (size == 0) return 0;
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  if (n < text.size()) {
    // Step back over UTF-8 continuation bytes so no character is cut in two.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, text.data(), n);
  std::memset(out + n, 0, size - n);
  return n;
}

}  // namespace sivrek
