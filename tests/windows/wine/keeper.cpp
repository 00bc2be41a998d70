// Holds a Wine session open for a test run: Wine ends the services of a session when its last
// ordinary process ends. Says "keeping" once it runs, then waits until the session is ended.
#include <windows.h>

#include <cstdio>

int main() {
  std::printf("keeping\n");
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
