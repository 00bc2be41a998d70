#include "emulator/scenes/reader_optics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "registers/eeprom_map.h"

namespace sivrek::emulator {
namespace {

constexpr uint32_t kFlipLayoutVersion = 8;  // from this layout on the raw orientation is a flip
constexpr uint8_t kGeometryModeErased = 255;
constexpr uint16_t kErasedWord = 0xFFFF;  // an erased layout version counts as 0
constexpr float kGreenWeightComposite = 1.0f;
constexpr float kGreenWeightPlain = 1.4f;
constexpr int32_t kOneColumn = 4096;  // TrapezoidMap's fixed point
constexpr double kTiny = 1e-9;
// The host's 2 x 2 mean of the USB kinds passes a ridge of period T with cos(pi / T) of its
// contrast along each axis, and its harmonics with less. Each axis of the window is sharpened
// beforehand with the three taps (-a, 1 + 2a, -a), a in 256ths: the value that brings ridges of
// about 9 pixels back closest (it halves the mean difference the smoothing leaves).
constexpr int32_t kSharpen = 85;

// ÷ of the reader's calibration arithmetic: truncating toward zero (C++ integer division).
int64_t Div(int64_t a, int64_t b) { return b == 0 ? 0 : a / b; }
int64_t Half(int64_t v) { return v / 2; }

}  // namespace

int32_t FrameWidthOf(ReaderKind transport) {
  return transport == ReaderKind::UsbKind2 ? kRawFrameWidthKind2 : kRawFrameWidth;
}

int32_t FrameHeightOf(ReaderKind) { return kRawFrameHeight; }

ReaderOptics OpticsOf(const EepromContents& contents, ReaderKind transport, int32_t productId) {
  ReaderOptics optics;
  optics.transport = transport;
  optics.calibration = contents.calibration;
  optics.version = contents.version == kErasedWord ? 0 : contents.version;
  optics.productId = productId;
  const bool hasMode = optics.version >= kGeometryLayoutVersion;
  optics.geometryMode =
      !hasMode || contents.geometryMode == kGeometryModeErased ? 1 : contents.geometryMode;
  return optics;
}

ParamBlock ParamBlockOf(const ReaderOptics& optics) {
  ParamBlock block{};
  std::copy(optics.calibration.begin(), optics.calibration.end(), block.begin());
  uint32_t sum = 1;
  for (std::size_t k = 0; k + 1 < block.size(); ++k) sum += block[k];
  block[block.size() - 1] = static_cast<uint16_t>(sum & kParamChecksumMask);
  return block;
}

uint8_t CameraGrey(uint8_t g, float greenWeight) {
  const int32_t r = g;
  const int32_t gg = g;
  const int32_t b = g;
  const float t = 3 * r + 6 * greenWeight * gg + b;  // single precision, in this order
  const int32_t v = static_cast<int32_t>(t) / 10;
  return static_cast<uint8_t>(std::min(v, 255));
}

RawFrameMap::RawFrameMap(const ReaderOptics& optics) : optics_(optics) {
  frameWidth_ = FrameWidthOf(optics.transport);
  frameHeight_ = FrameHeightOf(optics.transport);

  GeometryInputs in;
  in.paramBlock = ParamBlockOf(optics);
  in.productId = optics.productId;
  in.geometryMode = optics.geometryMode;
  in.frameWidth = frameWidth_;
  in.frameHeight = frameHeight_;
  GeometrySetup(in, geometry_, nullptr);
  canvasWidth_ = geometry_.canvasWidth > 0 ? geometry_.canvasWidth : kCanvasWidthWide;
  canvasHeight_ = geometry_.canvasHeight > 0 ? geometry_.canvasHeight : kCanvasHeight;

  // The picture values of the camera kind: for each host grey the picture grey whose conversion
  // comes nearest (the lower one on a tie).
  if (optics.transport == ReaderKind::Camera) {
    const float weight = optics.compositeDevice ? kGreenWeightComposite : kGreenWeightPlain;
    for (int32_t want = 0; want < 256; ++want) {
      int32_t best = 0;
      int32_t bestError = 1 << 30;
      for (int32_t g = 0; g < 256; ++g) {
        const int32_t error = std::abs(CameraGrey(static_cast<uint8_t>(g), weight) - want);
        if (error < bestError) {
          bestError = error;
          best = g;
        }
      }
      pictureTone_[static_cast<std::size_t>(want)] = static_cast<uint8_t>(best);
    }
  } else {
    for (std::size_t v = 0; v < pictureTone_.size(); ++v) pictureTone_[v] = static_cast<uint8_t>(v);
  }

  taps_.assign(static_cast<std::size_t>(frameWidth_) * static_cast<std::size_t>(frameHeight_),
               Tap{});
  if (corrected()) {
    BuildCorrected();
  } else {
    BuildPlain();
  }
}

void RawFrameMap::BuildPlain() {
  planeWidth_ = canvasWidth_;
  planeHeight_ = canvasHeight_;
  canvasX_ = 0;
  canvasY_ = 0;
  windowLeft_ = 0;
  windowTop_ = 0;
  invert_ = false;
  const int32_t left = (frameWidth_ - canvasWidth_) / 2;
  const int32_t top = (frameHeight_ - canvasHeight_) / 2;
  for (int32_t y = 0; y < frameHeight_; ++y) {
    for (int32_t x = 0; x < frameWidth_; ++x) {
      const int32_t px = x - left;
      const int32_t py = y - top;
      if (px < 0 || py < 0 || px >= planeWidth_ || py >= planeHeight_) continue;
      Tap& tap = taps_[static_cast<std::size_t>(y) * static_cast<std::size_t>(frameWidth_) +
                       static_cast<std::size_t>(x)];
      tap.index = py * planeWidth_ + px;
    }
  }
}

void RawFrameMap::BuildCorrected() {
  const Geometry& g = geometry_;
  const int64_t w = g.width();
  const int64_t h = g.height();
  const int64_t w2 = g.correctedWidth;
  const int64_t h2 = g.correctedHeight;
  const int64_t cw = canvasWidth_;
  const int64_t ch = canvasHeight_;
  invert_ = g.invertImage != 0;

  // PlaceOnCanvas: corrected column j' goes to canvas column j' - dx, corrected row i' to canvas
  // row rowBase - i'.
  const int64_t dx = (w2 - cw) / 2;
  const int64_t dy = (h2 - ch) / 2;
  const int64_t rowBase = dy >= 0 ? dy + ch - 1 : h2 - 1 - dy;
  const int64_t minCol = std::min<int64_t>(0, -dx);
  const int64_t maxCol = std::max<int64_t>(cw - 1, w2 - 1 - dx);
  const int64_t minRow = std::min<int64_t>(0, rowBase - (h2 - 1));
  const int64_t maxRow = std::max<int64_t>(ch - 1, rowBase);
  canvasX_ = static_cast<int32_t>(-minCol);
  canvasY_ = static_cast<int32_t>(-minRow);
  planeWidth_ = static_cast<int32_t>(maxCol - minCol + 1);
  planeHeight_ = static_cast<int32_t>(maxRow - minRow + 1);

  const bool usb = optics_.transport != ReaderKind::Camera;
  windowLeft_ = static_cast<int32_t>(g.cropX);
  windowTop_ = usb ? static_cast<int32_t>(g.cropY)
                   : frameHeight_ - static_cast<int32_t>(g.cropY) - g.height();
  sampleShift_ = usb ? -0.5 : 0.0;

  if (g.geometryMode == kTrapezoidMode) {
    // TrapezoidMap's constants, with the calibration's integer arithmetic.
    const int64_t r = g.nearRight;
    const int64_t l = g.nearLeft;
    const int64_t s = g.trapezoidSpan;
    const int64_t d = w - r + l;
    const int64_t k = Div(w * h2 + Half(d), d);
    const int64_t a = Div(h * (r - l) + Half(d), d);
    const int64_t b = Div(h2 * (r - l) * w + s * d, 2 * s * d);
    const int64_t e = Div(2 * (r - l) * (-l) + Half(d), d);
    const int64_t m = Half(w2 - s);
    tK_ = static_cast<double>(k);
    tA_ = static_cast<double>(a);
    tB_ = static_cast<double>(b);
    tE_ = static_cast<double>(e);
    tM_ = static_cast<double>(m);
    tL_ = static_cast<double>(l);

    // Which output rows read which source row: a source row read by exactly one output row is
    // rendered for that row's own position and step, so the correction gives it back exactly.
    std::vector<int32_t> readers(static_cast<std::size_t>(h), 0);
    trapezoidRows_.assign(static_cast<std::size_t>(h), TrapezoidRowFit{});
    for (int64_t i = 0; i < h2; ++i) {
      const int64_t n = k - i;
      if (n == 0) break;
      const int64_t y = Div(a * i + Half(n), n);
      if (y >= h) break;
      if (y < 0) continue;
      const int64_t step = Div(b * 8192 + Half(n), n);
      const int64_t x0 = l * kOneColumn + Div(e * i * 2048 - b * 8192 * m + Half(n), n);
      TrapezoidRowFit& fit = trapezoidRows_[static_cast<std::size_t>(y)];
      int32_t& count = readers[static_cast<std::size_t>(y)];
      fit.i += static_cast<double>(i);
      fit.x0 += static_cast<double>(x0);
      fit.step += static_cast<double>(step);
      ++count;
    }
    for (std::size_t y = 0; y < trapezoidRows_.size(); ++y) {
      TrapezoidRowFit& fit = trapezoidRows_[y];
      if (readers[y] == 0) continue;
      fit.i /= readers[y];
      fit.x0 /= readers[y];
      fit.step /= readers[y];
      fit.known = true;
    }
    for (std::size_t y = 0; y < trapezoidRows_.size(); ++y) {
      if (readers[y] != 0) continue;  // rows no output row reads: the continuous form
      TrapezoidRowFit& fit = trapezoidRows_[y];
      const double yy = static_cast<double>(y);
      if (std::abs(tA_ + yy) < kTiny) continue;
      fit.i = tK_ * yy / (tA_ + yy);
      const double n = tK_ - fit.i;
      if (std::abs(n) < kTiny) continue;
      fit.x0 = tL_ * kOneColumn + (tE_ * fit.i * 2048 - tB_ * 8192 * tM_) / n;
      fit.step = tB_ * 8192 / n;
      fit.known = true;
    }
  } else {
    const std::array<int32_t, 8>& c = g.mapCoefficients;
    const double dX = static_cast<double>(c[0]) - c[2];
    const double dY = static_cast<double>(c[6]) - c[4];
    qDx_ = dX;
    qDy_ = dY;
    qQ_ = static_cast<double>(c[4]) * c[2] - static_cast<double>(c[0]) * c[6];
    qC4_ = c[4];
    // den(i) = qA + qB i; num(i) = qC + qD i; the source row of output row i is num / den.
    qA_ = -static_cast<double>(h2) * dX;
    qB_ = dY + dX;
    qC_ = -static_cast<double>(h2) * dX * c[5];
    qD_ = dX * c[5] + dY * c[1];
  }

  const double pw = planeWidth_;
  const double ph = planeHeight_;
  for (int32_t y = 0; y < g.height(); ++y) {
    for (int32_t x = 0; x < g.width(); ++x) {
      // The window position this pixel shows, before the host's 2 x 2 mean for the USB kinds.
      const double sx = x + sampleShift_;
      const double sy = y + sampleShift_;
      // The raw orientation step of the host comes before the correction.
      double qx = sx;
      double qy = sy;
      if (g.rawOrientation != 0) {
        qy = static_cast<double>(h - 1) - sy;
        if (optics_.version < kFlipLayoutVersion) qx = static_cast<double>(w - 1) - sx;
      }
      double j = 0;
      double i = 0;
      if (!SourceToCorrected(qx, qy, j, i)) continue;
      // The corrected orientation step.
      if (optics_.verticalCorrected) {
        i = static_cast<double>(h2 - 1) - i;
        if (optics_.mirrorCorrected) j = static_cast<double>(w2 - 1) - j;
      }
      const double px = j - static_cast<double>(dx) + canvasX_;
      const double py = static_cast<double>(rowBase) - i + canvasY_;
      if (!(px >= 0.0 && py >= 0.0 && px <= pw - 1.0 && py <= ph - 1.0)) continue;
      const auto fxFixed = static_cast<int64_t>(std::lround(px * 256.0));
      const auto fyFixed = static_cast<int64_t>(std::lround(py * 256.0));
      int64_t x0 = fxFixed >> 8;
      int64_t y0 = fyFixed >> 8;
      int64_t fx = fxFixed & 255;
      int64_t fy = fyFixed & 255;
      if (x0 > planeWidth_ - 2) {
        x0 = planeWidth_ - 2;
        fx = 255;
      }
      if (y0 > planeHeight_ - 2) {
        y0 = planeHeight_ - 2;
        fy = 255;
      }
      Tap& tap =
          taps_[static_cast<std::size_t>(windowTop_ + y) * static_cast<std::size_t>(frameWidth_) +
                static_cast<std::size_t>(windowLeft_ + x)];
      tap.index = static_cast<int32_t>(y0 * planeWidth_ + x0);
      tap.fx = static_cast<uint8_t>(fx);
      tap.fy = static_cast<uint8_t>(fy);
    }
  }
}

bool RawFrameMap::SourceToCorrected(double qx, double qy, double& j, double& i) const {
  return geometry_.geometryMode == kTrapezoidMode ? TrapezoidInverse(qx, qy, j, i)
                                                  : QuadInverse(qx, qy, j, i);
}

// TrapezoidMap: output row i reads source row y = A i / (K - i), and its column j the source
// position x = x0 + j step (4096ths), x0 = L 4096 + (E i 2048 - B 8192 M) / (K - i),
// step = B 8192 / (K - i). Backwards: per source row the output row and its x0 and step (exact
// for the rows the correction reads), j = (4096 x - x0) / step, rows in between interpolated.
bool RawFrameMap::TrapezoidInverse(double qx, double qy, double& j, double& i) const {
  const double rowFloor = std::floor(qy);
  const double t = qy - rowFloor;
  double jj[2] = {0, 0};
  double ii[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const double row = rowFloor + k;
    TrapezoidRowFit fit;
    if (row >= 0 && row < static_cast<double>(trapezoidRows_.size())) {
      fit = trapezoidRows_[static_cast<std::size_t>(row)];
    } else {
      if (std::abs(tA_ + row) < kTiny) return false;
      fit.i = tK_ * row / (tA_ + row);
      const double n = tK_ - fit.i;
      if (std::abs(n) < kTiny) return false;
      fit.x0 = tL_ * kOneColumn + (tE_ * fit.i * 2048 - tB_ * 8192 * tM_) / n;
      fit.step = tB_ * 8192 / n;
      fit.known = true;
    }
    if (!fit.known || std::abs(fit.step) < kTiny) return false;
    ii[k] = fit.i;
    jj[k] = (qx * kOneColumn - fit.x0) / fit.step;
  }
  i = ii[0] + t * (ii[1] - ii[0]);
  j = jj[0] + t * (jj[1] - jj[0]);
  return true;
}

// QuadMap: output row i reads source row num(i) / den(i), and column j (through
// t = j dY / W') the source column (-i Q - (t + c4) H' dX) / den(i). Backwards: i from the row,
// t from the column, j = t W' / dY.
bool RawFrameMap::QuadInverse(double qx, double qy, double& j, double& i) const {
  const double h2 = geometry_.correctedHeight;
  const double w2 = geometry_.correctedWidth;
  const double below = qy * qB_ - qD_;
  if (std::abs(below) < kTiny || std::abs(qDx_) < kTiny || std::abs(qDy_) < kTiny) return false;
  i = (qC_ - qy * qA_) / below;
  const double den = qA_ + qB_ * i;
  const double t = (-i * qQ_ - qx * den) / (h2 * qDx_) - qC4_;
  j = t * w2 / qDy_;
  return std::isfinite(i) && std::isfinite(j);
}

bool RawFrameMap::PlanePosition(int32_t x, int32_t y, double& px, double& py) const {
  if (x < 0 || y < 0 || x >= frameWidth_ || y >= frameHeight_) return false;
  const Tap& tap = taps_[static_cast<std::size_t>(y) * static_cast<std::size_t>(frameWidth_) +
                         static_cast<std::size_t>(x)];
  if (tap.index < 0) return false;
  px = tap.index % planeWidth_ + tap.fx / 256.0;
  py = tap.index / planeWidth_ + tap.fy / 256.0;
  return true;
}

bool RawFrameMap::Resample(std::span<const uint8_t> plane, uint8_t background,
                           std::span<uint8_t> raw) const {
  const std::size_t planeSize =
      static_cast<std::size_t>(planeWidth_) * static_cast<std::size_t>(planeHeight_);
  if (plane.size() < planeSize || raw.size() < taps_.size()) return false;
  const uint8_t flip = invert_ ? 255 : 0;
  const std::size_t pw = static_cast<std::size_t>(planeWidth_);
  for (std::size_t p = 0; p < taps_.size(); ++p) {
    const Tap& tap = taps_[p];
    uint32_t v = background;
    if (tap.index >= 0) {
      const uint8_t* q = plane.data() + tap.index;
      const uint32_t fx = tap.fx;
      const uint32_t fy = tap.fy;
      // A zero fraction reads no neighbour: taps on the plane's last column or row have one.
      const uint32_t top = fx != 0 ? q[0] * (256 - fx) + q[1] * fx : q[0] * 256u;
      uint32_t bottom = 0;
      if (fy != 0) bottom = fx != 0 ? q[pw] * (256 - fx) + q[pw + 1] * fx : q[pw] * 256u;
      v = (top * (256 - fy) + bottom * fy + 32768) >> 16;
    }
    raw[p] = static_cast<uint8_t>(v ^ flip);  // 255 - v when inverted
  }
  return true;
}

}  // namespace sivrek::emulator

namespace sivrek::emulator {

void RawFrameMap::CompensateSmoothing(std::span<uint8_t> raw, std::span<int16_t> scratch) const {
  if (optics_.transport == ReaderKind::Camera || !corrected()) return;
  const std::size_t fw = static_cast<std::size_t>(frameWidth_);
  const std::size_t n = fw * static_cast<std::size_t>(frameHeight_);
  if (raw.size() < n || scratch.size() < n) return;
  const int32_t left = windowLeft_;
  const int32_t top = windowTop_;
  const int32_t right = windowLeft_ + geometry_.width();  // one past
  const int32_t bottom = windowTop_ + geometry_.height();
  // Across: into scratch, 256ths.
  for (int32_t y = top; y < bottom; ++y) {
    const uint8_t* row = raw.data() + static_cast<std::size_t>(y) * fw;
    int16_t* out = scratch.data() + static_cast<std::size_t>(y) * fw;
    for (int32_t x = left; x < right; ++x) {
      const int32_t l = row[x > 0 ? x - 1 : x];
      const int32_t r = row[x + 1 < frameWidth_ ? x + 1 : x];
      const int32_t v = row[x];
      out[x] = static_cast<int16_t>(
          std::clamp(v + (kSharpen * (2 * v - l - r) + 128) / 256, -2000, 2000));
    }
  }
  // Down, from scratch back into the frame.
  for (int32_t y = top; y < bottom; ++y) {
    const int16_t* up = scratch.data() + static_cast<std::size_t>(y > top ? y - 1 : y) * fw;
    const int16_t* mid = scratch.data() + static_cast<std::size_t>(y) * fw;
    const int16_t* down =
        scratch.data() + static_cast<std::size_t>(y + 1 < bottom ? y + 1 : y) * fw;
    uint8_t* out = raw.data() + static_cast<std::size_t>(y) * fw;
    for (int32_t x = left; x < right; ++x) {
      const int32_t v = mid[x];
      const int32_t s = v + (kSharpen * (2 * v - up[x] - down[x]) + 128) / 256;
      out[x] = static_cast<uint8_t>(std::clamp(s, 0, 255));
    }
  }
}

}  // namespace sivrek::emulator
