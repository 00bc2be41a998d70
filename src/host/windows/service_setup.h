// Installing and removing the Windows service, the registration messages and the event log.
#pragma once

#include <windows.h>

#include <string>

namespace sivrek::windows {

inline constexpr wchar_t kServiceDescription[] = L"Sivrek for biometric scanner";
inline constexpr wchar_t kServiceLoadOrderGroup[] = L"PlugPlay";
inline constexpr wchar_t kServiceDependencies[] = L"RPCSS\0";  // a double-zero-terminated list

// A registration message, with the service name as title: on standard error when the process has
// one (run from a console, or by the tests), else in a message box where there is a desktop.
void ShowMessage(const std::wstring& title, const std::wstring& text);

// The text of message resource `id` when the executable carries it, else `fallback`.
std::wstring MessageText(HMODULE module, UINT id, const wchar_t* fallback);

// An information entry with the service name as source and `text` as its one string.
void LogEvent(const std::wstring& source, const std::wstring& text);

class ServiceSetup {
 public:
  ServiceSetup(HMODULE module, std::wstring name) : module_(module), name_(std::move(name)) {}

  bool IsInstalled() const;
  // Stops the service if it runs (waiting for it to stop) and deletes it. Succeeds when it was
  // not installed.
  HRESULT Uninstall() const;
  // Removes an installed service first, then creates and configures it for `path`.
  HRESULT Install(const std::wstring& path) const;

 private:
  void Message(UINT id, const wchar_t* fallback) const;

  HMODULE module_;
  std::wstring name_;
};

}  // namespace sivrek::windows
