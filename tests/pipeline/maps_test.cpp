/*
 * Compares the trapezoid and quad corrections, byte for byte, with plain reference kernels. Random
 * but checked geometries are run through the SIMD levels this machine supports, both directly and
 * through QuadMapCache, which keeps work from one call for the next. The row kernel is also tested
 * alone, over its blend inputs and over many steps. Further tests cover when the cache must
 * rebuild its table, what is left in the output when a geometry is refused, and that
 * CorrectGeometry applies a reader's inversion once.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pipeline/geometry.h"
#include "pipeline/geometry_fixtures.h"
#include "pipeline/geometry_maps.h"
#include "pipeline/reference_kernels.h"

namespace sivrek {
namespace {

using test::Bytes;
using test::RandomBytes;

Bytes Inverted(Bytes b) {
  for (auto& v : b) v = static_cast<uint8_t>(255 - v);
  return b;
}

// Plausible trapezoid geometries: a near edge inside the window, a far edge across it.
std::vector<TrapezoidParams> TrapezoidCases() {
  // The first two cases are the fixture reader and the same reader with 1200 output rows, which at
  // 200 x 1200 = 240,000 pixels is still below the limit. The rest are drawn from a generator with
  // a fixed seed, so a failure can be repeated.
  std::vector<TrapezoidParams> cases;
  const Geometry reader = test::SetUp(test::TrapezoidReader());
  cases.push_back(TrapezoidParamsOf(reader));
  TrapezoidParams tall = TrapezoidParamsOf(reader);
  tall.outHeight = 1200;
  cases.push_back(tall);
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  while (cases.size() < 60) {
    TrapezoidParams p;
    p.srcWidth = pick(240, 640);
    p.srcHeight = pick(240, 480);
    p.nearLeft = pick(0, p.srcWidth / 2);
    // The right end may lie up to 40 columns beyond the window, so that rows running past the
    // source are covered as well. It starts at nearLeft + 1, which keeps the near edge from being
    // empty.
    p.nearRight = pick(p.nearLeft + 1, p.srcWidth + 40);
    p.span = pick(40, 300);
    p.outWidth = CorrectedWidthOf(kTrapezoidMode, p.span, p.srcWidth);
    p.outHeight = pick(100, 700);
    if (int64_t{p.outWidth} * p.outHeight > kMaxCorrectedPixels) continue;
    // Draws whose arithmetic would divide by zero or overflow are thrown away and drawn again,
    // because the map refuses them and there would be no picture to compare.
    if (CheckTrapezoid(p) != GeometryFault::kNone) continue;
    cases.push_back(p);
  }
  return cases;
}

TEST(TrapezoidMap, MatchesThePlainRule) {
  int written = 0;
  for (const TrapezoidParams& p : TrapezoidCases()) {
    const Bytes src = RandomBytes(static_cast<std::size_t>(p.srcWidth * p.srcHeight),
                                  static_cast<uint32_t>(p.srcWidth * 31 + p.outHeight));
    for (bool invert : {false, true}) {
      Bytes expected;
      test::RefTrapezoid(src, p.srcWidth, p.srcHeight, expected, p.outWidth, p.outHeight, p.span,
                         p.nearRight, p.nearLeft, invert);
      // The output starts with a known value instead of zeros, so a pixel that the map fails to
      // write shows up as a difference from the reference.
      Bytes out(expected.size(), 17);
      ASSERT_TRUE(TrapezoidMap(src, p, invert, out));
      ASSERT_EQ(out, expected) << "W " << p.srcWidth << " H " << p.srcHeight << " L " << p.nearLeft
                               << " R " << p.nearRight << " s " << p.span << " H' " << p.outHeight
                               << " invert " << invert;
      for (uint8_t v : expected) written += v != 255 ? 1 : 0;
    }
  }
  EXPECT_GT(written, 1000000);  // the cases map real pixels, not only white
}

// Declared here because the tests below use it before its definition further down.
std::vector<SimdLevel> Levels();

// Every form, with and without the cached row plan, on the random geometries; the sources are
// exactly as large as the geometry says, so a wide read past their end is an overrun.
TEST(TrapezoidMap, EveryLevelAndThePlannedFormMatchThePlainRule) {
  // One cache serves the whole series, so a row plan wrongly kept from the previous geometry would
  // give a wrong picture in the next one.
  QuadMapCache cache;
  for (const TrapezoidParams& p : TrapezoidCases()) {
    const Bytes src = RandomBytes(static_cast<std::size_t>(p.srcWidth * p.srcHeight),
                                  static_cast<uint32_t>(p.srcWidth * 17 + p.outHeight));
    for (bool invert : {false, true}) {
      Bytes expected;
      test::RefTrapezoid(src, p.srcWidth, p.srcHeight, expected, p.outWidth, p.outHeight, p.span,
                         p.nearRight, p.nearLeft, invert);
      for (SimdLevel level : Levels()) {
        SCOPED_TRACE(testing::Message()
                     << "level " << static_cast<int>(level) << " W " << p.srcWidth << " H "
                     << p.srcHeight << " L " << p.nearLeft << " R " << p.nearRight << " s "
                     << p.span << " H' " << p.outHeight << " invert " << invert);
        Bytes out(expected.size(), 17);
        ASSERT_TRUE(TrapezoidMap(src, p, invert, out, level));
        ASSERT_EQ(out, expected);
        Bytes planned(expected.size(), 18);
        ASSERT_TRUE(cache.MapTrapezoid(src, p, invert, planned, level));
        ASSERT_EQ(planned, expected);
      }
    }
  }
}

// A sequence of 65,537 bytes in which every ordered pair (a, b) of byte values stands side by
// side exactly once: the Lyndon words of length 1 and 2 over 256 letters in lexicographic order,
// and the first byte again.
Bytes EveryPairOnce() {
  // With three letters the loops give 0 01 02 1 12 2, and the closing 0 makes 0010211220, which
  // holds the nine pairs once each. With 256 letters that is 256 single bytes and 32,640 pairs of
  // two bytes, 65,536 in all, plus the closing byte that supplies the pair (255, 0).
  Bytes s;
  for (int a = 0; a < 256; ++a) {
    s.push_back(static_cast<uint8_t>(a));
    for (int b = a + 1; b < 256; ++b) {
      s.push_back(static_cast<uint8_t>(a));
      s.push_back(static_cast<uint8_t>(b));
    }
  }
  s.push_back(s.front());
  return s;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// These macros are how GCC announces the sanitizers; the branch below asks Clang through
// __has_feature. That test is nested in its own #if, since a compiler without __has_feature could
// not parse it.
#define SIVREK_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SIVREK_SLOW_BUILD 1
#endif
#endif
#if !defined(SIVREK_SLOW_BUILD) && !defined(NDEBUG)
#define SIVREK_SLOW_BUILD 1
#endif

// The row blend of every form against the rule for every input: all 4,096 fractions times all
// 65,536 pairs of neighbouring source bytes (in sanitizer and debug builds every 16th fraction).
TEST(TrapezoidMap, RowBlendIsExactForEveryInput) {
  const Bytes line = EveryPairOnce();
  ASSERT_EQ(line.size(), 65537u);
  // The test proves its own input first: 65,536 neighbouring pairs that mark 65,536 different
  // entries leave no pair out and none twice.
  std::vector<bool> seen(65536, false);
  for (std::size_t k = 0; k + 1 < line.size(); ++k) seen[line[k] * 256u + line[k + 1]] = true;
  ASSERT_EQ(std::count(seen.begin(), seen.end(), true), 65536);
  // One less than the length of the line, because the last output pixel also reads its right-hand
  // neighbour.
  const int32_t n = 65536;
#ifdef SIVREK_SLOW_BUILD
  const int32_t fractionStep = 16;
#else
  const int32_t fractionStep = 1;
#endif
  Bytes expected(n), out(n);
  for (int32_t f = 0; f < 4096; f += fractionStep) {
    for (int32_t k = 0; k < n; ++k) {
      // Positions carry 12 fraction bits, and the blend is cut off, not rounded. With f = 1024 and
      // the bytes 100 and 200 it is (3072 x 100 + 1024 x 200) >> 12 = 125.
      expected[k] = static_cast<uint8_t>(((4096 - f) * line[k] + f * line[k + 1]) >> 12);
    }
    for (SimdLevel level : Levels()) {
      for (uint8_t mask : {uint8_t{0}, uint8_t{255}}) {
        // A step of 4096 moves by exactly one source byte, so the fraction stays f along the whole
        // row and pixel k blends bytes k and k + 1.
        TrapezoidRow(line.data(), static_cast<int64_t>(line.size()), f, 4096, n, out.data(), mask,
                     level);
        // The mask is combined with the output by exclusive or, and 255 turns v into 255 - v.
        // Undoing it here lets both masks share one expected row.
        if (mask != 0) {
          for (auto& v : out) v = static_cast<uint8_t>(v ^ 255);
        }
        ASSERT_EQ(out, expected) << "f " << f << " level " << static_cast<int>(level) << " mask "
                                 << int{mask};
      }
    }
  }
}

// The positions of a row in every form: steps below, at and above the widest one load per group
// takes (3822) and the widest the shuffles take, every start fraction class, rows long and short,
// the source exactly as long as they read.
TEST(TrapezoidMap, RowPositionsForEveryStep) {
  const Bytes line = RandomBytes(4096, 77);
  for (int32_t step : {0, 1, 7, 100, 2047, 2048, 3821, 3822, 3823, 3824, 4095, 4096, 4097, 5000,
                       7917, 7918, 7919, 8191, 12000}) {
    for (int32_t x0 : {0, 1, 2049, 4095, 40960 + 123}) {
      const int32_t room =
          (static_cast<int32_t>(line.size()) - 1) * 4096 - x0;  // x stays below (W - 1) 4096
      // Step 0 stays on one position and would divide by zero, so its count is given directly. For
      // the other steps the quotient counts the positions that stay below the limit, capped at
      // 300.
      const int32_t count = std::min<int32_t>(step == 0 ? 300 : (room - 1) / step + 1, 300);
      const int32_t last = x0 + (count - 1) * step;
      // The row is told of no more bytes than the rule needs, up to the right-hand neighbour of
      // the last position. With x0 = 0, step 4096 and 300 pixels, the last position is in byte
      // 299, so 301 bytes are available.
      const auto available = static_cast<int64_t>(
          std::min<std::size_t>(line.size(), static_cast<std::size_t>((last >> 12) + 2)));
      Bytes expected(static_cast<std::size_t>(count));
      for (int32_t k = 0; k < count; ++k) {
        const int32_t x = x0 + k * step, xi = x >> 12, f = x & 4095;
        expected[static_cast<std::size_t>(k)] =
            static_cast<uint8_t>(((4096 - f) * line[xi] + f * line[xi + 1]) >> 12);
      }
      for (SimdLevel level : Levels()) {
        Bytes out(expected.size(), 3);
        TrapezoidRow(line.data(), available, x0, step, count, out.data(), 0, level);
        ASSERT_EQ(out, expected) << "step " << step << " x " << x0 << " level "
                                 << static_cast<int>(level);
      }
    }
  }
}

// A geometry that fails its check must be refused by the map itself, even when the caller did not
// check it first.
TEST(TrapezoidMap, UncheckedGeometriesAreNotMapped) {
  TrapezoidParams p = TrapezoidParamsOf(test::SetUp(test::TrapezoidReader()));
  const Bytes src(static_cast<std::size_t>(p.srcWidth * p.srcHeight), 9);
  Bytes out(static_cast<std::size_t>(p.outWidth * p.outHeight), 0);
  TrapezoidParams zero = p;
  zero.nearRight = 400;  // D = W - R + L = 0
  zero.nearLeft = 0;
  EXPECT_EQ(CheckTrapezoid(zero), GeometryFault::kZeroDivisor);
  EXPECT_FALSE(TrapezoidMap(src, zero, false, out));
  // A refusal for a bad geometry still fills the output with white, so nothing of its former
  // content is left in the picture.
  EXPECT_EQ(out, Bytes(out.size(), 255));
  TrapezoidParams wide = p;
  // Here the product is 360 x 65535 x 400, about 9.4e9, against a 32-bit maximum of about 2.1e9.
  wide.nearLeft = 0;  // H' (R - L) W leaves 32 bits
  wide.nearRight = 0xFFFF;
  EXPECT_EQ(CheckTrapezoid(wide), GeometryFault::kOverflow);
  EXPECT_FALSE(TrapezoidMap(src, wide, false, out));
  // The geometry is valid this time; the source is one byte shorter than W x H, and that alone
  // must be enough for a refusal.
  EXPECT_FALSE(TrapezoidMap(std::span(src).first(src.size() - 1), p, false, out));
}

std::vector<QuadMapKey> QuadCases() {
  std::vector<QuadMapKey> cases;
  cases.push_back(QuadMapKeyOf(test::SetUp(test::QuadReader())));
  cases.push_back(QuadMapKeyOf(test::SetUp(test::DetectorReader())));
  std::mt19937 rng(11);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  while (cases.size() < 60) {
    QuadMapKey k;
    k.srcWidth = pick(240, 640);
    k.srcHeight = pick(240, 480);
    const int w = k.srcWidth, h = k.srcHeight;
    // The near edge (c0 to c2 on row c1) lies in the lower half and the far edge (c4 to c6 on row
    // c5) in the upper half, each reaching up to 20 pixels outside the source. A braced list is
    // evaluated from left to right, so the draws keep a fixed order.
    k.c = {pick(-20, w / 3), pick(h / 2, h + 20), pick(2 * w / 3, w + 20), pick(-99, 99),
           pick(-20, w / 3), pick(-20, h / 2),    pick(2 * w / 3, w + 20), pick(-99, 99)};
    k.outWidth = pick(100, 400);
    k.outHeight = pick(100, 700);
    if (int64_t{k.outWidth} * k.outHeight > kMaxCorrectedPixels) continue;
    if (CheckQuadMap(k) != GeometryFault::kNone) continue;
    cases.push_back(k);
  }
  return cases;
}

// The reference kernel works from the geometry alone and has no table, so it cannot share a
// mistake made in building or reusing one.
Bytes RefQuadOf(const Bytes& src, const QuadMapKey& k) {
  Bytes expected;
  test::RefQuad(src, k.srcWidth, k.srcHeight, expected, k.outWidth, k.outHeight, k.c.data());
  return expected;
}

std::vector<SimdLevel> Levels() {
  std::vector<SimdLevel> levels;
  for (SimdLevel l : {SimdLevel::kScalar, SimdLevel::kSse2, SimdLevel::kAvx2}) {
    // A level the processor lacks is left out, because running its instructions would stop the
    // test program. What is covered therefore depends on the machine.
    if (SimdLevelAvailable(l)) levels.push_back(l);
  }
  return levels;
}

TEST(QuadMap, FirstAndCachedCallsMatchThePlainRule) {
  QuadMapCache cache;
  uint64_t builds = 0;
  for (const QuadMapKey& k : QuadCases()) {
    SCOPED_TRACE(testing::Message() << k.srcWidth << "x" << k.srcHeight << " -> " << k.outWidth
                                    << "x" << k.outHeight << " c0 " << k.c[0] << " c5 " << k.c[5]);
    const Bytes src = RandomBytes(static_cast<std::size_t>(k.srcWidth * k.srcHeight),
                                  static_cast<uint32_t>(k.c[0] * 7 + k.c[1]));
    const Bytes expected = RefQuadOf(src, k);
    Bytes first(expected.size(), 1);
    ASSERT_TRUE(cache.Map(src, k, first));
    // The key differs from the one before it, so the first call must build exactly one table. The
    // local counter follows the cache's own count through the whole series.
    EXPECT_EQ(cache.rebuilds(), ++builds);
    EXPECT_EQ(first, expected);
    // Later calls with the same key read the table alone, in every form, and a new frame through
    // the same table gives that frame's picture.
    const Bytes other = RandomBytes(src.size(), 5);
    const Bytes otherExpected = RefQuadOf(other, k);
    for (SimdLevel level : Levels()) {
      Bytes second(expected.size(), 2);
      ASSERT_TRUE(cache.Map(src, k, second, level));
      EXPECT_EQ(second, first) << static_cast<int>(level);
      ASSERT_TRUE(cache.Map(other, k, second, level));
      EXPECT_EQ(second, otherExpected) << static_cast<int>(level);
    }
    // Neither another SIMD level nor another frame may cause a rebuild, since the table depends on
    // the key alone.
    EXPECT_EQ(cache.rebuilds(), builds);
  }
}

TEST(QuadMap, EveryPartOfTheKeyRebuildsTheTable) {
  const QuadMapKey base = QuadMapKeyOf(test::SetUp(test::QuadReader()));
  QuadMapCache cache;
  // This is larger than the 440x400 source the key describes, which the map allows: only a source
  // that is too small is refused. One source can so serve the varied keys.
  const Bytes src = RandomBytes(640 * 480, 3);
  Bytes out(kMaxCorrectedPixels);
  ASSERT_TRUE(cache.Map(src, base, out));
  uint64_t builds = cache.rebuilds();
  std::vector<QuadMapKey> changed;
  // Twelve parts make up the key here: four sizes (0 to 3) and eight coefficients (4 to 11). Each
  // changed key differs from the base in a single part by one, so a comparison that leaves out a
  // part fails on that key.
  for (int part = 0; part < 12; ++part) {
    QuadMapKey k = base;
    switch (part) {
      case 0:
        k.srcWidth -= 1;
        break;
      case 1:
        k.srcHeight -= 1;
        break;
      case 2:
        k.outWidth -= 1;
        break;
      case 3:
        k.outHeight -= 1;
        break;
      default:
        k.c[static_cast<std::size_t>(part - 4)] += 1;
        break;
    }
    changed.push_back(k);
  }
  for (const QuadMapKey& k : changed) {
    // Back and forth: the key that was replaced must not be served from the stale table.
    ASSERT_TRUE(cache.Map(src, k, out));
    EXPECT_EQ(cache.rebuilds(), ++builds);
    const Bytes expected = RefQuadOf(src, k);
    // The output buffer has the maximum size, so only its leading part, as long as the expected
    // picture, is compared.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    ASSERT_TRUE(cache.Map(src, base, out));
    // Going back to the base key builds again, which shows that the cache keeps just one table.
    // Each changed key therefore costs two builds.
    EXPECT_EQ(cache.rebuilds(), ++builds);
  }
}

TEST(QuadMap, UncheckedKeysAreNotMapped) {
  QuadMapCache cache;
  QuadMapKey k = QuadMapKeyOf(test::SetUp(test::QuadReader()));
  const Bytes src(static_cast<std::size_t>(k.srcWidth * k.srcHeight), 9);
  Bytes out(static_cast<std::size_t>(k.outWidth * k.outHeight), 0);
  // A good table is built first, so that the refusal below has something to discard.
  ASSERT_TRUE(cache.Map(src, k, out));
  k.c[2] = k.c[0];  // dX = 0
  k.c[6] = k.c[4];  // dY = 0: den = 0
  EXPECT_EQ(CheckQuadMap(k), GeometryFault::kZeroDivisor);
  EXPECT_FALSE(cache.Map(src, k, out));
  EXPECT_EQ(out, Bytes(out.size(), 255));
  // The refused key must also drop the earlier table; the cache may not go on holding one after a
  // refusal.
  EXPECT_FALSE(cache.has_table());
  k = QuadMapKeyOf(test::SetUp(test::QuadReader()));
  k.outHeight = 1100;  // 300 x 1100 > 307,200
  // The buffer fits the 330,000 pixels exactly, so the refusal comes from the pixel limit and not
  // from a short output.
  Bytes tall(300 * 1100);
  EXPECT_FALSE(cache.Map(src, k, tall));
  EXPECT_FALSE(cache.Map(std::span(src).first(src.size() - 1),
                         QuadMapKeyOf(test::SetUp(test::QuadReader())), out));
}

// One reading: an inverted reader's corrected image is the plain reader's image inverted once,
// whichever correction its geometry selects.
TEST(CorrectGeometry, InvertsExactlyOnce) {
  for (bool trapezoid : {true, false}) {
    const GeometryInputs plainIn = trapezoid ? test::TrapezoidReader() : test::QuadReader();
    GeometryInputs invertedIn = plainIn;
    // Only the flag bit is added and the span below it stays the same, so both readers have the
    // same corrected size and the same map.
    invertedIn.paramBlock[12] |= kInvertBit;
    const Geometry plain = test::SetUp(plainIn);
    const Geometry inverted = test::SetUp(invertedIn);
    ASSERT_EQ(plain.valid, 1);
    ASSERT_EQ(inverted.invertImage, 1);
    const Bytes src = RandomBytes(static_cast<std::size_t>(plain.cropWidth * plain.cropHeight), 21);
    const std::size_t n = static_cast<std::size_t>(plain.correctedWidth * plain.correctedHeight);
    QuadMapCache cache;
    Bytes a(n), b(n);
    ASSERT_TRUE(CorrectGeometry(src, plain, cache, a));
    // The cache is shared on purpose: what it keeps from the plain call must not carry over into
    // the inverted one.
    ASSERT_TRUE(CorrectGeometry(src, inverted, cache, b));
    // An inversion done twice would give the plain image again and one left out would do the same,
    // so this comparison catches both.
    EXPECT_EQ(b, Inverted(a)) << (trapezoid ? "trapezoid" : "quad");
    Bytes expected;
    if (trapezoid) {
      const TrapezoidParams p = TrapezoidParamsOf(plain);
      test::RefTrapezoid(src, p.srcWidth, p.srcHeight, expected, p.outWidth, p.outHeight, p.span,
                         p.nearRight, p.nearLeft, false);
    } else {
      expected = RefQuadOf(src, QuadMapKeyOf(plain));
    }
    EXPECT_EQ(a, expected);
  }
  Geometry blank;
  MakeBlankGeometry(blank, 640, 480);
  QuadMapCache cache;
  Bytes out(16, 7);
  // A geometry that is not valid is turned away before the output is touched: the sevens stay,
  // whereas the maps themselves fill a refused geometry's output with white.
  EXPECT_FALSE(CorrectGeometry(Bytes(640 * 480), blank, cache, out));
  EXPECT_EQ(out, Bytes(16, 7));
}

}  // namespace
}  // namespace sivrek
