/*
 * Counts the calls in progress by process and in total, and makes a call over the bound wait for a
 * place. Enter counts a call in and returns a Place, whose destructor calls Leave; lock_ guards
 * both counts.
 */
#include "host/windows/call_bound.h"

#include <rpc.h>
#include <rpcdcep.h>

namespace sivrek::windows {

bool CallBound::FreeLocked(uint32_t caller) const {
  const auto found = calls_.find(caller);
  // With bounds of 4 and 16 and 16 calls in, a process with one call waits, but a process with
  // none gets in as the seventeenth.
  const int mine = found != calls_.end() ? found->second : 0;
  return mine < perCaller_ && (mine == 0 || total_ < inAll_);
}

CallBound::Place CallBound::Enter(uint32_t caller) {
  std::unique_lock lock(lock_);
  if (!left_.wait_for(lock, placeWait_, [&] { return FreeLocked(caller); })) {
    // The null bound marks the refusal and keeps the destructor from giving back a place that was
    // not counted.
    return Place(nullptr, caller);
  }
  ++calls_[caller];
  ++total_;
  return Place(this, caller);
}

void CallBound::Leave(uint32_t caller) {
  {
    std::lock_guard lock(lock_);
    auto found = calls_.find(caller);
    if (found == calls_.end()) return;
    if (--found->second == 0) calls_.erase(found);  // no entry outlives its caller's calls
    --total_;
  }
  // Wakes every waiter, because each waits on its own caller's count and a single one woken might
  // still be blocked.
  left_.notify_all();
}

int CallBound::InFlight(uint32_t caller) const {
  std::lock_guard lock(lock_);
  auto found = calls_.find(caller);
  return found != calls_.end() ? found->second : 0;
}

int CallBound::InFlight() const {
  std::lock_guard lock(lock_);
  return total_;
}

CallBound& ReaderCallBound() {
  static CallBound bound(kReaderCallsPerCaller, kReaderCallsInAll, kReaderCallPlaceWait);
  return bound;
}

uint32_t CallingProcess() {
  // The RPC call under the COM call, if there is one: a call made in process has none.
  unsigned long pid = 0;
  if (I_RpcBindingInqLocalClientPID(nullptr, &pid) == RPC_S_OK && pid != 0) {
    return static_cast<uint32_t>(pid);
  }
  return static_cast<uint32_t>(GetCurrentProcessId());
}

}  // namespace sivrek::windows
