// Who each connection calling the daemon is: its user, groups and process, asked of the bus
// (GetConnectionCredentials) at its first call and kept until it leaves the bus. A connection's
// credentials are fixed for its life, so the calls after the first wait for nobody. Used on the
// bus loop's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/linux/access_policy.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace sivrek::daemon {

struct BusCaller {
  bool known = false;  // false when the bus could not say
  CallerCredentials credentials;
  uint32_t pid = 0;

  // The key of what this caller's user holds, never empty: "uid N", or "connection NAME" when
  // the user is not known.
  std::string UserKey(const std::string& sender) const;
};

class BusCallers {
 public:
  explicit BusCallers(sdbus::IConnection& connection);
  ~BusCallers();

  BusCallers(const BusCallers&) = delete;
  BusCallers& operator=(const BusCallers&) = delete;

  // Calls `done` with who `sender` is: at once when the bus has said, else when it answers. A
  // wait still open when the connection leaves is dropped, `done` uncalled.
  void Lookup(const std::string& sender, std::function<void(const BusCaller&)> done);
  // Who `sender` is, if the bus has said; null while it is being asked.
  const BusCaller* Known(const std::string& sender) const;
  // The connection left the bus.
  void Left(const std::string& sender);

  std::size_t size() const { return callers_.size(); }

 private:
  struct Entry {
    bool answered = false;
    BusCaller caller;
    std::vector<std::function<void(const BusCaller&)>> waiting;
  };
  void Answered(const std::string& sender, BusCaller caller);

  std::unique_ptr<sdbus::IProxy> busDaemon_;
  std::map<std::string, Entry> callers_;
};

}  // namespace sivrek::daemon
