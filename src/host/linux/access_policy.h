// Who may change the reader. Reading information and capturing are open to every local user;
// the calls that change the reader (the control codes that write the EEPROM or the parameter
// block, set the exposure or the crop window, and every CtrlReaderBlock) are kept for root and
// the members of the daemon's group ("sivrek" unless the daemon is told another). The caller is
// known by the credentials the bus took when it connected, never by what it says of itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sivrek::daemon {

inline constexpr char kDefaultGroup[] = "sivrek";

struct CallerCredentials {
  uint32_t uid = 0;
  std::vector<uint32_t> groups;  // primary and supplementary group ids
  bool groupsKnown = false;      // false when the bus did not tell them
};

// Whether CtrlReader with this code changes the reader.
bool IsWritingControlCode(int32_t code);

class AccessPolicy {
 public:
  explicit AccessPolicy(std::string groupName = kDefaultGroup);

  const std::string& groupName() const { return groupName_; }

  // Root, or a member of the group (looked up now, so a group made after the daemon started
  // counts). When the bus did not tell the caller's groups they are read from the user database.
  bool AllowsWriting(const CallerCredentials& caller) const;

 private:
  std::optional<uint32_t> GroupId() const;

  std::string groupName_;
};

// The groups of user `uid` in the user database (primary first); empty when the user is unknown.
std::vector<uint32_t> GroupsOfUser(uint32_t uid);

}  // namespace sivrek::daemon
