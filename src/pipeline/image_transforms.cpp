#include "pipeline/image_transforms.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SIVREK_X86 1
#else
#define SIVREK_X86 0
#endif

namespace sivrek {
namespace {

constexpr int32_t kIsodataMargin = 60;
constexpr int32_t kIsodataMaxIterations = 100;

// True when w and h are positive, their product fits, and every span holds `count` images.
bool Fits(std::size_t spanSize, int32_t w, int32_t h, int64_t count = 1) {
  if (w <= 0 || h <= 0) return false;
  const int64_t need = static_cast<int64_t>(w) * h * count;
  return need <= static_cast<int64_t>(spanSize);
}

#if SIVREK_X86
#define SIVREK_AVX2 __attribute__((target("avx2")))

inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

SIVREK_AVX2 inline __m256i Load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
SIVREK_AVX2 inline void Store32(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
#endif

// ---- GreyFromRgb24 -------------------------------------------------------------------------

// The row forms take pixels of three bytes, blue, green, red, or with `rgb` red, green, blue.
template <bool rgb>
void GreyRowScalar(const uint8_t* bgr, uint8_t* out, int32_t count, float greenWeight) {
  for (int32_t x = 0; x < count; ++x) {
    const uint8_t c0 = bgr[3 * x], c2 = bgr[3 * x + 2];
    out[x] = GreyOfColour(rgb ? c0 : c2, bgr[3 * x + 1], rgb ? c2 : c0, greenWeight);
  }
}

#if SIVREK_X86
// Sixteen pixels with SSE2 alone, for the two green weights of the system, whose truncated t
// equals that of (3R + B) + 6 * greenWeight * G in single precision (see GreyForm below). The 48
// bytes are taken as two blocks of eight pixels, block 0 in the low and block 1 in the high 64 bits
// of three registers A, B, C (bytes 0-7, 8-15, 16-23 of each block). Channel c of pixel p is block
// byte 3p + c, so ORing A, B and C under three masks gathers one channel with pixel 3j mod 8 at
// byte j (green and red one and two bytes further on, put in step by a rotation). The values are
// computed in that order and put back in pixel order at the end, again by masks and shifts.
inline __m128i Rotr64(__m128i v, int bytes) {
  return _mm_or_si128(_mm_srli_epi64(v, 8 * bytes), _mm_slli_epi64(v, 64 - 8 * bytes));
}

inline __m128i ByteMask(uint64_t bytes) { return _mm_set1_epi64x(static_cast<long long>(bytes)); }

// t = (3R + B) + k G in single precision, truncated, for eight 16-bit lanes.
inline __m128i SumTermSse2(__m128i sum, __m128i g, __m128 k) {
  const __m128i zero = _mm_setzero_si128();
  const auto term = [&](__m128i s32, __m128i g32) {
    return _mm_cvttps_epi32(_mm_add_ps(_mm_cvtepi32_ps(s32), _mm_mul_ps(k, _mm_cvtepi32_ps(g32))));
  };
  return _mm_packs_epi32(term(_mm_unpacklo_epi16(sum, zero), _mm_unpacklo_epi16(g, zero)),
                         term(_mm_unpackhi_epi16(sum, zero), _mm_unpackhi_epi16(g, zero)));
}

template <bool integer, bool rgb>
inline __m128i Grey16Sse2(const uint8_t* p, __m128 k) {
  const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  const auto pick = [](__m128i lo, __m128i hi, int imm) {
    return imm == 2
               ? _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(lo), _mm_castsi128_pd(hi), 2))
               : _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(lo), _mm_castsi128_pd(hi), 1));
  };
  const __m128i a = pick(x0, x1, 2);                   // bytes 0-7 and 24-31
  const __m128i b = pick(x0, x2, 1);                   // 8-15 and 32-39
  const __m128i c = pick(x1, x2, 2);                   // 16-23 and 40-47
  const __m128i m0 = ByteMask(0x00FF0000FF0000FFull);  // bytes 0, 3, 6
  const __m128i m1 = ByteMask(0xFF0000FF0000FF00ull);  // bytes 1, 4, 7
  const __m128i m2 = ByteMask(0x0000FF0000FF0000ull);  // bytes 2, 5
  const auto gather = [&](__m128i ma, __m128i mb, __m128i mc) {
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(a, ma), _mm_and_si128(b, mb)),
                        _mm_and_si128(c, mc));
  };
  const __m128i first = gather(m0, m1, m2);
  const __m128i green = Rotr64(gather(m1, m2, m0), 1);
  const __m128i third = Rotr64(gather(m2, m0, m1), 2);
  const __m128i blue = rgb ? third : first;
  const __m128i red = rgb ? first : third;
  const __m128i zero = _mm_setzero_si128();
  const __m128i tenth = _mm_set1_epi16(6554);  // ÷ 10 of t <= 3316 as (t * 6554) >> 16
  const auto words = [&](__m128i r, __m128i g, __m128i bl) {
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(r, _mm_add_epi16(r, r)), bl);
    const __m128i t = integer ? _mm_add_epi16(sum, _mm_mullo_epi16(g, _mm_set1_epi16(6)))
                              : SumTermSse2(sum, g, k);
    return _mm_mulhi_epu16(t, tenth);
  };
  const __m128i lo = words(_mm_unpacklo_epi8(red, zero), _mm_unpacklo_epi8(green, zero),
                           _mm_unpacklo_epi8(blue, zero));
  const __m128i hi = words(_mm_unpackhi_epi8(red, zero), _mm_unpackhi_epi8(green, zero),
                           _mm_unpackhi_epi8(blue, zero));
  const __m128i y = _mm_packus_epi16(lo, hi);  // clamps at 255; byte j holds pixel 3j mod 8
  // Pixel j comes from byte 3j mod 8: from the byte itself (j = 0, 4), two further on (1, 5),
  // four further on (2), two back (3, 7), four back (6).
  return _mm_or_si128(
      _mm_or_si128(_mm_and_si128(y, ByteMask(0x000000FF000000FFull)),
                   _mm_and_si128(_mm_srli_epi64(y, 16), ByteMask(0x0000FF000000FF00ull))),
      _mm_or_si128(
          _mm_or_si128(_mm_and_si128(_mm_srli_epi64(y, 32), ByteMask(0x0000000000FF0000ull)),
                       _mm_and_si128(_mm_slli_epi64(y, 16), ByteMask(0xFF000000FF000000ull))),
          _mm_and_si128(_mm_slli_epi64(y, 32), ByteMask(0x00FF000000000000ull))));
}

template <bool integer, bool rgb>
void GreyRowSse2Form(const uint8_t* bgr, uint8_t* out, int32_t count, float greenWeight) {
  const __m128 k = _mm_set1_ps(6 * greenWeight);
  int32_t x = 0;
  for (; x + 16 <= count; x += 16) Store16(out + x, Grey16Sse2<integer, rgb>(bgr + 3 * x, k));
  if (x < count) Store16(out + count - 16, Grey16Sse2<integer, rgb>(bgr + 3 * (count - 16), k));
}

// False when the row is left to the other forms.
template <bool rgb>
bool GreyRowSse2(const uint8_t* bgr, uint8_t* out, int32_t count, float greenWeight) {
  if (count < 16) return false;
  if (greenWeight == kGreenWeightComposite) {
    GreyRowSse2Form<true, rgb>(bgr, out, count, greenWeight);
  } else if (greenWeight == kGreenWeightPlain) {
    GreyRowSse2Form<false, rgb>(bgr, out, count, greenWeight);
  } else {
    return false;
  }
  return true;
}
#endif

#if SIVREK_X86
// t = (3R + k G) + B, truncated, for eight pixels held as 32-bit lanes, in the order and the
// precision of GreyOfColour (3R and the lanes' integers convert exactly).
SIVREK_AVX2 inline __m256i GreyTerm(__m256i r3, __m256i g, __m256i b, __m256 k) {
  const __m256 t =
      _mm256_add_ps(_mm256_add_ps(_mm256_cvtepi32_ps(r3), _mm256_mul_ps(k, _mm256_cvtepi32_ps(g))),
                    _mm256_cvtepi32_ps(b));
  return _mm256_cvttps_epi32(t);
}

// Sixteen 16-bit lanes of t per call: widen, compute, narrow back. The unpacks and the packs
// work within each 128-bit lane and undo each other, so the pixels keep their order.
SIVREK_AVX2 inline __m256i GreyWords(__m256i r3, __m256i g, __m256i b, __m256 k) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = GreyTerm(_mm256_unpacklo_epi16(r3, zero), _mm256_unpacklo_epi16(g, zero),
                              _mm256_unpacklo_epi16(b, zero), k);
  const __m256i hi = GreyTerm(_mm256_unpackhi_epi16(r3, zero), _mm256_unpackhi_epi16(g, zero),
                              _mm256_unpackhi_epi16(b, zero), k);
  // ÷ 10 of t <= 3162 as (t * 6554) >> 16, exact below 16384.
  return _mm256_mulhi_epu16(_mm256_packs_epi32(lo, hi), _mm256_set1_epi16(6554));
}

// 32 pixels: each 128-bit lane takes the 48 bytes of 16 pixels and splits them into blue, green
// and red planes with three byte shuffles per plane.
// The forms of the arithmetic after the planes are split: the float rule as it stands; for the two
// green weights of the system, whose truncated t equals that of (3R + B) + 6 * greenWeight * G in
// single precision (3R + B is exact; the tests check every colour), one conversion less; and for
// weight 1.0, where every term is an integer, no float at all.
enum class GreyForm { kFloat, kSumFloat, kInteger };

template <GreyForm form, bool rgb>
SIVREK_AVX2 inline __m256i Grey32(const uint8_t* p, __m256 k) {
  const __m256i b0 = _mm256_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,
                                      3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i b1 = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m256i b2 = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13,
                                      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m256i g0 = _mm256_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                      1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i g1 = _mm256_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m256i g2 = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14,
                                      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  const __m256i r0 = _mm256_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                      2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i r1 = _mm256_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
  const __m256i r2 = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15,
                                      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
  // Lane 0: pixels 0-15 (bytes 0-47); lane 1: pixels 16-31 (bytes 48-95).
  const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(p)), Load16(p + 48), 1);
  const __m256i b =
      _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(p + 16)), Load16(p + 64), 1);
  const __m256i c =
      _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(p + 32)), Load16(p + 80), 1);
  const __m256i first =
      _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, b0), _mm256_shuffle_epi8(b, b1)),
                      _mm256_shuffle_epi8(c, b2));
  const __m256i green =
      _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, g0), _mm256_shuffle_epi8(b, g1)),
                      _mm256_shuffle_epi8(c, g2));
  const __m256i third =
      _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, r0), _mm256_shuffle_epi8(b, r1)),
                      _mm256_shuffle_epi8(c, r2));
  const __m256i blue = rgb ? third : first;
  const __m256i red = rgb ? first : third;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i redLo = _mm256_unpacklo_epi8(red, zero);
  const __m256i redHi = _mm256_unpackhi_epi8(red, zero);
  const __m256i greenLo = _mm256_unpacklo_epi8(green, zero);
  const __m256i greenHi = _mm256_unpackhi_epi8(green, zero);
  // The system's two weights go through GreyLanes32; this is the float form of any other.
  static_assert(form == GreyForm::kFloat);
  const __m256i lo = GreyWords(_mm256_add_epi16(redLo, _mm256_add_epi16(redLo, redLo)), greenLo,
                               _mm256_unpacklo_epi8(blue, zero), k);
  const __m256i hi = GreyWords(_mm256_add_epi16(redHi, _mm256_add_epi16(redHi, redHi)), greenHi,
                               _mm256_unpackhi_epi8(blue, zero), k);
  return _mm256_packus_epi16(lo, hi);  // clamps 256 .. 316 to 255
}

// The two weights of the system, 32 pixels, each in a 32-bit lane of its own: block j (0 to 3)
// holds pixels 4j .. 4j + 3 in its low 128 bits and 16 + 4j .. 19 + 4j in its high ones, as bytes
// blue, green, red, zero, so that the two packs at the end give the pixels in order with no
// shuffle across the 128-bit lanes. Per pixel, byte multiply-adds give 3R + B and G (or, for
// weight 1.0, 3R + 6G + B) as 32-bit integers, and t is worked out in single precision in the
// order of GreyForm::kSumFloat. One byte shuffle per eight pixels.
// t of block j.
template <GreyForm form, bool rgb>
SIVREK_AVX2 inline __m256i GreyLaneTerm(const uint8_t* p, int j, __m256 k) {
  static_assert(form != GreyForm::kFloat);
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0,
                                          1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  // The last block's high half is loaded four bytes early, so as not to read past the 96 bytes.
  const __m256i spreadLast =
      _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6, -1, 7, 8, 9,
                       -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m128i lo = Load16(p + 12 * j);
  const __m128i hi = Load16(p + 48 + 12 * j - (j == 3 ? 4 : 0));
  const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1),
                                        j == 3 ? spreadLast : spread);
  // Weights of the bytes blue, green, red (red, green, blue with `rgb`) and zero.
  const int32_t weights = form == GreyForm::kInteger ? (rgb ? 0x00010603 : 0x00030601)
                                                     : (rgb ? 0x00010003 : 0x00030001);
  const __m256i sumWeights = _mm256_set1_epi32(weights);
  const __m256i sum = _mm256_madd_epi16(_mm256_maddubs_epi16(v, sumWeights), _mm256_set1_epi16(1));
  if constexpr (form == GreyForm::kInteger) {
    return sum;  // 3R + 6G + B
  } else {
    // G in the low 16 bits of each lane, 0 above.
    const __m256i g = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x00000100));
    return _mm256_cvttps_epi32(
        _mm256_add_ps(_mm256_cvtepi32_ps(sum), _mm256_mul_ps(k, _mm256_cvtepi32_ps(g))));
  }
}

// The two weights of the system, 32 pixels, each in a 32-bit lane of its own: block j (0 to 3)
// holds pixels 4j .. 4j + 3 in its low 128 bits and 16 + 4j .. 19 + 4j in its high ones, as bytes
// blue, green, red, zero, so that the two packs at the end give the pixels in order with no
// shuffle across the 128-bit lanes. Per pixel, byte multiply-adds give 3R + B and G (or, for
// weight 1.0, 3R + 6G + B) as 32-bit integers, and t is worked out in single precision in the
// order of GreyForm::kSumFloat. One byte shuffle per eight pixels.
template <GreyForm form, bool rgb>
SIVREK_AVX2 inline __m256i GreyLanes32(const uint8_t* p, __m256 k) {
  // ÷ 10 of t <= 3316 as (t * 6554) >> 16, exact below 16384; packus clamps 256 .. 331 to 255.
  const __m256i tenth = _mm256_set1_epi16(6554);
  const __m256i t01 = _mm256_mulhi_epu16(
      _mm256_packs_epi32(GreyLaneTerm<form, rgb>(p, 0, k), GreyLaneTerm<form, rgb>(p, 1, k)),
      tenth);
  const __m256i t23 = _mm256_mulhi_epu16(
      _mm256_packs_epi32(GreyLaneTerm<form, rgb>(p, 2, k), GreyLaneTerm<form, rgb>(p, 3, k)),
      tenth);
  return _mm256_packus_epi16(t01, t23);
}

template <GreyForm form, bool rgb>
SIVREK_AVX2 void GreyRowAvx2Lanes(const uint8_t* bgr, uint8_t* out, int32_t count,
                                  float greenWeight) {
  const __m256 k = _mm256_set1_ps(6 * greenWeight);
  int32_t x = 0;
  for (; x + 32 <= count; x += 32) Store32(out + x, GreyLanes32<form, rgb>(bgr + 3 * x, k));
  if (x < count) Store32(out + count - 32, GreyLanes32<form, rgb>(bgr + 3 * (count - 32), k));
}

template <GreyForm form, bool rgb>
SIVREK_AVX2 void GreyRowAvx2Form(const uint8_t* bgr, uint8_t* out, int32_t count,
                                 float greenWeight) {
  const __m256 k = _mm256_set1_ps(6 * greenWeight);
  int32_t x = 0;
  for (; x + 32 <= count; x += 32) Store32(out + x, Grey32<form, rgb>(bgr + 3 * x, k));
  // The last pixels as one more block ending at the row's end; the pixels it shares with the
  // block before get the same values again.
  if (x < count) Store32(out + count - 32, Grey32<form, rgb>(bgr + 3 * (count - 32), k));
}

template <bool rgb>
SIVREK_AVX2 void GreyRowAvx2(const uint8_t* bgr, uint8_t* out, int32_t count, float greenWeight) {
  if (count < 32) {
    GreyRowScalar<rgb>(bgr, out, count, greenWeight);
  } else if (greenWeight == kGreenWeightComposite) {
    GreyRowAvx2Lanes<GreyForm::kInteger, rgb>(bgr, out, count, greenWeight);
  } else if (greenWeight == kGreenWeightPlain) {
    GreyRowAvx2Lanes<GreyForm::kSumFloat, rgb>(bgr, out, count, greenWeight);
  } else {
    GreyRowAvx2Form<GreyForm::kFloat, rgb>(bgr, out, count, greenWeight);
  }
}

#endif

// ---- GreyFromYuyv --------------------------------------------------------------------------
// A YUYV pixel is the colour (Y, Y, Y): t = 3Y + 6 * greenWeight * Y + Y. For weight 1.0 that is
// 10Y, so the grey is Y itself; for 1.4 the grey, clamped at 255, is (Y * 10159) >> 13 for every
// one of the 256 lumas (the tests check each), taken as the high half of 8Y * 10159; other
// weights take the float rule in its own order.

void YuyvRowScalar(const uint8_t* yuyv, uint8_t* out, int32_t count, float greenWeight) {
  for (int32_t x = 0; x < count; ++x) {
    const uint8_t y = yuyv[2 * x];
    out[x] = GreyOfColour(y, y, y, greenWeight);
  }
}

#if SIVREK_X86
// Sixteen pixels (32 bytes), luma in the low byte of each 16-bit word.
template <bool integer>
inline __m128i Yuyv16Sse2(const uint8_t* p) {
  const __m128i luma = _mm_set1_epi16(0x00FF);
  const __m128i lo = _mm_and_si128(Load16(p), luma);
  const __m128i hi = _mm_and_si128(Load16(p + 16), luma);
  if constexpr (integer) {
    return _mm_packus_epi16(lo, hi);
  } else {
    const __m128i factor = _mm_set1_epi16(10159);
    return _mm_packus_epi16(_mm_mulhi_epu16(_mm_slli_epi16(lo, 3), factor),
                            _mm_mulhi_epu16(_mm_slli_epi16(hi, 3), factor));
  }
}

template <bool integer>
void YuyvRowSse2Form(const uint8_t* yuyv, uint8_t* out, int32_t count) {
  int32_t x = 0;
  for (; x + 16 <= count; x += 16) Store16(out + x, Yuyv16Sse2<integer>(yuyv + 2 * x));
  if (x < count) Store16(out + count - 16, Yuyv16Sse2<integer>(yuyv + 2 * (count - 16)));
}

// False when the row is left to the other forms.
bool YuyvRowSse2(const uint8_t* yuyv, uint8_t* out, int32_t count, float greenWeight) {
  if (count < 16) return false;
  if (greenWeight == kGreenWeightComposite) {
    YuyvRowSse2Form<true>(yuyv, out, count);
  } else if (greenWeight == kGreenWeightPlain) {
    YuyvRowSse2Form<false>(yuyv, out, count);
  } else {
    return false;
  }
  return true;
}

// 32 pixels (64 bytes). The pack works within 128-bit lanes; a permutation puts the quarters back
// in order.
// The grey of sixteen luma words, as words.
template <GreyForm form>
SIVREK_AVX2 inline __m256i YuyvGreyWords(__m256i y, __m256 k) {
  if constexpr (form == GreyForm::kInteger) {
    return y;
  } else if constexpr (form == GreyForm::kSumFloat) {
    return _mm256_mulhi_epu16(_mm256_slli_epi16(y, 3), _mm256_set1_epi16(10159));
  } else {
    return GreyWords(_mm256_add_epi16(y, _mm256_add_epi16(y, y)), y, y, k);
  }
}

template <GreyForm form>
SIVREK_AVX2 inline __m256i Yuyv32(const uint8_t* p, __m256 k) {
  const __m256i luma = _mm256_set1_epi16(0x00FF);
  const __m256i lo = YuyvGreyWords<form>(_mm256_and_si256(Load32(p), luma), k);
  const __m256i hi = YuyvGreyWords<form>(_mm256_and_si256(Load32(p + 32), luma), k);
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
}

template <GreyForm form>
SIVREK_AVX2 void YuyvRowAvx2Form(const uint8_t* yuyv, uint8_t* out, int32_t count,
                                 float greenWeight) {
  const __m256 k = _mm256_set1_ps(6 * greenWeight);
  int32_t x = 0;
  for (; x + 32 <= count; x += 32) Store32(out + x, Yuyv32<form>(yuyv + 2 * x, k));
  if (x < count) Store32(out + count - 32, Yuyv32<form>(yuyv + 2 * (count - 32), k));
}

SIVREK_AVX2 void YuyvRowAvx2(const uint8_t* yuyv, uint8_t* out, int32_t count, float greenWeight) {
  if (count < 32) {
    YuyvRowScalar(yuyv, out, count, greenWeight);
  } else if (greenWeight == kGreenWeightComposite) {
    YuyvRowAvx2Form<GreyForm::kInteger>(yuyv, out, count, greenWeight);
  } else if (greenWeight == kGreenWeightPlain) {
    YuyvRowAvx2Form<GreyForm::kSumFloat>(yuyv, out, count, greenWeight);
  } else {
    YuyvRowAvx2Form<GreyForm::kFloat>(yuyv, out, count, greenWeight);
  }
}
#endif

// ---- Smooth2x2 -----------------------------------------------------------------------------

void SmoothRowScalar(uint8_t* a, const uint8_t* b, int32_t from, int32_t last) {
  for (int32_t x = from; x < last; ++x) {
    a[x] = static_cast<uint8_t>((a[x] + a[x + 1] + b[x] + b[x + 1] + 2) >> 2);
  }
}

#if SIVREK_X86
// Pixels x .. x + 15 (x + 31) of row a from the unfiltered values of a and b, columns x .. x + 16
// (x + 32): the even pixels from the pair sums of the bytes as loaded, the odd ones from those of
// the bytes one further on, each (sum + 2) >> 2 in a 16-bit lane and put back in place with a
// shift.
inline __m128i Smooth16Sse2(const uint8_t* a, const uint8_t* b) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i two = _mm_set1_epi16(2);
  const auto pairs = [&](__m128i v) {
    return _mm_add_epi16(_mm_and_si128(v, low), _mm_srli_epi16(v, 8));
  };
  const __m128i even = _mm_add_epi16(pairs(Load16(a)), pairs(Load16(b)));
  const __m128i odd = _mm_add_epi16(pairs(Load16(a + 1)), pairs(Load16(b + 1)));
  return _mm_or_si128(_mm_srli_epi16(_mm_add_epi16(even, two), 2),
                      _mm_slli_epi16(_mm_srli_epi16(_mm_add_epi16(odd, two), 2), 8));
}

SIVREK_AVX2 inline __m256i Smooth32Avx2(const uint8_t* a, const uint8_t* b) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i quarter = _mm256_set1_epi16(8192);  // mulhrs by 2^13 is (s + 2) >> 2
  const __m256i even = _mm256_add_epi16(_mm256_maddubs_epi16(Load32(a), ones),
                                        _mm256_maddubs_epi16(Load32(b), ones));
  const __m256i odd = _mm256_add_epi16(_mm256_maddubs_epi16(Load32(a + 1), ones),
                                       _mm256_maddubs_epi16(Load32(b + 1), ones));
  return _mm256_or_si256(_mm256_mulhrs_epi16(even, quarter),
                         _mm256_slli_epi16(_mm256_mulhrs_epi16(odd, quarter), 8));
}

// Pixels from .. to - 1 of row a (columns to of a and b are read, not written), in blocks. A block
// reads one byte past the pixels it writes, which the block after it has not written yet; the
// last block, which may overlap the one before, is computed before any is written and stored
// last, so that it too sees unfiltered bytes. Returns the column reached: `from` when the run is
// shorter than one block.
int32_t SmoothRowSse2(uint8_t* a, const uint8_t* b, int32_t from, int32_t to) {
  if (to - from < 16) return from;
  const __m128i last = Smooth16Sse2(a + to - 16, b + to - 16);
  for (int32_t x = from; x + 16 <= to; x += 16) Store16(a + x, Smooth16Sse2(a + x, b + x));
  Store16(a + to - 16, last);
  return to;
}

SIVREK_AVX2 int32_t SmoothRowAvx2(uint8_t* a, const uint8_t* b, int32_t from, int32_t to) {
  if (to - from < 32) return from;
  const __m256i last = Smooth32Avx2(a + to - 32, b + to - 32);
  for (int32_t x = from; x + 32 <= to; x += 32) Store32(a + x, Smooth32Avx2(a + x, b + x));
  Store32(a + to - 32, last);
  return to;
}
#endif

// ---- RotateQuarter -------------------------------------------------------------------------

// Writes source pixels (x, y), x in [x0, x1), y in [y0, y1), of the w x h source `s` at column y,
// row w - 1 - x of the h-wide `d`.
void RotateBlockScalar(const uint8_t* s, uint8_t* d, int32_t w, int32_t h, int32_t x0, int32_t x1,
                       int32_t y0, int32_t y1) {
  for (int32_t x = x0; x < x1; ++x) {
    uint8_t* row = d + static_cast<std::ptrdiff_t>(w - 1 - x) * h;
    for (int32_t y = y0; y < y1; ++y) row[y] = s[static_cast<std::ptrdiff_t>(y) * w + x];
  }
}

#if SIVREK_X86
// Transposes 16 x 16 bytes: on return r[j] holds column j of the block given by rows r[0..15].
inline void Transpose16(__m128i r[16]) {
  __m128i t[16];
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm_unpackhi_epi8(r[2 * k], r[2 * k + 1]);
  }
  __m128i u[16];
  for (int g = 0; g < 4; ++g) {  // rows 4g .. 4g + 3
    const __m128i* q = t + 4 * g;
    u[4 * g + 0] = _mm_unpacklo_epi16(q[0], q[2]);  // columns 0-3
    u[4 * g + 1] = _mm_unpackhi_epi16(q[0], q[2]);  // columns 4-7
    u[4 * g + 2] = _mm_unpacklo_epi16(q[1], q[3]);  // columns 8-11
    u[4 * g + 3] = _mm_unpackhi_epi16(q[1], q[3]);  // columns 12-15
  }
  __m128i v[16];
  for (int g = 0; g < 2; ++g) {  // rows 8g .. 8g + 7
    const __m128i* p = u + 8 * g;
    for (int c = 0; c < 4; ++c) {
      v[8 * g + 2 * c] = _mm_unpacklo_epi32(p[c], p[4 + c]);      // columns 4c, 4c + 1
      v[8 * g + 2 * c + 1] = _mm_unpackhi_epi32(p[c], p[4 + c]);  // columns 4c + 2, 4c + 3
    }
  }
  for (int c = 0; c < 8; ++c) {
    r[2 * c] = _mm_unpacklo_epi64(v[c], v[8 + c]);
    r[2 * c + 1] = _mm_unpackhi_epi64(v[c], v[8 + c]);
  }
}

void RotateSse2(const uint8_t* s, uint8_t* d, int32_t w, int32_t h) {
  const int32_t wBlocks = w - w % 16;
  const int32_t hBlocks = h - h % 16;
  for (int32_t y0 = 0; y0 < hBlocks; y0 += 16) {
    for (int32_t x0 = 0; x0 < wBlocks; x0 += 16) {
      __m128i r[16];
      for (int k = 0; k < 16; ++k) r[k] = Load16(s + static_cast<std::ptrdiff_t>(y0 + k) * w + x0);
      Transpose16(r);
      for (int j = 0; j < 16; ++j) {
        Store16(d + static_cast<std::ptrdiff_t>(w - 1 - (x0 + j)) * h + y0, r[j]);
      }
    }
  }
  RotateBlockScalar(s, d, w, h, wBlocks, w, 0, h);
  RotateBlockScalar(s, d, w, h, 0, wBlocks, hBlocks, h);
}
#endif

// ---- FlipVertical, InvertImage, Binarize ---------------------------------------------------

// Swaps bytes [from, w) of two rows, eight and four at a time where it can.
void SwapRowsScalar(uint8_t* a, uint8_t* b, int32_t from, int32_t w) {
  int32_t x = from;
  for (; x + 8 <= w; x += 8) {
    uint64_t va, vb;
    std::memcpy(&va, a + x, 8);
    std::memcpy(&vb, b + x, 8);
    std::memcpy(a + x, &vb, 8);
    std::memcpy(b + x, &va, 8);
  }
  for (; x < w; ++x) std::swap(a[x], b[x]);
}

#if SIVREK_X86
int32_t SwapRowsSse2(uint8_t* a, uint8_t* b, int32_t from, int32_t w) {
  int32_t x = from;
  for (; x + 16 <= w; x += 16) {
    const __m128i va = Load16(a + x);
    const __m128i vb = Load16(b + x);
    Store16(a + x, vb);
    Store16(b + x, va);
  }
  return x;
}

SIVREK_AVX2 int32_t SwapRowsAvx2(uint8_t* a, uint8_t* b, int32_t w) {
  int32_t x = 0;
  for (; x + 64 <= w; x += 64) {
    const __m256i va0 = Load32(a + x);
    const __m256i va1 = Load32(a + x + 32);
    const __m256i vb0 = Load32(b + x);
    const __m256i vb1 = Load32(b + x + 32);
    Store32(a + x, vb0);
    Store32(a + x + 32, vb1);
    Store32(b + x, va0);
    Store32(b + x + 32, va1);
  }
  for (; x + 32 <= w; x += 32) {
    const __m256i va = Load32(a + x);
    const __m256i vb = Load32(b + x);
    Store32(a + x, vb);
    Store32(b + x, va);
  }
  return x;
}
#endif

#if SIVREK_X86
std::size_t InvertSse2(uint8_t* p, std::size_t from, std::size_t n) {
  const __m128i ones = _mm_set1_epi8(-1);
  std::size_t i = from;
  for (; i + 64 <= n; i += 64) {
    const __m128i a = Load16(p + i);
    const __m128i b = Load16(p + i + 16);
    const __m128i c = Load16(p + i + 32);
    const __m128i d = Load16(p + i + 48);
    Store16(p + i, _mm_xor_si128(a, ones));
    Store16(p + i + 16, _mm_xor_si128(b, ones));
    Store16(p + i + 32, _mm_xor_si128(c, ones));
    Store16(p + i + 48, _mm_xor_si128(d, ones));
  }
  for (; i + 16 <= n; i += 16) Store16(p + i, _mm_xor_si128(Load16(p + i), ones));
  return i;
}

SIVREK_AVX2 std::size_t InvertAvx2(uint8_t* p, std::size_t n) {
  const __m256i ones = _mm256_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i a = Load32(p + i);
    const __m256i b = Load32(p + i + 32);
    const __m256i c = Load32(p + i + 64);
    const __m256i d = Load32(p + i + 96);
    Store32(p + i, _mm256_xor_si256(a, ones));
    Store32(p + i + 32, _mm256_xor_si256(b, ones));
    Store32(p + i + 64, _mm256_xor_si256(c, ones));
    Store32(p + i + 96, _mm256_xor_si256(d, ones));
  }
  for (; i + 32 <= n; i += 32) Store32(p + i, _mm256_xor_si256(Load32(p + i), ones));
  return i;
}

// Sums of bytes [from, n) of a row, 16 (32) at a time with the sum of absolute differences from
// zero; the column reached is returned and the sum added to `sum`.
int32_t SumRowSse2(const uint8_t* row, int32_t from, int32_t n, int64_t& sum) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  int32_t x = from;
  for (; x + 16 <= n; x += 16) acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(row + x), zero));
  sum += _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
  return x;
}

SIVREK_AVX2 int32_t SumRowAvx2(const uint8_t* row, int32_t n, int64_t& sum) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = zero;
  int32_t x = 0;
  for (; x + 32 <= n; x += 32) acc = _mm256_add_epi64(acc, _mm256_sad_epu8(Load32(row + x), zero));
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  sum += _mm_cvtsi128_si64(half) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half));
  return x;
}
#endif

void InvertScalar(uint8_t* p, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) p[i] = static_cast<uint8_t>(255 - p[i]);
}

void BinarizeScalar(const uint8_t* s, uint8_t* d, std::size_t from, std::size_t n, int32_t cut) {
  for (std::size_t i = from; i < n; ++i) d[i] = s[i] > cut ? 255 : 0;
}

// ---- background filter ---------------------------------------------------------------------

// P3 = 255 - max(background - img, 0).
void BrightnessDifference(const uint8_t* img, const uint8_t* bg, uint8_t* p3, std::size_t n) {
  std::size_t i = 0;
#if SIVREK_X86
  const __m128i ones = _mm_set1_epi8(-1);
  for (; i + 16 <= n; i += 16) {
    const __m128i d = _mm_subs_epu8(Load16(bg + i), Load16(img + i));
    Store16(p3 + i, _mm_sub_epi8(ones, d));
  }
#endif
  for (; i < n; ++i) {
    const int32_t d = bg[i] - img[i];
    p3[i] = d < 0 ? 255 : static_cast<uint8_t>(255 - d);
  }
}

// img = 255 where p3 > cut, else img.
void WhitenAbove(uint8_t* img, const uint8_t* p3, std::size_t n, int32_t cut) {
  if (cut >= 255) return;
  std::size_t i = 0;
#if SIVREK_X86
  if (cut < 0) {
    std::memset(img, 255, n);
    return;
  }
  const __m128i above = _mm_set1_epi8(static_cast<char>(cut + 1));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = Load16(p3 + i);
    const __m128i mask = _mm_cmpeq_epi8(_mm_max_epu8(v, above), v);
    Store16(img + i, _mm_or_si128(Load16(img + i), mask));
  }
#endif
  for (; i < n; ++i) {
    if (p3[i] > cut) img[i] = 255;
  }
}

}  // namespace

SimdLevel DetectSimdLevel() {
#if SIVREK_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? SimdLevel::kAvx2 : SimdLevel::kSse2;
#else
  return SimdLevel::kScalar;
#endif
}

uint8_t GreyOfColour(uint8_t r, uint8_t g, uint8_t b, float greenWeight) {
  const int32_t red = r;
  const int32_t green = g;
  const int32_t blue = b;
  const float t = 3 * red + 6 * greenWeight * green + blue;
  const int32_t v = static_cast<int32_t>(t) / 10;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

bool GreyFromRgb24(std::span<const uint8_t> sample, std::span<uint8_t> dst, int32_t left,
                   int32_t top, int32_t w, int32_t h, float greenWeight) {
  return GreyFromRgb24(sample, dst, left, top, w, h, greenWeight, BestSimdLevel());
}

bool GreyFromRgb24(std::span<const uint8_t> sample, std::span<uint8_t> dst, int32_t left,
                   int32_t top, int32_t w, int32_t h, float greenWeight, SimdLevel level) {
  if (left < 0 || top < 0 || w <= 0 || h <= 0) return false;
  if (left > kSampleWidth - w || top > kSampleHeight - h) return false;
  if (sample.size() < static_cast<std::size_t>(kSampleBytes) || !Fits(dst.size(), w, h)) {
    return false;
  }
  for (int32_t y = top; y < top + h; ++y) {
    const uint8_t* in = sample.data() + (static_cast<std::ptrdiff_t>(y) * kSampleWidth + left) * 3;
    uint8_t* out = dst.data() + static_cast<std::ptrdiff_t>(top + h - 1 - y) * w;
#if SIVREK_X86
    if (level == SimdLevel::kAvx2 && SimdLevelAvailable(level)) {
      GreyRowAvx2<false>(in, out, w, greenWeight);
      continue;
    }
#endif
#if SIVREK_X86
    if (level >= SimdLevel::kSse2 && GreyRowSse2<false>(in, out, w, greenWeight)) continue;
#endif
    GreyRowScalar<false>(in, out, w, greenWeight);
  }
  return true;
}

namespace {

// The checks both frame conversions share: the rectangle inside the 640 x 480 frame, rows of at
// least the picture's width, the whole frame present, room for the image.
bool FrameFits(std::span<const uint8_t> frame, int32_t stride, int32_t pixelBytes,
               std::span<uint8_t> dst, int32_t left, int32_t top, int32_t w, int32_t h) {
  if (left < 0 || top < 0 || w <= 0 || h <= 0) return false;
  if (left > kSampleWidth - w || top > kSampleHeight - h) return false;
  if (stride < kSampleWidth * pixelBytes) return false;
  const int64_t need =
      static_cast<int64_t>(stride) * (kSampleHeight - 1) + kSampleWidth * pixelBytes;
  return need <= static_cast<int64_t>(frame.size()) && Fits(dst.size(), w, h);
}

}  // namespace

bool GreyFromYuyv(std::span<const uint8_t> frame, int32_t stride, std::span<uint8_t> dst,
                  int32_t left, int32_t top, int32_t w, int32_t h, float greenWeight) {
  return GreyFromYuyv(frame, stride, dst, left, top, w, h, greenWeight, BestSimdLevel());
}

bool GreyFromYuyv(std::span<const uint8_t> frame, int32_t stride, std::span<uint8_t> dst,
                  int32_t left, int32_t top, int32_t w, int32_t h, float greenWeight,
                  SimdLevel level) {
  if (!FrameFits(frame, stride, 2, dst, left, top, w, h)) return false;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* in = frame.data() + static_cast<std::ptrdiff_t>(top + y) * stride + 2 * left;
    uint8_t* out = dst.data() + static_cast<std::ptrdiff_t>(y) * w;
#if SIVREK_X86
    if (level == SimdLevel::kAvx2 && SimdLevelAvailable(level)) {
      YuyvRowAvx2(in, out, w, greenWeight);
      continue;
    }
    if (level >= SimdLevel::kSse2 && YuyvRowSse2(in, out, w, greenWeight)) continue;
#endif
    YuyvRowScalar(in, out, w, greenWeight);
  }
  return true;
}

bool GreyFromRgbFrame(std::span<const uint8_t> frame, int32_t stride, std::span<uint8_t> dst,
                      int32_t left, int32_t top, int32_t w, int32_t h, float greenWeight) {
  return GreyFromRgbFrame(frame, stride, dst, left, top, w, h, greenWeight, BestSimdLevel());
}

bool GreyFromRgbFrame(std::span<const uint8_t> frame, int32_t stride, std::span<uint8_t> dst,
                      int32_t left, int32_t top, int32_t w, int32_t h, float greenWeight,
                      SimdLevel level) {
  if (!FrameFits(frame, stride, 3, dst, left, top, w, h)) return false;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* in = frame.data() + static_cast<std::ptrdiff_t>(top + y) * stride + 3 * left;
    uint8_t* out = dst.data() + static_cast<std::ptrdiff_t>(y) * w;
#if SIVREK_X86
    if (level == SimdLevel::kAvx2 && SimdLevelAvailable(level)) {
      GreyRowAvx2<true>(in, out, w, greenWeight);
      continue;
    }
    if (level >= SimdLevel::kSse2 && GreyRowSse2<true>(in, out, w, greenWeight)) continue;
#endif
    GreyRowScalar<true>(in, out, w, greenWeight);
  }
  return true;
}

bool Smooth2x2(std::span<uint8_t> img, int32_t w, int32_t h) {
  return Smooth2x2(img, w, h, BestSimdLevel());
}

bool Smooth2x2(std::span<uint8_t> img, int32_t w, int32_t h, SimdLevel level) {
  return Smooth2x2Window(img, w, h, 0, 0, w, h, level);
}

bool Smooth2x2Window(std::span<uint8_t> img, int32_t w, int32_t h, int32_t left, int32_t top,
                     int32_t width, int32_t height) {
  return Smooth2x2Window(img, w, h, left, top, width, height, BestSimdLevel());
}

bool Smooth2x2Window(std::span<uint8_t> img, int32_t w, int32_t h, int32_t left, int32_t top,
                     int32_t width, int32_t height, SimdLevel level) {
  if (!Fits(img.size(), w, h)) return false;
  if (left < 0 || top < 0 || width <= 0 || height <= 0 || left > w - width || top > h - height) {
    return false;
  }
  // The last row and column of the image are not written; every other pixel of the window is,
  // row after row, from the unfiltered row below it.
  const int32_t to = std::min(left + width, w - 1);
  const int32_t rowsTo = std::min(top + height, h - 1);
  for (int32_t y = top; y < rowsTo; ++y) {
    uint8_t* a = img.data() + static_cast<std::ptrdiff_t>(y) * w;
    const uint8_t* b = a + w;
    int32_t x = left;
#if SIVREK_X86
    if (level == SimdLevel::kAvx2 && SimdLevelAvailable(level)) x = SmoothRowAvx2(a, b, x, to);
    if (level >= SimdLevel::kSse2) x = SmoothRowSse2(a, b, x, to);
#endif
    (void)level;
    SmoothRowScalar(a, b, x, to);
  }
  return true;
}

bool RotateQuarter(std::span<uint8_t> img, int32_t w, int32_t h, std::span<uint8_t> scratch) {
  return RotateQuarter(img, w, h, scratch, BestSimdLevel());
}

bool RotateQuarter(std::span<uint8_t> img, int32_t w, int32_t h, std::span<uint8_t> scratch,
                   SimdLevel level) {
  if (!Fits(img.size(), w, h) || !Fits(scratch.size(), w, h)) return false;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::memcpy(scratch.data(), img.data(), n);
#if SIVREK_X86
  if (level >= SimdLevel::kSse2) {
    RotateSse2(scratch.data(), img.data(), w, h);
    return true;
  }
#endif
  (void)level;
  RotateBlockScalar(scratch.data(), img.data(), w, h, 0, w, 0, h);
  return true;
}

bool HalfTurn(std::span<uint8_t> img, int32_t w, int32_t h) {
  // Two quarter turns take pixel (x, y) to (w - 1 - x, h - 1 - y): byte i goes to n - 1 - i.
  if (!Fits(img.size(), w, h)) return false;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::reverse(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

bool FlipVertical(std::span<uint8_t> img, int32_t w, int32_t h) {
  return FlipVertical(img, w, h, BestSimdLevel());
}

bool FlipVertical(std::span<uint8_t> img, int32_t w, int32_t h, SimdLevel level) {
  if (!Fits(img.size(), w, h)) return false;
  for (int32_t r = 0; r < h / 2; ++r) {
    uint8_t* a = img.data() + static_cast<std::ptrdiff_t>(r) * w;
    uint8_t* b = img.data() + static_cast<std::ptrdiff_t>(h - 1 - r) * w;
    int32_t x = 0;
#if SIVREK_X86
    if (level == SimdLevel::kAvx2 && SimdLevelAvailable(level)) x = SwapRowsAvx2(a, b, w);
    if (level >= SimdLevel::kSse2) x = SwapRowsSse2(a, b, x, w);
#endif
    (void)level;
    SwapRowsScalar(a, b, x, w);
  }
  return true;
}

bool InvertImage(std::span<uint8_t> img, int32_t w, int32_t h) {
  return InvertImage(img, w, h, BestSimdLevel());
}

bool InvertImage(std::span<uint8_t> img, int32_t w, int32_t h, SimdLevel level) {
  if (!Fits(img.size(), w, h)) return false;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::size_t i = 0;
#if SIVREK_X86
  if (level == SimdLevel::kAvx2 && SimdLevelAvailable(level)) i = InvertAvx2(img.data(), n);
  if (level >= SimdLevel::kSse2) i = InvertSse2(img.data(), i, n);
#endif
  (void)level;
  InvertScalar(img.data(), i, n);
  return true;
}

int64_t WindowSum(std::span<const uint8_t> img, int32_t w, int32_t h, int32_t cols, int32_t rows) {
  return WindowSum(img, w, h, cols, rows, BestSimdLevel());
}

int64_t WindowSum(std::span<const uint8_t> img, int32_t w, int32_t h, int32_t cols, int32_t rows,
                  SimdLevel level) {
  if (!Fits(img.size(), w, h) || cols < 0 || rows < 0 || cols > w || rows > h) return -1;
  int64_t sum = 0;
  for (int32_t y = 0; y < rows; ++y) {
    const uint8_t* row = img.data() + static_cast<std::ptrdiff_t>(y) * w;
    int32_t x = 0;
#if SIVREK_X86
    if (level == SimdLevel::kAvx2 && SimdLevelAvailable(level)) x = SumRowAvx2(row, cols, sum);
    if (level >= SimdLevel::kSse2) x = SumRowSse2(row, x, cols, sum);
#endif
    (void)level;
    uint32_t rest = 0;
    for (; x < cols; ++x) rest += row[x];
    sum += rest;
  }
  return sum;
}

bool Binarize(std::span<const uint8_t> src, std::span<uint8_t> dst, int32_t w, int32_t h,
              int32_t cut) {
  return Binarize(src, dst, w, h, cut, BestSimdLevel());
}

bool Binarize(std::span<const uint8_t> src, std::span<uint8_t> dst, int32_t w, int32_t h,
              int32_t cut, SimdLevel level) {
  if (!Fits(src.size(), w, h) || !Fits(dst.size(), w, h)) return false;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::size_t i = 0;
#if SIVREK_X86
  if (level >= SimdLevel::kSse2 && cut >= 0 && cut < 255) {
    const __m128i above = _mm_set1_epi8(static_cast<char>(cut + 1));
    for (; i + 16 <= n; i += 16) {
      const __m128i v = Load16(src.data() + i);
      Store16(dst.data() + i, _mm_cmpeq_epi8(_mm_max_epu8(v, above), v));
    }
  }
#endif
  (void)level;
  BinarizeScalar(src.data(), dst.data(), i, n, cut);
  return true;
}

int32_t IsodataThreshold(std::span<const uint8_t> img, int32_t w, int32_t h) {
  if (!Fits(img.size(), w, h)) return -1;
  // Four histograms side by side, so that runs of equal values do not wait on one counter.
  std::array<std::array<int32_t, 256>, 4> part{};
  const int32_t x0 = kIsodataMargin;
  const int32_t x1 = w - kIsodataMargin;
  for (int32_t y = kIsodataMargin; y < h - kIsodataMargin; ++y) {
    const uint8_t* row = img.data() + static_cast<std::ptrdiff_t>(y) * w;
    int32_t x = x0;
    for (; x + 4 <= x1; x += 4) {
      ++part[0][row[x]];
      ++part[1][row[x + 1]];
      ++part[2][row[x + 2]];
      ++part[3][row[x + 3]];
    }
    for (; x < x1; ++x) ++part[0][row[x]];
  }
  // count[v] and sum[v]: pixels (and their values) below v.
  std::array<int32_t, 257> count{};
  std::array<int32_t, 257> sum{};
  int32_t lo = 255;
  int32_t hi = 0;
  for (int32_t v = 0; v < 256; ++v) {
    const int32_t c = part[0][v] + part[1][v] + part[2][v] + part[3][v];
    if (c > 0) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    count[v + 1] = count[v] + c;
    sum[v + 1] = sum[v] + c * v;
  }
  // The mean of the values v with a <= v < b; 0 over no pixels.
  auto mean = [&](int32_t a, int32_t b) {
    a = std::clamp(a, 0, 256);
    b = std::clamp(b, 0, 256);
    if (b <= a) return 0;
    const int32_t n = count[b] - count[a];
    return (sum[b] - sum[a]) / (n > 0 ? n : 1);
  };
  int32_t t = (lo + hi) / 2;
  int32_t prev = 0;
  for (int32_t iterations = 0; t != prev && iterations < kIsodataMaxIterations; ++iterations) {
    prev = t;
    const int32_t m1 = mean(lo, prev);
    const int32_t m2 = mean(prev + 1, hi);
    t = (m1 + m2) / 2;
  }
  return prev;
}

bool RemoveBackground(std::span<uint8_t> img, std::span<const uint8_t> background,
                      std::span<uint8_t> work, int32_t w, int32_t h) {
  if (!Fits(img.size(), w, h) || !Fits(background.size(), w, h) ||
      !Fits(work.size(), w, h, kFilterPlanes)) {
    return false;
  }
  const std::size_t n = static_cast<std::size_t>(w) * h;
  // Plane 3 holds the brightness difference. The binarized plane and the filtered copy of the
  // other planes are not needed as such: the cut is applied to img directly, with the same result.
  const std::span<uint8_t> p3 = work.subspan(3 * n, n);
  BrightnessDifference(img.data(), background.data(), p3.data(), n);
  const int32_t cut = IsodataThreshold(p3, w, h) + kBackgroundCutOffset;
  WhitenAbove(img.data(), p3.data(), n, cut);
  return true;
}

bool PlaceOnCanvas(std::span<const uint8_t> img, int32_t w, int32_t h, std::span<uint8_t> canvas,
                   int32_t cw, int32_t ch) {
  if (!Fits(img.size(), w, h) || !Fits(canvas.size(), cw, ch)) return false;
  const int32_t dy = (h - ch) / 2;
  const int32_t dx = (w - cw) / 2;
  // An image one row (column) smaller than the canvas gives dy (dx) 0, as one of the canvas's size
  // does: the rows and columns it does not reach keep the canvas's value.
  int32_t rowFrom = dy >= 0 ? 0 : -dy;
  const int32_t rowTo = dy >= 0 ? ch : -dy + h;
  if (dy >= 0 && dy + ch - 1 >= h)
    rowFrom = dy + ch - h;  // canvas row r takes image row dy + ch - 1 - r
  const int32_t srcX = dx >= 0 ? dx : 0;
  const int32_t dstX = dx >= 0 ? 0 : -dx;
  const int32_t bytes = dx >= 0 ? std::min(cw, w - dx) : w;
  for (int32_t r = rowFrom; r < rowTo; ++r) {
    const int32_t imageRow = dy >= 0 ? dy + ch - 1 - r : h - 1 - (r + dy);
    std::memcpy(canvas.data() + static_cast<std::ptrdiff_t>(r) * cw + dstX,
                img.data() + static_cast<std::ptrdiff_t>(imageRow) * w + srcX,
                static_cast<std::size_t>(bytes));
  }
  return true;
}

}  // namespace sivrek
