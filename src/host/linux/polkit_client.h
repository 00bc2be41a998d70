// The polkit authority as the daemon asks it: CheckAuthorization over the system bus for the
// process behind a caller's bus name (polkit's "system-bus-name" subject, which polkit resolves
// to the connection's process itself), without user interaction. Used on the bus loop's thread
// only; the answer comes back there.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace sivrek::daemon {

inline constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
inline constexpr char kPolkitPath[] = "/org/freedesktop/PolicyKit1/Authority";
inline constexpr char kPolkitInterface[] = "org.freedesktop.PolicyKit1.Authority";

enum class PolkitVerdict {
  kAllowed,
  kDenied,       // the authority said no (or wants a password, which the daemon cannot ask)
  kNoAuthority,  // nobody serves org.freedesktop.PolicyKit1 on the bus
};

class PolkitClient {
 public:
  explicit PolkitClient(sdbus::IConnection& connection);
  ~PolkitClient();

  PolkitClient(const PolkitClient&) = delete;
  PolkitClient& operator=(const PolkitClient&) = delete;

  // Asks whether the process that owns the bus name `sender` may do `action`; `done` gets the
  // verdict and, for a refusal or an error, what the authority said. The first time the
  // authority is missing the journal is told that the daemon falls back to root and the group.
  void Check(const std::string& sender, const std::string& action,
             std::function<void(PolkitVerdict, std::string)> done);

 private:
  std::unique_ptr<sdbus::IProxy> proxy_;
  bool toldMissing_ = false;
};

}  // namespace sivrek::daemon
