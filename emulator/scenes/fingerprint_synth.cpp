#include "emulator/scenes/fingerprint_synth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "emulator/scenes/scene_random.h"

namespace sivrek::emulator {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int32_t kMinSide = 32;
constexpr int32_t kMaxSide = 4096;
constexpr double kMinPeriod = 5.0;
constexpr double kMaxPeriod = 16.0;

// The ridge pattern is grown a little beyond the outline, so that a finger pressed harder than
// usual still shows ridges at its edge.
constexpr double kGrowRadius = 1.12;
// Growth: the pattern starts as noise and is filtered this often with the Gabor filter of its
// local orientation, clipped after each pass.
constexpr int32_t kGrowthPasses = 6;
constexpr double kGrowthGain = 2.2;
constexpr int32_t kOrientationBins = 48;
// The Gabor filter's envelope, in ridge periods: across the ridges and along them.
constexpr double kSigmaAcross = 0.40;
constexpr double kSigmaAlong = 0.55;
// The outline: a superellipse, its lower half longer (the finger goes on below the print).
constexpr double kOutlineExponent = 2.3;

// Element (x, y) of a plane w wide.
std::size_t IndexOf(int32_t x, int32_t y, int32_t w) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
}

double Wrap(double angle) {  // into [0, pi)
  angle = std::fmod(angle, kPi);
  if (angle < 0) angle += kPi;
  if (angle >= kPi) angle = 0.0;
  return angle;
}

// A smooth random field: a few long waves, values in about [-1, 1].
class SmoothField {
 public:
  SmoothField(SceneRandom& random, double wavelength) {
    for (Wave& w : waves_) {
      const double angle = random.Uniform(0.0, 2.0 * kPi);
      const double length = wavelength * random.Uniform(0.7, 1.4);
      w.kx = std::cos(angle) * 2.0 * kPi / length;
      w.ky = std::sin(angle) * 2.0 * kPi / length;
      w.phase = random.Uniform(0.0, 2.0 * kPi);
    }
  }
  double At(double x, double y) const {
    double sum = 0.0;
    for (const Wave& w : waves_) sum += std::sin(w.kx * x + w.ky * y + w.phase);
    return sum / 2.0;
  }

 private:
  struct Wave {
    double kx = 0, ky = 0, phase = 0;
  };
  std::array<Wave, 4> waves_{};
};

struct Singularities {
  std::array<double, 4> x{};
  std::array<double, 4> y{};
  std::array<double, 4> sign{};  // +1 core, -1 delta
  int count = 0;
  void Add(double px, double py, double s) {
    x[static_cast<std::size_t>(count)] = px;
    y[static_cast<std::size_t>(count)] = py;
    sign[static_cast<std::size_t>(count)] = s;
    ++count;
  }
};

// The orientation field. Loops and whorls follow the zero-pole model: half the sum of the angles
// seen from each core minus those seen from each delta, so the ridges turn half a circle around
// a core and run straight across far from the singular points. Arches bend upwards in the middle.
class OrientationField {
 public:
  OrientationField(const FingerprintParams& params, double coreX, double coreY, SceneRandom& random)
      : pattern_(params.pattern),
        coreX_(coreX),
        coreY_(coreY),
        w_(params.width),
        h_(params.height),
        tilt_(random.Uniform(-0.12, 0.12)),
        wobble_(random, 0.9 * std::max(params.width, params.height)) {
    const double side = random.Uniform() < 0.5 ? -1.0 : 1.0;
    switch (pattern_) {
      case FingerprintPattern::kLoop:
        poles_.Add(coreX, coreY, 1.0);
        poles_.Add(coreX + side * random.Uniform(0.22, 0.32) * w_,
                   coreY + random.Uniform(0.30, 0.40) * h_, -1.0);
        break;
      case FingerprintPattern::kWhorl: {
        const double dx = random.Uniform(-0.03, 0.03) * w_;
        poles_.Add(coreX, coreY, 1.0);
        poles_.Add(coreX + dx, coreY + random.Uniform(0.05, 0.08) * h_, 1.0);
        poles_.Add(coreX - random.Uniform(0.30, 0.38) * w_, coreY + random.Uniform(0.30, 0.38) * h_,
                   -1.0);
        poles_.Add(coreX + random.Uniform(0.30, 0.38) * w_, coreY + random.Uniform(0.30, 0.38) * h_,
                   -1.0);
        break;
      }
      case FingerprintPattern::kArch:
        archWidth_ = random.Uniform(0.18, 0.24) * w_;
        archHeight_ = random.Uniform(2.2, 3.0);
        break;
    }
  }

  double At(double x, double y) const {
    double angle = tilt_ + 0.10 * wobble_.At(x, y);
    if (pattern_ == FingerprintPattern::kArch) {
      const double u = (x - coreX_) / archWidth_;
      const double v = (y - coreY_) / (0.35 * h_);
      const double bend = archHeight_ * u * std::exp(-0.5 * u * u) * std::exp(-v * v);
      angle += std::atan(bend);
    } else {
      for (int k = 0; k < poles_.count; ++k) {
        const auto i = static_cast<std::size_t>(k);
        angle += 0.5 * poles_.sign[i] * std::atan2(y - poles_.y[i], x - poles_.x[i]);
      }
    }
    return Wrap(angle);
  }

 private:
  FingerprintPattern pattern_;
  double coreX_, coreY_;
  double w_, h_;
  double tilt_;
  SmoothField wobble_;
  Singularities poles_;
  double archWidth_ = 1.0;
  double archHeight_ = 1.0;
};

// Four floats at once: the growth's filter is most of the work of a print.
constexpr int32_t kLanes = 4;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

Lanes LoadLanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The even Gabor filters of the growth, one per orientation bin, without a constant part.
class GaborBank {
 public:
  explicit GaborBank(double period) {
    const double sa = kSigmaAcross * period;
    const double sl = kSigmaAlong * period;
    radius_ = static_cast<int32_t>(std::ceil(1.75 * std::max(sa, sl)));
    side_ = 2 * radius_ + 1;
    stride_ = (side_ + kLanes - 1) / kLanes * kLanes;  // rows padded with zero taps
    const std::size_t taps = static_cast<std::size_t>(side_) * static_cast<std::size_t>(side_);
    kernels_.assign(
        static_cast<std::size_t>(stride_) * static_cast<std::size_t>(side_) * kOrientationBins,
        0.0f);
    std::vector<double> envelope(taps);
    std::vector<double> wave(taps);
    for (int32_t b = 0; b < kOrientationBins; ++b) {
      const double theta = (b + 0.5) * kPi / kOrientationBins;
      const double c = std::cos(theta);
      const double s = std::sin(theta);
      double sumEnvelope = 0.0;
      double sumWave = 0.0;
      for (int32_t v = -radius_; v <= radius_; ++v) {
        for (int32_t u = -radius_; u <= radius_; ++u) {
          const std::size_t t = static_cast<std::size_t>((v + radius_) * side_ + (u + radius_));
          const double along = u * c + v * s;
          const double across = -u * s + v * c;
          const double e =
              std::exp(-0.5 * (across * across / (sa * sa) + along * along / (sl * sl)));
          envelope[t] = e;
          wave[t] = e * std::cos(2.0 * kPi * across / period);
          sumEnvelope += e;
          sumWave += wave[t];
        }
      }
      // Take the constant part out, so that ridges and valleys keep the same width.
      const double dc = sumWave / sumEnvelope;
      double energy = 0.0;
      for (std::size_t t = 0; t < taps; ++t) {
        wave[t] -= dc * envelope[t];
        energy += std::abs(wave[t]);
      }
      float* k = kernels_.data() + KernelSize() * static_cast<std::size_t>(b);
      for (std::size_t t = 0; t < taps; ++t) {
        const std::size_t row = t / static_cast<std::size_t>(side_);
        const std::size_t column = t % static_cast<std::size_t>(side_);
        k[row * static_cast<std::size_t>(stride_) + column] = static_cast<float>(wave[t] / energy);
      }
    }
  }

  int32_t radius() const { return radius_; }
  int32_t side() const { return side_; }
  int32_t stride() const { return stride_; }  // floats per kernel row, a whole number of lanes
  const float* Kernel(int32_t bin) const {
    return kernels_.data() + KernelSize() * static_cast<std::size_t>(bin);
  }

 private:
  std::size_t KernelSize() const {
    return static_cast<std::size_t>(stride_) * static_cast<std::size_t>(side_);
  }

  int32_t radius_ = 0;
  int32_t side_ = 1;
  int32_t stride_ = kLanes;
  std::vector<float> kernels_;
};

}  // namespace

double ContactAt(double radius, double contact) {
  if (!(contact > 0.0)) return 0.0;
  // The contact is an area: the touching part of the outline grows with its square root.
  const double reach = std::sqrt(std::min(contact, 1.0));
  const double t = (reach - radius) / kPrintEdgeWidth + 0.5;
  return std::clamp(t, 0.0, 1.0);
}

Fingerprint SynthesiseFingerprint(const FingerprintParams& requested) {
  FingerprintParams params = requested;
  params.width = std::clamp(params.width, kMinSide, kMaxSide);
  params.height = std::clamp(params.height, kMinSide, kMaxSide);
  if (!(params.ridgePeriod >= kMinPeriod)) params.ridgePeriod = kMinPeriod;
  params.ridgePeriod = std::min(params.ridgePeriod, kMaxPeriod);

  const int32_t w = params.width;
  const int32_t h = params.height;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  SceneRandom random(SceneRandom::Mix(params.seed, 0x5052494E54ull));  // "PRINT"

  Fingerprint print;
  print.width = w;
  print.height = h;
  print.ridgePeriod = params.ridgePeriod;
  print.pattern = params.pattern;

  // The outline of the fingertip.
  print.centreX = w * (0.5 + random.Uniform(-0.03, 0.03));
  print.centreY = h * (0.50 + random.Uniform(-0.03, 0.03));
  const double semiX = w * random.Uniform(0.38, 0.44);
  const double semiTop = h * random.Uniform(0.40, 0.45);
  const double semiBottom = h * random.Uniform(0.55, 0.62);
  print.radius.resize(n);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const double dx = std::abs(x - print.centreX) / semiX;
      const double dy = std::abs(y - print.centreY) / (y < print.centreY ? semiTop : semiBottom);
      const double r = std::pow(std::pow(dx, kOutlineExponent) + std::pow(dy, kOutlineExponent),
                                1.0 / kOutlineExponent);
      print.radius[IndexOf(x, y, w)] = static_cast<float>(r);
    }
  }

  // The core: near the middle, a little above it.
  print.coreX = print.centreX + w * random.Uniform(-0.06, 0.06);
  print.coreY = print.centreY - h * random.Uniform(0.0, 0.08);
  const OrientationField field(params, print.coreX, print.coreY, random);
  print.orientation.resize(n);
  std::vector<uint8_t> bins(n);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const std::size_t p = IndexOf(x, y, w);
      const double theta = field.At(x, y);
      print.orientation[p] = static_cast<float>(theta);
      bins[p] = static_cast<uint8_t>(std::min<int32_t>(
          kOrientationBins - 1, static_cast<int32_t>(theta / kPi * kOrientationBins)));
    }
  }

  // Growth from noise: each pass keeps what runs along the local orientation at the ridge period.
  const GaborBank bank(params.ridgePeriod);
  const int32_t rad = bank.radius();
  const int32_t side = bank.side();
  const int32_t stride = bank.stride();
  // The pattern with a zero border, so the filter needs no tests; wide enough on the right for
  // the kernel rows' padding.
  const int32_t pw = w + 2 * rad + (stride - side);
  const int32_t ph = h + 2 * rad;
  std::vector<float> pattern(static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph), 0.0f);
  std::vector<float> filtered(n, 0.0f);
  std::vector<uint8_t> active(n);
  auto at = [pw, rad](int32_t x, int32_t y) { return IndexOf(x + rad, y + rad, pw); };
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const std::size_t p = IndexOf(x, y, w);
      active[p] = print.radius[p] <= kGrowRadius ? 1 : 0;
      if (active[p] != 0) pattern[at(x, y)] = static_cast<float>(random.Uniform(-1.0, 1.0));
    }
  }
  for (int32_t pass = 0; pass <= kGrowthPasses; ++pass) {
    double energy = 0.0;
    std::size_t count = 0;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const std::size_t p = IndexOf(x, y, w);
        if (active[p] == 0) continue;
        const float* k = bank.Kernel(bins[p]);
        Lanes acc = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int32_t v = 0; v < side; ++v) {
          const float* row = pattern.data() + at(x - rad, y - rad + v);
          const float* kr = k + static_cast<std::size_t>(v) * static_cast<std::size_t>(stride);
          for (int32_t u = 0; u < stride; u += kLanes)
            acc += LoadLanes(kr + u) * LoadLanes(row + u);
        }
        const float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        filtered[p] = sum;
        energy += static_cast<double>(sum) * sum;
        ++count;
      }
    }
    const double rms = count > 0 ? std::sqrt(energy / static_cast<double>(count)) : 1.0;
    const double scale = rms > 0.0 ? 1.0 / rms : 1.0;
    const bool last = pass == kGrowthPasses;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const std::size_t p = IndexOf(x, y, w);
        if (active[p] == 0) continue;
        const double v = filtered[p] * scale;
        // Clipping makes the pattern settle into ridges of one width; the last pass rounds them.
        pattern[at(x, y)] =
            static_cast<float>(last ? std::tanh(1.3 * v) : std::clamp(kGrowthGain * v, -1.0, 1.0));
      }
    }
  }

  print.ridges.assign(n, 0.0f);
  print.mask.assign(n, 0);
  print.pixels.assign(n, params.tones.background);
  // Ridges are a little fainter where the skin is dry: a slow variation of the contrast.
  const SmoothField dryness(random, 0.6 * std::max(w, h));
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const std::size_t p = IndexOf(x, y, w);
      if (active[p] == 0) continue;
      const double contrast = 0.9 + 0.1 * dryness.At(x, y);
      const float r = static_cast<float>(std::clamp(pattern[at(x, y)] * contrast, -1.0, 1.0));
      print.ridges[p] = r;
      const double contact = ContactAt(print.radius[p], 1.0);
      print.mask[p] = static_cast<uint8_t>(std::lround(255.0 * contact));
      print.pixels[p] = PrintGrey(params.tones, r, contact, 1.0);
    }
  }
  return print;
}

uint8_t PrintGrey(const PrintTones& tones, double ridge, double contact, double pressure) {
  contact = std::clamp(contact, 0.0, 1.0);
  pressure = std::clamp(pressure, 0.0, 1.0);
  // Pressed harder, ridges flatten and widen; touched lightly they are thin and faint.
  const double bias = 0.35 * (pressure - 1.0);
  const double darkness = std::clamp(0.5 + 0.575 * (ridge + bias), 0.0, 1.0);
  const double amplitude = 0.45 + 0.55 * pressure;
  const double skin = tones.valley + amplitude * darkness * (tones.ridge - tones.valley);
  const double v = tones.background + contact * (skin - tones.background);
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0l, 255l));
}

}  // namespace sivrek::emulator
