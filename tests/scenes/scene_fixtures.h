// What the host makes of an emulated raw frame, built from the pipeline's own pieces, and the
// measures the scene tests compare with.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "emulator/capture/emulated_capture.h"
#include "emulator/scenes/finger_scene.h"
#include "emulator/scenes/reader_optics.h"
#include "pipeline/geometry_maps.h"
#include "pipeline/image_transforms.h"
#include "reader/frame_intake.h"
#include "support/optics_cases.h"

namespace sivrek::test {

using emulator::RawFrameMap;
using emulator::ReaderOptics;

// The round trip's measure: the mean absolute difference, in grey levels, between the canvas the
// host delivers and the canvas the scene meant, over the canvas pixels the finger fully covers and
// the host's correction reaches. A correct map stays well below it; a map with a flip forgotten,
// axes swapped or an inversion doubled lands near 50.
inline constexpr double kRoundTripLimit = 12.0;

// A step of the host's way done wrong, to show that the measure catches it.
enum class BrokenStep {
  kNone,
  kPlacementFlip,   // the canvas without PlaceOnCanvas's row reversal
  kSwapAxes,        // the corrected image read with rows and columns exchanged
  kInvertTwice,     // an invertImage reader inverted again after the correction
  kRawOrientation,  // the raw orientation step left out
  kCropFromTop,     // camera kind: the window's cropY counted from the top of the picture
};

inline float GreenWeightOf(const ReaderOptics& optics) {
  return optics.compositeDevice ? kGreenWeightComposite : kGreenWeightPlain;
}

// The cropped frame the intake works on: the camera sample's grey conversion of the window, or
// the USB frame thread's 2 x 2 mean and the crop. `frame` is the FrameSource frame.
inline std::vector<uint8_t> HostCrop(const RawFrameMap& map, std::span<const uint8_t> frame,
                                     BrokenStep broken = BrokenStep::kNone) {
  const Geometry& g = map.geometry();
  std::vector<uint8_t> crop(static_cast<std::size_t>(g.width()) *
                            static_cast<std::size_t>(g.height()));
  if (map.optics().transport == ReaderKind::Camera) {
    std::vector<uint8_t> sample(static_cast<std::size_t>(kSampleBytes));
    emulator::RenderCameraSample(frame, map.frameWidth(), map.frameHeight(), sample);
    const int32_t top = broken == BrokenStep::kCropFromTop
                            ? map.frameHeight() - static_cast<int32_t>(g.cropY) - g.height()
                            : static_cast<int32_t>(g.cropY);
    GreyFromRgb24(sample, crop, static_cast<int32_t>(g.cropX), top, g.width(), g.height(),
                  GreenWeightOf(map.optics()));
  } else {
    std::vector<uint8_t> smoothed(frame.begin(), frame.end());
    Smooth2x2(smoothed, map.frameWidth(), map.frameHeight());
    UsbFrameSink::CropFrame(smoothed, map.frameWidth(), map.frameHeight(),
                            static_cast<int32_t>(g.cropX), static_cast<int32_t>(g.cropY), g.width(),
                            g.height(), crop);
  }
  return crop;
}

// The acceptance sequence's image steps on a cropped frame: raw orientation, correction,
// corrected orientation, placement on a white canvas.
inline std::vector<uint8_t> HostCanvasOfCrop(const RawFrameMap& map, std::vector<uint8_t> crop,
                                             BrokenStep broken = BrokenStep::kNone) {
  const Geometry& g = map.geometry();
  const ReaderOptics& o = map.optics();
  if (g.rawOrientation != 0 && broken != BrokenStep::kRawOrientation) {
    if (o.version >= 8) {
      FlipVertical(crop, g.width(), g.height());
    } else {
      HalfTurn(crop, g.width(), g.height());
    }
  }
  QuadMapCache cache;
  std::vector<uint8_t> corrected(static_cast<std::size_t>(g.correctedWidth) *
                                 static_cast<std::size_t>(g.correctedHeight));
  CorrectGeometry(crop, g, cache, corrected);
  if (broken == BrokenStep::kInvertTwice)
    InvertImage(corrected, g.correctedWidth, g.correctedHeight);
  if (o.verticalCorrected && o.mirrorCorrected) {
    HalfTurn(corrected, g.correctedWidth, g.correctedHeight);
  } else if (o.verticalCorrected) {
    FlipVertical(corrected, g.correctedWidth, g.correctedHeight);
  }
  int32_t w = g.correctedWidth;
  int32_t h = g.correctedHeight;
  if (broken == BrokenStep::kSwapAxes) {
    std::vector<uint8_t> swapped(corrected.size());
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        swapped[static_cast<std::size_t>(x) * static_cast<std::size_t>(h) +
                static_cast<std::size_t>(y)] =
            corrected[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                      static_cast<std::size_t>(x)];
      }
    }
    corrected.swap(swapped);
    std::swap(w, h);
  }
  std::vector<uint8_t> canvas(
      static_cast<std::size_t>(map.canvasWidth()) * static_cast<std::size_t>(map.canvasHeight()),
      255);
  PlaceOnCanvas(corrected, w, h, canvas, map.canvasWidth(), map.canvasHeight());
  if (broken == BrokenStep::kPlacementFlip)
    FlipVertical(canvas, map.canvasWidth(), map.canvasHeight());
  return canvas;
}

inline std::vector<uint8_t> HostCanvas(const RawFrameMap& map, std::span<const uint8_t> frame,
                                       BrokenStep broken = BrokenStep::kNone) {
  return HostCanvasOfCrop(map, HostCrop(map, frame, broken), broken);
}

// The canvas pixels the host's correction fills from the frame: those that differ between a
// black and a white frame.
inline std::vector<uint8_t> ReachedPixels(const RawFrameMap& map) {
  const std::size_t n =
      static_cast<std::size_t>(map.frameWidth()) * static_cast<std::size_t>(map.frameHeight());
  const std::vector<uint8_t> black(n, map.PictureGrey(0));
  const std::vector<uint8_t> white(n, map.PictureGrey(255));
  const std::vector<uint8_t> a = HostCanvas(map, black);
  const std::vector<uint8_t> b = HostCanvas(map, white);
  std::vector<uint8_t> reached(a.size());
  for (std::size_t p = 0; p < a.size(); ++p) reached[p] = a[p] != b[p] ? 255 : 0;
  return reached;
}

struct Comparison {
  double meanAbsDiff = 0.0;
  std::size_t pixels = 0;  // compared
};

// Mean absolute difference over the pixels where both masks are set.
inline Comparison Compare(std::span<const uint8_t> got, std::span<const uint8_t> want,
                          std::span<const uint8_t> maskA, std::span<const uint8_t> maskB) {
  Comparison c;
  double sum = 0.0;
  for (std::size_t p = 0; p < want.size(); ++p) {
    if (maskA[p] == 0 || maskB[p] == 0) continue;
    sum += std::abs(int{got[p]} - int{want[p]});
    ++c.pixels;
  }
  c.meanAbsDiff = c.pixels > 0 ? sum / static_cast<double>(c.pixels) : 0.0;
  return c;
}

inline std::size_t CountSet(std::span<const uint8_t> mask) {
  std::size_t n = 0;
  for (uint8_t v : mask) n += v != 0 ? 1 : 0;
  return n;
}

}  // namespace sivrek::test
