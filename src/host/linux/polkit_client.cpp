/*
 * Asks the polkit authority over the system bus whether a caller may do an action, and turns what
 * comes back into a PolkitVerdict. Check builds the subject from the caller's bus name, sends the
 * call without blocking and returns; the reply handler later sorts the outcome into allowed,
 * denied or no authority. Errors lead to a refusal, and an absent authority gets its own verdict
 * so that the caller can apply another rule.
 */
#include "host/linux/polkit_client.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <map>
#include <utility>

#include "host/linux/service_notify.h"

namespace sivrek::daemon {
namespace {

// An authority that takes longer than this is taken as a refusal.
constexpr auto kCheckTimeout = std::chrono::seconds(10);

using Subject = sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>;
using Result = sdbus::Struct<bool, bool, std::map<std::string, std::string>>;

// The errors that say nobody serves the authority's name (or it could not be started).
bool Missing(const std::string& name) {
  // The match is on the whole error name. A timeout or an access error is not in the list, so it
  // counts as a failed authority and ends in kDenied, not in kNoAuthority.
  for (const char* n :
       {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.Spawn.ChildExited",
        "org.freedesktop.DBus.Error.Spawn.ExecFailed",
        "org.freedesktop.DBus.Error.Spawn.ServiceNotFound",
        "org.freedesktop.systemd1.NoSuchUnit"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

PolkitClient::PolkitClient(sdbus::IConnection& connection)
    : proxy_(sdbus::createProxy(connection, kPolkitName, kPolkitPath)) {}

PolkitClient::~PolkitClient() = default;

void PolkitClient::Check(const std::string& sender, const std::string& action,
                         std::function<void(PolkitVerdict, std::string)> done) {
  // The handler keeps its own copy of `done`, because the catch below still needs the original if
  // sending fails. It also holds `this` for toldMissing_, so the client has to be there when the
  // reply is handled.
  auto answer = [this, done](const sdbus::Error* error, Result result) {
    if (error != nullptr) {
      if (Missing(error->getName())) {
        if (!toldMissing_) {
          toldMissing_ = true;
          Journal(Priority::kWarning,
                  "no polkit authority on the bus (" + error->getName() +
                      "): capture and changes are allowed to root and the group only");
        }
        done(PolkitVerdict::kNoAuthority, "no polkit authority");
        return;
      }
      done(PolkitVerdict::kDenied, "the polkit authority failed: " + error->getMessage());
      return;
    }
    const bool authorized = result.get<0>();
    const bool challenge = result.get<1>();
    if (authorized) {
      done(PolkitVerdict::kAllowed, {});
      return;
    }
    done(PolkitVerdict::kDenied, challenge ? "polkit asks for authentication, which the daemon "
                                             "cannot ask for"
                                           : "polkit said no");
  };
  try {
    const Subject subject("system-bus-name",
                          std::map<std::string, sdbus::Variant>{{"name", sdbus::Variant(sender)}});
    proxy_->callMethodAsync("CheckAuthorization")
        .onInterface(kPolkitInterface)
        .withTimeout(kCheckTimeout)
        .withArguments(subject, action, std::map<std::string, std::string>{}, uint32_t{0},
                       std::string{})
        .uponReplyInvoke(std::move(answer));
  } catch (const sdbus::Error& e) {
    // Here the request could not be sent, so `done` runs inside Check, before it returns; a caller
    // must be ready for an answer that comes that early.
    done(PolkitVerdict::kDenied, "cannot ask the polkit authority: " + e.getMessage());
  }
}

}  // namespace sivrek::daemon
