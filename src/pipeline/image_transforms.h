// The pixel operations of the frame pipeline: grey conversion of camera samples, 2 x 2 smoothing of
// USB frames, quarter turns, row reversal, inversion, the background filter and placement on the
// output canvas. The geometry corrections are in geometry_maps.h.
//
// Images are 8-bit grey, rows back to back, pixel (x, y) at byte y * w + x; each operation takes
// its image as a span with width and height beside it. An operation whose span is smaller than its
// sizes say, or whose sizes are not positive, changes nothing and returns false. ÷ below is integer
// division truncating toward zero.
//
// Operations with wider forms (SSE2, AVX2) pick the widest one the processor runs unless a level
// is given; every form gives exactly the bytes of the plain one.
#pragma once

#include <cstdint>
#include <span>

namespace sivrek {

enum class SimdLevel { kScalar = 0, kSse2 = 1, kAvx2 = 2 };

// The widest level this processor runs (asked once; inline, as every kernel call asks).
SimdLevel DetectSimdLevel();
inline SimdLevel BestSimdLevel() {
  static const SimdLevel best = DetectSimdLevel();
  return best;
}
inline bool SimdLevelAvailable(SimdLevel level) {
  return static_cast<int>(level) <= static_cast<int>(BestSimdLevel());
}

// Camera samples: 640 x 480 RGB24, bytes blue, green, red, rows of 1920 bytes, bottom row of the
// picture first.
inline constexpr int32_t kSampleWidth = 640;
inline constexpr int32_t kSampleHeight = 480;
inline constexpr int32_t kSampleStride = kSampleWidth * 3;
inline constexpr int32_t kSampleBytes = kSampleStride * kSampleHeight;  // 921,600

inline constexpr float kGreenWeightComposite = 1.0f;
inline constexpr float kGreenWeightPlain = 1.4f;

// The grey value of one colour: t = 3R + 6 * greenWeight * G + B evaluated in single precision,
// truncated to an integer, ÷ 10, clamped at 255.
uint8_t GreyOfColour(uint8_t r, uint8_t g, uint8_t b, float greenWeight);

// Converts the rectangle (left, top, w, h) of buffer rows of `sample` into the w x h image `dst`,
// buffer row y going to output row (top + h - 1 - y): the bottom-up sample becomes top-down.
// False (nothing written) when the rectangle leaves the 640 x 480 sample.
bool GreyFromRgb24(std::span<const uint8_t> sample, std::span<uint8_t> dst, int32_t left,
                   int32_t top, int32_t w, int32_t h, float greenWeight);
bool GreyFromRgb24(std::span<const uint8_t> sample, std::span<uint8_t> dst, int32_t left,
                   int32_t top, int32_t w, int32_t h, float greenWeight, SimdLevel level);

// Camera frames as a V4L2 camera gives them: 640 x 480, the top row of the picture first, rows of
// `stride` bytes (at least 1280 for YUYV, 1920 for RGB24; the last row may end after its pixels).
// YUYV holds the luma of pixel x at byte 2x, RGB24 the bytes red, green, blue.
inline constexpr int32_t kYuyvStride = kSampleWidth * 2;
inline constexpr int32_t kRgbFrameStride = kSampleWidth * 3;

// Converts the rectangle (left, top, w, h) of frame rows into the w x h image `dst`, frame row y
// going to output row y - top. A YUYV pixel takes the grey of the colour (Y, Y, Y), an RGB24 pixel
// that of its own colour: the bytes GreyFromRgb24 gives of the bottom-up sample holding the same
// picture (as blue = green = red = Y for YUYV), for the rectangle (left, 480 - top - h, w, h) of
// its buffer rows. False (nothing written) when the rectangle leaves the frame, the stride is
// short or the frame holds fewer than stride x 479 bytes and a last row.
bool GreyFromYuyv(std::span<const uint8_t> frame, int32_t stride, std::span<uint8_t> dst,
                  int32_t left, int32_t top, int32_t w, int32_t h, float greenWeight);
bool GreyFromYuyv(std::span<const uint8_t> frame, int32_t stride, std::span<uint8_t> dst,
                  int32_t left, int32_t top, int32_t w, int32_t h, float greenWeight,
                  SimdLevel level);
bool GreyFromRgbFrame(std::span<const uint8_t> frame, int32_t stride, std::span<uint8_t> dst,
                      int32_t left, int32_t top, int32_t w, int32_t h, float greenWeight);
bool GreyFromRgbFrame(std::span<const uint8_t> frame, int32_t stride, std::span<uint8_t> dst,
                      int32_t left, int32_t top, int32_t w, int32_t h, float greenWeight,
                      SimdLevel level);

// In place: p(x, y) = (p(x, y) + p(x + 1, y) + p(x, y + 1) + p(x + 1, y + 1) + 2) >> 2 for every
// pixel but those of the last row and column, each from unfiltered values.
bool Smooth2x2(std::span<uint8_t> img, int32_t w, int32_t h);
bool Smooth2x2(std::span<uint8_t> img, int32_t w, int32_t h, SimdLevel level);

// In place, the pixels of the rectangle (left, top, width, height) of the w x h image as Smooth2x2
// of the whole image leaves them, the others as they were: each from the unfiltered values of
// itself and its right, lower and lower-right neighbours, so the column right of the rectangle and
// the row below it are read but not written. A frame whose crop window alone is used needs no
// more. False (nothing written) when the rectangle is empty or leaves the image.
bool Smooth2x2Window(std::span<uint8_t> img, int32_t w, int32_t h, int32_t left, int32_t top,
                     int32_t width, int32_t height);
bool Smooth2x2Window(std::span<uint8_t> img, int32_t w, int32_t h, int32_t left, int32_t top,
                     int32_t width, int32_t height, SimdLevel level);

// In place, a quarter turn counter-clockwise: source pixel (x, y) goes to column y, row w - 1 - x
// of the h-wide result. `scratch` (at least w * h bytes) holds the copy of the source.
bool RotateQuarter(std::span<uint8_t> img, int32_t w, int32_t h, std::span<uint8_t> scratch);
bool RotateQuarter(std::span<uint8_t> img, int32_t w, int32_t h, std::span<uint8_t> scratch,
                   SimdLevel level);

// In place, a half turn: the result of RotateQuarter of w x h followed by RotateQuarter of the
// h x w result, which is the image with its bytes in reverse order.
bool HalfTurn(std::span<uint8_t> img, int32_t w, int32_t h);

// In place: row r and row h - 1 - r swap places.
bool FlipVertical(std::span<uint8_t> img, int32_t w, int32_t h);
bool FlipVertical(std::span<uint8_t> img, int32_t w, int32_t h, SimdLevel level);

// In place: every value v becomes 255 - v.
bool InvertImage(std::span<uint8_t> img, int32_t w, int32_t h);
bool InvertImage(std::span<uint8_t> img, int32_t w, int32_t h, SimdLevel level);

// The sum of the bytes of rows 0 .. rows - 1, columns 0 .. cols - 1 of the w x h image; -1 when
// the span is smaller than w * h or the window does not lie inside the image.
int64_t WindowSum(std::span<const uint8_t> img, int32_t w, int32_t h, int32_t cols, int32_t rows);
int64_t WindowSum(std::span<const uint8_t> img, int32_t w, int32_t h, int32_t cols, int32_t rows,
                  SimdLevel level);

// The iterative intermeans threshold of the pixels 60 or more away from every edge; 0 when there
// are none (images of at most 120 rows or columns). -1 for a span smaller than w * h.
int32_t IsodataThreshold(std::span<const uint8_t> img, int32_t w, int32_t h);

// dst = 255 where src > cut, else 0 (w * h bytes). src and dst may be the same span.
bool Binarize(std::span<const uint8_t> src, std::span<uint8_t> dst, int32_t w, int32_t h,
              int32_t cut);
bool Binarize(std::span<const uint8_t> src, std::span<uint8_t> dst, int32_t w, int32_t h,
              int32_t cut, SimdLevel level);

inline constexpr int32_t kBackgroundCutOffset = 36;  // added to the isodata threshold
inline constexpr int32_t kFilterPlanes = 4;

// In place on img (w x h) against `background` (its first w * h bytes, the corrected background):
// every pixel that is not darker than the background by more than the cut becomes 255, the
// others keep their value. The cut is IsodataThreshold of the brightness difference plus 36.
// `work` holds the four planes of w * h bytes of the filter.
bool RemoveBackground(std::span<uint8_t> img, std::span<const uint8_t> background,
                      std::span<uint8_t> work, int32_t w, int32_t h);

// Copies the w x h image onto the cw x ch canvas (already filled by the caller), centred and with
// its rows in reverse order; canvas pixels the image does not reach keep their value, and no byte
// outside the image is read.
bool PlaceOnCanvas(std::span<const uint8_t> img, int32_t w, int32_t h, std::span<uint8_t> canvas,
                   int32_t cw, int32_t ch);

}  // namespace sivrek
