// Finger scenes: the timeline picks the segment by the emulator's clock or by frame number, the
// noise follows from the frame number, and what the scenes show is what the host's finger
// detector takes it for: an empty sensor is empty, a finger is a finger, dark and bright windows
// are judged by their own rules, a finger at the edge is not taken. Driven through the host's own
// intakes, a scene gives the reports of a touch and a canvas that holds the print.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/sensor_state.h"
#include "pipeline/finger_detector.h"
#include "pipeline/pipeline_state.h"
#include "reader/brightness.h"
#include "reader/frame_intake.h"
#include "reader/reader_device.h"
#include "scenes/scene_fixtures.h"
#include "support/manual_clock.h"

namespace sivrek::test {
namespace {

using emulator::FingerPlacement;
using emulator::Fingerprint;
using emulator::FingerprintParams;
using emulator::FingerSceneConfig;
using emulator::FingerSceneSource;
using emulator::SceneEvent;
using emulator::SceneMoment;
using emulator::SceneSegment;
using emulator::SceneTimeline;
using emulator::SceneTones;

std::shared_ptr<const Fingerprint> SharedPrint() {
  static const auto print =
      std::make_shared<const Fingerprint>(emulator::SynthesiseFingerprint(FingerprintParams{}));
  return print;
}

FingerSceneConfig ConfigFor(ReaderKind transport, SceneTimeline timeline) {
  FingerSceneConfig config;
  config.optics.transport = transport;
  config.timeline = std::move(timeline);
  config.prints = {SharedPrint()};
  return config;
}

std::vector<uint8_t> FrameOf(const RawFrameMap& map) {
  return std::vector<uint8_t>(static_cast<std::size_t>(map.frameWidth()) *
                              static_cast<std::size_t>(map.frameHeight()));
}

// ---------------------------------------------------------------- timeline

TEST(SceneTimeline, SegmentsByTime) {
  FingerPlacement placement;
  placement.coverage = 0.8;
  placement.pressure = 0.9;
  const SceneTimeline t = SceneTimeline::FingerOnce(1000, 2000, 200, 100, placement);
  EXPECT_EQ(t.length(), 3100u);  // up to the empty segment without end
  struct Case {
    uint64_t ms;
    SceneEvent event;
    double progress, contact, pressure;
  };
  const Case cases[] = {
      {0, SceneEvent::kEmpty, 0.0, 0.0, 0.0},
      {999, SceneEvent::kEmpty, 0.999, 0.0, 0.0},
      {1000, SceneEvent::kPlace, 0.0, 0.0, 0.45},
      {1100, SceneEvent::kPlace, 0.5, 0.4, 0.675},
      {1200, SceneEvent::kRest, 0.0, 0.8, 0.9},
      {2999, SceneEvent::kRest, 1799.0 / 1800, 0.8, 0.9},
      {3000, SceneEvent::kLift, 0.0, 0.8, 0.9},
      {3050, SceneEvent::kLift, 0.5, 0.4, 0.675},
      {3100, SceneEvent::kEmpty, 0.0, 0.0, 0.0},
      {1000000, SceneEvent::kEmpty, 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const SceneMoment m = t.At(c.ms);
    EXPECT_EQ(m.segment.event, c.event) << c.ms;
    EXPECT_NEAR(m.progress, c.progress, 1e-9) << c.ms;
    EXPECT_NEAR(m.contact(), c.contact, 1e-9) << c.ms;
    EXPECT_NEAR(m.pressure(), c.pressure, 1e-9) << c.ms;
    EXPECT_EQ(m.fingerPresent(), c.contact > 0) << c.ms;
  }
}

TEST(SceneTimeline, LoopsEndsAndEmptyTimelines) {
  const SceneTimeline loop({SceneSegment::Empty(100), SceneSegment::DarkWindow(100)}, true);
  EXPECT_EQ(loop.At(250).segment.event, SceneEvent::kEmpty);
  EXPECT_NEAR(loop.At(250).progress, 0.5, 1e-9);
  EXPECT_EQ(loop.At(350).index, 1u);
  EXPECT_EQ(loop.At(350).segment.tones.background, SceneTones::Dark().background);
  // Without a loop, past the end: the last segment, finished.
  const SceneTimeline once({SceneSegment::Empty(100), SceneSegment::Lift(100)});
  EXPECT_EQ(once.At(5000).index, 1u);
  EXPECT_EQ(once.At(5000).progress, 1.0);
  EXPECT_FALSE(once.At(5000).fingerPresent());
  // A looping timeline with a segment without end does not come back.
  const SceneTimeline stuck(
      {SceneSegment::Empty(100), SceneSegment::Rest(emulator::kSegmentForever)}, true);
  EXPECT_EQ(stuck.At(100000).index, 1u);
  EXPECT_FALSE(SceneTimeline().At(5).fingerPresent());
}

// ---------------------------------------------------------------- timing and noise

TEST(FingerScene, RunsOnTheClockFromTheFirstFrame) {
  ManualClock clock(5000);
  FingerSceneSource scene(ConfigFor(ReaderKind::UsbKind1, SceneTimeline::FingerOnce()), clock);
  std::vector<uint8_t> frame = FrameOf(scene.map());
  auto render = [&](uint64_t sequence) {
    scene.Render(sequence, 640, 480, frame);
    return scene.LastFrame();
  };
  EXPECT_EQ(render(0).timeMs, 0u);  // the timeline starts with the first frame
  clock.Advance(999);
  EXPECT_EQ(render(1).event, SceneEvent::kEmpty);
  clock.Advance(1);
  EXPECT_EQ(render(2).event, SceneEvent::kPlace);
  clock.Advance(500);
  const emulator::SceneFrameRecord resting = render(3);
  EXPECT_EQ(resting.event, SceneEvent::kRest);
  EXPECT_EQ(resting.timeMs, 1500u);
  EXPECT_EQ(resting.sequence, 3u);
  EXPECT_TRUE(resting.sizeMatched);
  clock.Advance(2000);
  EXPECT_EQ(render(4).event, SceneEvent::kEmpty);
  scene.Restart();
  clock.Advance(1200);
  EXPECT_EQ(render(5).timeMs, 0u);
  EXPECT_EQ(scene.FramesRendered(), 6u);
}

TEST(FingerScene, RunsByFrameNumber) {
  FingerSceneSource scene(ConfigFor(ReaderKind::UsbKind2, SceneTimeline::FingerOnce()), 100u);
  std::vector<uint8_t> frame = FrameOf(scene.map());
  scene.Render(5, 320, 480, frame);  // the first frame this scene sees
  EXPECT_EQ(scene.LastFrame().timeMs, 0u);
  scene.Render(14, 320, 480, frame);
  EXPECT_EQ(scene.LastFrame().event, SceneEvent::kEmpty);
  scene.Render(15, 320, 480, frame);
  EXPECT_EQ(scene.LastFrame().timeMs, 1000u);
  EXPECT_EQ(scene.LastFrame().event, SceneEvent::kPlace);
  scene.Render(20, 320, 480, frame);
  EXPECT_EQ(scene.LastFrame().event, SceneEvent::kRest);
}

TEST(FingerScene, NoiseFollowsTheFrameNumber) {
  const FingerSceneSource scene(
      ConfigFor(ReaderKind::UsbKind1, SceneTimeline({SceneSegment::Empty(0)})), 100u);
  const SceneMoment m = scene.timeline().At(0);
  std::vector<uint8_t> a = FrameOf(scene.map()), b = a, c = a;
  ASSERT_TRUE(scene.RenderAt(m, 3, a));
  ASSERT_TRUE(scene.RenderAt(m, 3, b));
  ASSERT_TRUE(scene.RenderAt(m, 4, c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // An empty sensor: the background with noise of the scene's spread.
  double sum = 0, squares = 0;
  for (uint8_t v : a) {
    sum += v;
    squares += static_cast<double>(v) * v;
  }
  const double n = static_cast<double>(a.size());
  const double mean = sum / n;
  EXPECT_NEAR(mean, SceneTones{}.background, 0.2);
  EXPECT_NEAR(std::sqrt(squares / n - mean * mean), SceneTones{}.noise, 0.25);

  // Render gives the same frame as RenderAt for its moment and number.
  FingerSceneSource live(ConfigFor(ReaderKind::UsbKind1, SceneTimeline({SceneSegment::Empty(0)})),
                         100u);
  std::vector<uint8_t> d = FrameOf(live.map());
  live.Render(3, 640, 480, d);
  EXPECT_EQ(d, a);
}

TEST(FingerScene, FrameOfAnotherSizeShowsTheBackground) {
  FingerSceneSource scene(ConfigFor(ReaderKind::UsbKind1, SceneTimeline({SceneSegment::Rest(0)})),
                          100u);
  std::vector<uint8_t> frame(320 * 480, 0);
  scene.Render(0, 320, 480, frame);
  EXPECT_FALSE(scene.LastFrame().sizeMatched);
  int32_t far = 0;
  const int background = SceneTones{}.background;
  for (uint8_t v : frame) far += std::abs(v - background) > 8 ? 1 : 0;
  EXPECT_EQ(far, 0);
  // A frame shorter than its sizes say is filled as far as it goes.
  std::vector<uint8_t> shortFrame(100, 0);
  scene.Render(1, 640, 480, shortFrame);
  EXPECT_FALSE(scene.LastFrame().sizeMatched);
  EXPECT_NEAR(shortFrame[99], background, 8);
}

// The firmware renders on its own thread while tests and developers look at the scene and restart
// it from theirs.
TEST(FingerScene, RendersOnOneThreadWhileAnotherWatches) {
  ManualClock clock;
  FingerSceneSource scene(ConfigFor(ReaderKind::UsbKind2, SceneTimeline::FingerOnce(100, 200)),
                          clock);
  std::atomic<bool> done{false};
  std::thread firmware([&] {
    std::vector<uint8_t> frame(320 * 480);
    for (uint64_t k = 0; k < 60; ++k) {
      scene.Render(k, 320, 480, frame);
      clock.Advance(10);
    }
    done.store(true);
  });
  uint64_t restarts = 0;
  uint64_t lastSequence = 0;
  while (!done.load()) {
    const emulator::SceneFrameRecord r = scene.LastFrame();
    EXPECT_GE(r.sequence, lastSequence);  // frames come in order
    lastSequence = r.sequence;
    if (scene.FramesRendered() % 7 == 0) {
      scene.Restart();
      ++restarts;
    }
  }
  firmware.join();
  EXPECT_EQ(scene.FramesRendered(), 60u);
  EXPECT_EQ(scene.LastFrame().sequence, 59u);
}

// ---------------------------------------------------------------- what the detector sees

// The detector's view of a cropped frame: its middle window binarized at its mean less 10, the
// window's level, texture and change against a reference window, and the dark coverage.
struct WindowView {
  int32_t level = 0;
  int32_t texture = 0;
  int32_t change = 0;
  int32_t coverage = 0;
  bool qualifies = false;
  std::vector<uint8_t> binarized;
};

WindowView ViewOf(const std::vector<uint8_t>& crop, const Geometry& g,
                  const std::vector<uint8_t>& reference) {
  const int32_t w = g.width();
  const int32_t h = g.height();
  WindowView v;
  std::vector<uint8_t> window(kWindowBytes);
  int64_t sum = 0;
  for (int32_t y = 0; y < kWindowHeight; ++y) {
    for (int32_t x = 0; x < kWindowWidth; ++x) {
      uint8_t p = crop[static_cast<std::size_t>(((h >> 1) - 64 + y) * w + (w >> 1) - 64 + x)];
      if (g.invertImage != 0) p = static_cast<uint8_t>(255 - p);
      window[static_cast<std::size_t>(y * kWindowWidth + x)] = p;
      sum += p;
    }
  }
  const int32_t t = static_cast<int32_t>(sum / kWindowBytes) -
                    (g.invertImage != 0 ? kBinarizeOffsetInverted : kBinarizeOffset);
  v.level = 255 - t;
  v.binarized.resize(window.size());
  std::vector<uint8_t> change(window.size());
  for (std::size_t p = 0; p < window.size(); ++p) {
    v.binarized[p] = window[p] > t ? 255 : 0;
    change[p] = !reference.empty() && v.binarized[p] == reference[p] ? 255 : 0;
  }
  v.texture = BlockStats(v.binarized, kWindowWidth, kWindowHeight);
  v.change = BlockStats(change, kWindowWidth, kWindowHeight);
  v.coverage = DarkCoverage(crop, w, h, g.invertImage, v.level);
  v.qualifies = QualifyFinger(v.texture, v.change, v.level, g.detectLimitHigh, g.detectLimitLow) &&
                v.coverage >= kMinCoverage;
  return v;
}

struct DetectorCase {
  const char* name;
  SceneSegment segment;
  bool delivered;
  int32_t levelLow, levelHigh;  // the window's level lies in [low, high]
};

const DetectorCase kDetectorCases[] = {
    {"resting_finger", SceneSegment::Rest(0), true, 81, 180},
    {"dark_window", SceneSegment::DarkWindow(0), true, 181, 255},
    {"bright_window", SceneSegment::BrightWindow(0), true, 0, 79},
    {"half_touching", SceneSegment::Partial(0, 0.5), true, 81, 180},
    {"edge_of_the_sensor", SceneSegment::Partial(0, 0.3, 150, 0), false, 0, 255},
    {"nothing", SceneSegment::Empty(0), false, 0, 255},
};

struct DetectorParam {
  ReaderKind transport;
  DetectorCase c;
};

class DetectorSees : public ::testing::TestWithParam<DetectorParam> {};

TEST_P(DetectorSees, WhatTheSceneShows) {
  const DetectorParam p = GetParam();
  FingerSceneSource scene(
      ConfigFor(p.transport, SceneTimeline({SceneSegment::Empty(1000), p.c.segment})), 100u);
  const RawFrameMap& map = scene.map();
  const Geometry& g = map.geometry();
  ASSERT_TRUE(map.corrected());
  std::vector<uint8_t> frame = FrameOf(map);
  std::vector<uint8_t> work(kWorkFrameBytes, 0);
  DetectorCounters counters;
  int32_t fingerAbsent = 0;  // as at capture start
  int32_t deliveries = 0;
  std::vector<uint8_t> reference;
  for (uint64_t k = 0; k < 14; ++k) {
    const SceneMoment m = scene.timeline().At(k * 100);
    ASSERT_TRUE(scene.RenderAt(m, k, frame));
    const std::vector<uint8_t> crop = HostCrop(map, frame);
    std::copy(crop.begin(), crop.end(), work.begin());
    if (k < 10) {
      // The empty sensor: flat enough to give a background, no texture in the window.
      EXPECT_LE(TextureMeasure(crop, g.width(), g.height()), kLiftBackgroundLimit);
      const WindowView empty = ViewOf(crop, g, {});
      EXPECT_LT(empty.texture, kDetectLimitLow);
      reference = empty.binarized;
    } else if (k == 10) {
      const WindowView v = ViewOf(crop, g, reference);
      EXPECT_GE(v.level, p.c.levelLow);
      EXPECT_LE(v.level, p.c.levelHigh);
      EXPECT_EQ(v.qualifies, p.c.delivered)
          << "texture " << v.texture << " change " << v.change << " coverage " << v.coverage;
      RecordProperty("level", v.level);
      RecordProperty("coverage", v.coverage);
    }
    const int32_t accepted = DetectFinger(work, g.width(), g.height(), g, fingerAbsent, counters);
    deliveries += accepted;
    if (k == 0) {
      EXPECT_EQ(fingerAbsent, 1) << "an empty sensor at capture start means no finger";
    }
    if (k < 10) {
      EXPECT_EQ(accepted, 0);
    }
  }
  // A finger is delivered once and then stays (resting frames are neither delivered nor lifted).
  EXPECT_EQ(deliveries, p.c.delivered ? 1 : 0);
  EXPECT_EQ(fingerAbsent, p.c.delivered ? 0 : 1);
}

std::vector<DetectorParam> DetectorParams() {
  std::vector<DetectorParam> v;
  for (const ReaderKind t : {ReaderKind::UsbKind1, ReaderKind::Camera}) {
    for (const DetectorCase& c : kDetectorCases) v.push_back({t, c});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Segments, DetectorSees, ::testing::ValuesIn(DetectorParams()),
                         [](const ::testing::TestParamInfo<DetectorParam>& p) {
                           return std::string(p.param.transport == ReaderKind::Camera ? "camera_"
                                                                                      : "usb1_") +
                                  p.param.c.name;
                         });

// A finger that comes down over several frames grows its coverage; the detector still takes it
// once.
TEST(FingerScene, FingerBeingPlacedIsTakenOnce) {
  FingerSceneSource scene(
      ConfigFor(ReaderKind::UsbKind1, SceneTimeline::FingerOnce(1000, 2000, 600, 300)), 100u);
  const RawFrameMap& map = scene.map();
  const Geometry& g = map.geometry();
  std::vector<uint8_t> frame = FrameOf(map);
  std::vector<uint8_t> work(kWorkFrameBytes, 0);
  DetectorCounters counters;
  int32_t fingerAbsent = 0;
  std::vector<int32_t> accepted;
  int32_t previousCoverage = -1;
  std::vector<uint8_t> emptyWindow;
  for (uint64_t k = 0; k < 40; ++k) {
    const SceneMoment m = scene.timeline().At(k * 100);
    ASSERT_TRUE(scene.RenderAt(m, k, frame));
    const std::vector<uint8_t> crop = HostCrop(map, frame);
    if (k == 9) emptyWindow = ViewOf(crop, g, {}).binarized;
    if (m.segment.event == SceneEvent::kPlace && m.progress > 0) {
      const int32_t coverage = ViewOf(crop, g, emptyWindow).coverage;
      EXPECT_GE(coverage, previousCoverage);
      previousCoverage = coverage;
    }
    std::copy(crop.begin(), crop.end(), work.begin());
    if (DetectFinger(work, g.width(), g.height(), g, fingerAbsent, counters) == 1) {
      accepted.push_back(static_cast<int32_t>(m.timeMs));
    }
  }
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_GE(accepted[0], 1000);
  EXPECT_LE(accepted[0], 1800);  // by the end of the placing, or just after
  EXPECT_EQ(fingerAbsent, 1);    // lifted at the end
}

// ---------------------------------------------------------------- through the host's intakes

struct Report {
  int32_t code = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> image;
  uint64_t timeMs = 0;
};

// One reader record and intake as capture start leaves them, fed from a scene on a manual clock.
class IntakeRig {
 public:
  IntakeRig(ReaderKind transport, SceneTimeline timeline)
      : scene_(ConfigFor(transport, std::move(timeline)), clock_) {
    const RawFrameMap& map = scene_.map();
    device_.buffers = std::make_unique<FrameBuffers>();
    device_.geometry.Publish(map.geometry());
    device_.libusbType = transport == ReaderKind::Camera     ? kTransportCamera
                         : transport == ReaderKind::UsbKind1 ? kTransportUsbKind1
                                                             : kTransportUsbKind2;
    device_.Version = static_cast<uint16_t>(map.optics().version);
    device_.compositeDevice = map.optics().compositeDevice ? 1 : 0;
    device_.ParamsOk.store(1);
    device_.emptyTextureLimit.store(map.optics().version < 7 ? 35 : 20);
    IntakeStart start;
    start.device = &device_;
    start.ParamsOk = 1;
    start.Version = map.optics().version;
    start.callback = [this](int32_t code, int32_t, int32_t width, int32_t height, int32_t fixed,
                            const uint8_t* data) {
      EXPECT_EQ(fixed, kReportFixedValue);
      Report r{code, width, height, {}, scene_.LastFrame().timeMs};
      if (data != nullptr) {
        r.image.assign(data,
                       data + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
      }
      reports_.push_back(std::move(r));
      return 0;
    };
    if (transport == ReaderKind::Camera) {
      camera_ = std::make_unique<CSampleGrabberCB>(pipeline_, brightness_, clock_);
      camera_->Start(start);
    } else {
      usb_ = std::make_unique<UsbFrameSink>(pipeline_, brightness_, clock_);
      usb_->Start(start);
    }
    frame_.resize(static_cast<std::size_t>(map.frameWidth()) *
                  static_cast<std::size_t>(map.frameHeight()));
    sample_.resize(static_cast<std::size_t>(kSampleBytes));
  }

  // Frames as the transport delivers them, for `ms` of the clock: camera samples every 33 ms,
  // USB frames every 100 ms, each through the frame thread's smoothing for the USB kinds.
  void Run(uint32_t ms) {
    const uint32_t period = camera_ ? 33 : 100;
    for (uint32_t t = 0; t < ms; t += period) {
      const RawFrameMap& map = scene_.map();
      scene_.Render(sequence_++, map.frameWidth(), map.frameHeight(), frame_);
      if (camera_) {
        emulator::RenderCameraSample(frame_, map.frameWidth(), map.frameHeight(), sample_);
        EXPECT_EQ(camera_->BufferCB(0.0, sample_.data(), kSampleBytes), kS_OK);
      } else {
        Smooth2x2(frame_, map.frameWidth(), map.frameHeight());
        EXPECT_EQ(usb_->ProcessFrame(frame_, map.frameWidth(), map.frameHeight()), 0);
      }
      clock_.Advance(period);
    }
  }

  void NoFrame() { usb_->NoFrame(); }

  std::vector<int32_t> Codes() const {
    std::vector<int32_t> codes;
    for (const Report& r : reports_) codes.push_back(r.code);
    return codes;
  }

  // How far an image report is from the canvas the scene meant at `ms`.
  Comparison CompareWithScene(const Report& r, uint64_t ms) const {
    const SceneMoment m = scene_.timeline().At(ms);
    const std::vector<uint8_t> want = scene_.CanvasAt(m);
    std::vector<uint8_t> covered = scene_.CoveredAt(m);
    if (!m.fingerPresent()) std::fill(covered.begin(), covered.end(), uint8_t{255});
    return Compare(r.image, want, covered, ReachedPixels(scene_.map()));
  }

  ReaderDevice& device() { return device_; }
  const std::vector<Report>& reports() const { return reports_; }
  const FingerSceneSource& scene() const { return scene_; }

 private:
  ManualClock clock_;
  FingerSceneSource scene_;
  ReaderDevice device_;
  PipelineState pipeline_;
  BrightnessControl brightness_;
  std::unique_ptr<CSampleGrabberCB> camera_;
  std::unique_ptr<UsbFrameSink> usb_;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> sample_;
  uint64_t sequence_ = 0;
  std::vector<Report> reports_;
};

class Touch : public ::testing::TestWithParam<ReaderKind> {};

// Empty for 1 s, a finger for 2 s, lifted: the lift report of capture start, the finger placed
// with its image, the finger lifted; and the image is the print.
TEST_P(Touch, ReportsAndCanvasOfOneTouch) {
  IntakeRig rig(GetParam(), SceneTimeline::FingerOnce(1000, 2000, 0, 0));
  rig.Run(4000);
  ASSERT_EQ(rig.Codes(), (std::vector<int32_t>{kActionFingerLifted, kActionFingerPlaced,
                                               kActionImage, kActionFingerLifted}));
  const std::vector<Report>& r = rig.reports();
  EXPECT_LT(r[0].timeMs, 200u);
  EXPECT_GE(r[1].timeMs, 1000u);
  EXPECT_LT(r[1].timeMs, 1300u);
  EXPECT_GE(r[3].timeMs, 3000u);
  EXPECT_LT(r[3].timeMs, 3300u);
  const Geometry& g = rig.scene().map().geometry();
  ASSERT_EQ(r[2].width, g.canvasWidth);
  ASSERT_EQ(r[2].height, g.canvasHeight);
  const Comparison c = rig.CompareWithScene(r[2], 2000);
  EXPECT_GT(c.pixels, 40000u);
  EXPECT_LE(c.meanAbsDiff, kRoundTripLimit);
}

INSTANTIATE_TEST_SUITE_P(Transports, Touch,
                         ::testing::Values(ReaderKind::UsbKind1, ReaderKind::Camera),
                         [](const ::testing::TestParamInfo<ReaderKind>& p) {
                           return std::string(p.param == ReaderKind::Camera ? "camera" : "usb1");
                         });

// USB kind 2 is not examined: every frame is taken, the empty ones show the empty sensor and the
// finger ones the print; a failed read counts as the finger lifted.
TEST(TouchKind2, EveryFrameIsAnImage) {
  IntakeRig rig(ReaderKind::UsbKind2, SceneTimeline::FingerOnce(500, 1000, 0, 0));
  rig.Run(2000);
  const std::vector<Report>& r = rig.reports();
  ASSERT_EQ(r.size(), 40u);
  int32_t fingerImages = 0;
  for (std::size_t k = 0; k < r.size(); k += 2) {
    EXPECT_EQ(r[k].code, kActionFingerPlaced);
    ASSERT_EQ(r[k + 1].code, kActionImage);
    const Comparison c = rig.CompareWithScene(r[k + 1], r[k + 1].timeMs);
    EXPECT_LE(c.meanAbsDiff, kRoundTripLimit) << "frame at " << r[k + 1].timeMs << " ms";
    const SceneMoment m = rig.scene().timeline().At(r[k + 1].timeMs);
    fingerImages += m.fingerPresent() ? 1 : 0;
  }
  EXPECT_EQ(fingerImages, 10);
  rig.NoFrame();
  EXPECT_EQ(rig.reports().back().code, kActionFingerLifted);
}

// With ForceCheckFingerLeave, a finger already lying on the sensor when capture starts is never
// delivered; once it has gone, the next finger is.
TEST(TouchWithForceCheck, FingerAtCaptureStartIsNotDelivered) {
  IntakeRig rig(ReaderKind::UsbKind1,
                SceneTimeline({SceneSegment::Rest(1000), SceneSegment::Empty(1000),
                               SceneSegment::Rest(1000), SceneSegment::Empty(0)}));
  rig.device().ForceCheckFingerLeave.store(1);
  rig.Run(4000);
  ASSERT_EQ(rig.Codes(), (std::vector<int32_t>{kActionFingerLifted, kActionFingerPlaced,
                                               kActionImage, kActionFingerLifted}));
  const std::vector<Report>& r = rig.reports();
  EXPECT_GE(r[0].timeMs, 1000u);  // only once the sensor was empty
  EXPECT_GE(r[1].timeMs, 2000u);
  EXPECT_LE(rig.CompareWithScene(r[2], 2500).meanAbsDiff, kRoundTripLimit);
}

}  // namespace
}  // namespace sivrek::test
