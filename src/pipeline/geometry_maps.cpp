#include "pipeline/geometry_maps.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SIVREK_X86 1
#else
#define SIVREK_X86 0
#endif

namespace sivrek {
namespace {

constexpr int32_t kFractionBits = 12;
constexpr int64_t kOne = int64_t{1} << kFractionBits;  // 4096
constexpr int32_t kOne32 = 1 << kFractionBits;
constexpr int32_t kMaxQuadRows = kCorrectedHeightMask;  // 4095, the widest word-13 field

// The signed 32-bit arithmetic of the calibration, run in 64 bits: every result must fit in 32
// bits and every divisor must be nonzero, else the first fault is kept and the result is 0.
class Arith {
 public:
  int64_t add(int64_t a, int64_t b) { return fit(a + b); }
  int64_t sub(int64_t a, int64_t b) { return fit(a - b); }
  int64_t mul(int64_t a, int64_t b) { return fit(a * b); }
  int64_t div(int64_t a, int64_t b) {
    if (b == 0) {
      note(GeometryFault::kZeroDivisor);
      return 0;
    }
    return fit(a / b);
  }
  static int64_t half(int64_t v) { return v / 2; }
  bool ok() const { return fault == GeometryFault::kNone; }

  GeometryFault fault = GeometryFault::kNone;

 private:
  int64_t fit(int64_t v) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      note(GeometryFault::kOverflow);
      return 0;
    }
    return v;
  }
  void note(GeometryFault f) {
    if (fault == GeometryFault::kNone) fault = f;
  }
};

bool SizesFit(std::size_t spanSize, int64_t w, int64_t h) {
  return w > 0 && h > 0 && w * h <= static_cast<int64_t>(spanSize);
}

// ---- TrapezoidMap --------------------------------------------------------------------------

struct TrapezoidConstants {
  int64_t k = 0;
  int64_t a = 0;
  int64_t b = 0;
  int64_t e = 0;
  int64_t m = 0;
};

TrapezoidConstants ConstantsOf(const TrapezoidParams& p, Arith& ar) {
  const int64_t w = p.srcWidth;
  const int64_t h = p.srcHeight;
  const int64_t h2 = p.outHeight;
  const int64_t s = p.span;
  const int64_t rl = ar.sub(p.nearRight, p.nearLeft);
  const int64_t d = ar.add(ar.sub(w, p.nearRight), p.nearLeft);
  TrapezoidConstants c;
  c.k = ar.div(ar.add(ar.mul(w, h2), Arith::half(d)), d);
  c.a = ar.div(ar.add(ar.mul(h, rl), Arith::half(d)), d);
  c.b = ar.div(ar.add(ar.mul(ar.mul(h2, rl), w), ar.mul(s, d)), ar.mul(ar.mul(2, s), d));
  c.e = ar.div(ar.add(ar.mul(ar.mul(2, rl), -int64_t{p.nearLeft}), Arith::half(d)), d);
  c.m = Arith::half(ar.sub(p.outWidth, s));
  return c;
}

// One output row: the source row y, the position x of column 0 and its step, 12-bit fixed point.
struct TrapezoidRowGeometry {
  bool stop = false;  // y >= H: this and every later row stay white
  bool skip = false;  // y < 0: the row lies before the source and stays white
  int64_t y = 0;
  int64_t x = 0;
  int64_t step = 0;
};

TrapezoidRowGeometry RowOf(const TrapezoidParams& p, const TrapezoidConstants& c, int64_t i,
                           Arith& ar) {
  TrapezoidRowGeometry row;
  const int64_t n = ar.sub(c.k, i);
  row.y = ar.div(ar.add(ar.mul(c.a, i), Arith::half(n)), n);
  if (row.y >= p.srcHeight) {
    row.stop = true;
    return row;
  }
  row.skip = row.y < 0;
  const int64_t b8192 = ar.mul(c.b, 8192);
  row.step = ar.div(ar.add(b8192, Arith::half(n)), n);
  const int64_t offset =
      ar.add(ar.sub(ar.mul(ar.mul(c.e, i), 2048), ar.mul(b8192, c.m)), Arith::half(n));
  row.x = ar.add(ar.mul(p.nearLeft, kOne), ar.div(offset, n));
  return row;
}

// The columns of a row that are written: from column j0 on, `count` columns, x at j0. A column is
// written when x >= 0 and x >> 12 < W - 1; the row stops at the first x at or past column W - 1.
struct ColumnRun {
  int64_t j0 = 0;
  int64_t count = 0;
  int64_t x = 0;
  int64_t lastX = 0;  // the largest |x| the row's additions reach
};

ColumnRun RunOf(const TrapezoidRowGeometry& row, int64_t srcWidth, int64_t outWidth) {
  ColumnRun run;
  const int64_t limit = (srcWidth - 1) * kOne;  // x >= limit stops the row
  int64_t x = row.x;
  const int64_t step = row.step;
  int64_t j = 0;
  if (x < 0) {
    if (step <= 0) {  // stays before column 0 for the whole row
      run.lastX = std::max(-x, std::abs(x + step * outWidth));
      return run;
    }
    j = (-x + step - 1) / step;
    if (j >= outWidth) {
      run.lastX = std::max(-x, std::abs(x + step * outWidth));
      return run;
    }
    x += j * step;
  }
  run.j0 = j;
  run.x = x;
  int64_t count = 0;
  if (x < limit) {
    if (step > 0) {
      count = (limit - x + step - 1) / step;  // columns before x reaches the limit
    } else if (step == 0) {
      count = outWidth - j;
    } else {
      count = x / -step + 1;  // columns while x stays >= 0
    }
  }
  count = std::min(count, outWidth - j);
  run.count = count;
  // After the written columns the row either stopped (x at the limit, no further addition) or
  // went on with x below 0 to the end of the row.
  const bool stopped = step > 0 || (step == 0 && x >= limit) || (step < 0 && x >= limit);
  const int64_t additions = stopped ? j + count : outWidth;
  run.lastX = std::max(std::abs(row.x), std::abs(row.x + step * additions));
  return run;
}

void WhiteFill(std::span<uint8_t> dst, int64_t n) {
  if (n > 0 && n <= static_cast<int64_t>(dst.size())) {
    std::memset(dst.data(), 255, static_cast<std::size_t>(n));
  }
}

void TrapezoidRowScalar(const uint8_t* line, int32_t x, int32_t step, int32_t from, int32_t count,
                        uint8_t* out, uint8_t mask) {
  x += from * step;
  for (int32_t k = from; k < count; ++k) {
    const int32_t xi = x >> kFractionBits;
    const int32_t f = x & (kOne32 - 1);
    out[k] = static_cast<uint8_t>((((kOne32 - f) * line[xi] + f * line[xi + 1]) >> kFractionBits) ^
                                  mask);
    x += step;
  }
}

#if SIVREK_X86
// Eight pixels at a time: the two source bytes of each pixel are one 16-bit load into a lane,
// the fractions come from the positions in 32-bit lanes, the blend is the 16-bit identity.
int32_t TrapezoidRowSse2(const uint8_t* line, int32_t x, int32_t step, int32_t count, uint8_t* out,
                         uint8_t mask) {
  const __m128i low = _mm_set1_epi16(0xFF);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(mask));
  const __m128i fractionMask = _mm_set1_epi32(kOne32 - 1);
  __m128i x0 = _mm_add_epi32(_mm_set1_epi32(x), _mm_setr_epi32(0, step, 2 * step, 3 * step));
  __m128i x1 = _mm_add_epi32(x0, _mm_set1_epi32(4 * step));
  const __m128i advance = _mm_set1_epi32(8 * step);
  const auto pair = [line](int32_t at) {
    uint16_t v;
    std::memcpy(&v, line + (at >> kFractionBits), 2);
    return static_cast<int>(v);
  };
  int32_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const int32_t xk = x + k * step;
    __m128i v = _mm_cvtsi32_si128(pair(xk));
    v = _mm_insert_epi16(v, pair(xk + step), 1);
    v = _mm_insert_epi16(v, pair(xk + 2 * step), 2);
    v = _mm_insert_epi16(v, pair(xk + 3 * step), 3);
    v = _mm_insert_epi16(v, pair(xk + 4 * step), 4);
    v = _mm_insert_epi16(v, pair(xk + 5 * step), 5);
    v = _mm_insert_epi16(v, pair(xk + 6 * step), 6);
    v = _mm_insert_epi16(v, pair(xk + 7 * step), 7);
    const __m128i f = _mm_slli_epi16(
        _mm_packs_epi32(_mm_and_si128(x0, fractionMask), _mm_and_si128(x1, fractionMask)), 3);
    const __m128i a = _mm_and_si128(v, low);  // line[xi]: the lower address is the low byte
    const __m128i b = _mm_srli_epi16(v, 8);
    const __m128i r = _mm_add_epi16(a, _mm_mulhi_epi16(f, _mm_slli_epi16(_mm_sub_epi16(b, a), 1)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k),
                     _mm_xor_si128(_mm_packus_epi16(r, r), flip));
    x0 = _mm_add_epi32(x0, advance);
    x1 = _mm_add_epi32(x1, advance);
  }
  return k;
}

// Sixteen pixels whose source bytes lie within 32 bytes of the first one: their distances from
// the first column become byte shuffle controls over two 16-byte loads, once for line[xi] and
// once (control + 1) for line[xi + 1].
//
// A control byte c = distance + 0x70 selects byte (c & 15) of the first load when c < 0x80, and
// zero otherwise; c ^ 0x80 does the opposite for the second load, so their OR is the byte at the
// distance for every distance below 32.
constexpr int32_t kShuffleStepLimit = 29 * kOne32 / 15;  // 15 steps stay below 29 columns

// a + ((8 f) (2 (b - a))) >> 16 in sixteen 16-bit lanes: the rule's blend (see TrapezoidRow).
__attribute__((target("avx2"))) inline __m256i BlendQ12(__m256i a16, __m256i b16, __m256i f) {
  return _mm256_add_epi16(a16,
                          _mm256_mulhi_epi16(_mm256_slli_epi16(f, 3),
                                             _mm256_slli_epi16(_mm256_sub_epi16(b16, a16), 1)));
}

// Thirty-two pixels per step, as two groups of sixteen whose windows sit in the two 128-bit lanes.
// The positions are kept in 16-bit lanes as column and fraction, in the order of the byte
// unpacks (lane 0: pixels 0-7 and 16-23, lane 1: 8-15 and 24-31 of the 32), and advanced by
// 32 steps at a time with a carry from the fraction into the column.
//
// With a step below kNarrowStepLimit the sixteen pixels of a group and their right neighbours
// lie within 16 bytes of the first one: one load per group then, and one shuffle for each byte.
constexpr int32_t kNarrowStepLimit = (15 * kOne32 - (kOne32 - 1)) / 15;  // distance 14 at most

template <bool narrow>
__attribute__((target("avx2"))) int32_t TrapezoidBlocksAvx2(const uint8_t* line, int64_t available,
                                                            int32_t x, int32_t step, int32_t count,
                                                            uint8_t* out, uint8_t mask) {
  const __m256i vstep = _mm256_set1_epi32(step);
  const __m256i vx = _mm256_set1_epi32(x);
  const __m256i p = _mm256_add_epi32(
      vx, _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19), vstep));
  const __m256i q = _mm256_add_epi32(
      vx, _mm256_mullo_epi32(_mm256_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23), vstep));
  const __m256i r = _mm256_add_epi32(
      vx, _mm256_mullo_epi32(_mm256_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27), vstep));
  const __m256i t = _mm256_add_epi32(
      vx, _mm256_mullo_epi32(_mm256_setr_epi32(12, 13, 14, 15, 28, 29, 30, 31), vstep));
  const __m256i fractionMask = _mm256_set1_epi32(kOne32 - 1);
  // packs keeps the lanes: lane 0 of (p, q) is pixels 0-7, lane 1 pixels 16-23.
  __m256i column0 =
      _mm256_packs_epi32(_mm256_srai_epi32(p, kFractionBits), _mm256_srai_epi32(q, kFractionBits));
  __m256i column1 =
      _mm256_packs_epi32(_mm256_srai_epi32(r, kFractionBits), _mm256_srai_epi32(t, kFractionBits));
  __m256i fraction0 =
      _mm256_packs_epi32(_mm256_and_si256(p, fractionMask), _mm256_and_si256(q, fractionMask));
  __m256i fraction1 =
      _mm256_packs_epi32(_mm256_and_si256(r, fractionMask), _mm256_and_si256(t, fractionMask));
  const int32_t advance = 32 * step;
  const __m256i columnStep = _mm256_set1_epi16(static_cast<int16_t>(advance >> kFractionBits));
  const __m256i fractionStep = _mm256_set1_epi16(static_cast<int16_t>(advance & (kOne32 - 1)));
  const __m256i fractionTop = _mm256_set1_epi16(kOne32 - 1);
  const __m256i one = _mm256_set1_epi16(kOne32);
  const __m256i bias = _mm256_set1_epi8(0x70);
  const __m256i high = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i next = _mm256_set1_epi8(1);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(mask));
  const __m256i zero = _mm256_setzero_si256();
  int32_t k = 0;
  for (; k + 32 <= count; k += 32) {
    const int64_t baseA = (int64_t{x} + int64_t{k} * step) >> kFractionBits;
    const int64_t baseB = (int64_t{x} + int64_t{k + 16} * step) >> kFractionBits;
    if (baseB + 32 > available) break;
    const __m256i base = _mm256_setr_m128i(_mm_set1_epi16(static_cast<int16_t>(baseA)),
                                           _mm_set1_epi16(static_cast<int16_t>(baseB)));
    // Lane 0: the distances of pixels 0-15 from baseA; lane 1: of pixels 16-31 from baseB.
    const __m256i d =
        _mm256_packus_epi16(_mm256_sub_epi16(column0, base), _mm256_sub_epi16(column1, base));
    const __m256i lo =
        _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + baseA)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + baseB)));
    __m256i a, b;
    if constexpr (narrow) {
      a = _mm256_shuffle_epi8(lo, d);
      b = _mm256_shuffle_epi8(lo, _mm256_add_epi8(d, next));
    } else {
      const __m256i c = _mm256_add_epi8(d, bias);
      const __m256i c1 = _mm256_add_epi8(c, next);
      const __m256i hi =
          _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + baseA + 16)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + baseB + 16)));
      a = _mm256_or_si256(_mm256_shuffle_epi8(lo, c),
                          _mm256_shuffle_epi8(hi, _mm256_xor_si256(c, high)));
      b = _mm256_or_si256(_mm256_shuffle_epi8(lo, c1),
                          _mm256_shuffle_epi8(hi, _mm256_xor_si256(c1, high)));
    }
    const __m256i r0 =
        BlendQ12(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), fraction0);
    const __m256i r1 =
        BlendQ12(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), fraction1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_xor_si256(_mm256_packus_epi16(r0, r1), flip));
    // 32 steps on: the fraction carries into the column.
    fraction0 = _mm256_add_epi16(fraction0, fractionStep);
    fraction1 = _mm256_add_epi16(fraction1, fractionStep);
    const __m256i carry0 = _mm256_cmpgt_epi16(fraction0, fractionTop);
    const __m256i carry1 = _mm256_cmpgt_epi16(fraction1, fractionTop);
    fraction0 = _mm256_sub_epi16(fraction0, _mm256_and_si256(carry0, one));
    fraction1 = _mm256_sub_epi16(fraction1, _mm256_and_si256(carry1, one));
    column0 = _mm256_sub_epi16(_mm256_add_epi16(column0, columnStep), carry0);
    column1 = _mm256_sub_epi16(_mm256_add_epi16(column1, columnStep), carry1);
  }
  return k;
}

// Whole blocks of 32, then the last pixels as one more block ending at the row's end (the pixels
// it shares with the block before get the same values again).
__attribute__((target("avx2"))) int32_t TrapezoidRowAvx2(const uint8_t* line, int64_t available,
                                                         int32_t x, int32_t step, int32_t count,
                                                         uint8_t* out, uint8_t mask) {
  if (step < 0 || step > kShuffleStepLimit || count < 32) return 0;
  const auto blocks =
      step < kNarrowStepLimit ? TrapezoidBlocksAvx2<true> : TrapezoidBlocksAvx2<false>;
  const int32_t k = blocks(line, available, x, step, count, out, mask);
  if (k == count || k + 32 <= count) return k;  // done, or stopped at the end of the source
  const int32_t from = count - 32;
  return blocks(line, available, x + from * step, step, 32, out + from, mask) == 32 ? count : k;
}
#endif

// ---- QuadMap -------------------------------------------------------------------------------

// dst[x] = (upper[x] (16 - f) + lower[x] f + 8) >> 4 for x in [from, to).
void BlendRowsScalar(const uint8_t* upper, const uint8_t* lower, int32_t f, uint8_t* dst,
                     int32_t from, int32_t to) {
  const int32_t g = 16 - f;
  for (int32_t x = from; x < to; ++x) {
    dst[x] = static_cast<uint8_t>((upper[x] * g + lower[x] * f + 8) >> 4);
  }
}

#if SIVREK_X86
int32_t BlendRowsSse2(const uint8_t* upper, const uint8_t* lower, int32_t f, uint8_t* dst,
                      int32_t from, int32_t to) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i wu = _mm_set1_epi16(static_cast<int16_t>(16 - f));
  const __m128i wl = _mm_set1_epi16(static_cast<int16_t>(f));
  const __m128i eight = _mm_set1_epi16(8);
  int32_t x = from;
  for (; x + 16 <= to; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + x));
    __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), wu),
                               _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), wl));
    __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), wu),
                               _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), wl));
    lo = _mm_srli_epi16(_mm_add_epi16(lo, eight), 4);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, eight), 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(lo, hi));
  }
  return x;
}

__attribute__((target("avx2"))) int32_t BlendRowsAvx2(const uint8_t* upper, const uint8_t* lower,
                                                      int32_t f, uint8_t* dst, int32_t from,
                                                      int32_t to) {
  // Byte pairs (upper, lower) times (16 - f, f), summed into 16-bit lanes.
  const __m256i weights = _mm256_set1_epi16(static_cast<int16_t>((f << 8) | (16 - f)));
  const __m256i eight = _mm256_set1_epi16(8);
  int32_t x = from;
  for (; x + 32 <= to; x += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper + x));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower + x));
    __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), weights);
    __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), weights);
    lo = _mm256_srli_epi16(_mm256_add_epi16(lo, eight), 4);
    hi = _mm256_srli_epi16(_mm256_add_epi16(hi, eight), 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_packus_epi16(lo, hi));
  }
  return x;
}
#endif

// out[j] = row[columns[j]] for j in [from, n).
void GatherScalar(const uint8_t* row, const uint16_t* columns, uint8_t* out, int32_t from,
                  int32_t n) {
  for (int32_t j = from; j < n; ++j) out[j] = row[columns[j]];
}

constexpr uint16_t kNoGroup = 0xFFFF;      // the group is looked up pixel by pixel
constexpr uint8_t kOutsideControl = 0xF0;  // an outside pixel: white
constexpr int32_t kGroup = 16;

// The groups of an n-pixel output row: n / 16 rounded up, the last one ending at the row's end
// (it shares pixels with the one before when n is not a multiple of 16); none below 16 pixels.
constexpr int32_t GroupsOf(int32_t n) { return n < kGroup ? 0 : (n + kGroup - 1) / kGroup; }
constexpr int32_t GroupStart(int32_t g, int32_t n) { return std::min(g * kGroup, n - kGroup); }

#if SIVREK_X86
// The groups of one output row: each is two 16-byte loads from its first column and two byte
// shuffles (see TrapezoidRowAvx2 for the control bytes); outside pixels are ORed white.
__attribute__((target("avx2"))) void GatherGroupsAvx2(const uint8_t* row, const uint16_t* columns,
                                                      const uint16_t* bases,
                                                      const uint8_t* controls, uint8_t* out,
                                                      int32_t n) {
  const __m128i high = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i outside = _mm_set1_epi8(static_cast<char>(kOutsideControl));
  const int32_t groups = GroupsOf(n);
  int32_t g = 0;
  // Two groups at a time, one in each 128-bit lane, while neither is looked up pixel by pixel.
  const __m256i high2 = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i outside2 = _mm256_set1_epi8(static_cast<char>(kOutsideControl));
  for (; g + 2 <= groups && bases[g] != kNoGroup && bases[g + 1] != kNoGroup; g += 2) {
    const int32_t j0 = GroupStart(g, n);
    const int32_t j1 = GroupStart(g + 1, n);
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(controls + g * kGroup));
    const __m256i lo =
        _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + bases[g])),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + bases[g + 1])));
    const __m256i hi = _mm256_setr_m128i(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + bases[g] + 16)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + bases[g + 1] + 16)));
    const __m256i v =
        _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(lo, c),
                                        _mm256_shuffle_epi8(hi, _mm256_xor_si256(c, high2))),
                        _mm256_cmpeq_epi8(c, outside2));
    // The last group may overlap the one before: its pixels are stored last, as one group alone.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j0), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j1), _mm256_extracti128_si256(v, 1));
  }
  for (; g < groups; ++g) {
    const int32_t j = GroupStart(g, n);
    const uint16_t base = bases[g];
    if (base == kNoGroup) {
      GatherScalar(row, columns, out, j, j + kGroup);
      continue;
    }
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(controls + g * kGroup));
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base + 16));
    const __m128i v = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(lo, c), _mm_shuffle_epi8(hi, _mm_xor_si128(c, high))),
        _mm_cmpeq_epi8(c, outside));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), v);
  }
  if (groups == 0) GatherScalar(row, columns, out, 0, n);
}
#endif

void BlendRows(const uint8_t* upper, const uint8_t* lower, int32_t f, uint8_t* dst, int32_t from,
               int32_t to, SimdLevel level) {
  int32_t x = from;
#if SIVREK_X86
  if (level == SimdLevel::kAvx2 && SimdLevelAvailable(level)) {
    x = BlendRowsAvx2(upper, lower, f, dst, x, to);
  }
  if (level >= SimdLevel::kSse2) x = BlendRowsSse2(upper, lower, f, dst, x, to);
#endif
  (void)level;
  BlendRowsScalar(upper, lower, f, dst, x, to);
}

// Packs the columns of one output row per group of 16 pixels for GatherGroupsAvx2: the group's
// first column and per pixel its distance + 0x70 (kOutsideControl for outside pixels); kNoGroup
// when the group's columns span 32 bytes or more.
void PackGroups(const uint16_t* columns, int32_t n, uint16_t outside, uint16_t* bases,
                uint8_t* controls) {
  for (int32_t g = 0; g < GroupsOf(n); ++g) {
    const uint16_t* c = columns + GroupStart(g, n);
    int32_t lo = INT32_MAX;
    int32_t hi = -1;
    for (int32_t k = 0; k < kGroup; ++k) {
      if (c[k] == outside) continue;
      lo = std::min<int32_t>(lo, c[k]);
      hi = std::max<int32_t>(hi, c[k]);
    }
    if (hi < 0) lo = 0;  // all outside
    if (hi - lo >= 32) {
      bases[g] = kNoGroup;
      continue;
    }
    bases[g] = static_cast<uint16_t>(lo);
    for (int32_t k = 0; k < kGroup; ++k) {
      controls[g * kGroup + k] =
          c[k] == outside ? kOutsideControl : static_cast<uint8_t>(c[k] - lo + 0x70);
    }
  }
}

struct QuadConstants {
  int64_t dX = 0;
  int64_t dY = 0;
  int64_t q = 0;
};

QuadConstants QuadConstantsOf(const QuadMapKey& key, Arith& ar) {
  QuadConstants c;
  c.dX = ar.sub(key.c[0], key.c[2]);
  c.dY = ar.sub(key.c[6], key.c[4]);
  c.q = ar.sub(ar.mul(key.c[4], key.c[2]), ar.mul(key.c[0], key.c[6]));
  return c;
}

struct QuadRow {
  bool inside = false;
  int64_t den = 0;
  int64_t r = 0;
  int64_t f = 0;
};

QuadRow QuadRowOf(const QuadMapKey& key, const QuadConstants& c, int64_t i, Arith& ar) {
  QuadRow row;
  const int64_t h2 = key.outHeight;
  const int64_t hdx = ar.mul(-h2, c.dX);
  row.den = ar.add(hdx, ar.mul(ar.add(c.dY, c.dX), i));
  const int64_t num = ar.add(ar.mul(hdx, key.c[5]),
                             ar.mul(ar.add(ar.mul(c.dX, key.c[5]), ar.mul(c.dY, key.c[1])), i));
  const int64_t ys = ar.div(ar.add(num, row.den / 32), row.den / 16);
  if (!ar.ok()) return row;
  if (ys >= ar.mul(16, key.srcHeight) || ys < 0) return row;
  row.inside = true;
  row.r = ys / 16;
  row.f = ys % 16;
  return row;
}

// The source column of output column j in an inside row, or -1 outside the source.
int64_t QuadColumnOf(const QuadMapKey& key, const QuadConstants& c, const QuadRow& row, int64_t i,
                     int64_t j, Arith& ar) {
  const int64_t w2 = key.outWidth;
  const int64_t t = ar.div(ar.add(ar.mul(j, c.dY), Arith::half(w2)), w2);
  const int64_t x = ar.div(
      ar.add(ar.sub(ar.mul(-i, c.q), ar.mul(ar.mul(ar.add(t, key.c[4]), key.outHeight), c.dX)),
             Arith::half(row.den)),
      row.den);
  if (x >= key.srcWidth || x < 0) return -1;
  return x;
}

}  // namespace

// ---- TrapezoidMap --------------------------------------------------------------------------

TrapezoidParams TrapezoidParamsOf(const Geometry& g) {
  TrapezoidParams p;
  p.srcWidth = g.cropWidth;
  p.srcHeight = static_cast<int32_t>(g.cropHeight);
  p.outWidth = g.correctedWidth;
  p.outHeight = g.correctedHeight;
  p.span = g.trapezoidSpan;
  p.nearRight = g.nearRight;
  p.nearLeft = g.nearLeft;
  return p;
}

GeometryFault CheckTrapezoid(const TrapezoidParams& p) {
  if (p.srcWidth <= 0 || p.srcHeight <= 0 || p.outWidth <= 0 || p.outHeight <= 0) {
    return GeometryFault::kCorrectedSize;
  }
  Arith ar;
  const TrapezoidConstants c = ConstantsOf(p, ar);
  if (!ar.ok()) return ar.fault;
  for (int64_t i = 0; i < p.outHeight; ++i) {
    const TrapezoidRowGeometry row = RowOf(p, c, i, ar);
    if (!ar.ok()) return ar.fault;
    if (row.stop) break;
    if (row.skip) continue;
    const ColumnRun run = RunOf(row, p.srcWidth, p.outWidth);
    if (run.lastX > std::numeric_limits<int32_t>::max()) return GeometryFault::kOverflow;
  }
  return GeometryFault::kNone;
}

void TrapezoidRow(const uint8_t* line, int64_t available, int32_t x, int32_t step, int32_t count,
                  uint8_t* out, uint8_t mask, SimdLevel level) {
  int32_t k = 0;
#if SIVREK_X86
  if (level == SimdLevel::kAvx2 && SimdLevelAvailable(level)) {
    k = TrapezoidRowAvx2(line, available, x, step, count, out, mask);
  }
  if (level >= SimdLevel::kSse2 && k < count) {
    const int32_t from = k;
    k += TrapezoidRowSse2(line, x + from * step, step, count - from, out + from, mask);
  }
#endif
  (void)available;
  (void)level;
  TrapezoidRowScalar(line, x, step, k, count, out, mask);
}

namespace {

// The plan of output row i, or false when its arithmetic leaves the 32-bit range. A row that
// stops the map leaves `stop` set.
bool PlanRow(const TrapezoidParams& p, const TrapezoidConstants& c, int64_t i, Arith& ar,
             TrapezoidRowPlan& plan, bool& stop) {
  plan = TrapezoidRowPlan{};
  const TrapezoidRowGeometry row = RowOf(p, c, i, ar);
  if (!ar.ok()) return false;
  if (row.stop) {
    stop = true;
    return true;
  }
  if (row.skip) return true;
  const ColumnRun run = RunOf(row, p.srcWidth, p.outWidth);
  if (run.lastX > std::numeric_limits<int32_t>::max()) return false;
  plan.y = static_cast<int32_t>(row.y);
  plan.j0 = static_cast<int32_t>(run.j0);
  plan.count = static_cast<int32_t>(run.count);
  plan.x = static_cast<int32_t>(run.x);
  plan.step = static_cast<int32_t>(row.step);
  return true;
}

// Writes one planned row: the mapped pixels, and `fill` before and after them.
void WritePlannedRow(std::span<const uint8_t> src, const TrapezoidParams& p,
                     const TrapezoidRowPlan& plan, uint8_t* out, uint8_t mask, SimdLevel level) {
  const uint8_t fill = static_cast<uint8_t>(255 ^ mask);
  if (plan.count <= 0) {
    std::memset(out, fill, static_cast<std::size_t>(p.outWidth));
    return;
  }
  std::memset(out, fill, static_cast<std::size_t>(plan.j0));
  const std::size_t lineStart =
      static_cast<std::size_t>(plan.y) * static_cast<std::size_t>(p.srcWidth);
  TrapezoidRow(src.data() + lineStart, static_cast<int64_t>(src.size() - lineStart), plan.x,
               plan.step, plan.count, out + plan.j0, mask, level);
  const int32_t end = plan.j0 + plan.count;
  std::memset(out + end, fill, static_cast<std::size_t>(p.outWidth - end));
}

}  // namespace

bool TrapezoidMap(std::span<const uint8_t> src, const TrapezoidParams& p, bool invert,
                  std::span<uint8_t> dst) {
  return TrapezoidMap(src, p, invert, dst, BestSimdLevel());
}

bool TrapezoidMap(std::span<const uint8_t> src, const TrapezoidParams& p, bool invert,
                  std::span<uint8_t> dst, SimdLevel level) {
  if (!SizesFit(src.size(), p.srcWidth, p.srcHeight) ||
      !SizesFit(dst.size(), p.outWidth, p.outHeight)) {
    return false;
  }
  const int64_t total = int64_t{p.outWidth} * p.outHeight;
  Arith ar;
  const TrapezoidConstants c = ConstantsOf(p, ar);
  if (!ar.ok()) {
    WhiteFill(dst, total);
    return false;
  }
  const uint8_t mask = invert ? 255 : 0;
  bool stop = false;
  for (int64_t i = 0; i < p.outHeight; ++i) {
    TrapezoidRowPlan plan;
    if (!stop && !PlanRow(p, c, i, ar, plan, stop)) {
      WhiteFill(dst, total);
      return false;
    }
    if (stop) plan = TrapezoidRowPlan{};
    WritePlannedRow(src, p, plan, dst.data() + i * p.outWidth, mask, level);
  }
  return true;
}

// ---- QuadMap -------------------------------------------------------------------------------

QuadMapKey QuadMapKeyOf(const Geometry& g) {
  QuadMapKey key;
  key.srcWidth = g.cropWidth;
  key.srcHeight = static_cast<int32_t>(g.cropHeight);
  key.outWidth = g.correctedWidth;
  key.outHeight = g.correctedHeight;
  key.c = g.mapCoefficients;
  return key;
}

GeometryFault CheckQuadMap(const QuadMapKey& key) {
  if (key.srcWidth <= 0 || key.srcHeight <= 0 || key.outWidth <= 0 || key.outHeight <= 0) {
    return GeometryFault::kCorrectedSize;
  }
  Arith ar;
  const QuadConstants c = QuadConstantsOf(key, ar);
  for (int64_t i = 0; i < key.outHeight && ar.ok(); ++i) {
    const QuadRow row = QuadRowOf(key, c, i, ar);
    if (!row.inside) continue;
    // Every step of a column's arithmetic is monotone in the column, so the first and the last
    // column bound all the others.
    QuadColumnOf(key, c, row, i, 0, ar);
    QuadColumnOf(key, c, row, i, key.outWidth - 1, ar);
    ar.add(ar.mul(row.r, key.srcWidth), key.srcWidth - 1);  // the largest source position
  }
  return ar.fault;
}

QuadMapCache::QuadMapCache()
    : column_(kMaxCorrectedPixels),
      rowSource_(kMaxQuadRows),
      fraction_(kMaxQuadRows),
      firstColumn_(kMaxQuadRows),
      endColumn_(kMaxQuadRows),
      blended_(kMaxQuadSourceWidth + 32),
      groupBase_(kMaxCorrectedPixels / kGroup + kMaxQuadRows),
      groupControl_((kMaxCorrectedPixels / kGroup + kMaxQuadRows) * kGroup),
      trapezoidRows_(kMaxQuadRows) {}

bool QuadMapCache::PlanTrapezoid(const TrapezoidParams& p) {
  trapezoidPlanned_ = false;
  if (p.outHeight > kMaxQuadRows || CheckTrapezoid(p) != GeometryFault::kNone) return false;
  Arith ar;
  const TrapezoidConstants c = ConstantsOf(p, ar);
  bool stop = false;
  for (int64_t i = 0; i < p.outHeight; ++i) {
    TrapezoidRowPlan& plan = trapezoidRows_[static_cast<std::size_t>(i)];
    if (stop || !PlanRow(p, c, i, ar, plan, stop) || stop) plan = TrapezoidRowPlan{};
    if (!ar.ok()) return false;
  }
  trapezoidKey_ = p;
  trapezoidPlanned_ = true;
  return true;
}

bool QuadMapCache::MapTrapezoid(std::span<const uint8_t> src, const TrapezoidParams& p, bool invert,
                                std::span<uint8_t> dst) {
  return MapTrapezoid(src, p, invert, dst, BestSimdLevel());
}

bool QuadMapCache::MapTrapezoid(std::span<const uint8_t> src, const TrapezoidParams& p, bool invert,
                                std::span<uint8_t> dst, SimdLevel level) {
  if (!SizesFit(src.size(), p.srcWidth, p.srcHeight) ||
      !SizesFit(dst.size(), p.outWidth, p.outHeight)) {
    return false;
  }
  if (!trapezoidPlanned_ || !(p == trapezoidKey_)) {
    if (!PlanTrapezoid(p)) return TrapezoidMap(src, p, invert, dst, level);
  }
  const uint8_t mask = invert ? 255 : 0;
  for (int32_t i = 0; i < p.outHeight; ++i) {
    WritePlannedRow(src, p, trapezoidRows_[static_cast<std::size_t>(i)],
                    dst.data() + static_cast<std::ptrdiff_t>(i) * p.outWidth, mask, level);
  }
  return true;
}

bool QuadMapCache::Map(std::span<const uint8_t> src, const QuadMapKey& key,
                       std::span<uint8_t> dst) {
  return Map(src, key, dst, BestSimdLevel());
}

bool QuadMapCache::Map(std::span<const uint8_t> src, const QuadMapKey& key, std::span<uint8_t> dst,
                       SimdLevel level) {
  if (!SizesFit(src.size(), key.srcWidth, key.srcHeight) ||
      !SizesFit(dst.size(), key.outWidth, key.outHeight)) {
    return false;
  }
  if (!built_ || !(key == key_)) {
    if (!Build(key, dst)) return false;
  }
  MapFromTable(src, dst, level);
  return true;
}

bool QuadMapCache::Build(const QuadMapKey& key, std::span<uint8_t> dst) {
  built_ = false;
  const int64_t total = int64_t{key.outWidth} * key.outHeight;
  if (total > kMaxCorrectedPixels || key.outHeight > kMaxQuadRows ||
      key.srcWidth > kMaxQuadSourceWidth) {
    WhiteFill(dst, total);
    return false;
  }
  Arith ar;
  const QuadConstants c = QuadConstantsOf(key, ar);
  const auto outside = static_cast<uint16_t>(key.srcWidth);
  for (int64_t i = 0; i < key.outHeight && ar.ok(); ++i) {
    const QuadRow row = QuadRowOf(key, c, i, ar);
    const std::size_t ri = static_cast<std::size_t>(i);
    uint16_t* columns = column_.data() + i * key.outWidth;
    rowSource_[ri] = -1;
    if (!row.inside) continue;
    rowSource_[ri] = static_cast<int32_t>(row.r);
    // The lower row is blended only when there is one: f = 0 stands for "source byte alone".
    fraction_[ri] = static_cast<uint8_t>(row.r + 1 < key.srcHeight ? row.f : 0);
    int64_t first = key.srcWidth;
    int64_t last = -1;
    ar.mul(row.r, key.srcWidth);  // the byte positions r W + x stay in range
    for (int64_t j = 0; j < key.outWidth && ar.ok(); ++j) {
      const int64_t x = QuadColumnOf(key, c, row, i, j, ar);
      columns[j] = x < 0 ? outside : static_cast<uint16_t>(x);
      if (x >= 0) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
    firstColumn_[ri] = static_cast<uint16_t>(last < 0 ? 0 : first);
    endColumn_[ri] = static_cast<uint16_t>(last < 0 ? 0 : last + 1);
    PackGroups(columns, key.outWidth, outside, groupBase_.data() + i * GroupsOf(key.outWidth),
               groupControl_.data() + i * GroupsOf(key.outWidth) * kGroup);
  }
  if (!ar.ok()) {
    WhiteFill(dst, total);
    return false;
  }
  key_ = key;
  built_ = true;
  ++rebuilds_;
  return true;
}

void QuadMapCache::MapFromTable(std::span<const uint8_t> src, std::span<uint8_t> dst,
                                SimdLevel level) {
  const int32_t w = key_.srcWidth;
  const int32_t w2 = key_.outWidth;
  uint8_t* blended = blended_.data();
  blended[w] = 255;  // where the columns of outside pixels point
  for (int32_t i = 0; i < key_.outHeight; ++i) {
    const std::size_t ri = static_cast<std::size_t>(i);
    uint8_t* out = dst.data() + static_cast<std::ptrdiff_t>(i) * w2;
    const int32_t r = rowSource_[ri];
    if (r < 0) {
      std::memset(out, 255, static_cast<std::size_t>(w2));
      continue;
    }
    const int32_t first = firstColumn_[ri];
    const int32_t end = endColumn_[ri];
    const uint8_t* upper = src.data() + static_cast<std::ptrdiff_t>(r) * w;
    const int32_t f = fraction_[ri];
    if (f == 0) {
      std::memcpy(blended + first, upper + first, static_cast<std::size_t>(end - first));
    } else {
      BlendRows(upper, upper + w, f, blended, first, end, level);
    }
    const uint16_t* columns = column_.data() + static_cast<std::ptrdiff_t>(i) * w2;
#if SIVREK_X86
    if (level == SimdLevel::kAvx2 && SimdLevelAvailable(level)) {
      const std::ptrdiff_t groups = static_cast<std::ptrdiff_t>(i) * GroupsOf(w2);
      GatherGroupsAvx2(blended, columns, groupBase_.data() + groups,
                       groupControl_.data() + groups * kGroup, out, w2);
      continue;
    }
#endif
    (void)level;
    GatherScalar(blended, columns, out, 0, w2);
  }
}

bool CorrectGeometry(std::span<const uint8_t> src, const Geometry& geometry, QuadMapCache& cache,
                     std::span<uint8_t> dst) {
  if (geometry.valid != 1) return false;
  if (geometry.geometryMode == kTrapezoidMode) {
    return cache.MapTrapezoid(src, TrapezoidParamsOf(geometry), geometry.invertImage != 0, dst);
  }
  const QuadMapKey key = QuadMapKeyOf(geometry);
  if (!cache.Map(src, key, dst)) return false;
  if (geometry.invertImage != 0) InvertImage(dst, key.outWidth, key.outHeight);
  return true;
}

}  // namespace sivrek
