#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "pipeline/finger_detector.h"
#include "pipeline/geometry_fixtures.h"
#include "pipeline/pipeline_state.h"
#include "pipeline/reference_kernels.h"

namespace sivrek {
namespace {

using test::Bytes;

// ---- BlockStats, QualifyFinger, DarkCoverage, TextureMeasure -------------------------------

TEST(BlockStats, Cases) {
  Bytes zero(16 * 16, 0), white(16 * 16, 255), half(16 * 16, 0);
  for (int i = 0; i < 128; ++i) half[i] = 255;
  EXPECT_EQ(BlockStats(zero, 16, 16), 2);      // mean (0 + 256) / 256 = 1, spread (256 + 256) / 256
  EXPECT_EQ(BlockStats(white, 16, 16), 2);     // mean 256, spread 2
  EXPECT_EQ(BlockStats(half, 16, 16), 16257);  // mean 128, spread (4161664 + 256) / 256
  // Three blocks side by side, spreads 2, 16257, 2: (16261 + 1) / 3. Columns past the last whole
  // block do not count.
  Bytes three(50 * 16, 0);
  for (int y = 0; y < 8; ++y) {
    for (int x = 16; x < 32; ++x) three[y * 50 + x] = 255;
  }
  EXPECT_EQ(BlockStats(three, 50, 16), (2 + 16257 + 2 + 1) / 3);
  EXPECT_EQ(BlockStats(Bytes(15 * 40, 9), 15, 40), 0);  // no whole block
}

// Random windows, wider than their blocks, against the rule written out per pixel.
TEST(BlockStats, RandomWindowsMatchThePlainRule) {
  for (const auto& [w, h] : {std::pair{128, 64}, std::pair{50, 33}, std::pair{300, 17}}) {
    const Bytes img =
        test::RandomBytes(static_cast<std::size_t>(w * h), static_cast<uint32_t>(w * h));
    int64_t total = 0;
    const int across = w / 16, down = h / 16;
    for (int by = 0; by < down; ++by) {
      for (int bx = 0; bx < across; ++bx) {
        int64_t sum = 0;
        for (int y = 0; y < 16; ++y) {
          for (int x = 0; x < 16; ++x)
            sum += img[static_cast<std::size_t>((by * 16 + y) * w + bx * 16 + x)];
        }
        const int64_t bm = (sum + 256) / 256;
        int64_t spread = 0;
        for (int y = 0; y < 16; ++y) {
          for (int x = 0; x < 16; ++x) {
            const int64_t d = img[static_cast<std::size_t>((by * 16 + y) * w + bx * 16 + x)] - bm;
            spread += d * d;
          }
        }
        total += (spread + 256) / 256;
      }
    }
    const int64_t k = across * down;
    EXPECT_EQ(BlockStats(img, w, h), (total + k / 2) / k) << w << "x" << h;
  }
}

TEST(QualifyFinger, LimitsAndDarkWindows) {
  struct Case {
    int32_t texture, change, level;
    bool qualifies;
  };
  const Case cases[] = {
      {11521, 10081, 100, true}, {11520, 10081, 100, false}, {11521, 10080, 100, false},
      {10400, 9000, 181, true},  {10400, 9000, 180, false},  // dark window: level above 180
      {10321, 8881, 200, true},  {10320, 8881, 200, false},  {10321, 8880, 200, false},
      {11521, 10081, 250, true}, {12000, 11000, 50, true},  // bright windows: the first rule
      {20000, 5000, 250, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QualifyFinger(c.texture, c.change, c.level, kDetectLimitHigh, kDetectLimitLow),
              c.qualifies)
        << c.texture << " " << c.change << " " << c.level;
  }
}

TEST(DarkCoverage, SquareSizeAndThreshold) {
  struct Case {
    int w, h, side;
  };
  for (const Case& c :
       {Case{360, 360, 360}, Case{640, 480, 360}, Case{359, 400, 320}, Case{320, 320, 320},
        Case{400, 319, 240}, Case{240, 240, 240}, Case{300, 300, 240}}) {
    // Dark exactly in the expected square, white around it: any other square would take in white.
    Bytes f(static_cast<std::size_t>(c.w * c.h), 255);
    const int left = (c.w >> 1) - (c.side >> 1), top = (c.h >> 1) - (c.side >> 1);
    for (int y = top; y < top + c.side; ++y) {
      for (int x = left; x < left + c.side; ++x) f[y * c.w + x] = 0;
    }
    EXPECT_EQ(DarkCoverage(f, c.w, c.h, 0, 135), 100) << c.w << "x" << c.h;
    EXPECT_EQ(DarkCoverage(f, c.w, c.h, 1, 135), 0) << c.w << "x" << c.h;
    f[top * c.w + left] = 255;
    EXPECT_EQ(DarkCoverage(f, c.w, c.h, 0, 135), 99) << c.w << "x" << c.h;
  }
  const Bytes grey(300 * 300, 100);
  EXPECT_EQ(DarkCoverage(grey, 300, 300, 0, 155), 100);  // 100 <= 255 - 155
  EXPECT_EQ(DarkCoverage(grey, 300, 300, 0, 156), 0);
  const Bytes light(300 * 300, 155);
  EXPECT_EQ(DarkCoverage(light, 300, 300, 1, 155), 100);  // inverted: 100
  EXPECT_EQ(DarkCoverage(light, 300, 300, 1, 156), 0);
  EXPECT_EQ(DarkCoverage(Bytes(239 * 300, 0), 239, 300, 0, 100), 0);  // no square fits

  // Against the rule pixel by pixel, every square size, both readings, levels across the range.
  for (const Case& c : {Case{640, 480, 360}, Case{330, 350, 320}, Case{300, 250, 240}}) {
    const Bytes f =
        test::RandomBytes(static_cast<std::size_t>(c.w * c.h), static_cast<uint32_t>(c.w));
    const int left = (c.w >> 1) - (c.side >> 1), top = (c.h >> 1) - (c.side >> 1);
    for (int invert : {0, 1}) {
      for (int level : {-5, 0, 1, 100, 135, 200, 254, 255, 256, 300}) {
        int count = 0;
        for (int y = top; y < top + c.side; ++y) {
          for (int x = left; x < left + c.side; ++x) {
            const int v = invert != 0 ? 255 - f[y * c.w + x] : f[y * c.w + x];
            count += v <= 255 - level ? 1 : 0;
          }
        }
        EXPECT_EQ(DarkCoverage(f, c.w, c.h, invert, level), count * 100 / (c.side * c.side))
            << c.w << "x" << c.h << " invert " << invert << " level " << level;
      }
    }
  }
}

// Column stripes of contrast d: every pixel differs by d from six of its eight neighbours.
Bytes Stripes(int w, int h, int d) {
  Bytes f(static_cast<std::size_t>(w * h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) f[y * w + x] = static_cast<uint8_t>(100 + (x % 2) * d);
  }
  return f;
}

// Texture 25: columns differ by 8 and rows by 1 (per pixel 54 or 46, 50 on average).
Bytes Texture25(int w, int h) {
  Bytes f(static_cast<std::size_t>(w * h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) f[y * w + x] = static_cast<uint8_t>(100 + (x % 2) * 8 + (y % 2));
  }
  return f;
}

TEST(TextureMeasure, Cases) {
  EXPECT_EQ(TextureMeasure(Bytes(300 * 300, 77), 300, 300), 0);
  EXPECT_EQ(TextureMeasure(Stripes(300, 300, 4), 300, 300), 12);
  EXPECT_EQ(TextureMeasure(Stripes(441, 399, 1), 441, 399), 3);
  EXPECT_EQ(TextureMeasure(Texture25(300, 300), 300, 300), 25);
  for (uint32_t seed = 0; seed < 8; ++seed) {
    const int w = 240 + static_cast<int>(seed) * 53, h = 240 + static_cast<int>(seed) * 29;
    const Bytes f = test::RandomBytes(static_cast<std::size_t>(w * h), seed, 0, 40 * (seed + 1));
    EXPECT_EQ(TextureMeasure(f, w, h), test::RefTexture(f, w, h)) << w << "x" << h;
  }
  EXPECT_EQ(TextureMeasure(Bytes(15 * 100, 0), 15, 100), 0);
}

// ---- DetectFinger --------------------------------------------------------------------------

constexpr int kW = 300, kH = 300;                 // coverage square 240 x 240 at (30, 30)
constexpr int kSquare = 240 * 240;                // 1 percent = 576 pixels
constexpr int kWindowLeft = 86, kWindowTop = 86;  // (W >> 1) - 64, (H >> 1) - 64

// An empty sensor: flat grey 200. Window mean 200, threshold 190: all white, texture 2.
Bytes EmptyFrame(int id) {
  Bytes f(kW * kH, 200);
  f[0] = static_cast<uint8_t>(id);  // outside the square and the window
  return f;
}

// A finger: ridges of 60 and 200 across the window (stripes 8 columns wide, moved right by
// `shift` columns), giving a window mean of 130, threshold 120 and texture 16257; dark pixels
// added in the square below the window bring the dark coverage to `coverage` percent.
Bytes FingerFrame(int coverage, int id, int shift = 0) {
  Bytes f = EmptyFrame(id);
  int dark = 0;
  for (int y = kWindowTop; y < kWindowTop + 64; ++y) {
    for (int x = kWindowLeft; x < kWindowLeft + 128; ++x) {
      if (((x - kWindowLeft + shift) / 8) % 2 == 0) {
        f[y * kW + x] = 60;
        ++dark;
      }
    }
  }
  int extra = coverage * kSquare / 100 + 100 - dark;  // a little above the percentage
  for (int y = 160; y < 270 && extra > 0; ++y) {
    for (int x = 30; x < 270 && extra > 0; ++x, --extra) f[y * kW + x] = 60;
  }
  return f;
}

struct Step {
  char kind;  // 'E' empty, 'F' finger, 'M' the finger moved by half a ridge
  int coverage;
  int id;
  int result;       // DetectFinger's result
  int absent;       // fingerAbsent afterwards
  int qualify;      // qualifyCount afterwards
  int deliveredId;  // the id of the frame left in place when result is 1
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// Every sequence starts in the state of capture start: fingerAbsent 0, reference window zero.
// An empty frame then turns fingerAbsent to 1 (texture 2 < 10080).
const Sequence kSequences[] = {
    {"coverage 20 then 25: the second",
     {{'E', 0, 1, 0, 1, 0, 0}, {'F', 20, 2, 0, 1, 1, 0}, {'F', 25, 3, 1, 0, 0, 3}}},
    {"coverage 25 then 20: the held first",
     {{'E', 0, 1, 0, 1, 0, 0}, {'F', 25, 2, 0, 1, 1, 0}, {'F', 20, 3, 1, 0, 0, 2}}},
    {"coverage 25 then 25: the second",
     {{'E', 0, 1, 0, 1, 0, 0}, {'F', 25, 2, 0, 1, 1, 0}, {'F', 25, 3, 1, 0, 0, 3}}},
    {"coverage 50: at once", {{'E', 0, 1, 0, 1, 0, 0}, {'F', 50, 2, 1, 0, 0, 2}}},
    {"coverage 45: at once", {{'E', 0, 1, 0, 1, 0, 0}, {'F', 45, 2, 1, 0, 0, 2}}},
    {"coverage 35 then no finger: the held",
     {{'E', 0, 1, 0, 1, 0, 0}, {'F', 35, 2, 0, 1, 1, 0}, {'E', 0, 3, 1, 0, 0, 2}}},
    {"coverage 20 then no finger: nothing",
     {{'E', 0, 1, 0, 1, 0, 0}, {'F', 20, 2, 0, 1, 1, 0}, {'E', 0, 3, 0, 1, 0, 0}}},
    {"coverage 14 does not qualify",
     {{'E', 0, 1, 0, 1, 0, 0}, {'F', 14, 2, 0, 1, 0, 0}, {'F', 14, 3, 0, 1, 0, 0}}},
    {"coverage 35 then 14: the held",
     {{'E', 0, 1, 0, 1, 0, 0}, {'F', 35, 2, 0, 1, 1, 0}, {'F', 14, 3, 1, 0, 0, 2}}},
    {"coverage 20 then 14: nothing",
     {{'E', 0, 1, 0, 1, 0, 0}, {'F', 20, 2, 0, 1, 1, 0}, {'F', 14, 3, 0, 1, 0, 0}}},
    {"resting, lifted, placed again",
     {{'E', 0, 1, 0, 1, 0, 0},
      {'F', 50, 2, 1, 0, 0, 2},
      {'F', 50, 3, 0, 0, 0, 0},
      {'F', 20, 4, 0, 0, 0, 0},
      {'E', 0, 5, 0, 1, 0, 0},
      {'F', 50, 6, 1, 0, 0, 6}}},
    {"a moved finger counts as lifted",
     {{'E', 0, 1, 0, 1, 0, 0},
      {'F', 50, 2, 1, 0, 0, 2},
      {'M', 50, 3, 0, 1, 0, 0},
      {'F', 50, 4, 1, 0, 0, 4}}},
    // A finger already there at capture start differs from the zero reference and is taken as
    // a lift; its window is remembered, and an empty frame while waiting does not replace it, so
    // only a finger that looks different from it is delivered.
    {"finger at capture start",
     {{'F', 50, 1, 0, 1, 0, 0},
      {'F', 50, 2, 0, 1, 0, 0},
      {'E', 0, 3, 0, 1, 0, 0},
      {'F', 50, 4, 0, 1, 0, 0},
      {'M', 50, 5, 1, 0, 0, 5}}},
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class DetectFingerSequences : public testing::TestWithParam<Sequence> {};

TEST_P(DetectFingerSequences, Deliver) {
  const Geometry g = test::SetUp(test::DetectorReader());
  ASSERT_EQ(g.valid, 1);
  FrameBuffers buffers;
  DetectorCounters counters;
  int32_t fingerAbsent = 0;
  int index = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE(testing::Message() << "step " << index++ << " " << s.kind << s.coverage);
    const Bytes frame =
        s.kind == 'E' ? EmptyFrame(s.id) : FingerFrame(s.coverage, s.id, s.kind == 'M' ? 4 : 0);
    if (s.kind != 'E') {
      ASSERT_EQ(DarkCoverage(frame, kW, kH, 0, 135), s.coverage);  // the fixture itself
    }
    std::copy(frame.begin(), frame.end(), buffers.workFrame.begin());
    EXPECT_EQ(DetectFinger(buffers.workFrame, kW, kH, g, fingerAbsent, counters), s.result);
    EXPECT_EQ(fingerAbsent, s.absent);
    EXPECT_EQ(counters.qualifyCount, s.qualify);
    if (s.qualify == 0) {
      EXPECT_EQ(counters.savedCoverage, 0);
    }
    if (s.result == 1) {
      EXPECT_EQ(buffers.workFrame[0], s.deliveredId);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, DetectFingerSequences, testing::ValuesIn(kSequences),
                         [](const testing::TestParamInfo<Sequence>& param) {
                           std::string name;
                           for (const char* p = param.param.name; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(DetectFinger, RegionsOfTheWorkFrame) {
  const Geometry g = test::SetUp(test::DetectorReader());
  FrameBuffers buffers;
  DetectorCounters counters;
  int32_t fingerAbsent = 1;
  const Bytes frame = FingerFrame(25, 9);
  std::copy(frame.begin(), frame.end(), buffers.workFrame.begin());
  ASSERT_EQ(DetectFinger(buffers.workFrame, kW, kH, g, fingerAbsent, counters), 0);
  const std::size_t n = kW * kH;
  // The held frame at [n, 2n); the window binarized at 3n + 16384: dark ridges 0, the rest 255;
  // the change map against the zero reference at 3n + 8192 is 255 on the ridges.
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffers.workFrame.begin() + n));
  EXPECT_EQ(buffers.workFrame[3 * n + 16384], 0);
  EXPECT_EQ(buffers.workFrame[3 * n + 16384 + 8], 255);
  EXPECT_EQ(buffers.workFrame[3 * n + 8192], 255);
  EXPECT_EQ(buffers.workFrame[3 * n + 8192 + 8], 0);
  EXPECT_EQ(buffers.workFrame[3 * n], 0);  // the reference is left as it was

  // Frames below 128 x 128 and work frames too small for the regions change nothing.
  const Bytes before(buffers.workFrame.begin(), buffers.workFrame.end());
  fingerAbsent = 0;
  EXPECT_EQ(DetectFinger(buffers.workFrame, 127, 300, g, fingerAbsent, counters), 0);
  EXPECT_EQ(DetectFinger(buffers.workFrame, 300, 127, g, fingerAbsent, counters), 0);
  EXPECT_EQ(DetectFinger(std::span(buffers.workFrame).first(3 * n + 3 * 8192 - 1), kW, kH, g,
                         fingerAbsent, counters),
            0);
  EXPECT_EQ(fingerAbsent, 0);
  EXPECT_EQ(counters.qualifyCount, 1);
  EXPECT_EQ(Bytes(buffers.workFrame.begin(), buffers.workFrame.end()), before);
}

TEST(DetectFinger, InvertedReaderSeesTheInvertedWindow) {
  // An inverting reader's sensor shows ridges bright: inverted, the frame is the plain finger.
  GeometryInputs in = test::DetectorReader();
  in.paramBlock[12] |= kInvertBit;
  const Geometry g = test::SetUp(in);
  ASSERT_EQ(g.invertImage, 1);
  FrameBuffers buffers;
  DetectorCounters counters;
  int32_t fingerAbsent = 0;
  auto run = [&](Bytes frame) {
    for (auto& v : frame) v = static_cast<uint8_t>(255 - v);
    std::copy(frame.begin(), frame.end(), buffers.workFrame.begin());
    return DetectFinger(buffers.workFrame, kW, kH, g, fingerAbsent, counters);
  };
  EXPECT_EQ(run(EmptyFrame(1)), 0);
  EXPECT_EQ(fingerAbsent, 1);
  // Threshold m - 8 = 122 on the inverted window; coverage counts inverted values <= 122.
  EXPECT_EQ(run(FingerFrame(50, 2)), 1);
  EXPECT_EQ(fingerAbsent, 0);
}

// ---- TakeBackground ------------------------------------------------------------------------

struct BackgroundCase {
  const char* name;
  BackgroundForm form;
  int32_t limit;
  int32_t emptyLimit;
  int texture;  // of the frame: 0, 12, 15 or 25
  int32_t result;
  int32_t emptyLimitAfter;
};

Bytes FrameWithTexture(int texture) {
  switch (texture) {
    case 0:
      return Bytes(kW * kH, 180);
    case 12:
      return Stripes(kW, kH, 4);
    case 15:
      return Stripes(kW, kH, 5);
    default:
      return Texture25(kW, kH);
  }
}

TEST(TakeBackground, Limits) {
  const BackgroundCase cases[] = {
      {"texture 25 above limit 20", BackgroundForm::kCamera, 20, 20, 25, 0, 20},
      {"texture 12 lowers the limit", BackgroundForm::kCamera, 20, 20, 12, 1, 12},
      {"texture 0, camera lowers to 0", BackgroundForm::kCamera, 20, 20, 0, 1, 0},
      {"texture 0, USB keeps the limit", BackgroundForm::kUsb, 20, 20, 0, 1, 20},
      {"texture 12, USB lowers the limit", BackgroundForm::kUsb, 20, 20, 12, 1, 12},
      {"pre-step of an old layout", BackgroundForm::kCamera, 35, 35, 25, 1, 25},
      {"above the lowest texture so far", BackgroundForm::kCamera, 20, 12, 15, 0, 12},
      {"equal to both limits", BackgroundForm::kUsb, 12, 12, 12, 1, 12},
  };
  const Geometry g = test::SetUp(test::DetectorReader());
  for (const BackgroundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = FrameWithTexture(c.texture);
    ASSERT_EQ(TextureMeasure(frame, kW, kH), c.texture);
    FrameBuffers buffers;
    std::copy(frame.begin(), frame.end(), buffers.workFrame.begin());
    QuadMapCache cache;
    int32_t emptyLimit = c.emptyLimit;
    EXPECT_EQ(TakeBackground(c.limit, c.form, buffers.workFrame, g, cache, buffers.backgroundImage,
                             emptyLimit),
              c.result);
    EXPECT_EQ(emptyLimit, c.emptyLimitAfter);
    const std::size_t n = static_cast<std::size_t>(g.correctedWidth * g.correctedHeight);
    if (c.result == 0) {
      EXPECT_EQ(Bytes(buffers.backgroundImage.begin(), buffers.backgroundImage.end()),
                Bytes(kBackgroundBytes, 200));
    } else {
      Bytes expected;
      test::RefQuad(frame, kW, kH, expected, g.correctedWidth, g.correctedHeight,
                    g.mapCoefficients.data());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffers.backgroundImage.begin()));
      EXPECT_EQ(buffers.backgroundImage[n], 200);  // nothing past the corrected image
    }
  }
}

TEST(TakeBackground, InvertsOnceAndNeedsAValidGeometry) {
  GeometryInputs in = test::DetectorReader();
  in.paramBlock[12] |= kInvertBit;
  const Geometry g = test::SetUp(in);
  const Bytes frame = test::RandomBytes(kW * kH, 4, 100, 101);  // texture 0 or 1
  FrameBuffers buffers;
  std::copy(frame.begin(), frame.end(), buffers.workFrame.begin());
  QuadMapCache cache;
  int32_t emptyLimit = 20;
  ASSERT_EQ(TakeBackground(20, BackgroundForm::kCamera, buffers.workFrame, g, cache,
                           buffers.backgroundImage, emptyLimit),
            1);
  Bytes expected;
  test::RefQuad(frame, kW, kH, expected, g.correctedWidth, g.correctedHeight,
                g.mapCoefficients.data());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(buffers.backgroundImage[i], 255 - expected[i]) << i;
  }

  Geometry blank;
  MakeBlankGeometry(blank, 640, 480);
  FrameBuffers fresh;
  emptyLimit = 20;
  EXPECT_EQ(TakeBackground(20, BackgroundForm::kUsb, fresh.workFrame, blank, cache,
                           fresh.backgroundImage, emptyLimit),
            0);
  EXPECT_EQ(emptyLimit, 20);
  EXPECT_EQ(Bytes(fresh.backgroundImage.begin(), fresh.backgroundImage.end()),
            Bytes(kBackgroundBytes, 200));
}

}  // namespace
}  // namespace sivrek
