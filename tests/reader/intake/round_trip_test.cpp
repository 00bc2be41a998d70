// The round trip through the intakes themselves: an emulated touch (empty sensor, a finger placed
// over 200 ms, resting, lifted) rendered through the reader's optics, delivered as the transport
// delivers it (camera samples as RGB24, USB frames through the frame thread's 2 x 2 mean), comes
// back from the intake as the reports of one touch and a canvas that holds the print, for readers
// of both correction modes, inverting readers, both raw orientations and the corrected
// orientation switches.
//
// The measure: the mean absolute difference in grey levels between the delivered canvas and the
// canvas the scene meant, over the canvas pixels the finger fully covers and the correction
// reaches, at most 12. The same canvas upside down is far off, so the measure tells a right
// image from a wrong one.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "emulator/capture/emulated_capture.h"
#include "emulator/scenes/finger_scene.h"
#include "emulator/scenes/reader_optics.h"
#include "reader/intake/intake_rig.h"
#include "support/optics_cases.h"

namespace sivrek {
namespace {

using emulator::FingerSceneConfig;
using emulator::FingerSceneSource;
using emulator::ReaderOptics;
using emulator::SceneMoment;
using emulator::SceneTimeline;

using test::Bytes;
using test::IntakeRig;
using test::OpticsCase;
using test::ReaderSetup;
using test::Report;

constexpr double kRoundTripLimit = 12.0;

// One print for every case, grown once.
std::shared_ptr<const emulator::Fingerprint> SharedPrint() {
  static const std::shared_ptr<const emulator::Fingerprint> print = [] {
    FingerSceneConfig config;
    const FingerSceneSource grown(config, 100u);
    return std::make_shared<const emulator::Fingerprint>(grown.print(0));
  }();
  return print;
}

struct Delivered {
  std::vector<Report> reports;
  uint64_t timeMs = 0;  // of the frame that gave them
};

class Touch {
 public:
  explicit Touch(const OpticsCase& c)
      : optics_(test::OpticsFor(c)),
        scene_(Config(optics_), optics_.transport == ReaderKind::Camera ? 50u : 100u),
        rig_(Setup(c, optics_)) {
    rig_.device.VerticalCorrected.store(c.vertical ? 1 : 0);
    rig_.device.MirrorCorrected.store(c.mirror ? 1 : 0);
    rig_.StartCapture();
  }

  // Frames for `ms` of the timeline; the reports of each processed frame with its time.
  std::vector<Delivered> Run(uint32_t ms) {
    const RawFrameMap& map = scene_.map();
    std::vector<uint8_t> frame(static_cast<std::size_t>(map.frameWidth()) * map.frameHeight());
    std::vector<uint8_t> sample(static_cast<std::size_t>(kSampleBytes));
    const bool camera = optics_.transport == ReaderKind::Camera;
    const uint32_t period = camera ? 50 : 100;
    std::vector<Delivered> processed;
    for (uint32_t t = 0; t < ms; t += period) {
      scene_.Render(sequence_++, map.frameWidth(), map.frameHeight(), frame);
      const uint64_t at = scene_.LastFrame().timeMs;
      if (camera) {
        emulator::RenderCameraSample(frame, map.frameWidth(), map.frameHeight(), sample);
        EXPECT_EQ(rig_.camera->BufferCB(0.0, sample.data(), kSampleBytes), kS_OK);
        if (rig_.camera->sampleCounter() != 0) continue;  // dropped
      } else {
        Smooth2x2(frame, map.frameWidth(), map.frameHeight());
        EXPECT_EQ(rig_.usb->ProcessFrame(frame, map.frameWidth(), map.frameHeight()), 0);
      }
      processed.push_back({rig_.Take(), at});
    }
    return processed;
  }

  // Mean absolute difference of `image` from the scene's canvas at `ms`, over the covered and
  // reached canvas pixels; `pixels` counts them.
  double Difference(const Bytes& image, uint64_t ms, std::size_t* pixels = nullptr) const {
    const SceneMoment m = scene_.timeline().At(ms);
    const std::vector<uint8_t> want = scene_.CanvasAt(m);
    const std::vector<uint8_t> covered = scene_.CoveredAt(m);
    if (reached_.empty()) reached_ = Reached();
    const Bytes& reached = reached_;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t p = 0; p < want.size() && p < image.size(); ++p) {
      if (covered[p] == 0 || reached[p] == 0) continue;
      sum += std::abs(int{image[p]} - int{want[p]});
      ++n;
    }
    if (pixels != nullptr) *pixels = n;
    return n == 0 ? 1e9 : sum / static_cast<double>(n);
  }

  std::size_t CoveredPixels(uint64_t ms) const {
    std::size_t n = 0;
    for (uint8_t v : scene_.CoveredAt(scene_.timeline().At(ms))) n += v != 0 ? 1 : 0;
    return n;
  }

  const IntakeRig& rig() const { return rig_; }

 private:
  static FingerSceneConfig Config(const ReaderOptics& optics) {
    FingerSceneConfig config;
    config.optics = optics;
    config.timeline = SceneTimeline::FingerOnce(1000, 2000, 200, 100);
    config.prints = {SharedPrint()};
    return config;
  }

  static ReaderSetup Setup(const OpticsCase& c, const ReaderOptics& optics) {
    ReaderSetup setup;
    setup.transport = c.transport;
    setup.inputs.paramBlock = emulator::ParamBlockOf(optics);
    setup.inputs.productId = c.productId;
    setup.inputs.geometryMode = c.geometryMode;
    setup.inputs.frameWidth = test::FrameWidthOf(setup.transport);
    setup.inputs.frameHeight = kRawFrameHeight;
    setup.version = static_cast<uint16_t>(c.version);
    setup.composite = c.composite ? 1 : 0;
    return setup;
  }

  // The canvas pixels the correction fills from the window: those a black and a white window
  // give different values.
  Bytes Reached() const {
    const Geometry& g = rig_.geometry;
    const std::size_t n = static_cast<std::size_t>(g.cropWidth) * g.cropHeight;
    const test::Orientation o{optics_.verticalCorrected, optics_.mirrorCorrected};
    const Bytes black = test::RefAccepted(Bytes(n, 0), g, optics_.version, o);
    const Bytes white = test::RefAccepted(Bytes(n, 255), g, optics_.version, o);
    Bytes reached(black.size());
    for (std::size_t p = 0; p < black.size(); ++p) reached[p] = black[p] != white[p] ? 255 : 0;
    return reached;
  }

  using RawFrameMap = emulator::RawFrameMap;
  ReaderOptics optics_;
  FingerSceneSource scene_;
  IntakeRig rig_;
  uint64_t sequence_ = 0;
  mutable Bytes reached_;
};

// The optics the whole capture is run on: a part of the round trip's cases, each straightening
// some other way.
const char* const kCaseNames[] = {
    "camera_composite",
    "camera_quad",
    "usb1_quad",
    "camera_trapezoid_inverted",
    "usb1_quad_inverted",
    "usb1_raw_flip",
    "camera_raw_half_turn",
    "usb1_vertical_corrected",
    "camera_vertical_and_mirror",
    "usb1_mirror_alone",
    "usb1_narrow_canvas",
};

class RoundTrip : public testing::TestWithParam<const char*> {};

TEST_P(RoundTrip, OneTouchGivesBackThePrint) {
  const OpticsCase* optics = test::OpticsCaseNamed(GetParam());
  ASSERT_NE(optics, nullptr) << GetParam();
  Touch touch(*optics);
  ASSERT_EQ(touch.rig().geometryValid, 1) << "the block must be one the host takes";
  const std::vector<Delivered> frames = touch.Run(4000);

  std::vector<int32_t> codes;
  const Report* image = nullptr;
  std::size_t imageFrame = 0;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    for (const Report& r : frames[k].reports) {
      codes.push_back(r.code);
      if (r.code == kActionImage) {
        image = &r;
        imageFrame = k;
      }
    }
  }
  // Capture start's lift on the empty sensor, the touch, the lift.
  ASSERT_EQ(codes, (std::vector<int32_t>{3, 2, 1, 3}));
  ASSERT_NE(image, nullptr);
  const Geometry& g = touch.rig().geometry;
  EXPECT_EQ(image->width, g.canvasWidth);
  EXPECT_EQ(image->height, 360);
  EXPECT_GE(frames[imageFrame].timeMs, 1000u);
  EXPECT_LT(frames[imageFrame].timeMs, 1500u);

  // The delivered frame is this one or the one held before it: the closer of the two.
  double best = 1e9;
  uint64_t bestMs = 0;
  std::size_t pixels = 0;
  for (std::size_t k = imageFrame > 0 ? imageFrame - 1 : 0; k <= imageFrame; ++k) {
    std::size_t n = 0;
    const double d = touch.Difference(image->image, frames[k].timeMs, &n);
    if (d < best) {
      best = d;
      bestMs = frames[k].timeMs;
      pixels = n;
    }
  }
  EXPECT_LE(best, kRoundTripLimit);
  EXPECT_GT(pixels, touch.CoveredPixels(bestMs) * 6 / 10);
  RecordProperty("mean_abs_diff", std::to_string(best));
  const Bytes upsideDown = test::RefFlip(image->image, image->width, image->height);
  EXPECT_GT(touch.Difference(upsideDown, bestMs), 2.5 * kRoundTripLimit);
}

INSTANTIATE_TEST_SUITE_P(Readers, RoundTrip, testing::ValuesIn(kCaseNames),
                         [](const testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param);
                         });

// USB kind 2 takes every frame: each one resting shows the print.
TEST(RoundTripKind2, EveryRestingFrameShowsThePrint) {
  OpticsCase c{"usb2_quad", ReaderKind::UsbKind2, test::kQuadCalibrationNarrow, 2};
  Touch touch(c);
  ASSERT_EQ(touch.rig().geometryValid, 1);
  const std::vector<Delivered> frames = touch.Run(4000);
  int resting = 0;
  for (const Delivered& f : frames) {
    ASSERT_EQ(test::Codes(f.reports), (std::vector<int32_t>{2, 1})) << "at " << f.timeMs;
    if (f.timeMs >= 1300 && f.timeMs < 2900) {
      ++resting;
      EXPECT_LE(touch.Difference(f.reports[1].image, f.timeMs), kRoundTripLimit)
          << "at " << f.timeMs;
    }
  }
  EXPECT_EQ(resting, 16);
}

}  // namespace
}  // namespace sivrek
