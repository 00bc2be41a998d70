/*
 * Cuts the command line into switch words and compares them, ignoring case, with the registration
 * words, a plain switch name or the name part of a switch with a value. All three lookups share
 * one scan from left to right and stop at the first match. The words are views into the caller's
 * line; the value of a switch is returned as a copy.
 */
#include "host/windows/command_line.h"

#include <array>
#include <cwctype>
#include <utility>
#include <vector>

namespace sivrek::windows {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The words right after each '-' or '/', in the order they stand.
std::vector<std::wstring_view> SwitchWords(std::wstring_view line) {
  std::vector<std::wstring_view> words;
  // The scan goes on from the next character, not from the end of the word, so "/a-b" yields "a-b"
  // and then "b".
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != L'-' && line[i] != L'/') continue;
    std::size_t end = i + 1;
    while (end < line.size() && !IsBlank(line[end]) && line[end] != L'\0') ++end;
    words.push_back(line.substr(i + 1, end - i - 1));
  }
  return words;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

}  // namespace

Registration FindRegistration(std::wstring_view commandLine) {
  static constexpr std::array<std::pair<std::wstring_view, Registration>, 4> kWords = {{
      {L"UnregServer", Registration::kUnregServer},
      {L"RegServer", Registration::kRegServer},
      {L"UnregServerPerUser", Registration::kUnregServerPerUser},
      {L"RegServerPerUser", Registration::kRegServerPerUser},
  }};
  for (std::wstring_view word : SwitchWords(commandLine)) {
    for (const auto& [name, registration] : kWords) {
      if (EqualNoCase(word, name)) return registration;
    }
  }
  return Registration::kNone;
}

bool HasSwitch(std::wstring_view commandLine, std::wstring_view word) {
  for (std::wstring_view w : SwitchWords(commandLine)) {
    if (EqualNoCase(w, word)) return true;
  }
  return false;
}

std::optional<std::wstring> SwitchValue(std::wstring_view commandLine, std::wstring_view name) {
  for (std::wstring_view w : SwitchWords(commandLine)) {
    // With "/Emulator:camera" the name has 8 characters, w[8] is ':' and the value starts at 9;
    // "/Emulator:" gives an empty string, not nullopt.
    if (w.size() > name.size() && EqualNoCase(w.substr(0, name.size()), name) &&
        (w[name.size()] == L':' || w[name.size()] == L'=')) {
      return std::wstring(w.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace sivrek::windows
