// The two geometry corrections that straighten the crop window into the corrected image:
// TrapezoidMap (geometry mode 1) and QuadMap (every other mode), and CorrectGeometry, which picks
// one and inverts the result once when the geometry says so.
//
// All arithmetic is the signed 32-bit integer arithmetic of the reader's calibration, ÷ truncating
// toward zero. The arithmetic is first run in 64 bits; a geometry that would divide by zero or
// leave the 32-bit range anywhere is not mapped (the output becomes white and the call returns
// false). GeometrySetup refuses such geometries up front with the same checks, so the frame path
// meets them only when a caller passes a geometry that was never set up.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "pipeline/geometry.h"
#include "pipeline/image_transforms.h"

namespace sivrek {

// TrapezoidMap's inputs: the source (the crop window) W x H, the output W' x H', the span s and the
// near-edge columns R (word 4) and L (word 5).
struct TrapezoidParams {
  int32_t srcWidth = 0;
  int32_t srcHeight = 0;
  int32_t outWidth = 0;
  int32_t outHeight = 0;
  int32_t span = 0;
  int32_t nearRight = 0;
  int32_t nearLeft = 0;

  bool operator==(const TrapezoidParams&) const = default;
};

TrapezoidParams TrapezoidParamsOf(const Geometry& geometry);

// Runs the whole row arithmetic of TrapezoidMap without touching pixels; kNone when every row
// that would be mapped divides by no zero and stays in range.
GeometryFault CheckTrapezoid(const TrapezoidParams& params);

// Geometry mode 1: maps the source trapezoid (near edge on source row 0 from column L to column R,
// far edge on row H across the full width) onto the output, 12-bit fixed point across the rows,
// unreached output pixels 255; inverts the whole output when `invert` is set. False when the
// spans are too small or the geometry fails CheckTrapezoid (output all 255 then, when it fits).
bool TrapezoidMap(std::span<const uint8_t> src, const TrapezoidParams& params, bool invert,
                  std::span<uint8_t> dst);
bool TrapezoidMap(std::span<const uint8_t> src, const TrapezoidParams& params, bool invert,
                  std::span<uint8_t> dst, SimdLevel level);

// One output row of TrapezoidMap: `count` pixels out[k] = ((4096 - f) line[xi] + f line[xi + 1])
// >> 12 with xi = x_k >> 12, f = x_k & 4095 and x_k = x + k step, each XORed with `mask` (255
// when the image is inverted, else 0). `available` is the number of bytes readable from `line`
// on (the wide forms read whole 32-byte windows where they fit). Every x_k lies in
// [0, (W - 1) 4096).
//
// The wide forms use the 16-bit identity out = a + ((8 f) (2 (b - a))) >> 16 with a = line[xi],
// b = line[xi + 1]: 8 f < 32768 and |2 (b - a)| <= 510, so both factors are signed 16-bit values
// and the high half of their product is floor(f (b - a) / 4096), which is the rule's value
// minus a.
void TrapezoidRow(const uint8_t* line, int64_t available, int32_t x, int32_t step, int32_t count,
                  uint8_t* out, uint8_t mask, SimdLevel level);

// QuadMap's inputs, and the key of its table cache: source size, output size, c0 to c7.
struct QuadMapKey {
  int32_t srcWidth = 0;
  int32_t srcHeight = 0;
  int32_t outWidth = 0;
  int32_t outHeight = 0;
  std::array<int32_t, 8> c{};

  bool operator==(const QuadMapKey&) const = default;
};

QuadMapKey QuadMapKeyOf(const Geometry& geometry);

// Runs QuadMap's arithmetic for every output pixel without touching pixels.
GeometryFault CheckQuadMap(const QuadMapKey& key);

// What an output row of TrapezoidMap writes: from column j0 on, `count` pixels of source row y,
// the first at position x (12 fraction bits), each next one `step` further. count 0: the row
// stays white.
struct TrapezoidRowPlan {
  int32_t y = 0;
  int32_t j0 = 0;
  int32_t count = 0;
  int32_t x = 0;
  int32_t step = 0;
};

// The per-pixel table of QuadMap. Within an output row every pixel shares the source row r and the
// fraction f, so the table keeps, per output row, r, f and the span of source columns used, and per
// output pixel its source column (or the mark of a pixel outside the source). A frame is mapped
// row by row: the two source rows are blended once into a row buffer whose last byte is white,
// and each output pixel is one look-up in that buffer. The storage for the largest corrected
// image is taken once, when the cache is made; a rebuild only rewrites it. Source rows may be up
// to kMaxQuadSourceWidth wide.
//
// For the AVX2 form the columns are also packed per group of 16 output pixels: the first source
// column of the group and one byte per pixel, its column's distance from that first one (or the
// mark of an outside pixel), so that a group is two 16-byte loads and two byte shuffles. A group
// whose columns lie 32 or more apart is looked up pixel by pixel.
//
// The cache keeps TrapezoidMap's row plan the same way, so that a frame of an unchanged geometry
// costs no division at all.
inline constexpr int32_t kMaxQuadSourceWidth = 4096;

class QuadMapCache {
 public:
  QuadMapCache();
  QuadMapCache(const QuadMapCache&) = delete;
  QuadMapCache& operator=(const QuadMapCache&) = delete;

  // Writes the W' x H' output for `src` (W x H). With the key of the table, from the table alone;
  // with a new key (or the first time) the table is rebuilt first. Outside pixels are 255. The
  // caller inverts the output when the geometry says so. False when the spans are too small, the
  // output exceeds the largest corrected image, the source is wider than kMaxQuadSourceWidth or the
  // key fails CheckQuadMap (output all 255 then, when it fits; the table is dropped).
  bool Map(std::span<const uint8_t> src, const QuadMapKey& key, std::span<uint8_t> dst);
  bool Map(std::span<const uint8_t> src, const QuadMapKey& key, std::span<uint8_t> dst,
           SimdLevel level);

  // TrapezoidMap through the cached row plan (rebuilt when `params` differ from the last ones);
  // the same bytes as the free function.
  bool MapTrapezoid(std::span<const uint8_t> src, const TrapezoidParams& params, bool invert,
                    std::span<uint8_t> dst);
  bool MapTrapezoid(std::span<const uint8_t> src, const TrapezoidParams& params, bool invert,
                    std::span<uint8_t> dst, SimdLevel level);

  bool has_table() const { return built_; }
  const QuadMapKey& key() const { return key_; }
  uint64_t rebuilds() const { return rebuilds_; }  // how often a table was built

 private:
  bool Build(const QuadMapKey& key, std::span<uint8_t> dst);
  void MapFromTable(std::span<const uint8_t> src, std::span<uint8_t> dst, SimdLevel level);

  QuadMapKey key_;
  bool built_ = false;
  uint64_t rebuilds_ = 0;
  std::vector<uint16_t> column_;       // per output pixel: source column, or W when outside
  std::vector<int32_t> rowSource_;     // per output row: source row r, or -1 when all outside
  std::vector<uint8_t> fraction_;      // per output row: sixteenths, 0 when no lower row is blended
  std::vector<uint16_t> firstColumn_;  // per output row: the source columns used, first
  std::vector<uint16_t> endColumn_;    // and one past the last (first == end: none)
  std::vector<uint8_t> blended_;       // one blended source row, the white byte after it, 31 spare
  std::vector<uint16_t> groupBase_;    // per group of 16 output pixels: first column, or kNoGroup
  std::vector<uint8_t> groupControl_;  // per group: 16 shuffle control bytes

  bool PlanTrapezoid(const TrapezoidParams& params);
  bool trapezoidPlanned_ = false;
  TrapezoidParams trapezoidKey_;
  std::vector<TrapezoidRowPlan> trapezoidRows_;  // per output row
};

// The geometry correction of the intakes and of TakeBackground: the cropped frame `src`
// (cropWidth x cropHeight) into `dst` (correctedWidth x correctedHeight), TrapezoidMap when
// geometryMode is 1, otherwise QuadMap followed by InvertImage when invertImage is set. The image
// is inverted exactly once either way (TrapezoidMap inverts as its own last step). False, with
// nothing written, for a geometry that is not valid.
bool CorrectGeometry(std::span<const uint8_t> src, const Geometry& geometry, QuadMapCache& cache,
                     std::span<uint8_t> dst);

}  // namespace sivrek
