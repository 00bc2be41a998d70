// The round trip: an emulated finger rendered through the reader's optics for a parameter block,
// taken through the host's own crop (grey conversion or 2 x 2 mean), correction, orientation
// steps and placement, comes back as the print the scene meant, on both transports and in both
// correction modes; and a host that does one of those steps wrong does not pass the same measure.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scenes/scene_fixtures.h"

namespace sivrek::test {
namespace {

using emulator::Fingerprint;
using emulator::FingerprintParams;
using emulator::FingerSceneConfig;
using emulator::FingerSceneSource;
using emulator::SceneMoment;
using emulator::SceneTimeline;

constexpr uint64_t kFrameNumber = 7;  // whose noise the frames carry

std::shared_ptr<const Fingerprint> SharedPrint() {
  static const auto print =
      std::make_shared<const Fingerprint>(emulator::SynthesiseFingerprint(FingerprintParams{}));
  return print;
}

std::unique_ptr<FingerSceneSource> SceneFor(const ReaderOptics& optics) {
  FingerSceneConfig config;
  config.optics = optics;
  // The measure's limit is in grey levels of this tone range (valleys 185, ridges 60), a little
  // narrower than the normal tones of an optical reader.
  const emulator::SceneTones tones{200, 185, 60, 1.5};
  config.timeline = SceneTimeline::FingerOnce(1000, 2000, 200, 100, {}, tones);
  config.prints = {SharedPrint()};
  return std::make_unique<FingerSceneSource>(config, 100u);
}

SceneMoment Resting(const FingerSceneSource& scene) {
  const SceneMoment m = scene.timeline().At(1500);  // empty 1 s, placed over 200 ms, resting
  EXPECT_EQ(m.segment.event, emulator::SceneEvent::kRest);
  return m;
}

struct Outcome {
  Comparison comparison;
  std::size_t covered = 0;
};

Outcome RoundTrip(const FingerSceneSource& scene, BrokenStep broken) {
  const RawFrameMap& map = scene.map();
  const SceneMoment moment = Resting(scene);
  std::vector<uint8_t> frame(static_cast<std::size_t>(map.frameWidth()) *
                             static_cast<std::size_t>(map.frameHeight()));
  EXPECT_TRUE(scene.RenderAt(moment, kFrameNumber, frame));
  const std::vector<uint8_t> canvas = HostCanvas(map, frame, broken);
  const std::vector<uint8_t> want = scene.CanvasAt(moment);
  const std::vector<uint8_t> covered = scene.CoveredAt(moment);
  const std::vector<uint8_t> reached = ReachedPixels(map);
  return {Compare(canvas, want, covered, reached), CountSet(covered)};
}

class RoundTripCase : public ::testing::TestWithParam<OpticsCase> {};

TEST_P(RoundTripCase, HostGivesBackThePrint) {
  const ReaderOptics optics = OpticsFor(GetParam());
  const auto scene = SceneFor(optics);
  ASSERT_TRUE(scene->map().corrected()) << "the block must be one the host takes";
  const Outcome o = RoundTrip(*scene, BrokenStep::kNone);
  // Most of the finger lies where the host's correction reaches.
  EXPECT_GT(o.comparison.pixels, o.covered * 6 / 10);
  EXPECT_LE(o.comparison.meanAbsDiff, kRoundTripLimit);
  RecordProperty("mean_abs_diff", std::to_string(o.comparison.meanAbsDiff));
}

INSTANTIATE_TEST_SUITE_P(Readers, RoundTripCase, ::testing::ValuesIn(kOpticsCases),
                         [](const ::testing::TestParamInfo<OpticsCase>& p) {
                           return std::string(p.param.name);
                         });

// A host that does a step wrong gets a canvas the measure refuses.
struct BrokenCase {
  const char* name;
  const char* optics;  // the name of one of kOpticsCases
  BrokenStep broken;
};

const OpticsCase& CaseNamed(const std::string& name) {
  const OpticsCase* c = OpticsCaseNamed(name);
  if (c == nullptr) ADD_FAILURE() << "no optics case " << name;
  return c != nullptr ? *c : kOpticsCases[0];
}

const BrokenCase kBroken[] = {
    {"usb1_trapezoid_placement_flip_forgotten", "usb1_trapezoid", BrokenStep::kPlacementFlip},
    {"usb1_trapezoid_axes_swapped", "usb1_trapezoid", BrokenStep::kSwapAxes},
    {"camera_trapezoid_placement_flip_forgotten", "camera_trapezoid", BrokenStep::kPlacementFlip},
    {"usb1_quad_placement_flip_forgotten", "usb1_quad", BrokenStep::kPlacementFlip},
    {"camera_quad_axes_swapped", "camera_quad", BrokenStep::kSwapAxes},
    {"camera_trapezoid_inverted_twice", "camera_trapezoid_inverted", BrokenStep::kInvertTwice},
    {"usb1_quad_inverted_twice", "usb1_quad_inverted", BrokenStep::kInvertTwice},
    {"usb1_raw_flip_left_out", "usb1_raw_flip", BrokenStep::kRawOrientation},
    {"camera_raw_half_turn_left_out", "camera_raw_half_turn", BrokenStep::kRawOrientation},
    {"camera_window_counted_from_the_top", "camera_window_low", BrokenStep::kCropFromTop},
};

class BrokenHost : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenHost, FailsTheRoundTrip) {
  const auto scene = SceneFor(OpticsFor(CaseNamed(GetParam().optics)));
  const Outcome right = RoundTrip(*scene, BrokenStep::kNone);
  const Outcome wrong = RoundTrip(*scene, GetParam().broken);
  ASSERT_LE(right.comparison.meanAbsDiff, kRoundTripLimit);
  ASSERT_GT(wrong.comparison.pixels, 0u);
  EXPECT_GT(wrong.comparison.meanAbsDiff, 2.5 * kRoundTripLimit);
  RecordProperty("mean_abs_diff", std::to_string(wrong.comparison.meanAbsDiff));
}

INSTANTIATE_TEST_SUITE_P(Steps, BrokenHost, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenCase>& p) {
                           return std::string(p.param.name);
                         });

// The camera kind's picture: B = G = R = g turns into the host grey CameraGrey(g); the scene picks
// g so that the host sees the grey it means, within the one level the conversion's steps allow.
TEST(CameraPicture, GreyComesBackWithinOneLevel) {
  for (const bool composite : {false, true}) {
    ReaderOptics o;
    o.transport = ReaderKind::Camera;
    o.compositeDevice = composite;
    const RawFrameMap map(o);
    const float weight = GreenWeightOf(o);
    int32_t worst = 0;
    for (int32_t v = 0; v < 256; ++v) {
      const uint8_t g = map.PictureGrey(static_cast<uint8_t>(v));
      worst = std::max(worst, std::abs(emulator::CameraGrey(g, weight) - v));
      // The conversion the host runs agrees with the one the scene inverts.
      EXPECT_EQ(emulator::CameraGrey(g, weight), GreyOfColour(g, g, g, weight));
    }
    EXPECT_LE(worst, composite ? 0 : 1);
  }
  // With weight 1.4 the picture must be darker than what the host sees: 200 comes from about 161.
  ReaderOptics o;
  o.transport = ReaderKind::Camera;
  EXPECT_NEAR(RawFrameMap(o).PictureGrey(200), 161, 1);
  // The USB kinds carry host grey as it is.
  EXPECT_EQ(RawFrameMap(ReaderOptics{}).PictureGrey(200), 200);
}

// Where the window lies in the FrameSource frame, and which way up the finger lies in it.
TEST(WindowPlacement, CameraWindowCountsFromTheBottomUsbFromTheTop) {
  std::array<uint16_t, 14> words = emulator::kDefaultCalibration;
  words[1] = 100;  // cropY
  for (const ReaderKind transport : {ReaderKind::UsbKind1, ReaderKind::Camera}) {
    ReaderOptics o;
    o.transport = transport;
    o.calibration = words;
    const RawFrameMap map(o);
    ASSERT_TRUE(map.corrected());
    const int32_t top = transport == ReaderKind::Camera ? 480 - 100 - 360 : 100;
    EXPECT_EQ(map.windowTop(), top);
    EXPECT_EQ(map.windowLeft(), 20);
    double px = 0, py = 0;
    // Just outside the window: background.
    EXPECT_FALSE(map.PlanePosition(160, top - 1, px, py));
    EXPECT_FALSE(map.PlanePosition(160, top + 360, px, py));
    // The window's first row shows the canvas's last rows, its last row the canvas's first: the
    // host's placement reverses the rows, so the fingertip lies towards the window's last row.
    ASSERT_TRUE(map.PlanePosition(160, top + 1, px, py));
    EXPECT_GT(py - map.canvasY(), 340);
    ASSERT_TRUE(map.PlanePosition(160, top + 358, px, py));
    EXPECT_LT(py - map.canvasY(), 20);
  }
}

// A block the host refuses leaves nothing to straighten: the picture is the canvas image as it
// is, in the middle of the frame.
TEST(RefusedBlock, PictureIsTheCanvasInTheMiddle) {
  for (const ReaderKind transport :
       {ReaderKind::UsbKind1, ReaderKind::UsbKind2, ReaderKind::Camera}) {
    ReaderOptics o;
    o.transport = transport;
    o.calibration.fill(0xFFFF);  // an erased block
    FingerSceneConfig config;
    config.optics = o;
    config.prints = {SharedPrint()};
    config.timeline = SceneTimeline(
        {emulator::SceneSegment::Rest(emulator::kSegmentForever, {}, {200, 185, 60, 0.0})});
    const FingerSceneSource scene(config, 100u);
    const RawFrameMap& map = scene.map();
    EXPECT_FALSE(map.corrected());
    std::vector<uint8_t> frame(static_cast<std::size_t>(map.frameWidth()) *
                               static_cast<std::size_t>(map.frameHeight()));
    const SceneMoment m = scene.timeline().At(0);
    ASSERT_TRUE(scene.RenderAt(m, 0, frame));
    const std::vector<uint8_t> canvas = scene.CanvasAt(m);
    const int32_t left = (map.frameWidth() - map.canvasWidth()) / 2;
    const int32_t top = (map.frameHeight() - map.canvasHeight()) / 2;
    int32_t mismatches = 0;
    for (int32_t y = 0; y < map.canvasHeight(); ++y) {
      for (int32_t x = 0; x < map.canvasWidth(); ++x) {
        const uint8_t got =
            frame[static_cast<std::size_t>((top + y) * map.frameWidth() + left + x)];
        const uint8_t want =
            map.PictureGrey(canvas[static_cast<std::size_t>(y * map.canvasWidth() + x)]);
        mismatches += got != want ? 1 : 0;
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(frame[0], map.PictureGrey(200));  // outside: the background
  }
}

// The optics of a reader read from its EEPROM contents as the host reads them.
TEST(ReaderOpticsOf, EepromContents) {
  struct Case {
    uint16_t version;
    uint8_t geometryMode;
    uint32_t wantVersion;
    int32_t wantMode;
  };
  const Case cases[] = {
      {8, 2, 8, 2},       // a mode-2 reader
      {8, 255, 8, 1},     // an erased mode byte counts as 1
      {3, 2, 3, 1},       // before layout 4 the mode byte is not read
      {4, 0, 4, 0},       // mode 0 selects QuadMap
      {0xFFFF, 2, 0, 1},  // an erased layout version counts as 0
  };
  for (const Case& c : cases) {
    emulator::EepromContents contents;
    contents.version = c.version;
    contents.geometryMode = c.geometryMode;
    contents.calibration = kQuadCalibration;
    const ReaderOptics o = emulator::OpticsOf(contents, ReaderKind::Camera, 0x0828);
    EXPECT_EQ(o.version, c.wantVersion) << c.version;
    EXPECT_EQ(o.geometryMode, c.wantMode) << c.version << " " << int{c.geometryMode};
    EXPECT_EQ(o.calibration, kQuadCalibration);
    EXPECT_EQ(o.transport, ReaderKind::Camera);
    EXPECT_EQ(o.productId, 0x0828);
  }
  // The block carries the checksum the host verifies.
  const ParamBlock block = emulator::ParamBlockOf(ReaderOptics{});
  uint32_t sum = 1;
  for (int k = 0; k < 14; ++k) sum += block[static_cast<std::size_t>(k)];
  EXPECT_EQ(block[14], sum & 0x7FFF);
}

}  // namespace
}  // namespace sivrek::test
