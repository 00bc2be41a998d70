/*
 * Turns a parameter block into a checked geometry and hands geometries between threads.
 * GeometrySetup fills a local Geometry, passes it to CheckGeometry and copies it out either valid
 * or blanked by MakeBlankGeometry. SetCropWindow follows the same pattern of changing a copy,
 * checking it and then assigning it, so a refusal leaves the caller's geometry untouched.
 * GeometryExchange shares one latest geometry and a version counter, both written under its lock,
 * and Refresh compares the counter before taking that lock.
 */
#include "pipeline/geometry.h"

#include <algorithm>

#include "log/diagnostic_log.h"
#include "pipeline/geometry_maps.h"

namespace sivrek {
namespace {

// Readers whose output canvas is 256 wide instead of 280.
constexpr std::array<int32_t, 13> kNarrowCanvasProducts = {0x0824, 0x0904, 0x0774, 0xCD02, 0x0A00,
                                                           0xA0A5, 0xB222, 0xF001, 0x9090, 0x0828,
                                                           0x8808, 0x0827, 0x20D2};

// The Printf call in GeometrySetup must match this order and signedness: cropWidth is signed, the
// other three crop values are unsigned.
constexpr char kLogGeometryRefused[] =
    "GeometrySetup refused: %s, crop %u,%u %dx%u, corrected %dx%d\n";
constexpr char kLogCropRefused[] = "SetCropWindow refused: %s, crop %u,%u %ux%u\n";

int32_t CanvasWidthOf(int32_t productId) {
  const bool narrow = std::find(kNarrowCanvasProducts.begin(), kNarrowCanvasProducts.end(),
                                productId) != kNarrowCanvasProducts.end();
  return narrow ? kCanvasWidthNarrow : kCanvasWidthWide;
}

}  // namespace

const char* GeometryFaultText(GeometryFault fault) {
  switch (fault) {
    case GeometryFault::kNone:
      return "none";
    case GeometryFault::kCropOutsideFrame:
      return "crop window outside the frame";
    case GeometryFault::kCropTooSmall:
      return "crop window below 240x240";
    case GeometryFault::kCorrectedSize:
      return "corrected size out of range";
    case GeometryFault::kZeroDivisor:
      return "zero divisor";
    case GeometryFault::kOverflow:
      return "arithmetic overflow";
  }
  // Reached only by a value outside the enumeration, since each named fault returns above.
  return "unknown";
}

GeometryFault CheckCropWindow(const Geometry& g) {
  // The limit is on the area, 640 x 480 = 307200 pixels, not on each side; the product is taken in
  // 64 bits so that large sides cannot wrap past it.
  if (g.frameWidth <= 0 || g.frameHeight <= 0 ||
      int64_t{g.frameWidth} * g.frameHeight > int64_t{kRawFrameWidth} * kRawFrameHeight) {
    return GeometryFault::kCropOutsideFrame;
  }
  // The sums are widened first: in 32 unsigned bits a large cropX plus the width could wrap to a
  // small number and pass.
  if (g.cropWidth <= 0 || g.cropHeight == 0 || int64_t{g.cropX} + g.cropWidth > g.frameWidth ||
      int64_t{g.cropY} + g.cropHeight > g.frameHeight) {
    return GeometryFault::kCropOutsideFrame;
  }
  return GeometryFault::kNone;
}

GeometryFault CheckGeometry(const Geometry& g) {
  if (const GeometryFault crop = CheckCropWindow(g); crop != GeometryFault::kNone) return crop;
  if (g.cropWidth < kMinCropSide || g.cropHeight < static_cast<uint32_t>(kMinCropSide)) {
    return GeometryFault::kCropTooSmall;
  }
  if (g.correctedWidth <= 0 || g.correctedHeight <= 0 ||
      int64_t{g.correctedWidth} * g.correctedHeight > kMaxCorrectedPixels) {
    return GeometryFault::kCorrectedSize;
  }
  if (g.canvasWidth <= 0 || g.canvasWidth > kCanvasWidthWide || g.canvasHeight <= 0 ||
      g.canvasHeight > kCanvasHeight) {
    return GeometryFault::kCorrectedSize;
  }
  // Last because both checks walk the output rows, whose number the size tests above have bounded.
  if (g.geometryMode == kTrapezoidMode) return CheckTrapezoid(TrapezoidParamsOf(g));
  return CheckQuadMap(QuadMapKeyOf(g));
}

void MakeBlankGeometry(Geometry& g, int32_t frameWidth, int32_t frameHeight) {
  g.valid = 0;
  g.frameWidth = frameWidth;
  g.frameHeight = frameHeight;
  g.cropX = 0;
  g.cropY = 0;
  g.cropWidth = frameWidth;
  g.cropHeight = static_cast<uint32_t>(frameHeight);
  g.correctedWidth = 0;
  g.correctedHeight = 0;
  g.placementFlip = 1;
  // A width already chosen from the product id survives blanking; only a geometry without one gets
  // the wide default.
  if (g.canvasWidth == 0) g.canvasWidth = kCanvasWidthWide;
  g.canvasHeight = kCanvasHeight;
  g.detectLimitHigh = kDetectLimitHigh;
  g.detectLimitLow = kDetectLimitLow;
}

int32_t CorrectedWidthOf(int32_t geometryMode, int32_t span, int32_t cropWidth) {
  if (geometryMode != kTrapezoidMode) return span;
  int32_t width = span + cropWidth;
  // With span 100 and crop width 240, 340 is too wide and 100 + 120 = 220 is used; with span 200,
  // 440 and 320 both fail and 200 remains. The span itself is not capped here.
  if (width > kTrapezoidWidthLimit) width = span + cropWidth / 2;
  if (width > kTrapezoidWidthLimit) width = span;
  return width;
}

int32_t GeometrySetup(const GeometryInputs& in, Geometry& out, DiagnosticLog* log) {
  const ParamBlock& w = in.paramBlock;
  Geometry g;
  g.canvasWidth = CanvasWidthOf(in.productId);
  g.canvasHeight = kCanvasHeight;
  g.cropX = w[0];
  g.cropY = w[1];
  g.cropWidth = w[2];
  g.cropHeight = w[3];
  g.placementFlip = 1;
  // Word 12 packs three fields: 0x5118 gives span 0x118 = 280 with both the invert and the raw
  // orientation flag set.
  g.trapezoidSpan = w[12] & kSpanMask;
  g.invertImage = (w[12] & kInvertBit) != 0 ? 1 : 0;
  g.rawOrientation = (w[12] & kRawOrientationBit) != 0 ? 1 : 0;
  g.correctedHeight = w[13] & kCorrectedHeightMask;
  // Needs trapezoidSpan and cropWidth, so it must follow their assignments.
  g.correctedWidth = CorrectedWidthOf(in.geometryMode, g.trapezoidSpan, g.cropWidth);
  for (std::size_t k = 0; k < g.mapCoefficients.size(); ++k) {
    // The cast makes 0xFFFF a coefficient of -1, while nearRight and nearLeft below read words 4
    // and 5 as 65535.
    g.mapCoefficients[k] = static_cast<int16_t>(w[4 + k]);
  }
  g.detectLimitHigh = kDetectLimitHigh;
  g.detectLimitLow = kDetectLimitLow;
  g.geometryMode = in.geometryMode;
  g.nearRight = w[4];
  g.nearLeft = w[5];
  g.frameWidth = in.frameWidth;
  g.frameHeight = in.frameHeight;

  const GeometryFault fault = CheckGeometry(g);
  if (fault == GeometryFault::kNone) {
    g.valid = 1;
    out = g;
    return 1;
  }
  // Logged before the blanking, which overwrites the refused crop window and corrected size.
  if (log != nullptr) {
    log->Printf(kLogGeometryRefused, GeometryFaultText(fault), g.cropX, g.cropY, g.cropWidth,
                g.cropHeight, g.correctedWidth, g.correctedHeight);
  }
  MakeBlankGeometry(g, in.frameWidth, in.frameHeight);
  out = g;
  return 0;
}

int32_t SetCropWindow(Geometry& geometry, uint16_t x, uint16_t y, uint16_t width, uint16_t height,
                      DiagnosticLog* log) {
  Geometry g = geometry;
  g.cropX = x;
  g.cropY = y;
  g.cropWidth = width;
  g.cropHeight = height;
  // A valid geometry must stay valid; a geometry that is not valid is only used for the raw
  // window and whole-frame deliveries, which need no more than a window inside the frame.
  const GeometryFault fault = geometry.valid == 1 ? CheckGeometry(g) : CheckCropWindow(g);
  if (fault != GeometryFault::kNone) {
    if (log != nullptr) {
      log->Printf(kLogCropRefused, GeometryFaultText(fault), unsigned{x}, unsigned{y},
                  unsigned{width}, unsigned{height});
    }
    return 0;
  }
  geometry = g;
  return 1;
}

void GeometryExchange::Publish(const Geometry& geometry) {
  std::lock_guard lock(lock_);
  latest_ = geometry;
  // Incremented while the lock is held, so the counter and latest_ agree for whoever holds it.
  version_.fetch_add(1, std::memory_order_release);
}

Geometry GeometryExchange::Latest() const {
  std::lock_guard lock(lock_);
  return latest_;
}

bool GeometryExchange::Refresh(Geometry& current) {
  const uint64_t version = version_.load(std::memory_order_acquire);
  // The usual case costs one atomic load and no lock. Before the first publication both numbers
  // are 0, so `current` keeps what the caller put there.
  if (version == seen_) return false;
  std::lock_guard lock(lock_);
  current = latest_;
  // Read again under the lock: if version 6 was published after 5 was loaded above, the copy is
  // that of 6, and remembering 5 would cause a needless second copy. Relaxed order is enough
  // because writers increment under the same lock.
  seen_ = version_.load(std::memory_order_relaxed);
  return true;
}

}  // namespace sivrek
