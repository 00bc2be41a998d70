#include "host/linux/bus_callers.h"

#include <sdbus-c++/sdbus-c++.h>

#include <utility>

namespace sivrek::daemon {
namespace {

constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";

BusCaller FromCredentials(const sdbus::Error* error,
                          const std::map<std::string, sdbus::Variant>& creds) {
  BusCaller c;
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

std::string BusCaller::UserKey(const std::string& sender) const {
  return known ? "uid " + std::to_string(credentials.uid) : "connection " + sender;
}

BusCallers::BusCallers(sdbus::IConnection& connection)
    : busDaemon_(sdbus::createProxy(connection, kBusDaemonName, kBusDaemonPath)) {}

BusCallers::~BusCallers() = default;

void BusCallers::Lookup(const std::string& sender, std::function<void(const BusCaller&)> done) {
  if (sender.empty()) {
    done(BusCaller{});
    return;
  }
  auto [it, added] = callers_.try_emplace(sender);
  Entry& entry = it->second;
  if (entry.answered) {
    done(entry.caller);
    return;
  }
  entry.waiting.push_back(std::move(done));
  if (!added) return;  // asked already
  try {
    busDaemon_->callMethodAsync("GetConnectionCredentials")
        .onInterface(kBusDaemonName)
        .withArguments(sender)
        .uponReplyInvoke(
            [this, sender](const sdbus::Error* error, std::map<std::string, sdbus::Variant> creds) {
              Answered(sender, FromCredentials(error, creds));
            });
  } catch (const sdbus::Error&) {
    Answered(sender, BusCaller{});
  }
}

void BusCallers::Answered(const std::string& sender, BusCaller caller) {
  auto it = callers_.find(sender);
  if (it == callers_.end()) return;  // left meanwhile
  std::vector<std::function<void(const BusCaller&)>> waiting;
  waiting.swap(it->second.waiting);
  it->second.caller = caller;
  it->second.answered = true;
  if (!caller.known) callers_.erase(it);  // asked again at its next call
  for (auto& done : waiting) done(caller);
}

const BusCaller* BusCallers::Known(const std::string& sender) const {
  auto it = callers_.find(sender);
  return it != callers_.end() && it->second.answered ? &it->second.caller : nullptr;
}

void BusCallers::Left(const std::string& sender) { callers_.erase(sender); }

}  // namespace sivrek::daemon
