// The daemon's clock: the system clock, until the stop path begins. From then on a sleep returns
// after a millisecond at most (so a loop that only sleeps cannot spin) and every look at the tick
// count finds it an hour further on than the look before, so every wait of the host (a client's
// OpenReader or BeginCapture, the supervisor's pause between passes, the frame thread's pacing)
// ends at its next look at the time, whenever it began, and the threads that run them can be joined
// at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace sivrek::daemon {

inline constexpr uint32_t kShutdownLeapMs = 3600 * 1000;

class ShutdownClock final : public Clock {
 public:
  explicit ShutdownClock(Clock& base) : base_(base) {}

  uint32_t TickCount() override;
  void Sleep(uint32_t milliseconds) override;
  LocalTime LocalNow() override { return base_.LocalNow(); }

  // Ends every wait, now and later; sleepers wake at once.
  void BeginShutdown();
  bool shuttingDown() const { return shutdown_.load(); }

 private:
  Clock& base_;
  std::atomic<bool> shutdown_{false};
  std::atomic<uint32_t> leaps_{0};
  std::mutex lock_;
  std::condition_variable wake_;
};

}  // namespace sivrek::daemon
