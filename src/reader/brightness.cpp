/*
 * Turns a frame's average grey into one exposure or gamma correction, made after a run of frames
 * on the same side of the brightness band. AdjustBrightness measures a frame with FrameBrightness,
 * counts the run in two countdowns and acts when one reaches zero. The countdowns outlive the
 * call, and a frame on one side restarts the other side's run.
 */
#include "reader/brightness.h"

#include "pipeline/image_transforms.h"
#include "reader/reader_registers.h"
#include "registers/property_request.h"
#include "registers/sensor_registers.h"

namespace sivrek {
namespace {

constexpr int32_t kStepBias = 14;  // exposure value = (step + 14) * 18
constexpr int32_t kStepScale = 18;

// Step -4 gives (-4 + 14) * 18 = 180 and step -5 gives 162, so one step is worth 18.
int32_t ExposureValue(int32_t step) { return (step + kStepBias) * kStepScale; }

// Sets the gamma, unless it already has the wanted value; a gamma that cannot be read counts as 0.
void SwitchGamma(ReaderDevice& device, int32_t gamma) {
  if (!device.captureFilter) return;
  CameraControls& controls = device.captureFilter->controls();
  if (!controls.OffersVideoProcAmp()) return;
  int32_t current = 0;
  int32_t flags = 0;
  if (!ControlSucceeded(controls.GetVideoProcAmp(VideoProcAmpProperty::Gamma, &current, &flags))) {
    // 0 differs from both wanted gammas, 100 and 160, so a failed read leads to a write.
    current = 0;
  }
  if (current != gamma) {
    controls.SetVideoProcAmp(VideoProcAmpProperty::Gamma, gamma, kControlFlagsManual);
  }
}

}  // namespace

int64_t FrameBrightness(std::span<const uint8_t> frame, int32_t width, int32_t height) {
  const int64_t tiles = static_cast<int64_t>(width / 10) * (height / 10);
  if (tiles <= 0 ||
      frame.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return 0;
  }
  // A 640 x 480 frame of even grey 100 has 3072 tiles and sums 639 * 479 pixels to 30,608,100,
  // giving 9963.
  const int64_t sum = WindowSum(frame, width, height, width - 1, height - 1);
  return sum / tiles;
}

void BrightnessControl::AdjustBrightness(std::span<const uint8_t> frame, int32_t width,
                                         int32_t height, ReaderDevice& device, Clock& clock) {
  const int32_t counts = device.CalcCounts;
  if (!started_) {
    started_ = true;
    brightCountdown_ = counts;
    darkCountdown_ = counts;
  }
  if (device.ReaderInternalModel != kBrightnessModel) return;
  // A frame smaller than one 10 x 10 tile has no brightness value: it changes nothing.
  if (width / 10 <= 0 || height / 10 <= 0) return;
  const int64_t luma = FrameBrightness(frame, width, height);

  const RegisterDevice registers = RegistersOf(device, clock);

  if (luma > device.MaxLuma) {
    darkCountdown_ = counts;
    // With CalcCounts at 3, the third bright frame in a row gets past this line. The reload
    // precedes the exposure read, so a failed read waits for another full run.
    if (--brightCountdown_ != 0) return;
    brightCountdown_ = counts;
    int32_t step = 0;
    // Without the current step there is nothing to step from.
    if (GetCameraProperty(&registers, kCameraExposureProperty, &step) == 0) return;
    if (step > kDarkenFloorStep) {
      SetExposure(&registers, ExposureValue(step - 1));
      return;
    }
    SwitchGamma(device, kGammaBright);
  } else if (luma < device.MinLuma) {
    brightCountdown_ = counts;
    if (--darkCountdown_ != 0) return;
    darkCountdown_ = counts;
    int32_t step = 0;
    if (GetCameraProperty(&registers, kCameraExposureProperty, &step) == 0) return;
    // From this step up the gamma is left alone too.
    if (step >= kBrightenCeilingStep) return;
    SetExposure(&registers, ExposureValue(step + 1));
    SwitchGamma(device, kGammaDark);
  } else {
    brightCountdown_ = counts;
    darkCountdown_ = counts;
  }
}

}  // namespace sivrek
