// The scenes made for each of the detector's refusals reach that refusal and no other outcome:
// every processed frame of the scene runs through the host's crop and the detector, frame by
// frame as a USB kind-1 reader (or every second sample of the camera kind) would give them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "emulator/scenes/verdict_scenes.h"
#include "pipeline/finger_detector.h"
#include "scene_fixtures.h"

namespace sivrek::test {
namespace {

using emulator::FingerSceneConfig;
using emulator::FingerSceneSource;
using emulator::TroubleKind;

constexpr uint32_t kFramePeriodMs = 100;

struct DetectorRun {
  std::vector<Verdict> verdicts;  // one per frame
  int32_t accepted = 0;
};

// The detector over `frames` frames of the scene from `fromMs` on, as from capture start
// (fingerAbsent 0: the first frame, of an empty sensor, is taken for a lift).
DetectorRun RunDetector(const emulator::SceneTimeline& timeline, ReaderKind transport,
                        uint64_t fromMs, int32_t frames) {
  FingerSceneConfig config;
  config.optics.transport = transport;
  config.timeline = timeline;
  config.fingers = {emulator::FingerprintParams{}};
  const FingerSceneSource scene(config, kFramePeriodMs);
  const Geometry& g = scene.map().geometry();
  std::vector<uint8_t> work(kWorkFrameBytes);
  std::vector<uint8_t> frame(static_cast<std::size_t>(scene.map().frameWidth()) *
                             static_cast<std::size_t>(scene.map().frameHeight()));
  int32_t absent = 0;
  DetectorCounters counters;
  DetectorFigures figures;
  DetectorRun run;
  for (int32_t k = 0; k < frames; ++k) {
    EXPECT_TRUE(scene.RenderAt(timeline.At(fromMs + static_cast<uint64_t>(k) * kFramePeriodMs),
                               static_cast<uint64_t>(k), frame));
    const std::vector<uint8_t> crop = HostCrop(scene.map(), frame);
    std::copy(crop.begin(), crop.end(), work.begin());
    run.accepted += DetectFinger(work, g.width(), g.height(), g, absent, counters, &figures);
    run.verdicts.push_back(figures.verdict);
  }
  return run;
}

struct TroubleCase {
  TroubleKind kind;
  Verdict verdict;
};

class TroubleSceneTest : public ::testing::TestWithParam<std::tuple<TroubleCase, ReaderKind>> {};

TEST_P(TroubleSceneTest, ReachesItsVerdictAndIsNeverTaken) {
  const auto [c, transport] = GetParam();
  const DetectorRun run = RunDetector(emulator::TroubleTimeline(c.kind), transport, 700, 10);
  EXPECT_EQ(run.accepted, 0);
  const std::set<Verdict> seen(run.verdicts.begin(), run.verdicts.end());
  EXPECT_TRUE(seen.count(c.verdict)) << emulator::TroubleName(c.kind);
  // A finger the detector has looked at is never taken for an empty sensor, nor the other way.
  EXPECT_FALSE(seen.count(Verdict::kAccepted));
  EXPECT_EQ(run.verdicts.front(), Verdict::kNoFinger);
}

constexpr TroubleCase kTroubles[] = {
    {TroubleKind::kOffCentre, Verdict::kNotCentred},    {TroubleKind::kFaint, Verdict::kTooFaint},
    {TroubleKind::kSmall, Verdict::kTooSmall},          {TroubleKind::kMoving, Verdict::kMoving},
    {TroubleKind::kLiftedEarly, Verdict::kLiftedEarly},
};

INSTANTIATE_TEST_SUITE_P(Scenes, TroubleSceneTest,
                         ::testing::Combine(::testing::ValuesIn(kTroubles),
                                            ::testing::Values(ReaderKind::UsbKind1,
                                                              ReaderKind::Camera)),
                         [](const auto& p) {
                           std::string name = emulator::TroubleName(std::get<0>(p.param).kind);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name + "_" + std::string(ReaderKindName(std::get<1>(p.param)));
                         });

// The same detector takes a finger placed as it should be: the measure above can tell.
TEST(TroubleSceneTest, AWellPlacedFingerIsTaken) {
  const DetectorRun run =
      RunDetector(emulator::SceneTimeline::FingerOnce(1000, 2000), ReaderKind::UsbKind1, 700, 26);
  EXPECT_EQ(run.accepted, 1);
  EXPECT_EQ(run.verdicts.back(), Verdict::kNoFinger);
  EXPECT_NE(std::find(run.verdicts.begin(), run.verdicts.end(), Verdict::kAccepted),
            run.verdicts.end());
}

// A finger that slides after it was taken counts as lifted (its window no longer matches); while
// it then rests where it slid to, its window is the remembered one and nothing changes: the
// detector asks for it to be lifted and placed again.
TEST(TroubleSceneTest, AFingerThatSlidAfterItWasTakenIsToldToLiftFirst) {
  emulator::FingerPlacement slid;
  slid.offsetX = 40;
  const emulator::SceneTimeline timeline({emulator::SceneSegment::Empty(300),
                                          emulator::SceneSegment::Rest(500),
                                          emulator::SceneSegment::Rest(0, slid)});
  const DetectorRun run = RunDetector(timeline, ReaderKind::UsbKind1, 0, 12);
  EXPECT_EQ(run.accepted, 1);
  EXPECT_EQ(run.verdicts.back(), Verdict::kLiftFirst);
}

}  // namespace
}  // namespace sivrek::test
