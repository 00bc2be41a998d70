/*
 * Polls the host's last verdict on its own thread while capture is requested and passes on a text
 * that differs from the one told before. Start runs the thread; Stop sets a flag under the lock,
 * wakes the thread and joins it.
 */
#include "host/linux/verdict_watch.h"

#include <array>
#include <utility>

#include "sivrek/client.h"

namespace sivrek::daemon {

VerdictWatch::VerdictWatch(ClientInterface& client, const std::atomic<uint32_t>& captureRequested,
                           std::function<void(const std::string&)> changed)
    : client_(client), captureRequested_(captureRequested), changed_(std::move(changed)) {}

VerdictWatch::~VerdictWatch() { Stop(); }

void VerdictWatch::Start() {
  thread_ = std::thread([this] { Run(); });
}

void VerdictWatch::Stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void VerdictWatch::Run() {
  std::string last;
  std::unique_lock guard(lock_);
  while (!wake_.wait_for(guard, kVerdictLookEvery, [this] { return stopping_; })) {
    if (captureRequested_.load() == 0) continue;
    // Let go during the query and the callback, so Stop can set its flag meanwhile; its join then
    // waits for them to finish.
    guard.unlock();
    std::array<uint8_t, 64> reply{};
    int32_t ret = 0;
    client_.GetReaderInfo(0, kInfoLastVerdict, std::span<uint8_t>(reply), ret);
    // The length is held to the buffer: a `ret` of 70 takes 64 bytes, and zero or a negative
    // result gives an empty text, which is not told.
    const std::string verdict(reply.begin(),
                              reply.begin() + (ret > 0 ? std::min<int32_t>(ret, 64) : 0));
    if (!verdict.empty() && verdict != last) {
      last = verdict;
      changed_(verdict);
    }
    guard.lock();
  }
}

}  // namespace sivrek::daemon
