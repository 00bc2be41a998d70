// Information item 301: the detector's verdict as the record holds it, in text, read without the
// USB frame thread's turn.
#include <gtest/gtest.h>

#include <string>

#include "controls/reader_controls.h"
#include "reader_rig.h"
#include "sivrek/client.h"

namespace sivrek {
namespace {

using test::GuardedExchange;
using test::ReaderRig;

DetectorFigures Figures(Verdict verdict, int32_t t, int32_t m, int32_t cov,
                        ContactSide side = ContactSide::kMiddle) {
  return {.verdict = verdict,
          .figures = true,
          .side = side,
          .texture = t,
          .change = m,
          .coverage = cov};
}

class VerdictItemTest : public ::testing::Test {
 protected:
  std::string Ask() {
    GuardedExchange exchange;
    const int32_t n = rig.Info(kInfoLastVerdict, exchange.buffer());
    EXPECT_TRUE(exchange.GuardsIntact());
    EXPECT_GT(n, 0);
    const auto* bytes = exchange.buffer().data();
    EXPECT_EQ(bytes[n], 0);  // written with its zero, which the count leaves out
    return std::string(bytes, bytes + std::max(n, 0));
  }
  void Hold(const DetectorFigures& latest, const DetectorFigures* contact = nullptr) {
    rig.device().lastVerdict.store(latest.Pack());
    rig.device().lastContactVerdict.store(contact != nullptr ? contact->Pack() : 0);
  }

  ReaderRig rig{ReaderKind::UsbKind1, emulator::BuildEepromImage({}, 512)};
};

TEST_F(VerdictItemTest, TextOfEachVerdict) {
  const struct {
    DetectorFigures latest;
    const char* text;
  } cases[] = {
      {{}, "no-finger"},
      {Figures(Verdict::kNoFinger, 2, 2, 0), "no-finger t=2 m=2 cov=0"},
      {Figures(Verdict::kTooFaint, 10585, 10585, 31), "too-faint t=10585 m=10585 cov=31"},
      {Figures(Verdict::kTooSmall, 12336, 12336, 12), "too-small t=12336 m=12336 cov=12"},
      {Figures(Verdict::kHeld, 16117, 16117, 20), "held t=16117 m=16117 cov=20"},
      {Figures(Verdict::kMoving, 2010, 2010, 38), "moving t=2010 m=2010 cov=38"},
      {Figures(Verdict::kLiftedEarly, 2, 2, 0), "lifted-early t=2 m=2 cov=0"},
      {Figures(Verdict::kAccepted, 16118, 184, 41), "accepted t=16118 m=184 cov=41"},
      {{.verdict = Verdict::kLiftFirst}, "lift-first"},
      {Figures(Verdict::kSettling, 16118, 184, 41), "settling t=16118 m=184 cov=41"},
      // A finger taken after the wait for it to settle: why, and which frame of the wait.
      {{.verdict = Verdict::kAccepted,
        .figures = true,
        .texture = 16118,
        .change = 184,
        .coverage = 47,
        .settle = SettleCause::kSettled,
        .settleFrame = 3},
       "accepted t=16118 m=184 cov=47 settled frame=3"},
      {{.verdict = Verdict::kAccepted,
        .figures = true,
        .texture = 16118,
        .change = 184,
        .coverage = 47,
        .settle = SettleCause::kWaited,
        .settleFrame = 7},
       "accepted t=16118 m=184 cov=47 waited frame=7"},
      // The crop window reaches the canvas with its rows reversed: contact below the window's
      // middle row lies at the top of the delivered image.
      {Figures(Verdict::kNotCentred, 2, 2, 30, ContactSide::kBelow),
       "not-centred t=2 m=2 cov=30 on=top"},
      {Figures(Verdict::kNotCentred, 2, 2, 30, ContactSide::kAbove),
       "not-centred t=2 m=2 cov=30 on=bottom"},
      {Figures(Verdict::kNotCentred, 2, 2, 30, ContactSide::kLeft),
       "not-centred t=2 m=2 cov=30 on=left"},
      {Figures(Verdict::kNotCentred, 2, 2, 30), "not-centred t=2 m=2 cov=30"},
  };
  for (const auto& c : cases) {
    Hold(c.latest);
    EXPECT_EQ(Ask(), c.text);
  }
  // A vertical correction reverses the rows once more.
  rig.device().VerticalCorrected.store(1);
  Hold(Figures(Verdict::kNotCentred, 2, 2, 30, ContactSide::kBelow));
  EXPECT_EQ(Ask(), "not-centred t=2 m=2 cov=30 on=bottom");
}

// Once the sensor is empty the item gives the verdict on the last finger after it; the longest
// such pair still fits the exchange buffer whole.
TEST_F(VerdictItemTest, AnEmptySensorAfterAFinger) {
  const DetectorFigures faint = Figures(Verdict::kTooFaint, 9336, 9336, 17);
  Hold(Figures(Verdict::kNoFinger, 2, 2, 0), &faint);
  EXPECT_EQ(Ask(), "no-finger last=too-faint t=9336 m=9336 cov=17");
  const DetectorFigures widest =
      Figures(Verdict::kNotCentred, 16257, 16257, 100, ContactSide::kAbove);
  Hold(Figures(Verdict::kNoFinger, 16257, 16257, 100), &widest);
  EXPECT_EQ(Ask(), "no-finger last=not-centred t=16257 m=16257 cov=100 on=bottom");
  const DetectorFigures lifted = Figures(Verdict::kLiftedEarly, 16257, 16257, 100);
  Hold(Figures(Verdict::kNoFinger, 16257, 16257, 100), &lifted);
  EXPECT_EQ(Ask(), "no-finger last=lifted-early t=16257 m=16257 cov=100");
  DetectorFigures waited = Figures(Verdict::kAccepted, 16257, 16257, 100);
  waited.settle = SettleCause::kWaited;
  waited.settleFrame = 15;
  Hold(Figures(Verdict::kNoFinger, 16257, 16257, 100), &waited);
  EXPECT_EQ(Ask(), "no-finger last=accepted t=16257 m=16257 cov=100 waited frame=15");
  // A finger on the sensor now: only its own verdict.
  Hold(Figures(Verdict::kHeld, 16000, 16000, 25), &faint);
  EXPECT_EQ(Ask(), "held t=16000 m=16000 cov=25");
}

// While the USB frame thread runs, every other item waits for its turn; this one answers at once
// and takes no turn.
TEST_F(VerdictItemTest, AnsweredWithoutTheFrameThreadsTurn) {
  FrameBusTurns& turns = rig.frameLoop.turns();
  turns.Begin();
  ASSERT_TRUE(turns.EnterPass());  // the thread is in a pass, and does not answer
  rig.manualClock.ClearSleeps();
  Hold(Figures(Verdict::kTooSmall, 12336, 12336, 12));
  EXPECT_EQ(Ask(), "too-small t=12336 m=12336 cov=12");
  EXPECT_EQ(rig.manualClock.SleptTotal(), 0u);
  // A request of item 205, which needs the bus, waits the 500 ms for that thread (and then reads
  // its 30 bytes).
  GuardedExchange exchange;
  rig.Info(kInfoParamBlock, exchange.buffer());
  EXPECT_GE(rig.manualClock.SleptTotal(), kFramePassWaitMs);
  turns.End();
}

TEST(DetectorFigures, PackKeepsEveryFieldWithinItsRange) {
  const DetectorFigures f = Figures(Verdict::kLiftFirst, 16257, 65535, 100, ContactSide::kRight);
  const DetectorFigures g = DetectorFigures::Unpack(f.Pack());
  EXPECT_EQ(g.verdict, f.verdict);
  EXPECT_EQ(g.figures, true);
  EXPECT_EQ(g.side, ContactSide::kRight);
  EXPECT_EQ(g.texture, 16257);
  EXPECT_EQ(g.change, 65535);
  EXPECT_EQ(g.coverage, 100);
  EXPECT_EQ(g.settle, SettleCause::kNone);
  DetectorFigures s = f;
  s.settle = SettleCause::kWaited;
  s.settleFrame = 20;  // held at 15 (a wait of 500 ms sees 8 frames at most)
  const DetectorFigures u = DetectorFigures::Unpack(s.Pack());
  EXPECT_EQ(u.settle, SettleCause::kWaited);
  EXPECT_EQ(u.settleFrame, 15);
  EXPECT_EQ(u.change, 65535);
  // Out-of-range figures are held at their ends; 0 is an empty sensor without figures.
  const DetectorFigures h = DetectorFigures::Unpack(Figures(Verdict::kHeld, -5, 70000, 300).Pack());
  EXPECT_EQ(h.texture, 0);
  EXPECT_EQ(h.change, 65535);
  EXPECT_EQ(h.coverage, 100);
  EXPECT_EQ(DetectorFigures::Unpack(0).verdict, Verdict::kNoFinger);
  EXPECT_FALSE(DetectorFigures::Unpack(0).figures);
}

}  // namespace
}  // namespace sivrek
