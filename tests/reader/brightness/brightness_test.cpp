/*
 * Checks the frame brightness measure and the controller that turns runs of too bright or too dark
 * frames into exposure and gamma changes on an emulated camera. The fixture's Open wires a new
 * camera into the reader device, Frame feeds one uniform image to the controller, and the tests
 * read the outcome from the camera's event log and property values. Open must come before the
 * first Frame, since it creates the camera. The countdowns live in the controller, which Open
 * leaves alone.
 */
#include "reader/brightness.h"

#include <gtest/gtest.h>

#include <vector>

#include "emulator/camera/emulated_camera.h"
#include "support/manual_clock.h"

namespace sivrek {
namespace {

using emulator::CameraConfig;
using emulator::CameraEventKind;
using emulator::EmulatedCamera;

class CameraFilter final : public CaptureFilter {
 public:
  explicit CameraFilter(std::shared_ptr<EmulatedCamera> camera) : camera_(std::move(camera)) {}
  CameraControls& controls() override { return *camera_; }

 private:
  std::shared_ptr<EmulatedCamera> camera_;
};

std::vector<uint8_t> Flat(int32_t width, int32_t height, uint8_t value) {
  return std::vector<uint8_t>(static_cast<std::size_t>(width * height), value);
}

class BrightnessTest : public ::testing::Test {
 protected:
  // A composite camera of model 6 whose exposure step starts at `step`.
  void Open(int32_t step, int32_t calcCounts = 3, int32_t model = kBrightnessModel) {
    CameraConfig config;
    config.composite = true;
    config.exposureStep = step;
    camera = EmulatedCamera::Create(config);
    device.registerChannel = std::make_unique<CapTool>(*camera, camera->displayName());
    device.registerChannel->SetCompositeMode(1);
    device.compositeDevice = 1;
    // On a second Open the old filter keeps the old camera alive up to here, after the channel
    // built on that camera has been replaced.
    device.captureFilter = std::make_shared<CameraFilter>(camera);
    device.ReaderInternalModel = model;
    device.CalcCounts = calcCounts;
    device.MaxLuma = 12000;
    device.MinLuma = 8000;
    // Drops whatever the set-up logged, so the tests count just what the frames cause.
    camera->ClearEvents();
  }

  // A 100 x 100 frame of grey g measures 99 * 99 * g / 100: 128 gives 12545, above MaxLuma; 100
  // gives 9801, inside the band; 50 gives 4900, below MinLuma.
  void Frame(uint8_t grey) {
    const auto frame = Flat(100, 100, grey);
    control.AdjustBrightness(frame, 100, 100, device, clock);
  }

  std::size_t ExposureWrites() {
    std::size_t n = 0;
    for (const auto& e : camera->EventsOf(CameraEventKind::CameraControlSet)) {
      if (e.target == static_cast<int32_t>(CameraControlProperty::Exposure)) ++n;
    }
    return n;
  }
  int32_t Step() { return camera->CameraControlValue(4)->first; }
  std::optional<int32_t> Gamma() {
    const auto v = camera->VideoProcAmpValue(VideoProcAmpProperty::Gamma);
    if (!v) return std::nullopt;
    return v->first;
  }

  test::ManualClock clock;
  std::shared_ptr<EmulatedCamera> camera;
  ReaderDevice device;
  // Googletest builds a new fixture for each test, so countdowns never carry over from one test to
  // the next.
  BrightnessControl control;
};

TEST(FrameBrightnessTest, AboutAHundredTimesTheMean) {
  struct Case {
    int32_t width;
    int32_t height;
    uint8_t grey;
    int64_t luma;
  };
  // The divisor is (width / 10) * (height / 10) in whole numbers: 19 x 10 divides by 1 * 1, while
  // a side of 9 would make it 0, and the result is then 0.
  for (const Case& c :
       {Case{100, 100, 128, 12545}, Case{100, 100, 0, 0},
        Case{280, 360, 200, 279 * 359 * 200 / (28 * 36)}, Case{19, 10, 255, 18 * 9 * 255 / 1},
        Case{9, 100, 255, 0}, Case{100, 9, 255, 0}}) {
    EXPECT_EQ(FrameBrightness(Flat(c.width, c.height, c.grey), c.width, c.height), c.luma)
        << c.width << " x " << c.height;
  }
  EXPECT_EQ(FrameBrightness(Flat(10, 10, 1), 100, 100), 0);  // fewer bytes than the size
}

TEST_F(BrightnessTest, ThreeBrightFramesDarkenOneStep) {
  Open(-3);
  Frame(128);  // L 12545 > 12000
  Frame(128);
  EXPECT_EQ(ExposureWrites(), 0u);
  Frame(128);
  EXPECT_EQ(ExposureWrites(), 1u);
  EXPECT_EQ(Step(), -4);  // the value (-4 + 14) * 18 = 180, sent as step 180 / 18 - 14
  EXPECT_FALSE(Gamma().has_value());
}

TEST_F(BrightnessTest, AFrameInsideTheBandRestartsTheCount) {
  Open(-3);
  Frame(128);
  Frame(128);
  Frame(100);  // L 9801: inside
  Frame(128);
  Frame(128);
  EXPECT_EQ(ExposureWrites(), 0u);
  Frame(128);
  EXPECT_EQ(ExposureWrites(), 1u);
}

// At step -6 a bright run leaves the exposure alone, so gamma 100 is the sign of action. It comes
// at the third bright frame after the dark one.
TEST_F(BrightnessTest, AFrameOnTheOtherSideRestartsTheCount) {
  Open(-6);
  Frame(128);
  Frame(128);
  Frame(50);  // too dark: the bright count starts again
  Frame(128);
  Frame(128);
  EXPECT_EQ(Gamma(), std::nullopt);
  Frame(128);
  EXPECT_EQ(Gamma(), 100);
}

TEST_F(BrightnessTest, BrightAtTheFloorSwitchesGammaOnly) {
  Open(-5);
  for (int i = 0; i < 3; ++i) Frame(128);
  EXPECT_EQ(ExposureWrites(), 0u);
  EXPECT_EQ(Gamma(), 100);
  camera->ClearEvents();
  for (int i = 0; i < 3; ++i) Frame(128);
  EXPECT_TRUE(camera->EventsOf(CameraEventKind::VideoProcAmpSet).empty())
      << "a gamma already at 100 is not set again";
}

TEST_F(BrightnessTest, DarkBelowTheCeilingBrightensAndSwitchesGamma) {
  Open(-6);
  for (int i = 0; i < 3; ++i) Frame(50);
  EXPECT_EQ(ExposureWrites(), 1u);
  EXPECT_EQ(Step(), -5);  // (-5 + 14) * 18 = 162
  EXPECT_EQ(Gamma(), 160);
}

TEST_F(BrightnessTest, DarkAtOrAboveTheCeilingDoesNothing) {
  for (int32_t step : {-4, -2}) {
    Open(step);
    for (int i = 0; i < 6; ++i) Frame(50);
    EXPECT_EQ(ExposureWrites(), 0u) << step;
    EXPECT_FALSE(Gamma().has_value()) << step;
  }
}

// Both countdowns are loaded with CalcCounts, but six bright frames do not lower them.
TEST_F(BrightnessTest, OtherModelsOnlyStartTheCountdowns) {
  Open(-3, 3, 7);
  for (int i = 0; i < 6; ++i) Frame(128);
  EXPECT_EQ(ExposureWrites(), 0u);
  EXPECT_EQ(control.brightCountdown(), 3);
  EXPECT_EQ(control.darkCountdown(), 3);
}

TEST_F(BrightnessTest, CountdownsOutliveCapturesAndStartFromTheFirstReader) {
  Open(-3, 3);
  Frame(128);
  Frame(128);
  // The next reader (or capture) keeps the running count: one more bright frame acts.
  Open(-3, 3);
  // The third bright frame for the controller is the first for the new camera, whose log holds the
  // one write.
  Frame(128);
  EXPECT_EQ(ExposureWrites(), 1u);
}

TEST_F(BrightnessTest, ZeroCalcCountsNeverAdjusts) {
  Open(-3, 0);
  for (int i = 0; i < 50; ++i) Frame(128);
  EXPECT_EQ(ExposureWrites(), 0u);
  EXPECT_LT(control.brightCountdown(), 0);  // below 0 it keeps falling
}

TEST_F(BrightnessTest, UnreadableGammaIsSet) {
  Open(-5);
  camera->SetOffersCameraControl(true);
  // With the gamma refused for reading and writing alike, the set is still tried.
  camera->RefuseVideoProcAmp(VideoProcAmpProperty::Gamma);
  for (int i = 0; i < 3; ++i) Frame(128);
  EXPECT_EQ(ExposureWrites(), 0u);
  EXPECT_FALSE(Gamma().has_value());
}

// From step -3 three bright frames would otherwise write -4. The new step derives from the current
// one, so a failed read leaves nothing to write.
TEST_F(BrightnessTest, UnreadableExposureChangesNothing) {
  Open(-3);
  camera->RefuseRequest(kCameraControlSet, kCameraExposureProperty, kPropertyGet);
  for (int i = 0; i < 3; ++i) Frame(128);
  EXPECT_EQ(ExposureWrites(), 0u);
}

}  // namespace
}  // namespace sivrek
