#include "host/linux/caller_gate.h"

#include <sdbus-c++/sdbus-c++.h>

#include <vector>

#include "host/linux/service_notify.h"

namespace sivrek::daemon {
namespace {

constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
// Expired decisions are cleared out once this many are kept.
constexpr std::size_t kKeptBeforeSweep = 64;

struct Caller {
  bool known = false;
  CallerCredentials credentials;
  uint32_t pid = 0;
};

Caller FromCredentials(const sdbus::Error* error,
                       const std::map<std::string, sdbus::Variant>& creds) {
  Caller c;
  if (error != nullptr) return c;
  auto uid = creds.find("UnixUserID");
  if (uid == creds.end() || !uid->second.containsValueOfType<uint32_t>()) return c;
  c.known = true;
  c.credentials.uid = uid->second.get<uint32_t>();
  auto groups = creds.find("UnixGroupIDs");
  if (groups != creds.end() && groups->second.containsValueOfType<std::vector<uint32_t>>()) {
    c.credentials.groups = groups->second.get<std::vector<uint32_t>>();
    c.credentials.groupsKnown = true;
  }
  auto process = creds.find("ProcessID");
  if (process != creds.end() && process->second.containsValueOfType<uint32_t>()) {
    c.pid = process->second.get<uint32_t>();
  }
  return c;
}

}  // namespace

CallerGate::CallerGate(sdbus::IConnection& connection, AccessPolicy policy, bool askAuthority)
    : policy_(std::move(policy)),
      askAuthority_(askAuthority),
      busDaemon_(sdbus::createProxy(connection, kBusDaemonName, kBusDaemonPath)),
      authority_(connection) {}

CallerGate::~CallerGate() = default;

std::string CallerGate::Refusal(Effect effect, const std::string& what,
                                const std::string& why) const {
  const std::string& group = policy_.groupName();
  if (effect == Effect::kCapture) {
    return what + " needs the polkit action " + kCaptureAction +
           " (fingerprint images): it is allowed to root, members of the group " + group +
           " and the user of the active local session; " + why;
  }
  return what + " changes the reader and needs the polkit action " + kChangeAction +
         ": it is allowed to root, members of the group " + group + " and administrators; " + why;
}

void CallerGate::Keep(const std::string& sender, Effect effect, bool allowed,
                      const std::string& message) {
  const auto now = std::chrono::steady_clock::now();
  if (kept_.size() >= kKeptBeforeSweep) {
    std::erase_if(kept_, [now](const auto& entry) { return entry.second.until <= now; });
  }
  kept_[{sender, effect}] = Kept{allowed, message, now + kDecisionLifetime};
}

void CallerGate::Decide(const std::string& sender, Effect effect, const std::string& what,
                        std::function<void(bool, std::string)> done) {
  if (effect == Effect::kRead) {
    done(true, {});
    return;
  }
  auto kept = kept_.find({sender, effect});
  if (kept != kept_.end() && kept->second.until > std::chrono::steady_clock::now()) {
    done(kept->second.allowed,
         kept->second.allowed ? std::string() : Refusal(effect, what, kept->second.message));
    return;
  }
  // Logs a refusal once per decision (calls answered from a kept decision are not logged again).
  auto refuse = [this, sender, effect, what, done](const Caller& caller, const std::string& why) {
    std::string who =
        caller.known ? "uid " + std::to_string(caller.credentials.uid) : "an unknown caller";
    if (caller.pid != 0) who += " (pid " + std::to_string(caller.pid) + ")";
    Journal(Priority::kWarning, "refused " + what + " to " + who + " at " + sender + ": needs " +
                                    ActionOf(effect) + ", " + why);
    if (!sender.empty()) Keep(sender, effect, false, why);
    done(false, Refusal(effect, what, why));
  };
  if (sender.empty()) {
    refuse(Caller{}, "the caller is not known");
    return;
  }
  auto decide = [this, sender, effect, what, done, refuse](
                    const sdbus::Error* error, std::map<std::string, sdbus::Variant> creds) {
    const Caller caller = FromCredentials(error, creds);
    if (!caller.known) {
      refuse(caller, "the bus does not say who the caller is");
      return;
    }
    if (policy_.AllowsWithoutAuthority(caller.credentials, effect)) {
      Keep(sender, effect, true, {});
      done(true, {});
      return;
    }
    const std::string rootAndGroup = "only root and the group " + policy_.groupName();
    if (!askAuthority_) {
      refuse(caller, rootAndGroup + " here");
      return;
    }
    authority_.Check(sender, ActionOf(effect),
                     [this, sender, effect, caller, done, refuse, rootAndGroup](
                         PolkitVerdict verdict, const std::string& said) {
                       if (verdict == PolkitVerdict::kAllowed) {
                         Keep(sender, effect, true, {});
                         done(true, {});
                       } else if (verdict == PolkitVerdict::kNoAuthority) {
                         refuse(caller, "no polkit authority on the bus, so " + rootAndGroup);
                       } else {
                         refuse(caller, said);
                       }
                     });
  };
  try {
    busDaemon_->callMethodAsync("GetConnectionCredentials")
        .onInterface(kBusDaemonName)
        .withArguments(sender)
        .uponReplyInvoke(std::move(decide));
  } catch (const sdbus::Error& e) {
    refuse(Caller{}, "cannot ask the bus who the caller is: " + e.getMessage());
  }
}

}  // namespace sivrek::daemon
