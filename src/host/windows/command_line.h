// The host's command line. A switch is a word right after '-' or '/' anywhere on the line, compared
// without regard to case and up to the next blank, tab or end of line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivrek::windows {

enum class Registration { kNone, kUnregServer, kRegServer, kUnregServerPerUser, kRegServerPerUser };

// The first registration word on the line: the tokens are scanned from left to right and, at each,
// "UnregServer", "RegServer", "UnregServerPerUser" and "RegServerPerUser" are tried in turn.
Registration FindRegistration(std::wstring_view commandLine);

// Whether the line carries the switch `word` ("Service", "Embedding", ...).
bool HasSwitch(std::wstring_view commandLine, std::wstring_view word);

// The value of a switch written "/Name:value" or "/Name=value" (the first one on the line), for
// instance "/Emulator:camera".
std::optional<std::wstring> SwitchValue(std::wstring_view commandLine, std::wstring_view name);

}  // namespace sivrek::windows
