#include "host/linux/access_policy.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "sivrek/client.h"

namespace sivrek::daemon {

const char* ActionOf(Effect effect) {
  switch (effect) {
    case Effect::kCapture:
      return kCaptureAction;
    case Effect::kChange:
      return kChangeAction;
    case Effect::kRead:
      break;
  }
  return nullptr;
}

std::span<const CodeAccess> ControlCodeAccess() {
  // clang-format off
  static constexpr std::array<CodeAccess, kControlCodes.size()> kCodes = {{
    {kControlCropWindow,        Effect::kChange, "the crop window of every image"},
    {kControlDeliveryMode,      Effect::kChange, "the delivery mode every client gets"},
    {kControlParamBlock,        Effect::kChange, "writes the EEPROM's parameter block"},
    {kControlHeaderBlock,       Effect::kChange, "writes the EEPROM's header block"},
    {kControlGeometryMode,      Effect::kChange, "writes the EEPROM's geometry mode"},
    {kControlExposure,          Effect::kChange, "the camera's exposure"},
    {kControlSensorExposure,    Effect::kChange, "writes the EEPROM's sensor exposure"},
    {kControlRawWrite,          Effect::kChange, "writes raw EEPROM bytes"},
    {kControlEepromText,        Effect::kChange, "writes the EEPROM's text"},
    {kControlLayoutVersion,     Effect::kChange, "writes the EEPROM's layout version"},
    {kControlReaderModel,       Effect::kChange, "writes the EEPROM's reader model"},
    {kControlClientReaderModel, Effect::kChange, "the reader model of the next open"},
    {kControlSensorType,        Effect::kChange, "writes the EEPROM's sensor type"},
    {kControlAuxOutput,         Effect::kChange, "an auxiliary output of the reader"},
    {kControlSettleFinger,      Effect::kChange, "settled-finger acceptance for every client"},
    {kControlRawRead,           Effect::kRead,   "reads raw EEPROM bytes (as item 9991)"},
  }};
  // clang-format on
  return kCodes;
}

Effect EffectOfControlCode(int32_t code) {
  for (const CodeAccess& c : ControlCodeAccess()) {
    if (c.code == code) return c.effect;
  }
  return Effect::kRead;
}

AccessPolicy::AccessPolicy(std::string groupName, std::optional<uint32_t> ownUid)
    : groupName_(std::move(groupName)), ownUid_(ownUid) {}

std::optional<uint32_t> AccessPolicy::GroupId() const {
  if (groupName_.empty()) return std::nullopt;
  std::vector<char> scratch(16384);
  group entry{};
  group* found = nullptr;
  // getgrnam_r returns 0 with a null result for an unknown group, so both are tested.
  if (getgrnam_r(groupName_.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(found->gr_gid);
}

bool AccessPolicy::AllowsWithoutAuthority(const CallerCredentials& caller, Effect effect) const {
  if (effect == Effect::kRead || caller.uid == 0) return true;
  if (effect == Effect::kCapture && ownUid_ && caller.uid == *ownUid_) return true;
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
  // A too small array makes getgrouplist return -1 and store the needed count: a user in 70 groups
  // fails with 64, then succeeds with 70.
  if (getgrouplist(found->pw_name, found->pw_gid, ids.data(), &count) < 0) {
    ids.resize(static_cast<std::size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, ids.data(), &count) < 0) return {};
  }
  // Cuts the unused entries, whose zeros would otherwise read as membership of group 0.
  ids.resize(static_cast<std::size_t>(count));
  return std::vector<uint32_t>(ids.begin(), ids.end());
}

}  // namespace sivrek::daemon
