/*
 * Settles a call in a fixed order: reads pass at once, then a live kept decision for the same
 * caller and effect answers, then a caller without a name or credentials is refused, then the
 * access policy is tried, and the polkit authority comes last. The answer goes out through `done`,
 * which on the last path is called from the authority's callback. Refusals of named callers and
 * the authority's approvals share one map, which has no lock.
 */
#include "host/linux/caller_gate.h"

#include <sdbus-c++/sdbus-c++.h>

#include <vector>

#include "host/linux/service_notify.h"

namespace sivrek::daemon {
namespace {

// Expired decisions are cleared out once this many are kept.
constexpr std::size_t kKeptBeforeSweep = 64;

}  // namespace

CallerGate::CallerGate(sdbus::IConnection& connection, AccessPolicy policy, bool askAuthority)
    : policy_(std::move(policy)), askAuthority_(askAuthority), authority_(connection) {}

CallerGate::~CallerGate() = default;

std::string CallerGate::Refusal(Effect effect, const std::string& what,
                                const std::string& why) const {
  const std::string& group = policy_.groupName();
  if (effect == Effect::kCapture) {
    return what + " needs the polkit action " + kCaptureAction +
           " (fingerprint images): it is allowed to root, members of the group " + group +
           " and the user of the active local session; " + why;
  }
  // Any effect but kCapture gets this wording; kRead does not arrive here, because Decide lets it
  // pass first.
  return what + " changes the reader and needs the polkit action " + kChangeAction +
         ": it is allowed to root, members of the group " + group + " and administrators; " + why;
}

void CallerGate::Keep(const std::string& sender, Effect effect, bool allowed,
                      const std::string& message) {
  const auto now = std::chrono::steady_clock::now();
  // Only expired entries go, so the map can outgrow the threshold: with 64 live decisions nothing
  // is erased and a 65th is added.
  if (kept_.size() >= kKeptBeforeSweep) {
    std::erase_if(kept_, [now](const auto& entry) { return entry.second.until <= now; });
  }
  kept_[{sender, effect}] = Kept{allowed, message, now + kDecisionLifetime};
}

void CallerGate::Decide(const std::string& sender, const BusCaller& caller, Effect effect,
                        const std::string& what, std::function<void(bool, std::string)> done) {
  if (effect == Effect::kRead) {
    done(true, {});
    return;
  }
  // The effect is part of the key, so leave to capture does not carry over to a change. A decision
  // kept at 10 s answers until just before 12 s.
  auto kept = kept_.find({sender, effect});
  if (kept != kept_.end() && kept->second.until > std::chrono::steady_clock::now()) {
    // The kept message is the bare reason; the full text is rebuilt so that it names the present
    // call, not the one first refused.
    done(kept->second.allowed,
         kept->second.allowed ? std::string() : Refusal(effect, what, kept->second.message));
    return;
  }
  // Logs a refusal once per decision (calls answered from a kept decision are not logged again).
  auto refuse = [this, sender, effect, what, done, caller](const std::string& why) {
    std::string who =
        caller.known ? "uid " + std::to_string(caller.credentials.uid) : "an unknown caller";
    if (caller.pid != 0) who += " (pid " + std::to_string(caller.pid) + ")";
    Journal(Priority::kWarning, "refused " + what + " to " + who + " at " + sender + ": needs " +
                                    ActionOf(effect) + ", " + why);
    // Without a name, unrelated callers would share one key and each other's refusal.
    if (!sender.empty()) Keep(sender, effect, false, why);
    done(false, Refusal(effect, what, why));
  };
  if (sender.empty()) {
    refuse("the caller is not known");
    return;
  }
  if (!caller.known) {
    refuse("the bus does not say who the caller is");
    return;
  }
  if (policy_.AllowsWithoutAuthority(caller.credentials, effect)) {
    done(true, {});  // what the credentials allow needs nobody asked, and is not kept
    return;
  }
  const std::string rootAndGroup = "only root and the group " + policy_.groupName();
  if (!askAuthority_) {
    refuse(rootAndGroup + " here");
    return;
  }
  // The callback holds copies because Decide's reference parameters may be gone when it runs;
  // `this` is not copied, so the gate must still exist then.
  authority_.Check(sender, ActionOf(effect),
                   [this, sender, effect, done, refuse, rootAndGroup](PolkitVerdict verdict,
                                                                      const std::string& said) {
                     if (verdict == PolkitVerdict::kAllowed) {
                       Keep(sender, effect, true, {});
                       done(true, {});
                     } else if (verdict == PolkitVerdict::kNoAuthority) {
                       refuse("no polkit authority on the bus, so " + rootAndGroup);
                     } else {
                       refuse(said);
                     }
                   });
}

}  // namespace sivrek::daemon
