// Sivrek.exe: the host as a registration tool, a Windows service and a plain COM server.
#include <windows.h>

#include "host/windows/sivrek_module.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  sivrek::windows::CSivrekModule module(instance);
  return module.Run(GetCommandLineW());
}
