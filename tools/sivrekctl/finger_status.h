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

// Whether the verdict is what a reader whose frames are not examined (USB kind 2) answers for
// every frame it delivers: "accepted" without figures.
bool FramesNotExamined(const std::string& verdict);

// The advice that holds still, from the verdicts of successive status polls (200 ms apart). An
// advice is shown only once it has been the same on two polls in a row, and stays until another
// one has; so two advices that alternate poll by poll never show, and the one shown before
// them stays. While the finger's contact still grows (the host waits for it to settle, or the
// dark share of a finger not yet taken rose by kGrowingCoverage or more since the poll before)
// the advice is to keep the finger on the glass, not a direction; it shows at once.
class AdviceHold {
 public:
  static constexpr int kGrowingCoverage = 3;  // percent of the middle square, poll to poll

  // This poll's verdict; answers the advice to show now (empty while none has held yet).
  const std::string& Poll(const std::string& verdict);
  const std::string& shown() const { return shown_; }

 private:
  std::string candidate_;  // the advice of the poll before
  std::string shown_;
  int lastCoverage_ = -1;  // of the poll before, when it had a finger's figures
};

}  // namespace sivrek::tools
