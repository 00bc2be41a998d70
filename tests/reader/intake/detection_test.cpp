// The intakes in normal mode: what the detector's decisions turn into as reports, for both
// transports; the ForceCheckFingerLeave start, USB kind 2 (every frame accepted, NoFrame), readers
// whose parameters are not valid, and where the camera's brightness control runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/intake/intake_rig.h"

namespace sivrek {
namespace {

using test::Bytes;
using test::IntakeRig;
using test::ReaderSetup;
using test::Report;

// One frame of a sequence: 'E' an empty sensor, 'F' a finger, 'G' a second finger (other
// ridges), 'P' a finger with partial coverage `coverage`, 'N' a failed USB read (NoFrame).
struct Step {
  char kind;
  std::vector<int32_t> codes;
  int coverage = 50;
};

Bytes WindowOf(const IntakeRig& rig, const Step& s, uint32_t seed) {
  switch (s.kind) {
    case 'E':
      return test::EmptyWindow(rig.W(), rig.H(), seed);
    case 'F':
      return test::FingerWindow(rig.W(), rig.H(), seed);
    case 'G':
      return test::FingerWindow(rig.W(), rig.H(), seed, 50, 4);
    default:
      return test::FingerWindow(rig.W(), rig.H(), seed, s.coverage);
  }
}

// Checks the fixed fields of every report: 500, the context value, no image with codes 2 and 3.
void ExpectWellFormed(const std::vector<Report>& reports, int32_t context) {
  for (const Report& r : reports) {
    EXPECT_EQ(r.fixed, kReportFixedValue);
    EXPECT_EQ(r.context, context);
    if (r.code != kActionImage) {
      EXPECT_EQ(r.width, 0);
      EXPECT_EQ(r.height, 0);
      EXPECT_FALSE(r.hasData);
    } else {
      EXPECT_TRUE(r.hasData);
    }
  }
}

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
};

// Every sequence starts at capture start (fingerAbsent 0). An accepted frame is checked against
// the rules: the canvas of the frame itself, or of the held frame (`P`) it stands for.
const SequenceCase kSequences[] = {
    {"blank_sensor_then_finger_then_lift",
     {{'E', {3}},
      {'E', {}},
      {'F', {2, 1}},
      {'F', {}},
      {'F', {}},
      {'E', {3}},
      {'E', {}},
      {'F', {2, 1}}}},
    // A finger on the sensor at capture start differs from the zero reference window and counts
    // as a lift; it is not delivered until a finger that looks different comes.
    {"finger_at_capture_start", {{'F', {3}}, {'F', {}}, {'E', {}}, {'F', {}}, {'G', {2, 1}}}},
    {"held_frame_delivered_on_the_next", {{'E', {3}}, {'P', {}, 35}, {'E', {2, 1}}, {'E', {3}}}},
    {"held_frame_with_20_percent_is_dropped",
     {{'E', {3}}, {'P', {}, 20}, {'E', {}}, {'F', {2, 1}}}},
    {"two_qualifying_frames_the_better", {{'E', {3}}, {'P', {}, 25}, {'P', {2, 1}, 20}}},
    {"a_moved_finger_counts_as_lifted", {{'E', {3}}, {'F', {2, 1}}, {'G', {3}}, {'F', {2, 1}}}},
};

struct SequenceParam {
  ReaderKind transport;
  int32_t productId;
  SequenceCase sequence;
};

class NormalModeSequences : public testing::TestWithParam<SequenceParam> {};

TEST_P(NormalModeSequences, ReportsFollowTheDetector) {
  const SequenceParam& p = GetParam();
  ReaderSetup setup;
  setup.transport = p.transport;
  setup.inputs = test::DefaultReader(p.transport, p.productId);
  setup.context = 7;
  IntakeRig rig(setup);
  ASSERT_EQ(rig.geometryValid, 1);
  const int32_t canvasWidth = p.productId == 0x0828 ? 256 : 280;
  ASSERT_EQ(rig.geometry.canvasWidth, canvasWidth);
  rig.StartCapture();

  Bytes held;  // the frame a 'P' step left with the detector
  int32_t heldCoverage = 0;
  uint32_t seed = 1;
  for (const Step& s : p.sequence.steps) {
    SCOPED_TRACE(testing::Message() << "frame " << seed << " " << s.kind);
    const Bytes window = WindowOf(rig, s, seed++);
    if (s.kind == 'P') {
      ASSERT_EQ(test::Coverage(window, rig.W(), rig.H()), s.coverage);
    }
    rig.ProcessWindow(window);
    const std::vector<Report> reports = rig.Take();
    EXPECT_EQ(test::Codes(reports), s.codes) << test::Describe(reports);
    ExpectWellFormed(reports, 7);
    if (s.codes == std::vector<int32_t>{2, 1} && reports.size() == 2) {
      // The better-covered of a held frame and this one (on a tie, this one).
      const Bytes& delivered =
          !held.empty() && (s.kind != 'P' || heldCoverage > s.coverage) ? held : window;
      EXPECT_EQ(reports[1].width, canvasWidth);
      EXPECT_EQ(reports[1].height, 360);
      EXPECT_EQ(reports[1].image, test::RefAccepted(delivered, rig.geometry));
    }
    if (s.kind == 'P' && s.codes.empty()) {
      held = window;
      heldCoverage = s.coverage;
    } else {
      held.clear();
    }
  }
  EXPECT_EQ(rig.device.prevFingerAbsent.load(), rig.device.fingerAbsent.load());
}

std::vector<SequenceParam> SequenceParams() {
  std::vector<SequenceParam> params;
  for (ReaderKind t : {ReaderKind::Camera, ReaderKind::UsbKind1}) {
    for (int32_t product : {0x0821, 0x0828}) {
      for (const SequenceCase& c : kSequences) params.push_back({t, product, c});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Intakes, NormalModeSequences, testing::ValuesIn(SequenceParams()),
                         [](const testing::TestParamInfo<SequenceParam>& param) {
                           return std::string(ReaderKindName(param.param.transport)) + "_" +
                                  (param.param.productId == 0x0828 ? "256_" : "280_") +
                                  param.param.sequence.name;
                         });

// ---- ForceCheckFingerLeave -----------------------------------------------------------------

struct ForceCase {
  ReaderKind transport;
  int32_t limitAfter;  // emptyTextureLimit after the flat empty frame gave the background
};

class ForceCheckFingerLeave : public testing::TestWithParam<ForceCase> {};

TEST_P(ForceCheckFingerLeave, NothingUntilAnEmptyFrameGaveTheBackground) {
  ReaderSetup setup;
  setup.transport = GetParam().transport;
  setup.inputs = test::DefaultReader(setup.transport);
  IntakeRig rig(setup);
  rig.device.ForceCheckFingerLeave.store(1);
  rig.device.FilterBackground.store(1);
  rig.StartCapture();
  const bool kind2 = setup.transport == ReaderKind::UsbKind2;

  // The finger lies on the sensor at capture start: its texture is far above the limit 20.
  const Bytes finger = test::FingerWindow(rig.W(), rig.H(), 1);
  ASSERT_GT(TextureMeasure(finger, rig.W(), rig.H()), 35);
  for (int k = 0; k < 3; ++k) {
    rig.ProcessWindow(finger);
    EXPECT_TRUE(rig.Take().empty());
    EXPECT_EQ(rig.device.backgroundTaken.load(), 0);
    EXPECT_EQ(rig.device.fingerAbsent.load(), 0);  // not examined
  }
  // A frame just above the limit is not empty enough either.
  const Bytes light = test::RandomBytes(static_cast<std::size_t>(rig.W() * rig.H()), 3, 150, 167);
  ASSERT_GT(TextureMeasure(light, rig.W(), rig.H()), kEmptyTextureLimit);
  ASSERT_LT(TextureMeasure(light, rig.W(), rig.H()), kEmptyTextureLimitOld);
  rig.ProcessWindow(light);
  EXPECT_TRUE(rig.Take().empty());
  EXPECT_EQ(rig.device.emptyTextureLimit.load(), kEmptyTextureLimit);

  // A flat empty frame (texture 0): the background, and detection runs on the same frame.
  const Bytes empty = test::EmptyWindow(rig.W(), rig.H(), 4, 0);
  ASSERT_EQ(TextureMeasure(empty, rig.W(), rig.H()), 0);
  rig.ProcessWindow(empty);
  std::vector<Report> reports = rig.Take();
  EXPECT_EQ(rig.device.backgroundTaken.load(), 1);
  EXPECT_EQ(rig.device.emptyTextureLimit.load(), GetParam().limitAfter);
  const Bytes background = test::RefBackground(empty, rig.geometry);
  EXPECT_TRUE(std::equal(background.begin(), background.end(),
                         rig.device.buffers->backgroundImage.begin()));
  if (kind2) {
    // Kind 2 is not examined: the first frame past the pre-step is accepted.
    EXPECT_EQ(test::Codes(reports), (std::vector<int32_t>{2, 1}));
  } else {
    EXPECT_EQ(test::Codes(reports), std::vector<int32_t>{3});
  }

  // From now on detection runs normally, and the filter subtracts the background.
  rig.ProcessWindow(finger);
  reports = rig.Take();
  ASSERT_EQ(test::Codes(reports), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(reports[1].image, test::RefAccepted(finger, rig.geometry, 8, {}, &background));
  EXPECT_NE(reports[1].image, test::RefAccepted(finger, rig.geometry));  // the filter did work
}

INSTANTIATE_TEST_SUITE_P(Intakes, ForceCheckFingerLeave,
                         testing::Values(ForceCase{ReaderKind::Camera, 0},
                                         ForceCase{ReaderKind::UsbKind1, kEmptyTextureLimit},
                                         ForceCase{ReaderKind::UsbKind2, kEmptyTextureLimit}),
                         [](const testing::TestParamInfo<ForceCase>& param) {
                           return std::string(ReaderKindName(param.param.transport));
                         });

// ---- The background after a lift -----------------------------------------------------------

struct LiftCase {
  ReaderKind transport;
  int32_t limitAfterFlat;  // a texture of 0 lowers the camera's limit, not the USB intake's
  bool refreshedByNoisy;   // so a later, slightly noisy empty frame gives a background or not
};

class LiftBackground : public testing::TestWithParam<LiftCase> {};

TEST_P(LiftBackground, IsTakenFromAnEmptyEnoughFrame) {
  const LiftCase& c = GetParam();
  ReaderSetup setup;
  setup.transport = c.transport;
  setup.inputs = test::DefaultReader(c.transport);
  IntakeRig rig(setup);
  rig.device.FilterBackground.store(1);
  rig.StartCapture();
  auto background = [&] {
    const std::size_t n =
        static_cast<std::size_t>(rig.geometry.correctedWidth) * rig.geometry.correctedHeight;
    return Bytes(rig.device.buffers->backgroundImage.begin(),
                 rig.device.buffers->backgroundImage.begin() + static_cast<std::ptrdiff_t>(n));
  };

  const Bytes flat = test::EmptyWindow(rig.W(), rig.H(), 1, 0, 190);
  rig.ProcessWindow(flat);
  EXPECT_EQ(test::Codes(rig.Take()), std::vector<int32_t>{3});
  EXPECT_EQ(rig.device.emptyTextureLimit.load(), c.limitAfterFlat);
  const Bytes flatBackground = test::RefBackground(flat, rig.geometry);
  EXPECT_EQ(background(), flatBackground);

  const Bytes finger = test::FingerWindow(rig.W(), rig.H(), 2);
  rig.ProcessWindow(finger);
  std::vector<Report> reports = rig.Take();
  ASSERT_EQ(test::Codes(reports), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(reports[1].image, test::RefAccepted(finger, rig.geometry, 8, {}, &flatBackground));

  // Lifted onto an empty sensor with a little noise (texture about 4): a background for the
  // USB intake, not for the camera, whose limit is 0 now.
  const Bytes noisy = test::EmptyWindow(rig.W(), rig.H(), 3);
  const int32_t texture = TextureMeasure(noisy, rig.W(), rig.H());
  ASSERT_GT(texture, 0);
  ASSERT_LE(texture, kLiftBackgroundLimit);
  rig.ProcessWindow(noisy);
  EXPECT_EQ(test::Codes(rig.Take()), std::vector<int32_t>{3});
  const Bytes noisyBackground = test::RefBackground(noisy, rig.geometry);
  EXPECT_EQ(background(), c.refreshedByNoisy ? noisyBackground : flatBackground);
  EXPECT_EQ(rig.device.emptyTextureLimit.load(), c.refreshedByNoisy ? texture : c.limitAfterFlat);

  // A lift onto a frame above the limit 20 leaves the background as it is.
  rig.ProcessWindow(finger);
  ASSERT_EQ(test::Codes(rig.Take()), (std::vector<int32_t>{2, 1}));
  const Bytes before = background();
  const Bytes textured =
      test::RandomBytes(static_cast<std::size_t>(rig.W() * rig.H()), 4, 150, 167);
  ASSERT_GT(TextureMeasure(textured, rig.W(), rig.H()), kLiftBackgroundLimit);
  rig.ProcessWindow(textured);
  EXPECT_EQ(test::Codes(rig.Take()), std::vector<int32_t>{3});
  EXPECT_EQ(background(), before);
}

INSTANTIATE_TEST_SUITE_P(Intakes, LiftBackground,
                         testing::Values(LiftCase{ReaderKind::Camera, 0, false},
                                         LiftCase{ReaderKind::UsbKind1, kEmptyTextureLimit, true}),
                         [](const testing::TestParamInfo<LiftCase>& param) {
                           return std::string(ReaderKindName(param.param.transport));
                         });

// ---- USB kind 2 ----------------------------------------------------------------------------

TEST(UsbKind2, EveryFrameIsAcceptedAndAFailedReadLifts) {
  ReaderSetup setup;
  setup.transport = ReaderKind::UsbKind2;
  setup.inputs = test::DefaultReader(ReaderKind::UsbKind2);
  IntakeRig rig(setup);
  ASSERT_EQ(rig.geometryValid, 1);
  rig.StartCapture();

  // A read failing right at capture start already counts as a lift (fingerAbsent starts at 0).
  EXPECT_EQ(rig.usb->NoFrame(), 0);
  EXPECT_EQ(test::Codes(rig.Take()), std::vector<int32_t>{3});
  EXPECT_EQ(rig.usb->NoFrame(), 0);
  EXPECT_TRUE(rig.Take().empty());

  const struct {
    char kind;
    std::vector<int32_t> codes;
  } steps[] = {{'F', {2, 1}}, {'F', {2, 1}}, {'E', {2, 1}}, {'N', {3}},
               {'N', {}},     {'E', {2, 1}}, {'N', {3}},    {'F', {2, 1}}};
  uint32_t seed = 10;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "frame " << seed << " " << s.kind);
    std::vector<Report> reports;
    if (s.kind == 'N') {
      EXPECT_EQ(rig.usb->NoFrame(), 0);
      reports = rig.Take();
      EXPECT_EQ(rig.device.fingerAbsent.load(), 1);
    } else {
      const Bytes window = s.kind == 'F' ? test::FingerWindow(rig.W(), rig.H(), seed)
                                         : test::EmptyWindow(rig.W(), rig.H(), seed);
      rig.ProcessWindow(window);
      reports = rig.Take();
      EXPECT_EQ(rig.device.fingerAbsent.load(), 0);
      if (reports.size() == 2) {
        EXPECT_EQ(reports[1].width, 280);
        EXPECT_EQ(reports[1].height, 360);
        EXPECT_EQ(reports[1].image, test::RefAccepted(window, rig.geometry));
      }
    }
    ++seed;
    EXPECT_EQ(test::Codes(reports), s.codes) << test::Describe(reports);
    ExpectWellFormed(reports, 0);
  }
}

// ---- Parameters not valid ------------------------------------------------------------------

struct InvalidCase {
  const char* name;
  ReaderKind transport;
  int32_t paramsOk;
  bool refusedGeometry;  // a crop window outside the frame: GeometrySetup refuses the block
};

class ParametersNotValid : public testing::TestWithParam<InvalidCase> {};

TEST_P(ParametersNotValid, OnlyTheRawDeliveriesReport) {
  const InvalidCase& c = GetParam();
  ReaderSetup setup;
  setup.transport = c.transport;
  setup.inputs = test::DefaultReader(c.transport);
  if (c.refusedGeometry) {
    setup.inputs.paramBlock[0] = 500;  // 500 + 280 leaves every raw frame
  }
  setup.paramsOk = c.paramsOk;
  IntakeRig rig(setup);
  ASSERT_EQ(rig.geometryValid, c.refusedGeometry ? 0 : 1);
  rig.StartCapture();
  // A re-read during capture does not change the intake's copy taken at capture start.
  rig.device.ParamsOk.store(1);
  const int32_t fw = rig.frameWidth();

  const Bytes raw = test::RandomBytes(c.transport == ReaderKind::Camera
                                          ? static_cast<std::size_t>(kSampleBytes)
                                          : static_cast<std::size_t>(fw * kRawFrameHeight),
                                      5);
  const Bytes empty = rig.Raw(test::EmptyWindow(rig.W(), rig.H(), 1));
  const Bytes finger = rig.Raw(test::FingerWindow(rig.W(), rig.H(), 2));
  const struct {
    uint8_t corrected, rawWindow, fullFrame;
    int32_t width, height;  // of the code-1 reports; 0: nothing is reported
  } modes[] = {
      {0, 0, 0, 0, 0},
      {1, 0, 0, 0, 0},
      {0, 1, 0, rig.W(), rig.H()},  // the whole frame for a refused block
      {0, 0, 1, fw, kRawFrameHeight},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(testing::Message()
                 << "modes " << int{m.corrected} << int{m.rawWindow} << int{m.fullFrame});
    rig.SetMode(m.corrected, m.rawWindow, m.fullFrame);
    for (const Bytes* frame : {&empty, &finger, &empty, &raw, &finger}) {
      rig.Process(*frame);
      const std::vector<Report> reports = rig.Take();
      if (m.width == 0) {
        EXPECT_TRUE(reports.empty()) << test::Describe(reports);
      } else {
        ASSERT_EQ(test::Codes(reports), std::vector<int32_t>{1});
        EXPECT_EQ(reports[0].width, m.width);
        EXPECT_EQ(reports[0].height, m.height);
      }
    }
  }
  if (c.refusedGeometry) {
    EXPECT_EQ(rig.W(), fw);
    EXPECT_EQ(rig.H(), kRawFrameHeight);
  }
  // Nothing was examined: the finger never counted as placed nor lifted.
  EXPECT_EQ(rig.device.fingerAbsent.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Intakes, ParametersNotValid,
    testing::Values(InvalidCase{"camera_params_0", ReaderKind::Camera, 0, false},
                    InvalidCase{"camera_params_failed", ReaderKind::Camera, -1, false},
                    InvalidCase{"camera_refused", ReaderKind::Camera, 1, true},
                    InvalidCase{"usb1_params_0", ReaderKind::UsbKind1, 0, false},
                    InvalidCase{"usb1_refused", ReaderKind::UsbKind1, 1, true},
                    InvalidCase{"usb2_params_0", ReaderKind::UsbKind2, 0, false},
                    InvalidCase{"usb2_refused", ReaderKind::UsbKind2, 1, true}),
    [](const testing::TestParamInfo<InvalidCase>& param) { return param.param.name; });

// ---- Brightness control --------------------------------------------------------------------

// A reader of model 6 whose every frame is too bright: each call of the brightness control
// counts brightCountdown down by one from CalcCounts.
class BrightnessCalls : public testing::TestWithParam<ReaderKind> {};

TEST_P(BrightnessCalls, OnlyForWaitingFramesOfTheCamera) {
  ReaderSetup setup;
  setup.transport = GetParam();
  setup.inputs = test::DefaultReader(setup.transport);
  IntakeRig rig(setup);
  constexpr int32_t kCounts = 1000;
  rig.device.ReaderInternalModel = kBrightnessModel;
  rig.device.CalcCounts.store(kCounts);
  rig.device.MaxLuma.store(0);
  rig.device.MinLuma.store(0);
  rig.StartCapture();
  const bool camera = setup.transport == ReaderKind::Camera;

  const Bytes empty = rig.Raw(test::EmptyWindow(rig.W(), rig.H(), 1));
  const Bytes finger = rig.Raw(test::FingerWindow(rig.W(), rig.H(), 2));
  const Bytes held = rig.Raw(test::FingerWindow(rig.W(), rig.H(), 3, 25));
  const struct {
    const Bytes* frame;
    uint8_t rawWindow;
    int32_t calls;  // calls so far, camera kind
    std::vector<int32_t> codes;
  } steps[] = {
      {&empty, 0, 1, {3}},      // the lift of capture start: waiting afterwards
      {&empty, 0, 2, {}},       // waiting
      {&held, 0, 3, {}},        // a held frame is not accepted yet
      {&finger, 0, 3, {2, 1}},  // accepted
      {&finger, 0, 3, {}},      // resting
      {&empty, 1, 3, {1}},      // raw window: not examined
      {&empty, 0, 4, {3}},      // lifted: waiting again
      {&finger, 1, 4, {1}},     // raw window again
      {&empty, 0, 5, {}},       // waiting
  };
  int index = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << index++);
    rig.SetMode(0, s.rawWindow, 0);
    rig.Process(*s.frame);
    EXPECT_EQ(test::Codes(rig.Take()), s.codes);
    if (camera) {
      EXPECT_EQ(rig.brightness.brightCountdown(), kCounts - s.calls);
      EXPECT_EQ(rig.brightness.darkCountdown(), kCounts);
    } else {
      // Never called: the countdowns were never even set.
      EXPECT_EQ(rig.brightness.brightCountdown(), 0);
      EXPECT_EQ(rig.brightness.darkCountdown(), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Intakes, BrightnessCalls,
                         testing::Values(ReaderKind::Camera, ReaderKind::UsbKind1),
                         [](const testing::TestParamInfo<ReaderKind>& param) {
                           return std::string(ReaderKindName(param.param));
                         });

}  // namespace
}  // namespace sivrek
