// A small auto-reset event: Signal sets it, a successful wait clears it again, so each signal
// releases one wait. Waits poll through a Clock, like every other wait of the host, so tests run
// them in virtual time. The event also knows whether it is open: a closed event ignores signals
// and never releases a wait, which lets its owner "close" it while another thread may still touch
// it, without freeing anything under that thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/clock.h"

namespace sivrek {

class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  // Opens the event, not signalled.
  void Open() {
    signalled_.store(false, std::memory_order_relaxed);
    open_.store(true, std::memory_order_release);
  }
  // Closes the event and drops a pending signal.
  void Close() {
    open_.store(false, std::memory_order_release);
    signalled_.store(false, std::memory_order_relaxed);
  }
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

  void Signal() {
    if (IsOpen()) signalled_.store(true, std::memory_order_release);
  }

  // Takes the signal if it is set; never blocks.
  bool TryWait() { return IsOpen() && signalled_.exchange(false, std::memory_order_acq_rel); }

  // Waits until the signal is taken or more than `limitMs` have passed, testing every `stepMs`.
  bool WaitFor(Clock& clock, uint32_t limitMs, uint32_t stepMs) {
    return PollUntil(clock, limitMs, stepMs, [this] { return TryWait(); });
  }

 private:
  std::atomic<bool> open_{false};
  std::atomic<bool> signalled_{false};
};

}  // namespace sivrek
