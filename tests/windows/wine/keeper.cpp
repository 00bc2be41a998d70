// Holds a Wine session open for a test run: Wine ends the services of a session when its last
// ordinary process ends. Says "keeping" once it runs, then waits until the session is ended.
//
//   keeper.exe          holds the session
//   keeper.exe window   makes one window and ends: 0 when it could. The first process of a new
//                       session that makes a window starts the session's desktop but gets none
//                       itself; the session set-up runs this until a window can be made.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "window") == 0) {
    HWND window = CreateWindowExW(0, L"#32770", L"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) return 1;
    DestroyWindow(window);
    return 0;
  }
  std::printf("keeping\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
