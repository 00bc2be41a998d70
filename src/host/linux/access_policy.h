// Who may call what, by effect. Every call is one of three kinds: it reads what the host knows
// (anyone), it captures (fingerprint images reach the caller, or the caller starts and stops the
// capture others see), or it changes what the reader does or what every client gets. The control
// codes, which CtrlReader and CtrlReaderBlock share, are one table below: each code and its
// effect. Capture is allowed to root, the members of the daemon's group ("sivrek" unless the
// daemon is told another) and whoever the polkit authority allows (the user of the active local
// session); a change to root, the group and whom the authority allows (an administrator). Without
// an authority on the bus both fall back to root and the group. On the session bus, which is one
// user's, capture is its own user's as well. The caller is known by the credentials the bus took
// when it connected, never by what it says of itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sivrek::daemon {

inline constexpr char kDefaultGroup[] = "sivrek";

// The polkit actions, as in org.sivrek.Sivrek1.policy.
inline constexpr char kCaptureAction[] = "org.sivrek.Sivrek1.capture";
inline constexpr char kChangeAction[] = "org.sivrek.Sivrek1.change-reader";

enum class Effect {
  kRead,     // nothing beyond reading: anyone
  kCapture,  // images reach the caller, or capture starts or stops: the capture action
  kChange,   // what the reader does or what other clients get: the change action
};

// The polkit action an effect needs; null for kRead.
const char* ActionOf(Effect effect);

// One control code (CtrlReader or CtrlReaderBlock) and what it does.
struct CodeAccess {
  int32_t code;
  Effect effect;
  const char* does;
};

// Every control code the host knows, with its effect. A code not in it does nothing (the host
// answers 0) and is open to anyone.
std::span<const CodeAccess> ControlCodeAccess();
Effect EffectOfControlCode(int32_t code);

struct CallerCredentials {
  uint32_t uid = 0;
  std::vector<uint32_t> groups;  // primary and supplementary group ids
  bool groupsKnown = false;      // false when the bus did not tell them
};

class AccessPolicy {
 public:
  // `ownUid`: on the session bus, the daemon's own user (capture is theirs); none on the system
  // bus.
  explicit AccessPolicy(std::string groupName = kDefaultGroup,
                        std::optional<uint32_t> ownUid = std::nullopt);

  const std::string& groupName() const { return groupName_; }

  // Whether `effect` is allowed to `caller` without asking the polkit authority: reads always;
  // capture and changes to root and the group (looked up now, so a group made after the daemon
  // started counts; when the bus did not tell the caller's groups they are read from the user
  // database); capture to the session bus's own user. What this refuses the authority may allow.
  bool AllowsWithoutAuthority(const CallerCredentials& caller, Effect effect) const;

 private:
  std::optional<uint32_t> GroupId() const;

  std::string groupName_;
  std::optional<uint32_t> ownUid_;
};

// The groups of user `uid` in the user database (primary first); empty when the user is unknown.
std::vector<uint32_t> GroupsOfUser(uint32_t uid);

}  // namespace sivrek::daemon
