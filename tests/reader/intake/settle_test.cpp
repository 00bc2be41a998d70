// Settled-finger acceptance in the intakes, on drawn frames: a round contact of ridges that
// grows, rests, slides or goes, frame by frame, with the host's switch on (and off, for the
// rules' own outcome). Which frame is delivered, when, with which reports, and what item 301's
// verdict word says about it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pipeline/finger_detector.h"
#include "reader/intake/intake_rig.h"

namespace sivrek {
namespace {

using test::Bytes;
using test::IntakeRig;
using test::ReaderSetup;
using test::Report;

// A finger touching a disc of `radius` round the window's middle: ridges (50..69) 8 columns wide
// every 16 columns (moved right by `shift`) on skin (190..214) inside, an empty sensor (200 with
// a little noise) outside. On the default 280 x 360 window a radius of 100 darkens about 27
// percent of the detector's square (held for a second look), 150 about 48 (taken at once); from
// 95 on the detector's window is covered, and each 5 more add some 5 percent of the window.
Bytes DiscFinger(int32_t w, int32_t h, uint32_t seed, int32_t radius, int32_t shift = 0) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> skin(190, 214), ridge(50, 69), glass(199, 201);
  Bytes f(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int32_t dx = x - w / 2;
      const int32_t dy = y - h / 2;
      const bool inside = dx * dx + dy * dy <= radius * radius;
      const bool dark = ((x + shift) / 8) % 2 == 0;
      f[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          static_cast<uint8_t>(inside ? (dark ? ridge(rng) : skin(rng)) : glass(rng));
    }
  }
  return f;
}

// One frame: a disc of `radius` (0: an empty sensor), its ridges moved by `shift` (4, a quarter
// of their period, leaves half of the detector's window as it was: a slide); the reports it
// gives; `delivered`: the image is the one of frame number `delivered` of the sequence.
struct Look {
  int32_t radius;
  std::vector<int32_t> codes;
  int32_t delivered = -1;
  int32_t shift = 0;
};

struct SettleCase {
  const char* name;
  bool settle;
  std::vector<Look> looks;
  const char* verdict;  // the verdict after the last frame
  SettleCause cause = SettleCause::kNone;
  int32_t settleFrame = 0;
};

const SettleCase kCases[] = {
    // Taken at once by the rules, but still spreading: delivered when two frames agree.
    {"settles_once_it_stops_spreading",
     true,
     {{0, {3}}, {150, {}}, {165, {}}, {180, {}}, {180, {2, 1}, 4}, {180, {}}},
     "accepted",
     SettleCause::kSettled,
     3},
    {"off_takes_the_rules_frame",
     false,
     {{0, {3}}, {150, {2, 1}, 1}, {165, {}}, {180, {}}, {180, {}}},
     "accepted"},
    // Spreading on every frame: the wait ends after 500 ms with the largest contact, the last.
    {"waits_at_most_500_ms",
     true,
     {{0, {3}}, {150, {}}, {155, {}}, {160, {}}, {165, {}}, {170, {}}, {175, {2, 1}, 6}, {180, {}}},
     "accepted",
     SettleCause::kWaited,
     5},
    // Gone before it settled: its largest contact (half of the square dark) is delivered as a
    // held frame would be, and its lift follows.
    {"lifted_after_a_good_look",
     true,
     {{0, {3}}, {150, {}}, {165, {}}, {0, {2, 1, 3}, 2}, {0, {}}},
     "no-finger",
     SettleCause::kWaited,
     1},
    // A contact of 27 percent taken on its second look, gone before it settled: refused.
    {"lifted_early", true, {{0, {3}}, {100, {}}, {100, {}}, {0, {}}}, "lifted-early"},
    {"lifted_early_off", false, {{0, {3}}, {100, {}}, {100, {2, 1}, 2}, {0, {3}}}, "no-finger"},
    // Slid sideways by a quarter of a ridge period before it settled: refused.
    {"slid", true, {{0, {3}}, {100, {}}, {100, {}}, {100, {}, -1, 4}}, "moving"},
};

class SettleTest : public ::testing::TestWithParam<std::tuple<SettleCase, ReaderKind>> {};

TEST_P(SettleTest, DeliversTheSettledFrame) {
  const auto& [c, transport] = GetParam();
  ReaderSetup setup;
  setup.transport = transport;
  setup.inputs = test::DefaultReader(transport);
  IntakeRig rig(setup);
  ASSERT_EQ(rig.geometryValid, 1);
  rig.settleFinger.store(c.settle ? 1 : 0);
  rig.StartCapture();
  std::vector<Bytes> windows;
  for (std::size_t k = 0; k < c.looks.size(); ++k) {
    const Look& look = c.looks[k];
    const auto seed = static_cast<uint32_t>(k + 1);
    windows.push_back(look.radius > 0 ? DiscFinger(rig.W(), rig.H(), seed, look.radius, look.shift)
                                      : test::EmptyWindow(rig.W(), rig.H(), seed));
    rig.ProcessWindow(windows.back());
    const std::vector<Report> reports = rig.Take();
    EXPECT_EQ(test::Codes(reports), look.codes) << "frame " << k << " " << test::Describe(reports);
    if (look.delivered >= 0) {
      for (const Report& r : reports) {
        if (r.code != kActionImage) continue;
        EXPECT_EQ(r.image, test::RefAccepted(windows[static_cast<std::size_t>(look.delivered)],
                                             rig.geometry))
            << "frame " << k << " should deliver frame " << look.delivered;
      }
    }
    rig.clock.Sleep(100);
  }
  const DetectorFigures last = DetectorFigures::Unpack(rig.device.lastVerdict.load());
  const DetectorFigures contact = DetectorFigures::Unpack(rig.device.lastContactVerdict.load());
  EXPECT_STREQ(VerdictName(last.verdict), c.verdict);
  // The verdict on the finger (now, or before the sensor went empty) tells why its frame was taken.
  const DetectorFigures& taken = last.verdict == Verdict::kAccepted ? last : contact;
  if (c.cause != SettleCause::kNone) {
    EXPECT_EQ(taken.verdict, Verdict::kAccepted);
    EXPECT_EQ(taken.settle, c.cause);
    EXPECT_EQ(taken.settleFrame, c.settleFrame);
  } else {
    EXPECT_EQ(taken.settle, SettleCause::kNone);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, SettleTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(ReaderKind::UsbKind1,
                                                              ReaderKind::Camera)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  std::string(ReaderKindName(std::get<1>(p.param)));
                         });

// While a finger is watched, the verdict says so; a delivery mode chosen meanwhile ends the
// wait, and back in normal mode the finger is looked for afresh.
TEST(SettleTest, TheWaitIsToldAndEndsWithTheNormalMode) {
  ReaderSetup setup;
  setup.transport = ReaderKind::UsbKind1;
  setup.inputs = test::DefaultReader(setup.transport);
  IntakeRig rig(setup);
  rig.settleFinger.store(1);
  rig.StartCapture();
  rig.ProcessWindow(test::EmptyWindow(rig.W(), rig.H(), 1));
  rig.ProcessWindow(DiscFinger(rig.W(), rig.H(), 2, 150));
  EXPECT_EQ(DetectorFigures::Unpack(rig.device.lastVerdict.load()).verdict, Verdict::kSettling);
  rig.ProcessWindow(DiscFinger(rig.W(), rig.H(), 3, 165));
  EXPECT_EQ(DetectorFigures::Unpack(rig.device.lastVerdict.load()).verdict, Verdict::kSettling);
  EXPECT_EQ(test::Codes(rig.Take()), (std::vector<int32_t>{3}));

  rig.SetMode(0, 1, 0);  // the raw window: every frame as it is
  rig.ProcessWindow(DiscFinger(rig.W(), rig.H(), 4, 170));
  EXPECT_EQ(test::Codes(rig.Take()), (std::vector<int32_t>{1}));
  rig.SetMode(0, 0, 0);
  // The resting finger is the one the detector last remembered: it is to be lifted first.
  rig.ProcessWindow(DiscFinger(rig.W(), rig.H(), 5, 170));
  rig.ProcessWindow(DiscFinger(rig.W(), rig.H(), 6, 170));
  rig.ProcessWindow(test::EmptyWindow(rig.W(), rig.H(), 7));
  rig.ProcessWindow(DiscFinger(rig.W(), rig.H(), 8, 170, 4));
  rig.ProcessWindow(DiscFinger(rig.W(), rig.H(), 9, 170, 4));
  EXPECT_EQ(test::Codes(rig.Take()), (std::vector<int32_t>{2, 1}));
}

}  // namespace
}  // namespace sivrek
