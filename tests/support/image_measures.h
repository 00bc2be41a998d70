// Measures that compare a delivered image with the picture it was made from.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace sivrek::test {

// The normalised correlation of a and b over the pixels where `mask` is set (1 for the same
// picture up to brightness and contrast, about 0 for unrelated ones); 0 for fewer than 100 pixels
// or a flat picture.
inline double Correlation(std::span<const uint8_t> a, std::span<const uint8_t> b,
                          std::span<const uint8_t> mask) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size() && i < mask.size(); ++i) {
    if (mask[i] == 0) continue;
    const double x = a[i];
    const double y = b[i];
    sa += x;
    sb += y;
    saa += x * x;
    sbb += y * y;
    sab += x * y;
    n += 1;
  }
  if (n < 100) return 0.0;
  const double va = saa - sa * sa / n;
  const double vb = sbb - sb * sb / n;
  if (va <= 0 || vb <= 0) return 0.0;
  return (sab - sa * sb / n) / std::sqrt(va * vb);
}

// A w x h picture placed with its middle on the middle of a cw x ch canvas (the part that falls
// outside is cut off, the rest of the canvas is `fill`), as the scenes place a print.
inline std::vector<uint8_t> CentredOnCanvas(std::span<const uint8_t> picture, int32_t w, int32_t h,
                                            int32_t cw, int32_t ch, uint8_t fill) {
  std::vector<uint8_t> canvas(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch), fill);
  const int32_t left = cw / 2 - w / 2;
  const int32_t top = ch / 2 - h / 2;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int32_t cx = left + x;
      const int32_t cy = top + y;
      if (cx < 0 || cy < 0 || cx >= cw || cy >= ch) continue;
      canvas[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cw) +
             static_cast<std::size_t>(cx)] =
          picture[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                  static_cast<std::size_t>(x)];
    }
  }
  return canvas;
}

}  // namespace sivrek::test
