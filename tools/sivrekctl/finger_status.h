// What sivrekctl tells its user while a capture waits: the host's verdict on the last frame
// (information item 301) in words a user acts on.
#pragma once

#include <string>

namespace sivrek::tools {

// The advice for a verdict text as item 301 answers it ("too-faint t=.. m=.. cov=..", "no-finger
// last=...", ...). A verdict it does not know is given as it stands.
std::string VerdictAdvice(const std::string& verdict);

// For "no-finger last=X": the advice for X (the finger before the sensor went empty), else empty.
std::string LastFingerAdvice(const std::string& verdict);

}  // namespace sivrek::tools
