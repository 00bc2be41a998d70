#include "pipeline/finger_detector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define SIVREK_X86 1
#else
#define SIVREK_X86 0
#endif

namespace sivrek {
namespace {

constexpr int32_t kBlockSide = 16;
constexpr int32_t kBlockPixels = kBlockSide * kBlockSide;
constexpr int32_t kSquareLarge = 360;
constexpr int32_t kSquareMedium = 320;
constexpr int32_t kSquareSmall = 240;
constexpr int32_t kMinTextureSide = 16;
constexpr int32_t kSampleStep = 8;       // SampledCoverage: every 8th pixel of every 8th row
constexpr int32_t kContactCoverage = 5;  // sampled percent from which something is on the sensor
// Contact off the middle: the dark samples' centre lies more than a fifth of the square's side
// from the square's middle.
constexpr int32_t kSideOffsetDivisor = 5;
constexpr int32_t kCellSide = 16;         // ContactArea's cells
constexpr int32_t kCellDarkDivisor = 16;  // a cell touches from 1 in 16 dark pixels
// Below this share of the crop window's cells in contact, a finger whose dark share falls short
// is a small contact; from it on, a light or dry touch. A fingertip's middle (the small scene's
// fifth of the outline) touches some 8 percent of the window; a whole finger resting on a
// 280 x 360 window 45 to 60.
constexpr int32_t kSmallContactArea = 20;

// The verdict word: verdict 4 bits, figures flag 1, side 3, coverage 7, texture 16, change 16,
// settle cause 2, settle frame 4.
constexpr int kVerdictShift = 0;
constexpr int kFiguresShift = 4;
constexpr int kSideShift = 5;
constexpr int kCoverageShift = 8;
constexpr int kTextureShift = 15;
constexpr int kChangeShift = 31;
constexpr int kSettleShift = 47;
constexpr int kSettleFrameShift = 49;

constexpr const char* kVerdictNames[kVerdictCount] = {
    "no-finger", "not-centred",  "too-faint", "too-small",  "held",
    "moving",    "lifted-early", "accepted",  "lift-first", "settling"};
constexpr const char* kSettleCauseNames[] = {"", "settled", "waited"};

// The side d of the middle square of a W x H frame, as DarkCoverage takes it.
int32_t SquareSide(int32_t w, int32_t h) {
  if (w >= kSquareLarge && h >= kSquareLarge) return kSquareLarge;
  if (w >= kSquareMedium && h >= kSquareMedium) return kSquareMedium;
  return kSquareSmall;
}

bool FitsIn(std::size_t size, int64_t w, int64_t h) {
  return w > 0 && h > 0 && w * h <= static_cast<int64_t>(size);
}

void Copy(std::span<uint8_t> to, std::span<const uint8_t> from) {
  std::memcpy(to.data(), from.data(), std::min(to.size(), from.size()));
}

// The eight-neighbour differences of the pixels x0 .. x1 - 1 of row y.
int64_t NeighbourSumScalar(const uint8_t* f, int32_t w, int32_t y, int32_t x0, int32_t x1) {
  int64_t s = 0;
  const uint8_t* up = f + static_cast<std::ptrdiff_t>(y - 1) * w;
  const uint8_t* row = up + w;
  const uint8_t* down = row + w;
  for (int32_t x = x0; x < x1; ++x) {
    const int32_t c = row[x];
    s += std::abs(c - up[x - 1]) + std::abs(c - up[x]) + std::abs(c - up[x + 1]) +
         std::abs(c - row[x - 1]) + std::abs(c - row[x + 1]) + std::abs(c - down[x - 1]) +
         std::abs(c - down[x]) + std::abs(c - down[x + 1]);
  }
  return s;
}

#if SIVREK_X86
inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i AbsDiffSum(__m128i a, __m128i b) {
  return _mm_sad_epu8(_mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)), _mm_setzero_si128());
}

// As NeighbourSumScalar, sixteen pixels at a time; returns the sum and moves x0 past them.
int64_t NeighbourSumSse2(const uint8_t* f, int32_t w, int32_t y, int32_t& x0, int32_t x1) {
  const uint8_t* up = f + static_cast<std::ptrdiff_t>(y - 1) * w;
  const uint8_t* row = up + w;
  const uint8_t* down = row + w;
  __m128i acc = _mm_setzero_si128();
  int32_t x = x0;
  for (; x + 16 <= x1; x += 16) {
    const __m128i c = Load16(row + x);
    __m128i s = AbsDiffSum(c, Load16(up + x - 1));
    s = _mm_add_epi64(s, AbsDiffSum(c, Load16(up + x)));
    s = _mm_add_epi64(s, AbsDiffSum(c, Load16(up + x + 1)));
    s = _mm_add_epi64(s, AbsDiffSum(c, Load16(row + x - 1)));
    s = _mm_add_epi64(s, AbsDiffSum(c, Load16(row + x + 1)));
    s = _mm_add_epi64(s, AbsDiffSum(c, Load16(down + x - 1)));
    s = _mm_add_epi64(s, AbsDiffSum(c, Load16(down + x)));
    s = _mm_add_epi64(s, AbsDiffSum(c, Load16(down + x + 1)));
    acc = _mm_add_epi64(acc, s);
  }
  x0 = x;
  alignas(16) int64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  return lanes[0] + lanes[1];
}

// The pixels of row[0 .. n) that are at most `limit` (or, with `atLeast`, at least it), sixteen
// at a time; returns the count and moves x past the pixels counted.
int32_t CountSse2(const uint8_t* row, int32_t n, uint8_t bound, bool atLeast, int32_t& x) {
  const __m128i b = _mm_set1_epi8(static_cast<char>(bound));
  __m128i acc = _mm_setzero_si128();  // at most 255 per byte: a row of up to 4080 pixels
  int32_t i = 0;
  for (; i + 16 <= n && i < 255 * 16; i += 16) {
    const __m128i v = Load16(row + i);
    const __m128i hit =
        atLeast ? _mm_cmpeq_epi8(_mm_max_epu8(v, b), v) : _mm_cmpeq_epi8(_mm_min_epu8(v, b), v);
    acc = _mm_sub_epi8(acc, hit);
  }
  x = i;
  const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
  return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
}
#endif

// The sum and the sum of squares of the 16 x 16 bytes at `block` (rows `w` apart).
void BlockSums(const uint8_t* block, int32_t w, int32_t& sum, int32_t& squares) {
#if SIVREK_X86
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;
  __m128i squared = zero;
  for (int32_t y = 0; y < kBlockSide; ++y) {
    const __m128i v = Load16(block + static_cast<std::ptrdiff_t>(y) * w);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(v, zero));
    const __m128i lo = _mm_unpacklo_epi8(v, zero);
    const __m128i hi = _mm_unpackhi_epi8(v, zero);
    squared = _mm_add_epi32(squared, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
  squared = _mm_add_epi32(squared, _mm_shuffle_epi32(squared, 0x4E));
  squared = _mm_add_epi32(squared, _mm_shuffle_epi32(squared, 0xB1));
  sum = _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums));
  squares = _mm_cvtsi128_si32(squared);
#else
  sum = 0;
  squares = 0;
  for (int32_t y = 0; y < kBlockSide; ++y) {
    const uint8_t* row = block + static_cast<std::ptrdiff_t>(y) * w;
    for (int32_t x = 0; x < kBlockSide; ++x) {
      sum += row[x];
      squares += row[x] * row[x];
    }
  }
#endif
}

// change[i] = 255 where window[i] equals reference[i], else 0.
void ChangeMap(const uint8_t* window, const uint8_t* reference, uint8_t* change, int32_t n) {
  int32_t i = 0;
#if SIVREK_X86
  for (; i + 16 <= n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(change + i),
                     _mm_cmpeq_epi8(Load16(window + i), Load16(reference + i)));
  }
#endif
  for (; i < n; ++i) change[i] = window[i] == reference[i] ? 255 : 0;
}

}  // namespace

const char* VerdictName(Verdict verdict) {
  const auto k = static_cast<std::size_t>(verdict);
  return k < std::size(kVerdictNames) ? kVerdictNames[k] : kVerdictNames[0];
}

const char* SettleCauseName(SettleCause cause) {
  const auto k = static_cast<std::size_t>(cause);
  return k < std::size(kSettleCauseNames) ? kSettleCauseNames[k] : kSettleCauseNames[0];
}

uint64_t DetectorFigures::Pack() const {
  const auto field = [](int32_t v, int32_t hi) {
    return static_cast<uint64_t>(std::clamp(v, 0, hi));
  };
  return field(static_cast<int32_t>(verdict), 15) << kVerdictShift |
         uint64_t{figures ? 1u : 0u} << kFiguresShift |
         field(static_cast<int32_t>(side), 7) << kSideShift |
         field(coverage, 100) << kCoverageShift | field(texture, 0xFFFF) << kTextureShift |
         field(change, 0xFFFF) << kChangeShift |
         field(static_cast<int32_t>(settle), 3) << kSettleShift |
         field(settleFrame, 15) << kSettleFrameShift;
}

DetectorFigures DetectorFigures::Unpack(uint64_t word) {
  DetectorFigures f;
  const auto v = static_cast<int32_t>((word >> kVerdictShift) & 0xF);
  f.verdict = v < kVerdictCount ? static_cast<Verdict>(v) : Verdict::kNoFinger;
  f.figures = ((word >> kFiguresShift) & 1) != 0;
  const auto side = static_cast<int32_t>((word >> kSideShift) & 7);
  f.side = side <= static_cast<int32_t>(ContactSide::kRight) ? static_cast<ContactSide>(side)
                                                             : ContactSide::kMiddle;
  f.coverage = static_cast<int32_t>((word >> kCoverageShift) & 0x7F);
  f.texture = static_cast<int32_t>((word >> kTextureShift) & 0xFFFF);
  f.change = static_cast<int32_t>((word >> kChangeShift) & 0xFFFF);
  const auto settle = static_cast<int32_t>((word >> kSettleShift) & 3);
  f.settle = settle <= static_cast<int32_t>(SettleCause::kWaited) ? static_cast<SettleCause>(settle)
                                                                  : SettleCause::kNone;
  f.settleFrame = static_cast<int32_t>((word >> kSettleFrameShift) & 0xF);
  return f;
}

int32_t SampledCoverage(std::span<const uint8_t> frame, int32_t w, int32_t h, int32_t invert,
                        int32_t level, ContactSide& side) {
  side = ContactSide::kMiddle;
  if (!FitsIn(frame.size(), w, h) || w < kSquareSmall || h < kSquareSmall) return 0;
  const int32_t d = SquareSide(w, h);
  const int32_t left = (w >> 1) - (d >> 1);
  const int32_t top = (h >> 1) - (d >> 1);
  const int32_t limit = 255 - level;
  if (limit < 0) return 0;
  const bool inverted = invert != 0;
  int64_t sumX = 0;  // of the dark samples, from the square's middle
  int64_t sumY = 0;
  int32_t dark = 0;
  int32_t samples = 0;
  for (int32_t y = kSampleStep / 2; y < d; y += kSampleStep) {
    const uint8_t* row = frame.data() + static_cast<std::ptrdiff_t>(top + y) * w + left;
    for (int32_t x = kSampleStep / 2; x < d; x += kSampleStep) {
      if ((inverted ? 255 - row[x] : row[x]) <= limit) {
        ++dark;
        sumX += x - d / 2;
        sumY += y - d / 2;
      }
      ++samples;
    }
  }
  // The contact lies off the middle when its centre is clearly away from the square's middle;
  // the axis it lies further along names the side. A finger that lands touches first where it
  // presses most, which is seldom the exact middle: that alone names no side.
  if (dark > 0) {
    const int64_t reach = int64_t{dark} * d / kSideOffsetDivisor;
    const int64_t ax = sumX < 0 ? -sumX : sumX;
    const int64_t ay = sumY < 0 ? -sumY : sumY;
    if (ay > reach && ay >= ax) {
      side = sumY < 0 ? ContactSide::kAbove : ContactSide::kBelow;
    } else if (ax > reach) {
      side = sumX < 0 ? ContactSide::kLeft : ContactSide::kRight;
    }
  }
  return samples > 0 ? dark * 100 / samples : 0;
}

int32_t ContactArea(std::span<const uint8_t> frame, int32_t w, int32_t h, int32_t invert,
                    int32_t level) {
  if (!FitsIn(frame.size(), w, h)) return 0;
  const int32_t across = w / kCellSide;
  const int32_t down = h / kCellSide;
  if (across == 0 || down == 0) return 0;
  const int32_t limit = 255 - level;
  if (limit < 0) return 0;
  const bool inverted = invert != 0;
  const int32_t needed = kCellSide * kCellSide / kCellDarkDivisor;
  int32_t touching = 0;
  for (int32_t cy = 0; cy < down; ++cy) {
    for (int32_t cx = 0; cx < across; ++cx) {
      int32_t count = 0;
      for (int32_t y = 0; y < kCellSide && count < needed; ++y) {
        const uint8_t* row =
            frame.data() + static_cast<std::ptrdiff_t>(cy * kCellSide + y) * w + cx * kCellSide;
        for (int32_t x = 0; x < kCellSide; ++x) {
          count += (inverted ? 255 - row[x] : row[x]) <= limit ? 1 : 0;
        }
      }
      touching += count >= needed ? 1 : 0;
    }
  }
  return touching * 100 / (across * down);
}

int32_t WindowLevel(std::span<const uint8_t> frame, int32_t w, int32_t h, int32_t invert) {
  if (!FitsIn(frame.size(), w, h) || w < kWindowWidth || h < kWindowHeight * 2) return 0;
  const int32_t left = (w >> 1) - kWindowWidth / 2;
  const int32_t top = (h >> 1) - kWindowHeight;
  int64_t sum = 0;
  for (int32_t y = 0; y < kWindowHeight; ++y) {
    const uint8_t* row = frame.data() + static_cast<std::ptrdiff_t>(top + y) * w + left;
    for (int32_t x = 0; x < kWindowWidth; ++x) sum += invert != 0 ? 255 - row[x] : row[x];
  }
  const auto m = static_cast<int32_t>(sum / kWindowBytes);
  return 255 - (m - (invert != 0 ? kBinarizeOffsetInverted : kBinarizeOffset));
}

WorkFrameRegions RegionsOf(std::span<uint8_t> workFrame, int32_t w, int32_t h) {
  WorkFrameRegions r;
  if (w <= 0 || h <= 0) return r;
  const int64_t n = int64_t{w} * h;
  if (3 * n + 3 * kWindowBytes > static_cast<int64_t>(workFrame.size())) return r;
  const std::size_t un = static_cast<std::size_t>(n);
  r.current = workFrame.subspan(0, un);
  r.saved = workFrame.subspan(un, un);
  r.spare = workFrame.subspan(2 * un, un);
  r.reference = workFrame.subspan(3 * un, kWindowBytes);
  r.change = workFrame.subspan(3 * un + kWindowBytes, kWindowBytes);
  r.window = workFrame.subspan(3 * un + 2 * kWindowBytes, kWindowBytes);
  return r;
}

int32_t BlockStats(std::span<const uint8_t> img, int32_t w, int32_t h) {
  if (!FitsIn(img.size(), w, h)) return 0;
  const int32_t across = w / kBlockSide;
  const int32_t down = h / kBlockSide;
  const int32_t k = across * down;
  if (k == 0) return 0;
  int32_t total = 0;
  for (int32_t by = 0; by < down; ++by) {
    for (int32_t bx = 0; bx < across; ++bx) {
      int32_t sum = 0;
      int32_t squares = 0;
      const uint8_t* block =
          img.data() + static_cast<std::ptrdiff_t>(by * kBlockSide) * w + bx * kBlockSide;
      BlockSums(block, w, sum, squares);
      const int32_t bm = (sum + kBlockPixels) / kBlockPixels;
      // sum of (v - bm)^2 = sum of v^2 - 2 bm S + 256 bm^2
      const int32_t spread = squares - 2 * bm * sum + kBlockPixels * bm * bm;
      total += (spread + kBlockPixels) / kBlockPixels;
    }
  }
  return (total + k / 2) / k;
}

bool QualifyFinger(int32_t texture, int32_t change, int32_t level, int32_t high, int32_t low) {
  if (texture > high && change > low) return true;
  // Dark windows (threshold below 75) carry less contrast: both limits are lowered. Bright
  // windows need no rule of their own: stricter limits would only admit what the first rule does.
  return level > kDarkWindowLevel && texture > high - kDarkWindowAllowance &&
         change > low - kDarkWindowAllowance;
}

int32_t DarkCoverage(std::span<const uint8_t> frame, int32_t w, int32_t h, int32_t invert,
                     int32_t level) {
  if (!FitsIn(frame.size(), w, h) || w < kSquareSmall || h < kSquareSmall) return 0;
  int32_t d = kSquareSmall;
  if (w >= kSquareLarge && h >= kSquareLarge) {
    d = kSquareLarge;
  } else if (w >= kSquareMedium && h >= kSquareMedium) {
    d = kSquareMedium;
  }
  const int32_t left = (w >> 1) - (d >> 1);
  const int32_t top = (h >> 1) - (d >> 1);
  const int32_t limit = 255 - level;  // the binarization threshold t
  if (limit < 0) return 0;
  const bool inverted = invert != 0;
  int32_t count = 0;
  for (int32_t y = top; y < top + d; ++y) {
    const uint8_t* row = frame.data() + static_cast<std::ptrdiff_t>(y) * w + left;
    int32_t x = 0;
#if SIVREK_X86
    // inverted: 255 - v <= limit, that is v >= 255 - limit
    if (limit < 255) {
      count += CountSse2(row, d, static_cast<uint8_t>(inverted ? 255 - limit : limit), inverted, x);
    }
#endif
    for (; x < d; ++x) count += (inverted ? 255 - row[x] : row[x]) <= limit ? 1 : 0;
  }
  return count * 100 / (d * d);
}

int32_t TextureMeasure(std::span<const uint8_t> frame, int32_t w, int32_t h) {
  if (!FitsIn(frame.size(), w, h) || w < kMinTextureSide || h < kMinTextureSide) return 0;
  const int32_t y0 = h / 8;
  const int32_t y1 = (7 * h) / 8;  // included
  const int32_t x0 = w / 4;
  const int32_t x1 = (3 * w) / 4;  // included
  int64_t s = 0;
  for (int32_t y = y0; y <= y1; ++y) {
    int32_t x = x0;
#if SIVREK_X86
    s += NeighbourSumSse2(frame.data(), w, y, x, x1 + 1);
#endif
    s += NeighbourSumScalar(frame.data(), w, y, x, x1 + 1);
  }
  const int64_t k = int64_t{y1 - y0 + 1} * (x1 - x0 + 1);
  return static_cast<int32_t>((s + k) / (2 * k));
}

int32_t DetectFinger(std::span<uint8_t> workFrame, int32_t w, int32_t h, const Geometry& geometry,
                     int32_t& fingerAbsent, DetectorCounters& counters, DetectorFigures* figures) {
  if (w < kMinDetectSide || h < kMinDetectSide) return 0;
  const WorkFrameRegions r = RegionsOf(workFrame, w, h);
  if (!r.ok()) return 0;

  // The 128 x 64 window whose last row is the one just above the middle row.
  const int32_t left = (w >> 1) - kWindowWidth / 2;
  const int32_t top = (h >> 1) - kWindowHeight;
  for (int32_t y = 0; y < kWindowHeight; ++y) {
    std::memcpy(r.window.data() + y * kWindowWidth,
                r.current.data() + static_cast<std::ptrdiff_t>(top + y) * w + left, kWindowWidth);
  }
  const bool invert = geometry.invertImage != 0;
  if (invert) InvertImage(r.window, kWindowWidth, kWindowHeight);

  const auto sum = static_cast<int32_t>(
      WindowSum(r.window, kWindowWidth, kWindowHeight, kWindowWidth, kWindowHeight));
  const int32_t m = sum / kWindowBytes;
  const int32_t t = m - (invert ? kBinarizeOffsetInverted : kBinarizeOffset);
  const int32_t level = 255 - t;
  Binarize(r.window, r.window, kWindowWidth, kWindowHeight, t);
  ChangeMap(r.window.data(), r.reference.data(), r.change.data(), kWindowBytes);
  const int32_t texture = BlockStats(r.window, kWindowWidth, kWindowHeight);
  const int32_t change = BlockStats(r.change, kWindowWidth, kWindowHeight);
  const int32_t high = geometry.detectLimitHigh;
  const int32_t low = geometry.detectLimitLow;

  // The verdict and its figures, worked out only when the caller wants them.
  auto note = [&](Verdict verdict, int32_t coverage, ContactSide side) {
    if (figures == nullptr) return;
    figures->verdict = verdict;
    figures->figures = true;
    figures->side = side;
    figures->texture = texture;
    figures->change = change;
    figures->coverage = coverage;
  };
  // A frame that failed the new-finger test: is anything on the sensor, and what is missing?
  auto noteFailed = [&]() -> Verdict {
    if (figures == nullptr) return Verdict::kNoFinger;
    ContactSide side = ContactSide::kMiddle;
    const int32_t sampled = SampledCoverage(r.current, w, h, geometry.invertImage, level, side);
    const bool textured =
        texture > high || (level > kDarkWindowLevel && texture > high - kDarkWindowAllowance);
    // Nothing dark enough anywhere in the square: an empty sensor. Texture enough but no change:
    // the window is the one remembered when the sensor was last seen empty. Contact lying mostly
    // to one side of the middle: off the middle. Too little contact: too small. Contact enough
    // and some texture in the window: too faint. Contact in the square but little texture in
    // the window: off the middle (to the left or right).
    Verdict verdict = Verdict::kNotCentred;
    if (sampled < kContactCoverage) {
      verdict = Verdict::kNoFinger;
    } else if (textured) {
      verdict = Verdict::kLiftFirst;
    } else if (side != ContactSide::kMiddle) {
      verdict = Verdict::kNotCentred;
    } else if (ContactArea(r.current, w, h, geometry.invertImage, level) < kSmallContactArea) {
      verdict = Verdict::kTooSmall;
    } else if (texture >= low / 2) {
      verdict = Verdict::kTooFaint;
    }
    note(verdict, sampled, side);
    return verdict;
  };

  auto accept = [&](int32_t coverage) {
    fingerAbsent = 0;
    Copy(r.reference, r.window);
    counters.savedCoverage = 0;
    counters.qualifyCount = 0;
    note(Verdict::kAccepted, coverage, ContactSide::kMiddle);
    return 1;
  };

  if (fingerAbsent == 0) {
    // The texture is gone, or the window no longer matches the one remembered when the finger
    // was accepted: the finger has left.
    if (texture < low || change > low) {
      fingerAbsent = 1;
      Copy(r.reference, r.window);
      noteFailed();
    } else if (figures != nullptr) {
      // The finger rests: the verdict stays the acceptance, with the window's figures now.
      figures->verdict = Verdict::kAccepted;
      figures->figures = true;
      figures->texture = texture;
      figures->change = change;
    }
    counters.qualifyCount = 0;
    counters.savedCoverage = 0;
    return 0;
  }

  int32_t coverage = 0;
  const bool textured = QualifyFinger(texture, change, level, high, low);
  if (textured) coverage = DarkCoverage(r.current, w, h, geometry.invertImage, level);
  const bool qualifies = textured && coverage >= kMinCoverage;
  if (qualifies) {
    counters.qualifyCount += 1;
    if (counters.qualifyCount == 2) {
      // The earlier frame had the larger coverage; on a tie the current frame stays.
      const int32_t best = std::max(counters.savedCoverage, coverage);
      if (counters.savedCoverage > coverage) Copy(r.current, r.saved);
      return accept(best);
    }
    counters.savedCoverage = coverage;
    if (coverage >= kAcceptCoverage) return accept(coverage);
    Copy(r.saved, r.current);
    note(Verdict::kHeld, coverage, ContactSide::kMiddle);
    return 0;
  }
  if (counters.qualifyCount > 0 && counters.savedCoverage >= kHeldCoverage) {
    Copy(r.current, r.saved);
    return accept(counters.savedCoverage);
  }
  const bool heldDropped = counters.qualifyCount > 0;
  Verdict verdict = Verdict::kTooSmall;
  if (textured) {
    // Texture enough, too little dark: a small contact, or a light or dry touch whose ridges
    // break up over a finger's whole area.
    verdict = ContactArea(r.current, w, h, geometry.invertImage, level) < kSmallContactArea
                  ? Verdict::kTooSmall
                  : Verdict::kTooFaint;
    note(verdict, coverage, ContactSide::kMiddle);
  } else {
    verdict = noteFailed();
  }
  if (heldDropped && figures != nullptr) {
    // The held frame's successor failed: the finger went away, or something else is there now.
    const bool going = verdict == Verdict::kNoFinger || verdict == Verdict::kTooSmall;
    figures->verdict = going ? Verdict::kLiftedEarly : Verdict::kMoving;
  }
  counters.qualifyCount = 0;
  counters.savedCoverage = 0;
  return 0;
}

int32_t TakeBackground(int32_t limit, BackgroundForm form, std::span<const uint8_t> workFrame,
                       const Geometry& geometry, QuadMapCache& cache,
                       std::span<uint8_t> backgroundImage, int32_t& emptyTextureLimit) {
  if (geometry.valid != 1) return 0;
  const int32_t w = geometry.width();
  const int32_t h = geometry.height();
  if (!FitsIn(workFrame.size(), w, h) ||
      !FitsIn(backgroundImage.size(), geometry.correctedWidth, geometry.correctedHeight)) {
    return 0;
  }
  const std::span<const uint8_t> frame = workFrame.first(static_cast<std::size_t>(w) * h);
  const int32_t t = TextureMeasure(frame, w, h);
  if (t > limit || t > emptyTextureLimit) return 0;
  if (form == BackgroundForm::kCamera || t > 0) emptyTextureLimit = t;
  CorrectGeometry(frame, geometry, cache, backgroundImage);
  return 1;
}

}  // namespace sivrek
