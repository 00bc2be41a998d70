/*
 * Follows logind's PrepareForSleep signal and reports the suspended state through one callback: 1
 * at once before sleep, 0 after a delay once the system is back. The bus handler only changes
 * resumePending_ and wakes the resumer thread, which does the waiting, so the bus loop is not held
 * up for the delay. Both sides work under lock_.
 */
#include "host/linux/sleep_watch.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <utility>

#include "host/linux/service_notify.h"

namespace sivrek::daemon {
namespace {

constexpr char kSleepMatch[] =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";

}  // namespace

// The thread starts in the initializer list; that works because the mutex, the condition and the
// flags are declared before resumer_ and so exist already.
SleepWatch::SleepWatch(sdbus::IConnection& connection, SetFn setSuspended)
    : set_(std::move(setSuspended)), resumer_([this] { ResumeLoop(); }) {
  try {
    auto slot =
        std::make_shared<sdbus::Slot>(connection.addMatch(kSleepMatch, [this](sdbus::Message& m) {
          bool start = false;
          try {
            m >> start;
          } catch (const sdbus::Error&) {
            return;
          }
          PrepareForSleep(start);
        }));
    match_ = std::move(slot);
  } catch (const sdbus::Error& e) {
    Journal(Priority::kWarning, "cannot follow suspend and resume: " + e.getMessage());
  }
}

SleepWatch::~SleepWatch() {
  match_.reset();
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  resumer_.join();
}

void SleepWatch::PrepareForSleep(bool start) {
  std::lock_guard lock(lock_);
  if (start) {
    // Ends a resume still being waited for. Awake at 0 ms and asleep again at 1,500 ms: the
    // resumer's wait ends then, and set_(0) is not called.
    resumePending_ = false;
    set_(1);
    Journal(Priority::kInfo, "the system is going to sleep: no USB transfers until it is back");
  } else {
    resumePending_ = true;
    Journal(Priority::kInfo, "the system is back from sleep: USB transfers resume in 2 s");
  }
  wake_.notify_all();
}

void SleepWatch::ResumeLoop() {
  std::unique_lock lock(lock_);
  while (!stopping_) {
    wake_.wait(lock, [this] { return stopping_ || resumePending_; });
    if (stopping_) return;
    // A new suspend meanwhile cancels the resume.
    const bool cancelled = wake_.wait_for(lock, std::chrono::milliseconds(kResumeDelayMs),
                                          [this] { return stopping_ || !resumePending_; });
    if (cancelled) continue;
    resumePending_ = false;
    // Called with lock_ held, so it cannot overtake a set_(1); the callback must not call
    // PrepareForSleep, which takes the same lock.
    set_(0);
  }
}

}  // namespace sivrek::daemon
