#include "host/linux/shutdown_clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sivrek::daemon {

uint32_t ShutdownClock::TickCount() {
  const uint32_t now = base_.TickCount();
  if (!shutdown_.load()) return now;
  // The third look after shutdown adds 3 * 3,600,000 = 10,800,000 ms; the unsigned sum may wrap.
  return now + kShutdownLeapMs * (leaps_.fetch_add(1) + 1);
}

void ShutdownClock::Sleep(uint32_t milliseconds) {
  std::unique_lock lock(lock_);
  if (shutdown_.load()) {
    // A loop that only sleeps between its passes would spin now: it still gives the processor
    // up for a moment. A wait that looks at the time ends at its next look all the same.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(milliseconds, 1)));
    return;
  }
  wake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                 [this] { return shutdown_.load(); });
}

void ShutdownClock::BeginShutdown() {
  {
    // Without the lock, a sleeper that has just tested the flag but is not yet waiting would miss
    // the wake.
    std::lock_guard lock(lock_);
    shutdown_.store(true);
  }
  wake_.notify_all();
}

}  // namespace sivrek::daemon
