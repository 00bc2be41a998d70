// A clock for tests: Sleep advances virtual time at once and records each step, so waits of
// seconds run in microseconds while their pacing can be checked. Safe to use from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <vector>

#include "platform/clock.h"

namespace sivrek::test {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint32_t start = 1000) : now_(start) {}

  uint32_t TickCount() override {
    std::lock_guard lock(lock_);
    return now_;
  }

  void Sleep(uint32_t milliseconds) override {
    std::function<void(uint32_t)> hook;
    uint32_t now;
    {
      std::lock_guard lock(lock_);
      sleeps_.push_back(milliseconds);
      now_ += milliseconds;
      now = now_;
      hook = onSleep_;
    }
    if (hook) hook(now);
  }

  LocalTime LocalNow() override {
    std::lock_guard lock(lock_);
    return local_;
  }

  // Moves virtual time on without recording a sleep.
  void Advance(uint32_t milliseconds) {
    std::lock_guard lock(lock_);
    now_ += milliseconds;
  }

  void SetLocalTime(const LocalTime& t) {
    std::lock_guard lock(lock_);
    local_ = t;
  }

  // Called after every sleep with the new tick count; lets a test change the world while the
  // code under test waits.
  void OnSleep(std::function<void(uint32_t now)> hook) {
    std::lock_guard lock(lock_);
    onSleep_ = std::move(hook);
  }

  std::vector<uint32_t> Sleeps() {
    std::lock_guard lock(lock_);
    return sleeps_;
  }

  uint64_t SleptTotal() {
    std::lock_guard lock(lock_);
    return std::accumulate(sleeps_.begin(), sleeps_.end(), uint64_t{0});
  }

  void ClearSleeps() {
    std::lock_guard lock(lock_);
    sleeps_.clear();
  }

 private:
  std::mutex lock_;
  uint32_t now_;
  LocalTime local_{2024, 3, 7, 14, 5, 9, 42};
  std::vector<uint32_t> sleeps_;
  std::function<void(uint32_t)> onSleep_;
};

}  // namespace sivrek::test
