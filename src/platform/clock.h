// Time as the host sees it: a wrapping millisecond tick count, sleeps, and the local wall-clock
// time that stamps log lines. Every wait, pacing delay and time-out of the host goes through a
// Clock, so tests can run the real algorithms quickly and check the pacing itself.
#pragma once

#include <cstdint>

namespace sivrek {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since an arbitrary start; wraps at 2^32 like the platform's tick count, so
  // elapsed times are taken as unsigned differences.
  virtual uint32_t TickCount() = 0;

  // Blocks the calling thread for about the given number of milliseconds.
  virtual void Sleep(uint32_t milliseconds) = 0;

  // The local date and time, to the millisecond.
  virtual LocalTime LocalNow() = 0;
};

// The process's real clock; lives as long as the process.
Clock& SystemClock();

// The host's sleep-and-poll wait: test `done` first; stop when it holds or when more than
// `limitMs` have passed since the wait began; otherwise sleep `stepMs` and test again.
// Returns whether `done` held when the wait ended.
template <class Done>
bool PollUntil(Clock& clock, uint32_t limitMs, uint32_t stepMs, Done&& done) {
  const uint32_t start = clock.TickCount();
  for (;;) {
    if (done()) return true;
    if (clock.TickCount() - start > limitMs) return false;
    clock.Sleep(stepMs);
  }
}

}  // namespace sivrek
