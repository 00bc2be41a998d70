#include "platform/text.h"

#include <windows.h>

namespace sivrek {

std::string WideToMultibyte(std::u16string_view text) {
  if (text.empty()) return {};
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  // The first call only measures. The explicit length means no terminator is counted.
  const int needed = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, "?", nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, length, out.data(), needed, "?", nullptr);
  return out;
}

}  // namespace sivrek
