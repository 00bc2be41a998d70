// Synthetic fingerprints for the emulated reader: a ridge pattern grown along an orientation field
// around the print's core (loop, whorl or arch), with a ridge period of a few pixels, inside the
// outline of a fingertip. Everything follows from the seed, so a seed names one finger.
//
// A print is made at the scale of the host's output canvas (280 x 360 by default): pixel (x, y)
// of every plane is element y * width + x, x to the right, y down, the fingertip at the top.
#pragma once

#include <cstdint>
#include <vector>

namespace sivrek::emulator {

enum class FingerprintPattern { kLoop, kWhorl, kArch };

// Grey levels of a print on the empty sensor.
struct PrintTones {
  uint8_t background = 246;  // the sensor where nothing touches it
  uint8_t valley = 222;      // skin between two ridges
  uint8_t ridge = 28;        // the middle of a ridge
};

struct FingerprintParams {
  uint64_t seed = 1;
  int32_t width = 280;
  int32_t height = 360;
  double ridgePeriod = 9.0;  // pixels from one ridge to the next, kept within [5, 16]
  FingerprintPattern pattern = FingerprintPattern::kLoop;
  PrintTones tones;  // the tones of `pixels`
};

struct Fingerprint {
  int32_t width = 0;
  int32_t height = 0;
  double ridgePeriod = 0.0;
  FingerprintPattern pattern = FingerprintPattern::kLoop;
  double coreX = 0.0;  // the upper core (the only one of a loop; the arch's summit)
  double coreY = 0.0;
  double centreX = 0.0;  // the middle of the fingertip's outline
  double centreY = 0.0;

  // The ridge pattern, per pixel in [-1, 1]: 1 on the middle of a ridge, -1 in a valley. It is
  // grown a little beyond the outline, 0 further out.
  std::vector<float> ridges;
  // The direction the ridges run in, per pixel, in radians in [0, pi): 0 along x, pi / 2 along y.
  std::vector<float> orientation;
  // Distance from the outline's centre in units of the outline: 0 in the middle, 1 on the edge.
  std::vector<float> radius;
  // 255 where the finger touches, 0 where it does not, a soft edge between.
  std::vector<uint8_t> mask;
  // The print on the empty sensor, in the tones it was grown with: ridges dark.
  std::vector<uint8_t> pixels;

  std::size_t size() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
};

// Width of the outline's soft edge, in units of the outline's radius.
inline constexpr double kPrintEdgeWidth = 0.035;

// How far the finger touches for a given contact (0 none, 1 the whole outline): 1 inside the
// contact, 0 outside, soft in between. `radius` as in Fingerprint::radius.
double ContactAt(double radius, double contact);

// The grey level of one point of a finger: `ridge` from Fingerprint::ridges, `contact` from
// ContactAt (0 shows the background), `pressure` in [0, 1] (1 a firm press: full contrast; less:
// fainter, thinner ridges).
uint8_t PrintGrey(const PrintTones& tones, double ridge, double contact, double pressure);

// Grows the print `params` describe. Sizes below 32 x 32 or above 4096 x 4096 are raised or lowered
// to those limits.
Fingerprint SynthesiseFingerprint(const FingerprintParams& params);

}  // namespace sivrek::emulator
