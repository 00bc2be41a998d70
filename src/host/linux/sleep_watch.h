// Suspend and resume as logind announces them: PrepareForSleep(true) before the system sleeps
// sets systemSuspended, so the USB frame thread makes no transfer meanwhile; PrepareForSleep(false)
// after it woke clears it 2,000 ms later, as the Windows host does on the power broadcasts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace sdbus {
class IConnection;
}  // namespace sdbus

namespace sivrek::daemon {

inline constexpr uint32_t kResumeDelayMs = 2000;

class SleepWatch {
 public:
  using SetFn = std::function<void(int32_t suspended)>;

  // Listens on `connection` for logind's signal; the handler runs on the connection's loop.
  SleepWatch(sdbus::IConnection& connection, SetFn setSuspended);
  ~SleepWatch();

  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // What the signal brings: true before sleep, false after waking.
  void PrepareForSleep(bool start);

 private:
  void ResumeLoop();

  SetFn set_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool resumePending_ = false;
  bool stopping_ = false;
  std::thread resumer_;
  std::shared_ptr<void> match_;  // the bus match, released first
};

}  // namespace sivrek::daemon
