// polkit's authority as sivrekd sees it, on the private test bus: it owns
// org.freedesktop.PolicyKit1 (the test bus lets root own it) and answers CheckAuthorization from
// a table of (uid, action) pairs it allows; everything else it refuses. It records what it was
// asked. A test without one has no authority on the bus at all.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/linux/polkit_client.h"

namespace sivrek::test {

class StandInAuthority {
 public:
  using Allowed = std::set<std::pair<uint32_t, std::string>>;

  StandInAuthority(const std::string& address, Allowed allowed)
      : allowed_(std::move(allowed)),
        lookups_(sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(address),
                                    "org.freedesktop.DBus", "/org/freedesktop/DBus")),
        connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
    connection_->requestName(daemon::kPolkitName);
    object_ = sdbus::createObject(*connection_, daemon::kPolkitPath);
    using Subject = sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>;
    using Result = sdbus::Struct<bool, bool, std::map<std::string, std::string>>;
    object_->registerMethod("CheckAuthorization")
        .onInterface(daemon::kPolkitInterface)
        .implementedAs([this](Subject subject, std::string action,
                              std::map<std::string, std::string>, uint32_t flags,
                              std::string) -> Result {
          uint32_t uid = UINT32_MAX;
          if (subject.get<0>() == "system-bus-name") {
            const std::string name = subject.get<1>().at("name").get<std::string>();
            lookups_->callMethod("GetConnectionUnixUser")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name)
                .storeResultsTo(uid);
          }
          const bool yes = allowed_.count({uid, action}) != 0;
          std::lock_guard guard(lock_);
          asked_.push_back(std::to_string(uid) + " " + action + (flags != 0 ? " interactive" : ""));
          return Result(yes, false, std::map<std::string, std::string>{});
        });
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~StandInAuthority() { connection_->leaveEventLoop(); }

  // What it was asked, "uid action" each.
  std::vector<std::string> asked() {
    std::lock_guard guard(lock_);
    return asked_;
  }

 private:
  Allowed allowed_;
  std::unique_ptr<sdbus::IProxy> lookups_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex lock_;
  std::vector<std::string> asked_;
};

}  // namespace sivrek::test
