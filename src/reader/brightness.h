// Brightness control of the camera kind: readers of internal model 6 keep the picture of an empty
// sensor inside a brightness band. After CalcCounts frames in a row above MaxLuma the exposure is
// made one step darker (or, once the exposure is at step -5 or below, the gamma is set to 100);
// after CalcCounts frames in a row below MinLuma, at exposure steps below -4, the exposure is made
// one step brighter and the gamma set to 160.
#pragma once

#include <cstdint>
#include <span>

#include "platform/clock.h"
#include "reader/reader_device.h"

namespace sivrek {

inline constexpr int32_t kBrightnessModel = 6;
inline constexpr int32_t kDarkenFloorStep = -5;  // at or below: gamma instead of exposure
inline constexpr int32_t kBrightenCeilingStep = -4;
inline constexpr int32_t kGammaBright = 100;
inline constexpr int32_t kGammaDark = 160;

// The brightness value of a frame: about 100 times its mean grey value, from every row and column
// but the last, divided by the number of 10 x 10 tiles. 0 for a frame smaller than one tile, or
// when `frame` holds fewer than width x height bytes.
int64_t FrameBrightness(std::span<const uint8_t> frame, int32_t width, int32_t height);

// The countdowns run across frames and captures for the life of the process; the host owns one.
// Called only on the thread that runs the camera intake.
class BrightnessControl {
 public:
  void AdjustBrightness(std::span<const uint8_t> frame, int32_t width, int32_t height,
                        ReaderDevice& device, Clock& clock);

  int32_t brightCountdown() const { return brightCountdown_; }
  int32_t darkCountdown() const { return darkCountdown_; }

 private:
  bool started_ = false;
  int32_t brightCountdown_ = 0;
  int32_t darkCountdown_ = 0;
};

}  // namespace sivrek
