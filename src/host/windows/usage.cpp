#include "host/windows/usage.h"

#include <windows.h>

#include "host/windows/command_line.h"
#include "host/windows/version.h"

namespace sivrek::windows {
namespace {

bool Usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void Write(HANDLE handle, const std::wstring& text) {
  DWORD written = 0;
  if (GetFileType(handle) == FILE_TYPE_CHAR &&
      WriteConsoleW(handle, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    return;
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

std::wstring UsageText() {
  return L"Sivrek " SIVREK_VERSION_WIDE
         L": the host of the fingerprint readers, a Windows service and COM server.\n"
         L"\n"
         L"Usage: Sivrek.exe [switch]\n"
         L"  /Service             register the classes and install the service \"Sivrek\"\n"
         L"  /RegServer           register the classes for a plain COM server (no service)\n"
         L"  /UnregServer         remove the service and the classes\n"
         L"  /RegServerPerUser    register the classes for the current user only\n"
         L"  /UnregServerPerUser  remove the current user's registration\n"
         L"  /Emulator:<kind>     serve an emulated reader: usb1, usb2, camera or composite\n"
         L"                       (else HKLM\\Software\\Sivrek\\Emulator, else the real readers)\n"
         L"  /Version             print the version\n"
         L"  /?, /Help            print this text\n"
         L"\n"
         L"Without a registration switch the program serves: as the service when the service\n"
         L"manager or COM starts it, else as a plain COM server that ends when idle.\n";
}

std::wstring VersionText() { return L"Sivrek " SIVREK_VERSION_WIDE L"\n"; }

bool WantsUsage(std::wstring_view commandLine) {
  return HasSwitch(commandLine, L"?") || HasSwitch(commandLine, L"Help");
}

void Tell(const std::wstring& title, const std::wstring& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (Usable(out)) {
    Write(out, text);
    return;
  }
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (Usable(console)) {
      Write(console, L"\n" + text);
      CloseHandle(console);
      FreeConsole();
      return;
    }
    FreeConsole();
  }
  MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace sivrek::windows
