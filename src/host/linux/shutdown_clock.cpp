#include "host/linux/shutdown_clock.h"

#include <chrono>

namespace sivrek::daemon {

uint32_t ShutdownClock::TickCount() {
  const uint32_t now = base_.TickCount();
  if (!shutdown_.load()) return now;
  return now + kShutdownLeapMs * (leaps_.fetch_add(1) + 1);
}

void ShutdownClock::Sleep(uint32_t milliseconds) {
  std::unique_lock lock(lock_);
  wake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                 [this] { return shutdown_.load(); });
}

void ShutdownClock::BeginShutdown() {
  {
    std::lock_guard lock(lock_);
    shutdown_.store(true);
  }
  wake_.notify_all();
}

}  // namespace sivrek::daemon
