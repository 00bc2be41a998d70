#include "finger_status.h"

#include <cstdlib>
#include <string_view>

namespace sivrek::tools {
namespace {

constexpr std::string_view kLast = " last=";
constexpr char kKeepOn[] = "keep the finger on the glass";

std::string_view FirstWord(std::string_view text) { return text.substr(0, text.find(' ')); }

// The value of " key=" in the verdict's own part (before any " last=").
// GCC 12 at -O3 sees an overlap in the string concatenation below that cannot happen (its
// -Wrestrict false positive on operator+ of a literal and a temporary string); silenced here
// alone, so that Release builds with warnings as errors build this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string_view Figure(std::string_view text, std::string_view key) {
  text = text.substr(0, text.find(kLast));
  const std::string wanted = " " + std::string(key) + "=";
  const std::size_t at = text.find(wanted);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = text.substr(at + wanted.size());
  return rest.substr(0, rest.find(' '));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::string AdviceOfOne(std::string_view text) {
  const std::string_view verdict = FirstWord(text);
  if (verdict == "no-finger") return "place a finger on the glass";
  if (verdict == "not-centred") {
    const std::string_view side = Figure(text, "on");
    if (side == "top") return "place the finger lower";
    if (side == "bottom") return "place the finger higher";
    if (side == "left") return "move the finger to the right";
    if (side == "right") return "move the finger to the left";
    return "place the finger in the middle of the glass";
  }
  if (verdict == "too-faint") return "press harder";
  if (verdict == "too-small") return "cover more of the glass";
  if (verdict == "held") return "hold still";
  if (verdict == "moving") return "hold the finger still";
  if (verdict == "lifted-early") return "keep the finger on the glass a little longer";
  if (verdict == "accepted") return "finger taken";
  if (verdict == "settling") return kKeepOn;
  if (verdict == "lift-first") return "lift the finger and place it again";
  return std::string(text);
}

}  // namespace

std::string LastFingerAdvice(const std::string& verdict) {
  const std::size_t at = verdict.find(kLast);
  if (FirstWord(verdict) != "no-finger" || at == std::string::npos) return {};
  // "no-finger last=not-centred on=left" leaves "not-centred on=left", which gives "move the
  // finger to the right".
  return AdviceOfOne(std::string_view(verdict).substr(at + kLast.size()));
}

bool FramesNotExamined(const std::string& verdict) { return verdict == "accepted"; }

const std::string& AdviceHold::Poll(const std::string& verdict) {
  const std::string_view word = FirstWord(verdict);
  const std::string_view cov = Figure(verdict, "cov");
  const int coverage = cov.empty() ? -1 : std::atoi(std::string(cov).c_str());
  // A finger not taken (yet) whose dark share grows: it is still coming down.
  const bool refusal =
      word == "not-centred" || word == "too-small" || word == "too-faint" || word == "held";
  const bool growing = refusal && coverage >= 0 && lastCoverage_ >= 0 &&
                       coverage - lastCoverage_ >= kGrowingCoverage;
  lastCoverage_ = word == "no-finger" ? -1 : coverage;
  const std::string advice = growing ? std::string(kKeepOn) : VerdictAdvice(verdict);
  // A growing contact is itself seen on two polls, and the host's wait for a finger to settle
  // is its own word that the finger still spreads: either shows at once.
  if (advice == candidate_ || growing || word == "settling") shown_ = advice;
  candidate_ = advice;
  return shown_;
}

std::string VerdictAdvice(const std::string& verdict) {
  std::string advice = AdviceOfOne(verdict);
  const std::string last = LastFingerAdvice(verdict);
  if (!last.empty()) advice += " (the last finger: " + last + ")";
  return advice;
}

}  // namespace sivrek::tools
