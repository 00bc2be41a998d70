#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "pipeline/image_transforms.h"
#include "pipeline/reference_kernels.h"

namespace sivrek {
namespace {

using test::Bytes;
using test::RandomBytes;

std::vector<SimdLevel> Levels() {
  std::vector<SimdLevel> levels;
  for (SimdLevel l : {SimdLevel::kScalar, SimdLevel::kSse2, SimdLevel::kAvx2}) {
    if (SimdLevelAvailable(l)) levels.push_back(l);
  }
  return levels;
}

std::string LevelName(SimdLevel l) {
  return l == SimdLevel::kAvx2 ? "avx2" : l == SimdLevel::kSse2 ? "sse2" : "scalar";
}

// ---- GreyFromRgb24 -------------------------------------------------------------------------

struct GreyCase {
  int r, g, b;
  float weight;
  int grey;
};

TEST(GreyFromRgb24, NumericCases) {
  const GreyCase cases[] = {
      {100, 50, 10, kGreenWeightComposite, 61},     // (300 + 300 + 10) / 10
      {0, 25, 0, kGreenWeightPlain, 20},            // t = 209.99999..., truncated to 209
      {255, 255, 255, kGreenWeightComposite, 255},  // 255 * 10 / 10
      {255, 255, 255, kGreenWeightPlain, 255},      // 316 clamped
      {0, 0, 0, kGreenWeightPlain, 0},
      {0, 5, 0, kGreenWeightPlain, 4},  // 41.999998 -> 41 -> 4
  };
  for (const GreyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b << " w" << c.weight);
    EXPECT_EQ(GreyOfColour(static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g),
                           static_cast<uint8_t>(c.b), c.weight),
              c.grey);
    // The same colour through the whole conversion with every form, in a 16-pixel row and its tail.
    Bytes sample(kSampleBytes, 0);
    for (int x = 0; x < 20; ++x) {
      sample[3 * x] = static_cast<uint8_t>(c.b);
      sample[3 * x + 1] = static_cast<uint8_t>(c.g);
      sample[3 * x + 2] = static_cast<uint8_t>(c.r);
    }
    for (SimdLevel level : Levels()) {
      Bytes out(20, 7);
      ASSERT_TRUE(GreyFromRgb24(sample, out, 0, 0, 20, 1, c.weight, level));
      EXPECT_EQ(out, Bytes(20, static_cast<uint8_t>(c.grey))) << LevelName(level);
    }
  }
}

// Every one of the 2^24 colours, both weights, every form against the float rule. Each colour
// sits in one pixel of a full 640 x 480 sample, so the wide forms see it in every lane position.
TEST(GreyFromRgb24, EveryColourMatchesTheFloatRule) {
  constexpr int kPixels = kSampleWidth * kSampleHeight;
  constexpr int kColours = 1 << 24;
  Bytes sample(kSampleBytes);
  Bytes expected(kPixels);
  Bytes out(kPixels);
  for (const float weight : {kGreenWeightComposite, kGreenWeightPlain}) {
    int64_t mismatches = 0;
    for (int base = 0; base < kColours; base += kPixels) {
      const int count = std::min(kPixels, kColours - base);
      // Buffer row y lands on output row 479 - y; fill the expected image the same way.
      for (int i = 0; i < kPixels; ++i) {
        const int colour = base + (i < count ? i : 0);
        const int r = colour >> 16, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
        sample[3 * i] = static_cast<uint8_t>(b);
        sample[3 * i + 1] = static_cast<uint8_t>(g);
        sample[3 * i + 2] = static_cast<uint8_t>(r);
        const int y = i / kSampleWidth, x = i % kSampleWidth;
        expected[(kSampleHeight - 1 - y) * kSampleWidth + x] = test::RefGrey(r, g, b, weight);
      }
      for (SimdLevel level : Levels()) {
        ASSERT_TRUE(GreyFromRgb24(sample, out, 0, 0, kSampleWidth, kSampleHeight, weight, level));
        if (out != expected) {
          for (int i = 0; i < kPixels; ++i) mismatches += out[i] != expected[i] ? 1 : 0;
          ADD_FAILURE() << LevelName(level) << " differs from the float rule, weight " << weight
                        << ", colours from " << base;
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << "weight " << weight;
  }
}

// Windows of every width class the wide form meets (below one block, one block, blocks and a
// part, the whole row) at various places, whole output against the rule.
TEST(GreyFromRgb24, WindowRowsComeOutReversed) {
  const Bytes sample = RandomBytes(kSampleBytes, 77);
  struct Rect {
    int left, top, w, h;
  };
  for (const Rect& r :
       {Rect{100, 40, 440, 400}, Rect{0, 0, 640, 480}, Rect{3, 5, 31, 7}, Rect{7, 470, 32, 10},
        Rect{601, 1, 33, 3}, Rect{1, 2, 63, 4}, Rect{639, 479, 1, 1}}) {
    Bytes expected(static_cast<std::size_t>(r.w * r.h));
    for (int y = r.top; y < r.top + r.h; ++y) {
      for (int x = r.left; x < r.left + r.w; ++x) {
        const uint8_t* p = sample.data() + (y * kSampleWidth + x) * 3;
        expected[(r.top + r.h - 1 - y) * r.w + (x - r.left)] =
            test::RefGrey(p[2], p[1], p[0], kGreenWeightPlain);
      }
    }
    for (SimdLevel level : Levels()) {
      Bytes out(expected.size(), 0);
      ASSERT_TRUE(GreyFromRgb24(sample, out, r.left, r.top, r.w, r.h, kGreenWeightPlain, level));
      EXPECT_EQ(out, expected) << LevelName(level) << " " << r.left << "," << r.top << " " << r.w
                               << "x" << r.h;
    }
  }
}

TEST(GreyFromRgb24, RefusesRectanglesOutsideTheSample) {
  Bytes sample(kSampleBytes, 0);
  Bytes out(640 * 480, 9);
  struct Rect {
    int left, top, w, h;
  };
  for (const Rect& r : {Rect{1, 0, 640, 480}, Rect{0, 1, 640, 480}, Rect{-1, 0, 10, 10},
                        Rect{0, -1, 10, 10}, Rect{0, 0, 0, 10}, Rect{630, 0, 11, 1}}) {
    EXPECT_FALSE(GreyFromRgb24(sample, out, r.left, r.top, r.w, r.h, 1.0f));
  }
  EXPECT_FALSE(GreyFromRgb24(std::span(sample).first(kSampleBytes - 1), out, 0, 0, 2, 2, 1.0f));
  EXPECT_FALSE(GreyFromRgb24(sample, std::span(out).first(99), 0, 0, 10, 10, 1.0f));
  EXPECT_EQ(out, Bytes(640 * 480, 9));
}

// ---- GreyFromYuyv, GreyFromRgbFrame -----------------------------------------------------------

enum class FrameKind { kYuyv, kRgb };

// The bottom-up blue-green-red sample that holds the frame's picture, as the V4L2 graph makes it:
// YUYV's luma as all three channels, RGB24's channels in reverse order.
Bytes SampleOfFrame(const Bytes& frame, int stride, FrameKind kind) {
  Bytes sample(kSampleBytes);
  for (int y = 0; y < kSampleHeight; ++y) {
    const uint8_t* in = frame.data() + static_cast<std::size_t>(y) * stride;
    uint8_t* out = sample.data() + static_cast<std::size_t>(kSampleHeight - 1 - y) * kSampleStride;
    for (int x = 0; x < kSampleWidth; ++x) {
      if (kind == FrameKind::kYuyv) {
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[2 * x];
      } else {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
    }
  }
  return sample;
}

bool GreyFromFrame(FrameKind kind, const Bytes& frame, int stride, Bytes& out, int left, int top,
                   int w, int h, float weight, SimdLevel level) {
  return kind == FrameKind::kYuyv
             ? GreyFromYuyv(frame, stride, out, left, top, w, h, weight, level)
             : GreyFromRgbFrame(frame, stride, out, left, top, w, h, weight, level);
}

// Random frames, with and without padding after each row (and none after the last), every width
// class of the wide forms, the system's weights and one the float form serves: each form gives
// the bytes the graph's sample gives through GreyFromRgb24, the window cut from the same picture.
TEST(GreyFromFrame, MatchesTheSampleConversion) {
  struct Rect {
    int left, top, w, h;
  };
  const Rect rects[] = {{180, 60, 280, 360}, {0, 0, 640, 480}, {3, 5, 31, 7}, {7, 470, 32, 10},
                        {601, 1, 33, 3},     {1, 2, 63, 4},    {9, 9, 15, 2}, {639, 479, 1, 1}};
  for (const FrameKind kind : {FrameKind::kYuyv, FrameKind::kRgb}) {
    const int pixelBytes = kind == FrameKind::kYuyv ? 2 : 3;
    for (const int pad : {0, 64}) {
      const int stride = kSampleWidth * pixelBytes + pad;
      const Bytes frame = RandomBytes(
          static_cast<std::size_t>(stride) * (kSampleHeight - 1) + kSampleWidth * pixelBytes,
          static_cast<uint32_t>(31 + pad + pixelBytes));
      const Bytes sample = SampleOfFrame(frame, stride, kind);
      for (const float weight : {kGreenWeightComposite, kGreenWeightPlain, 1.2f}) {
        for (const Rect& r : rects) {
          Bytes expected(static_cast<std::size_t>(r.w * r.h));
          ASSERT_TRUE(GreyFromRgb24(sample, expected, r.left, kSampleHeight - r.top - r.h, r.w, r.h,
                                    weight, SimdLevel::kScalar));
          for (SimdLevel level : Levels()) {
            Bytes out(expected.size(), 0);
            ASSERT_TRUE(
                GreyFromFrame(kind, frame, stride, out, r.left, r.top, r.w, r.h, weight, level));
            EXPECT_EQ(out, expected) << (kind == FrameKind::kYuyv ? "YUYV " : "RGB24 ")
                                     << LevelName(level) << " pad " << pad << " weight " << weight
                                     << " " << r.left << "," << r.top << " " << r.w << "x" << r.h;
          }
        }
      }
    }
  }
}

// Every one of the 2^24 colours through an RGB24 frame, both weights, every form against the
// float rule; every luma through a YUYV frame, in every lane position.
TEST(GreyFromFrame, EveryColourMatchesTheFloatRule) {
  constexpr int kPixels = kSampleWidth * kSampleHeight;
  constexpr int kColours = 1 << 24;
  Bytes frame(static_cast<std::size_t>(kRgbFrameStride) * kSampleHeight);
  Bytes yuyv(static_cast<std::size_t>(kYuyvStride) * kSampleHeight);
  Bytes expected(kPixels);
  Bytes out(kPixels);
  for (const float weight : {kGreenWeightComposite, kGreenWeightPlain}) {
    int64_t mismatches = 0;
    for (int base = 0; base < kColours; base += kPixels) {
      const int count = std::min(kPixels, kColours - base);
      for (int i = 0; i < kPixels; ++i) {
        const int colour = base + (i < count ? i : 0);
        const int r = colour >> 16, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
        frame[3 * i] = static_cast<uint8_t>(r);
        frame[3 * i + 1] = static_cast<uint8_t>(g);
        frame[3 * i + 2] = static_cast<uint8_t>(b);
        expected[i] = test::RefGrey(r, g, b, weight);
      }
      for (SimdLevel level : Levels()) {
        ASSERT_TRUE(GreyFromRgbFrame(frame, kRgbFrameStride, out, 0, 0, kSampleWidth, kSampleHeight,
                                     weight, level));
        if (out != expected) {
          for (int i = 0; i < kPixels; ++i) mismatches += out[i] != expected[i] ? 1 : 0;
          ADD_FAILURE() << LevelName(level) << " differs from the float rule, weight " << weight
                        << ", colours from " << base;
        }
      }
    }
    for (int i = 0; i < kPixels; ++i) {
      const int y = (i + i / kSampleWidth) % 256;  // each row starts one luma further on
      yuyv[2 * i] = static_cast<uint8_t>(y);
      yuyv[2 * i + 1] = static_cast<uint8_t>(255 - y);
      expected[i] = test::RefGrey(y, y, y, weight);
    }
    for (SimdLevel level : Levels()) {
      ASSERT_TRUE(
          GreyFromYuyv(yuyv, kYuyvStride, out, 0, 0, kSampleWidth, kSampleHeight, weight, level));
      for (int i = 0; i < kPixels; ++i) mismatches += out[i] != expected[i] ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0) << "weight " << weight;
  }
}

TEST(GreyFromFrame, RefusesRectanglesOutsideTheFrameAndShortFrames) {
  for (const FrameKind kind : {FrameKind::kYuyv, FrameKind::kRgb}) {
    const int stride = kind == FrameKind::kYuyv ? kYuyvStride : kRgbFrameStride;
    const Bytes frame(static_cast<std::size_t>(stride) * kSampleHeight, 0);
    Bytes out(640 * 480, 9);
    struct Case {
      int left, top, w, h, stride;
      std::size_t frameBytes, outBytes;
    };
    const std::size_t all = frame.size();
    const Case cases[] = {
        {1, 0, 640, 480, stride, all, out.size()}, {0, 1, 640, 480, stride, all, out.size()},
        {-1, 0, 10, 10, stride, all, out.size()},  {0, -1, 10, 10, stride, all, out.size()},
        {0, 0, 0, 10, stride, all, out.size()},    {630, 0, 11, 1, stride, all, out.size()},
        {0, 0, 2, 2, stride - 1, all, out.size()}, {0, 0, 2, 2, stride, all - 1, out.size()},
        {0, 0, 10, 10, stride, all, 99},           {0, 0, 2, 2, stride + 1, all, out.size()},
    };
    for (const Case& c : cases) {
      Bytes shortFrame(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.frameBytes));
      Bytes dst(c.outBytes, 9);
      for (SimdLevel level : Levels()) {
        EXPECT_FALSE(
            GreyFromFrame(kind, shortFrame, c.stride, dst, c.left, c.top, c.w, c.h, 1.0f, level))
            << c.left << "," << c.top << " " << c.w << "x" << c.h << " stride " << c.stride;
      }
      EXPECT_EQ(dst, Bytes(c.outBytes, 9));
    }
  }
}

// ---- Smooth2x2, RotateQuarter, FlipVertical, InvertImage, Binarize -------------------------

TEST(Smooth2x2, TwoByTwoImage) {
  for (SimdLevel level : Levels()) {
    Bytes img = {0, 1, 1, 1};
    ASSERT_TRUE(Smooth2x2(img, 2, 2, level));
    EXPECT_EQ(img, (Bytes{1, 1, 1, 1})) << LevelName(level);  // (0 + 1 + 1 + 1 + 2) >> 2 = 1
  }
}

struct Size {
  int w, h;
};
const Size kSizes[] = {{1, 1},   {2, 3},     {17, 5},    {33, 2},
                       {31, 31}, {300, 400}, {640, 480}, {97, 61}};

TEST(Smooth2x2, EveryFormMatchesThePlainRule) {
  for (const Size s : kSizes) {
    const Bytes input = RandomBytes(static_cast<std::size_t>(s.w * s.h), 11u + s.w);
    Bytes expected = input;
    test::RefSmooth(expected, s.w, s.h);
    for (SimdLevel level : Levels()) {
      Bytes img = input;
      ASSERT_TRUE(Smooth2x2(img, s.w, s.h, level));
      EXPECT_EQ(img, expected) << LevelName(level) << " " << s.w << "x" << s.h;
    }
    // The last row and the last column keep their values.
    for (int x = 0; x < s.w; ++x)
      EXPECT_EQ(expected[(s.h - 1) * s.w + x], input[(s.h - 1) * s.w + x]);
    for (int y = 0; y < s.h; ++y) EXPECT_EQ(expected[y * s.w + s.w - 1], input[y * s.w + s.w - 1]);
  }
}

// A window smoothed alone holds exactly the bytes the whole frame's smoothing gives it, whatever
// its place (against an edge, one pixel wide, runs around the block widths of the wider forms);
// every byte outside it keeps the raw value.
TEST(Smooth2x2Window, MatchesTheWholeFrameInsideAndLeavesTheRest) {
  struct Window {
    int w, h, left, top, width, height;
  };
  const Window windows[] = {
      {640, 480, 20, 60, 280, 360},    // the default reader's crop window
      {640, 480, 100, 40, 440, 400},   // a QuadMap reader's
      {320, 480, 20, 60, 280, 360},    // a USB kind 2 frame
      {640, 480, 0, 0, 640, 480},      // the whole frame
      {640, 480, 360, 120, 280, 360},  // against the right edge
      {640, 480, 0, 120, 280, 360},    // against the left edge
      {640, 480, 20, 0, 280, 480},     // top to bottom
      {97, 61, 3, 5, 1, 1},           {97, 61, 96, 60, 1, 1}, {97, 61, 5, 2, 15, 3},
      {97, 61, 5, 2, 16, 3},          {97, 61, 5, 2, 17, 3},  {97, 61, 5, 2, 31, 4},
      {97, 61, 5, 2, 32, 4},          {97, 61, 5, 2, 33, 4},  {97, 61, 64, 7, 33, 54},
      {97, 61, 1, 1, 95, 59},         {33, 2, 0, 0, 33, 2},
  };
  for (const Window& c : windows) {
    const Bytes input = RandomBytes(static_cast<std::size_t>(c.w * c.h), 5u + c.left + c.width);
    Bytes whole = input;
    test::RefSmooth(whole, c.w, c.h);
    for (SimdLevel level : Levels()) {
      Bytes img = input;
      ASSERT_TRUE(Smooth2x2Window(img, c.w, c.h, c.left, c.top, c.width, c.height, level));
      int wrong = 0;
      for (int y = 0; y < c.h; ++y) {
        for (int x = 0; x < c.w; ++x) {
          const bool inside =
              x >= c.left && x < c.left + c.width && y >= c.top && y < c.top + c.height;
          const std::size_t i = static_cast<std::size_t>(y * c.w + x);
          wrong += img[i] != (inside ? whole[i] : input[i]) ? 1 : 0;
        }
      }
      EXPECT_EQ(wrong, 0) << LevelName(level) << " " << c.w << "x" << c.h << " window " << c.width
                          << "x" << c.height << " at (" << c.left << ", " << c.top << ")";
    }
  }
}

TEST(Smooth2x2Window, RefusesAWindowOutsideTheImage) {
  struct Window {
    int left, top, width, height;
  };
  const Window refused[] = {{-1, 0, 10, 10}, {0, -1, 10, 10}, {0, 0, 0, 10},  {0, 0, 10, 0},
                            {55, 0, 10, 10}, {0, 35, 10, 10}, {0, 0, 65, 40}, {0, 0, 64, 41}};
  const Bytes input = RandomBytes(64 * 40, 3);
  for (const Window& c : refused) {
    for (SimdLevel level : Levels()) {
      Bytes img = input;
      EXPECT_FALSE(Smooth2x2Window(img, 64, 40, c.left, c.top, c.width, c.height, level));
      EXPECT_EQ(img, input);
    }
  }
  Bytes shortImage(64 * 40 - 1);
  EXPECT_FALSE(Smooth2x2Window(shortImage, 64, 40, 0, 0, 8, 8));
}

TEST(RotateQuarter, TurnsCounterClockwise) {
  // 3 x 2:  a b c      c f
  //         d e f  ->  b e
  //                    a d
  const Bytes input = {'a', 'b', 'c', 'd', 'e', 'f'};
  for (SimdLevel level : Levels()) {
    Bytes img = input;
    Bytes scratch(6);
    ASSERT_TRUE(RotateQuarter(img, 3, 2, scratch, level));
    EXPECT_EQ(img, (Bytes{'c', 'f', 'b', 'e', 'a', 'd'})) << LevelName(level);
  }
}

TEST(RotateQuarter, EveryFormMatchesThePlainRuleAndTwoMakeAHalfTurn) {
  for (const Size s : kSizes) {
    const Bytes input = RandomBytes(static_cast<std::size_t>(s.w * s.h), 5u + s.h);
    const Bytes expected = test::RefRotate(input, s.w, s.h);
    Bytes scratch(input.size());
    for (SimdLevel level : Levels()) {
      Bytes img = input;
      ASSERT_TRUE(RotateQuarter(img, s.w, s.h, scratch, level));
      EXPECT_EQ(img, expected) << LevelName(level) << " " << s.w << "x" << s.h;
      ASSERT_TRUE(RotateQuarter(img, s.h, s.w, scratch, level));
      Bytes half = input;
      ASSERT_TRUE(HalfTurn(half, s.w, s.h));
      EXPECT_EQ(img, half) << LevelName(level) << " " << s.w << "x" << s.h;
    }
  }
  Bytes img(12), small(11);
  EXPECT_FALSE(RotateQuarter(img, 4, 3, small));
}

TEST(FlipVerticalAndInvert, EveryFormMatchesThePlainRule) {
  for (const Size s : kSizes) {
    const Bytes input = RandomBytes(static_cast<std::size_t>(s.w * s.h), 3u + s.w * s.h);
    const Bytes flipped = test::RefFlip(input, s.w, s.h);
    Bytes inverted = input;
    for (auto& v : inverted) v = static_cast<uint8_t>(255 - v);
    for (SimdLevel level : Levels()) {
      Bytes img = input;
      ASSERT_TRUE(FlipVertical(img, s.w, s.h, level));
      EXPECT_EQ(img, flipped) << LevelName(level) << " " << s.w << "x" << s.h;
      img = input;
      ASSERT_TRUE(InvertImage(img, s.w, s.h, level));
      EXPECT_EQ(img, inverted) << LevelName(level) << " " << s.w << "x" << s.h;
    }
  }
}

TEST(Binarize, EveryFormAndEveryCut) {
  const Bytes input = RandomBytes(300 * 7 + 5, 99);
  for (int cut : {-5, -1, 0, 1, 100, 128, 200, 254, 255, 290}) {
    Bytes expected(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) expected[i] = input[i] > cut ? 255 : 0;
    for (SimdLevel level : Levels()) {
      Bytes out(input.size(), 3);
      ASSERT_TRUE(Binarize(input, out, 300 * 7 + 5, 1, cut, level));
      EXPECT_EQ(out, expected) << LevelName(level) << " cut " << cut;
    }
  }
}

// ---- IsodataThreshold and RemoveBackground -------------------------------------------------

TEST(IsodataThreshold, Cases) {
  // No pixel is 60 away from every edge: the threshold ends at 0.
  for (const Size s : {Size{120, 400}, Size{400, 120}, Size{120, 120}, Size{300, 100}}) {
    EXPECT_EQ(IsodataThreshold(RandomBytes(static_cast<std::size_t>(s.w * s.h), 1), s.w, s.h), 0);
  }

  // 130 x 130: a 10 x 10 inner square, 50 pixels of 40 and 50 of 200 plus nothing else. T starts
  // at (40 + 200) / 2 = 120; m1 = 40, m2 = mean of 120 < v < 200 over no pixels = 0; T = 20;
  // then m1 = mean of 40 <= v < 20 = 0, m2 = mean of 20 < v < 200 = 40; T = 20 again: result 20.
  Bytes img(130 * 130, 0);
  for (int y = 60; y < 70; ++y) {
    for (int x = 60; x < 70; ++x) img[y * 130 + x] = (y < 65) ? 40 : 200;
  }
  EXPECT_EQ(IsodataThreshold(img, 130, 130), 20);
  EXPECT_EQ(test::RefIsodata(img, 130, 130), 20);

  for (uint32_t seed = 0; seed < 20; ++seed) {
    const Bytes random = RandomBytes(200 * 190, seed, static_cast<int>(seed * 7), 255);
    EXPECT_EQ(IsodataThreshold(random, 200, 190), test::RefIsodata(random, 200, 190)) << seed;
  }
  EXPECT_EQ(IsodataThreshold(Bytes(10), 4, 4), -1);
}

TEST(RemoveBackground, MatchesTheFourPlaneRule) {
  for (uint32_t seed = 0; seed < 6; ++seed) {
    const int w = 300, h = 400;
    Bytes background = RandomBytes(w * h, seed, 150, 230);
    Bytes img = RandomBytes(w * h, seed + 100, 0, 255);
    Bytes expected = img;
    test::RefRemoveBackground(expected, background, w, h);
    Bytes work(4 * w * h);
    ASSERT_TRUE(RemoveBackground(img, background, work, w, h));
    EXPECT_EQ(img, expected) << seed;
  }
  // A small image has no inner pixels: the cut is 36. A pixel whose brightness difference is 37
  // becomes white, one whose difference is 36 keeps its value.
  Bytes background(100 * 100, 240);
  Bytes img(100 * 100, 240);
  img[0] = 22;   // 240 - 22 = 218 darker: 255 - 218 = 37 > 36, white
  img[1] = 21;   // 219 darker: 36, kept
  img[2] = 0;    // 240 darker: 15, kept
  img[3] = 250;  // brighter than the background: 255, white
  Bytes work(4 * 100 * 100);
  ASSERT_TRUE(RemoveBackground(img, background, work, 100, 100));
  EXPECT_EQ(img[0], 255);
  EXPECT_EQ(img[1], 21);
  EXPECT_EQ(img[2], 0);
  EXPECT_EQ(img[3], 255);
  EXPECT_EQ(img[4], 255);
  EXPECT_FALSE(
      RemoveBackground(img, background, std::span(work).first(4 * 100 * 100 - 1), 100, 100));
}

// ---- PlaceOnCanvas -------------------------------------------------------------------------

// Two images placed the same way: one whose pixels hold their row, one their column (modulo 251,
// so that the fill value 255 stands out).
struct Placed {
  std::vector<int> row;  // image row at each canvas pixel, -1 where the fill stayed
  std::vector<int> col;
};

Placed Place(int w, int h, int cw, int ch) {
  Bytes rows(w * h), cols(w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      rows[y * w + x] = static_cast<uint8_t>(y % 251);
      cols[y * w + x] = static_cast<uint8_t>(x % 251);
    }
  }
  Bytes canvasRows(cw * ch, 255), canvasCols(cw * ch, 255);
  EXPECT_TRUE(PlaceOnCanvas(rows, w, h, canvasRows, cw, ch));
  EXPECT_TRUE(PlaceOnCanvas(cols, w, h, canvasCols, cw, ch));
  Placed p;
  for (int i = 0; i < cw * ch; ++i) {
    p.row.push_back(canvasRows[i] == 255 ? -1 : canvasRows[i]);
    p.col.push_back(canvasCols[i] == 255 ? -1 : canvasCols[i]);
  }
  return p;
}

TEST(PlaceOnCanvas, RowAndColumnMapping) {
  struct Case {
    int w, h, cw, ch;
    int canvasRow, canvasCol;  // a canvas pixel
    int imageRow, imageCol;    // what it holds, -1 for the fill
  };
  const Case cases[] = {
      // 300 x 400 onto 280 x 360: canvas row 0 is image row 379 from column 10.
      {300, 400, 280, 360, 0, 0, 379 % 251, 10},
      {300, 400, 280, 360, 0, 279, 379 % 251, 289 % 251},
      {300, 400, 280, 360, 359, 0, 20, 10},
      // 200 x 300: canvas rows 30 .. 329 and columns 40 .. 239 are filled, row 30 holds row 299.
      {200, 300, 280, 360, 30, 40, 299 % 251, 0},
      {200, 300, 280, 360, 329, 239, 0, 199},
      {200, 300, 280, 360, 29, 100, -1, -1},
      {200, 300, 280, 360, 330, 100, -1, -1},
      {200, 300, 280, 360, 100, 39, -1, -1},
      {200, 300, 280, 360, 100, 240, -1, -1},
      // 256-wide canvas from a 250-wide image: 3 columns of fill on each side.
      {250, 360, 256, 360, 0, 3, 359 % 251, 0},
      {250, 360, 256, 360, 0, 2, -1, -1},
      {250, 360, 256, 360, 0, 253, -1, -1},
  };
  for (const Case& c : cases) {
    const Placed p = Place(c.w, c.h, c.cw, c.ch);
    const int i = c.canvasRow * c.cw + c.canvasCol;
    EXPECT_EQ(p.row[i], c.imageRow)
        << c.w << "x" << c.h << " at " << c.canvasRow << "," << c.canvasCol;
    EXPECT_EQ(p.col[i], c.imageCol)
        << c.w << "x" << c.h << " at " << c.canvasRow << "," << c.canvasCol;
  }
  Bytes img(10), canvas(10);
  EXPECT_FALSE(PlaceOnCanvas(img, 4, 3, canvas, 2, 2));
  EXPECT_FALSE(PlaceOnCanvas(img, 2, 2, canvas, 4, 3));
}

// An image one row or one column smaller than the canvas: dy or dx comes out 0 as for an image of
// the canvas's size. Only the image's own bytes are read (the image buffers are exactly w x h,
// so a read past them is an overrun under AddressSanitizer) and the row or column the image does
// not reach keeps the canvas value; every other canvas pixel holds the pixel the rule gives.
TEST(PlaceOnCanvas, OneSmallerThanTheCanvas) {
  struct Case {
    int w, h, cw, ch;
  };
  for (const Case c : {Case{280, 359, 280, 360}, Case{279, 360, 280, 360}, Case{279, 359, 280, 360},
                       Case{255, 360, 256, 360}, Case{281, 359, 280, 360}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " on " << c.cw << "x" << c.ch);
    const Bytes img = RandomBytes(static_cast<std::size_t>(c.w * c.h), 41, 0, 254);
    Bytes canvas(static_cast<std::size_t>(c.cw * c.ch), 255);
    ASSERT_TRUE(PlaceOnCanvas(img, c.w, c.h, canvas, c.cw, c.ch));
    const int dy = (c.h - c.ch) / 2, dx = (c.w - c.cw) / 2;
    for (int r = 0; r < c.ch; ++r) {
      const int row = dy + c.ch - 1 - r;  // the rule for dy >= 0
      for (int col = 0; col < c.cw; ++col) {
        const int x = dx + col;
        const int expected =
            row < c.h && x < c.w ? img[static_cast<std::size_t>(row * c.w + x)] : 255;
        ASSERT_EQ(canvas[static_cast<std::size_t>(r * c.cw + col)], expected) << r << "," << col;
      }
    }
  }
}

// ---- WindowSum -----------------------------------------------------------------------------

TEST(WindowSum, EveryFormMatchesThePlainSum) {
  struct Case {
    int w, h, cols, rows;
  };
  for (const Case c : {Case{280, 360, 279, 359}, Case{440, 400, 439, 399}, Case{256, 360, 255, 359},
                       Case{17, 5, 16, 4}, Case{33, 3, 33, 3}, Case{100, 100, 0, 99},
                       Case{31, 2, 30, 1}, Case{640, 480, 639, 479}}) {
    const Bytes img =
        RandomBytes(static_cast<std::size_t>(c.w * c.h), static_cast<uint32_t>(c.w + c.h));
    int64_t expected = 0;
    for (int y = 0; y < c.rows; ++y) {
      for (int x = 0; x < c.cols; ++x) expected += img[static_cast<std::size_t>(y * c.w + x)];
    }
    for (SimdLevel level : Levels()) {
      EXPECT_EQ(WindowSum(img, c.w, c.h, c.cols, c.rows, level), expected)
          << LevelName(level) << " " << c.w << "x" << c.h;
    }
  }
  const Bytes white(640 * 480, 255);
  EXPECT_EQ(WindowSum(white, 640, 480, 640, 480), int64_t{640} * 480 * 255);
  EXPECT_EQ(WindowSum(white, 640, 480, 641, 1), -1);
  EXPECT_EQ(WindowSum(std::span(white).first(100), 640, 480, 1, 1), -1);
}

}  // namespace
}  // namespace sivrek
