// What a client waits on for the host's next action.
#pragma once

#include <chrono>

namespace sivrek::tools {

// What tells a waiting client that an action is queued: sivrekd's ActionQueued signal. The host
// in this process has none; the client asks it in turns, which costs no bus traffic.
class ActionNotice {
 public:
  virtual ~ActionNotice() = default;
  // Waits until an action was queued since the last wait returned, or `limit` passes; true when
  // one was.
  virtual bool WaitForAction(std::chrono::milliseconds limit) = 0;
};

}  // namespace sivrek::tools
