// The synthetic prints: the same seed gives the same print, and what is grown is a fingerprint's
// ridge pattern: the period asked for, dark ridges with contrast, ridges running along the
// orientation field, which turns around a core as a loop's or a whorl's does.
#include "emulator/scenes/fingerprint_synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

namespace sivrek::test {
namespace {

using emulator::Fingerprint;
using emulator::FingerprintParams;
using emulator::FingerprintPattern;
using emulator::SynthesiseFingerprint;

constexpr double kPi = std::numbers::pi;

// Prints are grown once per set of parameters for the whole test program.
const Fingerprint& PrintOf(uint64_t seed, double period, FingerprintPattern pattern) {
  static std::map<std::tuple<uint64_t, double, int>, std::unique_ptr<Fingerprint>> prints;
  auto& slot = prints[{seed, period, static_cast<int>(pattern)}];
  if (!slot) {
    FingerprintParams params;
    params.seed = seed;
    params.ridgePeriod = period;
    params.pattern = pattern;
    slot = std::make_unique<Fingerprint>(SynthesiseFingerprint(params));
  }
  return *slot;
}

double Pixel(const Fingerprint& f, double x, double y) {  // bilinear, clamped
  x = std::clamp(x, 0.0, f.width - 1.001);
  y = std::clamp(y, 0.0, f.height - 1.001);
  const int x0 = static_cast<int>(x);
  const int y0 = static_cast<int>(y);
  const double fx = x - x0;
  const double fy = y - y0;
  auto at = [&](int xx, int yy) {
    return static_cast<double>(f.pixels[static_cast<std::size_t>(yy * f.width + xx)]);
  };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
         fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

// The ridge direction seen in the pixels around (cx, cy): the structure tensor of the gradients
// in a square of side 2r + 1, turned by a quarter (ridges run across the gradient).
struct LocalRidges {
  double direction = 0;  // radians in [0, pi)
  double coherence = 0;  // 0 no direction, 1 one direction only
};

LocalRidges RidgesAround(const Fingerprint& f, int cx, int cy, int r) {
  double gxx = 0, gyy = 0, gxy = 0;
  for (int y = cy - r; y <= cy + r; ++y) {
    for (int x = cx - r; x <= cx + r; ++x) {
      const double gx = Pixel(f, x + 1, y) - Pixel(f, x - 1, y);
      const double gy = Pixel(f, x, y + 1) - Pixel(f, x, y - 1);
      gxx += gx * gx;
      gyy += gy * gy;
      gxy += gx * gy;
    }
  }
  LocalRidges l;
  const double gradient = 0.5 * std::atan2(2 * gxy, gxx - gyy);
  l.direction = std::fmod(gradient + kPi / 2 + 2 * kPi, kPi);
  const double sum = gxx + gyy;
  l.coherence = sum > 0 ? std::sqrt((gxx - gyy) * (gxx - gyy) + 4 * gxy * gxy) / sum : 0;
  return l;
}

// Difference of two directions of lines, in (-pi/2, pi/2].
double LineAngleDiff(double a, double b) {
  double d = std::fmod(a - b, kPi);
  if (d > kPi / 2) d -= kPi;
  if (d <= -kPi / 2) d += kPi;
  return d;
}

// The ridge period around (cx, cy): a profile across the ridges, the distance between its first
// and last crossing of its mean divided by the half periods between them.
double PeriodAround(const Fingerprint& f, int cx, int cy, double direction) {
  const double nx = -std::sin(direction);
  const double ny = std::cos(direction);
  constexpr int kHalf = 24;
  std::vector<double> profile;
  for (int t = -kHalf; t <= kHalf; ++t) profile.push_back(Pixel(f, cx + t * nx, cy + t * ny));
  double mean = 0;
  for (double v : profile) mean += v;
  mean /= static_cast<double>(profile.size());
  std::vector<double> crossings;
  for (std::size_t t = 1; t < profile.size(); ++t) {
    const double a = profile[t - 1] - mean;
    const double b = profile[t] - mean;
    if ((a < 0) != (b < 0)) crossings.push_back(static_cast<double>(t - 1) + a / (a - b));
  }
  if (crossings.size() < 3) return 0;
  return 2.0 * (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool FullyInside(const Fingerprint& f, int cx, int cy, int r) {
  for (int y = cy - r; y <= cy + r; y += 2) {
    for (int x = cx - r; x <= cx + r; x += 2) {
      if (x < 0 || y < 0 || x >= f.width || y >= f.height) return false;
      if (f.mask[static_cast<std::size_t>(y * f.width + x)] != 255) return false;
    }
  }
  return true;
}

double DistanceToCore(const Fingerprint& f, int x, int y) {
  return std::hypot(x - f.coreX, y - f.coreY);
}

TEST(FingerprintSynth, SameSeedSamePrintOtherSeedOtherPrint) {
  FingerprintParams params;
  params.seed = 77;
  const Fingerprint a = SynthesiseFingerprint(params);
  const Fingerprint b = SynthesiseFingerprint(params);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_EQ(a.ridges, b.ridges);
  EXPECT_EQ(a.mask, b.mask);
  EXPECT_EQ(a.coreX, b.coreX);

  params.seed = 78;
  const Fingerprint c = SynthesiseFingerprint(params);
  std::size_t covered = 0;
  std::size_t differ = 0;
  for (std::size_t p = 0; p < a.size(); ++p) {
    if (a.mask[p] != 255 || c.mask[p] != 255) continue;
    ++covered;
    differ += std::abs(int{a.pixels[p]} - int{c.pixels[p]}) > 40 ? 1 : 0;
  }
  ASSERT_GT(covered, a.size() / 3);
  EXPECT_GT(differ, covered / 4) << "another seed must give another ridge pattern";
}

TEST(FingerprintSynth, SizeAndOutlineOfAFingertip) {
  const Fingerprint& f = PrintOf(1, 9.0, FingerprintPattern::kLoop);
  ASSERT_EQ(f.width, 280);
  ASSERT_EQ(f.height, 360);
  for (const auto* plane : {&f.pixels, &f.mask}) EXPECT_EQ(plane->size(), f.size());
  EXPECT_EQ(f.ridges.size(), f.size());
  EXPECT_EQ(f.orientation.size(), f.size());
  // Touching in the middle, free at the upper corners, most of the canvas covered.
  EXPECT_EQ(f.mask[static_cast<std::size_t>(180 * 280 + 140)], 255);
  EXPECT_EQ(f.mask[0], 0);
  EXPECT_EQ(f.mask[279], 0);
  const double share = static_cast<double>(std::count(f.mask.begin(), f.mask.end(), 255)) /
                       static_cast<double>(f.size());
  EXPECT_GT(share, 0.45);
  EXPECT_LT(share, 0.85);
  // Outside the finger: the empty sensor's background.
  EXPECT_EQ(f.pixels[0], emulator::PrintTones{}.background);
}

struct RidgeCase {
  double period;
  FingerprintPattern pattern;
  uint64_t seed;
};

class RidgePattern : public ::testing::TestWithParam<RidgeCase> {};

TEST_P(RidgePattern, PeriodContrastAndOrientation) {
  const RidgeCase c = GetParam();
  const Fingerprint& f = PrintOf(c.seed, c.period, c.pattern);
  ASSERT_EQ(f.ridgePeriod, c.period);

  // Dark ridges on bright skin, about as wide as the valleys between them.
  double ridgeSum = 0, valleySum = 0;
  std::size_t ridgeCount = 0, valleyCount = 0, dark = 0, covered = 0;
  const emulator::PrintTones tones;
  const int middle = (tones.valley + tones.ridge) / 2;
  for (std::size_t p = 0; p < f.size(); ++p) {
    if (f.mask[p] != 255) continue;
    ++covered;
    dark += f.pixels[p] < middle ? 1 : 0;
    if (f.ridges[p] > 0.5f) {
      ridgeSum += f.pixels[p];
      ++ridgeCount;
    } else if (f.ridges[p] < -0.5f) {
      valleySum += f.pixels[p];
      ++valleyCount;
    }
  }
  ASSERT_GT(ridgeCount, 0u);
  ASSERT_GT(valleyCount, 0u);
  EXPECT_GT(valleySum / valleyCount - ridgeSum / ridgeCount, 90.0) << "ridges must be dark";
  const double duty = static_cast<double>(dark) / static_cast<double>(covered);
  EXPECT_GT(duty, 0.35);
  EXPECT_LT(duty, 0.65);

  // Away from the singular points: the period seen in the pixels, and ridges that run where the
  // orientation field says.
  std::vector<double> periods;
  std::vector<double> deviations;
  for (int y = 20; y < f.height - 20; y += 16) {
    for (int x = 20; x < f.width - 20; x += 16) {
      if (!FullyInside(f, x, y, 26) || DistanceToCore(f, x, y) < 40) continue;
      const LocalRidges l = RidgesAround(f, x, y, 8);
      if (l.coherence < 0.5) continue;  // a minutia or a bend in the block
      const double period = PeriodAround(f, x, y, l.direction);
      if (period > 0) periods.push_back(period);
      deviations.push_back(std::abs(
          LineAngleDiff(l.direction, f.orientation[static_cast<std::size_t>(y * f.width + x)])));
    }
  }
  ASSERT_GT(periods.size(), 30u);
  const double period = Median(periods);
  EXPECT_NEAR(period, c.period, 0.4);
  EXPECT_GE(period, 7.5);
  EXPECT_LE(period, 10.5);
  EXPECT_LT(Median(deviations), 8.0 * kPi / 180.0);
}

std::string RidgeCaseName(const ::testing::TestParamInfo<RidgeCase>& p) {
  const char* pattern = p.param.pattern == FingerprintPattern::kLoop    ? "loop"
                        : p.param.pattern == FingerprintPattern::kWhorl ? "whorl"
                                                                        : "arch";
  return std::string(pattern) + "_period" + std::to_string(static_cast<int>(p.param.period));
}

INSTANTIATE_TEST_SUITE_P(Prints, RidgePattern,
                         ::testing::Values(RidgeCase{8.0, FingerprintPattern::kLoop, 3},
                                           RidgeCase{9.0, FingerprintPattern::kLoop, 1},
                                           RidgeCase{10.0, FingerprintPattern::kLoop, 4},
                                           RidgeCase{9.0, FingerprintPattern::kWhorl, 5},
                                           RidgeCase{9.0, FingerprintPattern::kArch, 6}),
                         RidgeCaseName);

// The sum of the turns of the ridge direction seen in the pixels along a circle, in half turns:
// 1 around a core, 2 around the two cores of a whorl, 0 around a point of an arch.
double HalfTurnsAround(const Fingerprint& f, double cx, double cy, double radius) {
  constexpr int kSteps = 72;
  double total = 0;
  double previous = 0;
  for (int k = 0; k <= kSteps; ++k) {
    const double a = 2 * kPi * k / kSteps;
    const LocalRidges l = RidgesAround(f, static_cast<int>(std::lround(cx + radius * std::cos(a))),
                                       static_cast<int>(std::lround(cy + radius * std::sin(a))), 5);
    if (k > 0) total += LineAngleDiff(l.direction, previous);
    previous = l.direction;
  }
  return total / kPi;
}

TEST(FingerprintSynth, RidgesTurnAroundTheCore) {
  const Fingerprint& loop = PrintOf(1, 9.0, FingerprintPattern::kLoop);
  EXPECT_NEAR(std::abs(HalfTurnsAround(loop, loop.coreX, loop.coreY, 24)), 1.0, 0.25);
  const Fingerprint& whorl = PrintOf(5, 9.0, FingerprintPattern::kWhorl);
  EXPECT_NEAR(std::abs(HalfTurnsAround(whorl, whorl.coreX, whorl.coreY + 10, 40)), 2.0, 0.25);
  const Fingerprint& arch = PrintOf(6, 9.0, FingerprintPattern::kArch);
  EXPECT_NEAR(HalfTurnsAround(arch, arch.coreX, arch.coreY, 30), 0.0, 0.25);
}

TEST(FingerprintSynth, PrintGreyFollowsContactAndPressure) {
  const emulator::PrintTones tones;
  // No contact: the background; full contact, firm press: ridge and valley levels.
  EXPECT_EQ(emulator::PrintGrey(tones, 1.0, 0.0, 1.0), tones.background);
  EXPECT_EQ(emulator::PrintGrey(tones, 1.0, 1.0, 1.0), tones.ridge);
  EXPECT_EQ(emulator::PrintGrey(tones, -1.0, 1.0, 1.0), tones.valley);
  // A light touch: fainter ridges.
  EXPECT_GT(emulator::PrintGrey(tones, 1.0, 1.0, 0.3), tones.ridge + 40);
  // Contact grows from the middle of the outline.
  EXPECT_EQ(emulator::ContactAt(0.2, 1.0), 1.0);
  EXPECT_EQ(emulator::ContactAt(0.9, 0.25), 0.0);
  EXPECT_EQ(emulator::ContactAt(0.3, 0.25), 1.0);
  EXPECT_EQ(emulator::ContactAt(0.0, 0.0), 0.0);
}

}  // namespace
}  // namespace sivrek::test
