// The scene every virtual reader plays, and what the host's canvas should show of it: an empty
// sensor for a second, a finger placed at once and resting for three seconds, lifted, and again.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "emulator/reader/reader_scenes.h"
#include "platform/clock.h"

namespace sivrek::wintest {

inline constexpr uint32_t kSceneEmptyMs = 1000;
inline constexpr uint32_t kSceneRestMs = 3000;
inline constexpr uint64_t kScenePrintSeed = 5;

inline emulator::SceneTimeline LoopingFinger() {
  emulator::FingerPlacement finger;
  return emulator::SceneTimeline(
      {emulator::SceneSegment::Empty(kSceneEmptyMs), emulator::SceneSegment::Place(1, finger),
       emulator::SceneSegment::Rest(kSceneRestMs, finger),
       emulator::SceneSegment::Lift(50, finger)},
      true);
}

inline std::shared_ptr<emulator::FingerSceneSource> LoopingFingerScene(ReaderKind kind) {
  return emulator::FingerScene(kind, emulator::EepromContents{}, LoopingFinger(), SystemClock(),
                               {kScenePrintSeed});
}

// The canvas against what the scene shows while the finger rests, over the pixels the finger
// covers fully: the mean absolute difference in grey levels (a straightened print stays well
// under 12; a wrong map gives 50 and more).
inline double CanvasDifference(const std::vector<uint8_t>& canvas,
                               const emulator::FingerSceneSource& scene) {
  const emulator::SceneMoment moment = scene.timeline().At(kSceneEmptyMs + kSceneRestMs / 2);
  const std::vector<uint8_t> expected = scene.CanvasAt(moment);
  const std::vector<uint8_t> covered = scene.CoveredAt(moment);
  if (expected.size() != canvas.size() || covered.size() != canvas.size()) return 1e9;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < canvas.size(); ++i) {
    if (covered[i] != 255 || canvas[i] == 255) continue;
    sum += std::abs(static_cast<int>(canvas[i]) - static_cast<int>(expected[i]));
    ++n;
  }
  return n > 1000 ? sum / static_cast<double>(n) : 1e9;
}

}  // namespace sivrek::wintest
