/*
 * Serves ticks, sleep and local time from Windows through one shared clock, created on the first
 * SystemClock call.
 */
#include <windows.h>

#include "platform/clock.h"

namespace sivrek {
namespace {

class Win32Clock final : public Clock {
 public:
  // Wraps to 0 after about 49.7 days; unsigned subtraction of two readings still gives the right
  // interval across one wrap.
  uint32_t TickCount() override { return GetTickCount(); }

  void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }

  LocalTime LocalNow() override {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    return t;
  }
};

}  // namespace

Clock& SystemClock() {
  static Win32Clock clock;
  return clock;
}

}  // namespace sivrek
