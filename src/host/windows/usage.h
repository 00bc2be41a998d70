// What Sivrek.exe /?, /Help and /Version print: the switches, and the version.
#pragma once

#include <string>
#include <string_view>

namespace sivrek::windows {

// The text of /? and /Help: every switch with a line about it.
std::wstring UsageText();
// The text of /Version: "Sivrek <major.minor.patch>".
std::wstring VersionText();
// Whether the line asks for the usage text ("/?" or "/Help", also with "-").
bool WantsUsage(std::wstring_view commandLine);

// Shows `text` to whoever started the process: on its standard output when it has one (a
// redirection or a pipe), else on the console of the parent (cmd.exe), else in a message box.
void Tell(const std::wstring& title, const std::wstring& text);

}  // namespace sivrek::windows
