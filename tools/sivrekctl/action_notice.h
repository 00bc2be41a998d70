// What a client waits on for the host's next action.
#pragma once

#include <chrono>
#include <string>

namespace sivrek::tools {

// What tells a waiting client that an action is queued or that the host's verdict on the finger
// changed: sivrekd's ActionQueued and VerdictChanged signals. The host in this process has none;
// the client asks it in turns, which costs no bus traffic.
class ActionNotice {
 public:
  virtual ~ActionNotice() = default;
  // Waits until an action was queued or the verdict changed since the last wait returned, or
  // `limit` passes; true when one of them happened.
  virtual bool Wait(std::chrono::milliseconds limit) = 0;
  // The last verdict told (item 301's text); empty before the first.
  virtual std::string Verdict() = 0;
};

}  // namespace sivrek::tools
