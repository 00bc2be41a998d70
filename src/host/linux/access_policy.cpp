#include "host/linux/access_policy.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "sivrek/client.h"

namespace sivrek::daemon {

bool IsWritingControlCode(int32_t code) {
  static constexpr std::array<int32_t, 11> kWriting = {
      kControlCropWindow,    kControlParamBlock,     kControlHeaderBlock, kControlGeometryMode,
      kControlExposure,      kControlSensorExposure, kControlRawWrite,    kControlEepromText,
      kControlLayoutVersion, kControlReaderModel,    kControlSensorType,
  };
  return std::find(kWriting.begin(), kWriting.end(), code) != kWriting.end();
}

AccessPolicy::AccessPolicy(std::string groupName) : groupName_(std::move(groupName)) {}

std::optional<uint32_t> AccessPolicy::GroupId() const {
  if (groupName_.empty()) return std::nullopt;
  std::vector<char> scratch(16384);
  group entry{};
  group* found = nullptr;
  if (getgrnam_r(groupName_.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(found->gr_gid);
}

bool AccessPolicy::AllowsWriting(const CallerCredentials& caller) const {
  if (caller.uid == 0) return true;
  const std::optional<uint32_t> gid = GroupId();
  if (!gid) return false;
  const std::vector<uint32_t> groups =
      caller.groupsKnown ? caller.groups : GroupsOfUser(caller.uid);
  return std::find(groups.begin(), groups.end(), *gid) != groups.end();
}

std::vector<uint32_t> GroupsOfUser(uint32_t uid) {
  std::vector<char> scratch(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return {};
  }
  int count = 64;
  std::vector<gid_t> ids(static_cast<std::size_t>(count));
  if (getgrouplist(found->pw_name, found->pw_gid, ids.data(), &count) < 0) {
    ids.resize(static_cast<std::size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, ids.data(), &count) < 0) return {};
  }
  ids.resize(static_cast<std::size_t>(count));
  return std::vector<uint32_t>(ids.begin(), ids.end());
}

}  // namespace sivrek::daemon
