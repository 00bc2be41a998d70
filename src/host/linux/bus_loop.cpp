#include "host/linux/bus_loop.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "host/linux/service_notify.h"

namespace sivrek::daemon {
namespace {

constexpr int kIncomingBatch = 16;

}  // namespace

BusLoop::BusLoop(sdbus::IConnection& connection)
    : connection_(connection), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BusLoop::~BusLoop() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool BusLoop::Post(std::function<void()> work) {
  {
    std::lock_guard lock(lock_);
    if (ended_) return false;
    posted_.push_back(std::move(work));
  }
  Wake();
  return true;
}

void BusLoop::End() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(lock_);
    ended_ = true;
    dropped.swap(posted_);
  }
  // Destroyed outside the lock: a waiter's promise breaks, and it stops waiting.
}

void BusLoop::Quit() {
  {
    std::lock_guard lock(lock_);
    quit_ = true;
  }
  Wake();
}

void BusLoop::Wake() {
  const uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Runs what was posted; false once Quit was asked.
bool BusLoop::RunPosted() {
  // Resets the eventfd before the queue is drained, so a Post that comes later leaves it readable
  // and the next poll returns at once. With nothing to read, the non-blocking read fails and the
  // loop ends.
  uint64_t count = 0;
  while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(lock_);
      // quit_ counts only once the queue is empty, so work posted before Quit still runs.
      if (posted_.empty()) return !quit_;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    try {
      // Called without the lock, so the work may itself call Post.
      work();
    } catch (const sdbus::Error& e) {
      // A reply to a caller that has gone, say: the caller no longer waits for it.
      Journal(Priority::kWarning, "D-Bus: " + e.getName() + ": " + e.getMessage());
    }
  }
}

bool BusLoop::Run() {
  const bool result = Serve();
  End();
  return result;
}

bool BusLoop::Serve() {
  for (;;) {
    // A bounded batch of what came in, then what was posted: the replies of calls that ended go
    // out between batches, however many calls keep coming.
    try {
      for (int i = 0; i < kIncomingBatch && connection_.processPendingRequest(); ++i) {
      }
    } catch (const sdbus::Error& e) {
      Journal(Priority::kError, "D-Bus connection failed: " + e.getName() + ": " + e.getMessage());
      return false;
    }
    if (!RunPosted()) {
      // Flush what the posted work sent.
      try {
        while (connection_.processPendingRequest()) {
        }
      } catch (const sdbus::Error&) {
      }
      return true;
    }
    const sdbus::IConnection::PollData data = connection_.getEventLoopPollData();
    pollfd fds[2] = {{data.fd, data.events, 0}, {wakeFd_, POLLIN, 0}};
    int timeoutMs = -1;
    if (const auto relative = data.getRelativeTimeout()) {
      const auto us = relative->count() < 0 ? 0 : relative->count();
      timeoutMs = static_cast<int>(std::min<decltype(us)>((us + 999) / 1000, 60000));
    }
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      Journal(Priority::kError, "D-Bus loop: poll failed");
      return false;
    }
  }
}

}  // namespace sivrek::daemon
