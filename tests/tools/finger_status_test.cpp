// The words sivrekctl gives each verdict of the host.
#include "finger_status.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sivrek::tools {
namespace {

// Turns the host's verdict lines into the words a user reads, and checks how those words settle
// over a run of polls. VerdictAdvice and LastFingerAdvice are checked one line at a time, so the
// order of their rows does not matter. AdviceHold is fed a sequence, because what it shows depends
// on the polls before. Its expected texts are wordings VerdictAdvice gives too, so changing one of
// them means changing both tables.
TEST(VerdictAdvice, EveryVerdictInWords) {
  // The first word picks the advice and, for not-centred, on= picks the direction, which is the
  // opposite of where the finger lies: on=top gives "lower". Without on= the advice is the middle
  // of the glass. A verdict after last= is put in words in brackets, and an unknown verdict comes
  // back unchanged.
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
      {"settling t=16118 m=184 cov=41", "keep the finger on the glass"},
      {"accepted t=16118 m=184 cov=47 settled frame=3", "finger taken"},
      {"no-finger t=2 m=2 cov=0 last=too-faint t=9336 m=9336 cov=17",
       "place a finger on the glass (the last finger: press harder)"},
      {"no-finger t=2 m=2 cov=0 last=not-centred t=5 m=5 cov=30 on=top",
       "place a finger on the glass (the last finger: place the finger lower)"},
      {"something-new x=1", "something-new x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(VerdictAdvice(c.verdict), c.advice) << c.verdict;
  // The answer comes from the part after last= alone. The same too-small verdict standing by
  // itself gives an empty string, not its own advice.
  EXPECT_EQ(LastFingerAdvice("no-finger last=too-small t=1 m=1 cov=3"), "cover more of the glass");
  EXPECT_EQ(LastFingerAdvice("too-small t=1 m=1 cov=3"), "");
}

// What the status line shows, poll by poll: an advice once it held for two polls, the one before
// meanwhile; a contact still growing is told to stay on the glass.
TEST(AdviceHold, HoldsStillAndTellsAGrowingContact) {
  // "keep the finger on the glass" shows at its first poll, while other advice needs two polls in
  // a row. In the last case cov goes 8, 12, 12, 12: the rise shows "keep" at once, the third poll
  // is the first without growth, and the fourth brings "cover more of the glass". A step from 12
  // to 13, as in the first case, does not count as growing.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> polls;  // verdict, advice shown after it
  } cases[] = {
      {"shown after two polls",
       {{"no-finger t=2 m=2 cov=0", ""},
        {"no-finger t=2 m=2 cov=0", "place a finger on the glass"},
        {"too-faint t=9336 m=9336 cov=12", "place a finger on the glass"},
        {"too-faint t=9300 m=9300 cov=13", "press harder"}}},
      {"two advices in turn never show",
       {{"too-faint t=9336 m=9336 cov=12", ""},
        {"too-faint t=9336 m=9336 cov=12", "press harder"},
        {"too-small t=12336 m=12336 cov=12", "press harder"},
        {"too-faint t=9336 m=9336 cov=12", "press harder"},
        {"too-small t=12336 m=12336 cov=12", "press harder"},
        {"too-small t=12336 m=12336 cov=12", "cover more of the glass"}}},
      {"a landing finger is no direction",
       {{"no-finger t=2 m=2 cov=0", ""},
        {"not-centred t=900 m=900 cov=6 on=right", ""},
        {"not-centred t=900 m=900 cov=11 on=right", "keep the finger on the glass"},
        {"too-small t=12000 m=12000 cov=14", "keep the finger on the glass"},
        {"settling t=16000 m=200 cov=40", "keep the finger on the glass"},
        {"accepted t=16000 m=200 cov=47 settled frame=2", "keep the finger on the glass"},
        {"accepted t=16000 m=200 cov=47 settled frame=2", "finger taken"}}},
      {"the host's wait shows at once",
       {{"no-finger t=2 m=2 cov=0", ""},
        {"settling t=16000 m=200 cov=40", "keep the finger on the glass"},
        {"accepted t=16000 m=200 cov=47 waited frame=5", "keep the finger on the glass"}}},
      {"a contact that stops growing gets its advice",
       {{"too-small t=12000 m=12000 cov=8", ""},
        {"too-small t=12000 m=12000 cov=12", "keep the finger on the glass"},
        {"too-small t=12000 m=12000 cov=12", "keep the finger on the glass"},
        {"too-small t=12000 m=12000 cov=12", "cover more of the glass"}}},
  };
  for (const auto& c : cases) {
    // A new hold for each case, since one carried over would start with the advice and coverage of
    // the case before.
    AdviceHold hold;
    for (std::size_t k = 0; k < c.polls.size(); ++k) {
      EXPECT_EQ(hold.Poll(c.polls[k].first), c.polls[k].second) << c.name << ", poll " << k;
    }
  }
}

}  // namespace
}  // namespace sivrek::tools
