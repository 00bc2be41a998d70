// The words sivrekctl gives each verdict of the host.
#include "finger_status.h"

#include <gtest/gtest.h>

namespace sivrek::tools {
namespace {

// The advice follows from the verdict's first word, from the on= edge for not-centred, and from
// what stands after last=. The edge names where the finger is, so the advice points the other way:
// on=top gives "place the finger lower". The figures behind t=, m= and cov= leave the words as
// they are.
TEST(VerdictAdvice, EveryVerdictInWords) {
  const struct {
    const char* verdict;
    const char* advice;
  } cases[] = {
      {"no-finger", "place a finger on the glass"},
      {"no-finger t=2 m=2 cov=0", "place a finger on the glass"},
      {"not-centred t=1748 m=1748 cov=36 on=top", "place the finger lower"},
      {"not-centred t=1748 m=1748 cov=36 on=bottom", "place the finger higher"},
      {"not-centred t=1748 m=1748 cov=36 on=left", "move the finger to the right"},
      {"not-centred t=1748 m=1748 cov=36 on=right", "move the finger to the left"},
      {"not-centred t=1748 m=1748 cov=36", "place the finger in the middle of the glass"},
      {"too-faint t=9336 m=9336 cov=17", "press harder"},
      {"too-small t=12336 m=12336 cov=12", "cover more of the glass"},
      {"held t=16117 m=16117 cov=20", "hold still"},
      {"moving t=2010 m=2010 cov=38", "hold the finger still"},
      {"lifted-early t=2 m=2 cov=0", "keep the finger on the glass a little longer"},
      {"accepted t=16118 m=184 cov=41", "finger taken"},
      {"lift-first", "lift the finger and place it again"},
      {"no-finger t=2 m=2 cov=0 last=too-faint t=9336 m=9336 cov=17",
       "place a finger on the glass (the last finger: press harder)"},
      {"no-finger t=2 m=2 cov=0 last=not-centred t=5 m=5 cov=30 on=top",
       "place a finger on the glass (the last finger: place the finger lower)"},
      {"something-new x=1", "something-new x=1"},
  };
  // One line checks the whole table, so the verdict is added to the failure message to tell which
  // row broke.
  for (const auto& c : cases) EXPECT_EQ(VerdictAdvice(c.verdict), c.advice) << c.verdict;
  // The verdict after last= is the one put into words here, not the leading no-finger.
  EXPECT_EQ(LastFingerAdvice("no-finger last=too-small t=1 m=1 cov=3"), "cover more of the glass");
  // Without a last= part there is no earlier finger to speak of, and the answer is empty even
  // though the verdict itself has advice.
  EXPECT_EQ(LastFingerAdvice("too-small t=1 m=1 cov=3"), "");
}

}  // namespace
}  // namespace sivrek::tools
