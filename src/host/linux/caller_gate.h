// The decision on one call that captures or changes the reader: given who the caller is (the
// bus's credentials of its connection, bus_callers.h), whether the access policy allows it outright
// (root, the group, the session bus's own user), and else what the polkit authority says for the
// action the effect needs. A refusal is logged to the journal with the caller's uid, pid and bus
// name, and its message names the action. The authority's decisions, and refusals, are kept for a
// short while per caller and effect, so that a client that polls does not ask the authority at
// every call and a refused one is logged once. Used on the bus loop's thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "host/linux/access_policy.h"
#include "host/linux/bus_callers.h"
#include "host/linux/polkit_client.h"

namespace sdbus {
class IConnection;
}  // namespace sdbus

namespace sivrek::daemon {

// How long a decision on one caller is kept.
inline constexpr auto kDecisionLifetime = std::chrono::seconds(2);

class CallerGate {
 public:
  // `askAuthority`: whether there is a polkit authority to ask (the system bus).
  CallerGate(sdbus::IConnection& connection, AccessPolicy policy, bool askAuthority);
  ~CallerGate();

  CallerGate(const CallerGate&) = delete;
  CallerGate& operator=(const CallerGate&) = delete;

  const AccessPolicy& policy() const { return policy_; }

  // Decides whether `sender`, who is `caller`, may make the call `what` with `effect`;
  // `done(true, {})` to go on, `done(false, message)` to answer AccessDenied with the message.
  void Decide(const std::string& sender, const BusCaller& caller, Effect effect,
              const std::string& what, std::function<void(bool, std::string)> done);

 private:
  struct Kept {
    bool allowed = false;
    std::string message;
    std::chrono::steady_clock::time_point until;
  };
  void Keep(const std::string& sender, Effect effect, bool allowed, const std::string& message);
  std::string Refusal(Effect effect, const std::string& what, const std::string& why) const;

  AccessPolicy policy_;
  bool askAuthority_;
  PolkitClient authority_;
  std::map<std::pair<std::string, Effect>, Kept> kept_;
};

}  // namespace sivrek::daemon
