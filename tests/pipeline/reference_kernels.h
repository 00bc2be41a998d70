// Plain transcriptions of the pipeline's pixel rules, one loop per rule and no shortcuts, that the
// library's own (table-driven, vectorised) forms are checked against. 64-bit arithmetic gives the
// 32-bit results for every geometry the library accepts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace sivrek::test {

using Bytes = std::vector<uint8_t>;

// Truncates twice, the float sum and then its tenth. A green weight above 1 can pass 255, hence
// the cap: white at weight 1.4 gives 316, stored as 255.
inline uint8_t RefGrey(int r, int g, int b, float greenWeight) {
  const float t = 3 * r + 6 * greenWeight * g + b;
  const int v = static_cast<int>(t) / 10;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// The same seed repeats the same bytes. Both bounds are inclusive and must lie within 0 to 255, or
// the cast wraps.
inline Bytes RandomBytes(std::size_t n, uint32_t seed, int lo = 0, int hi = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(d(rng));
  return b;
}

// Works in place because each step reads only itself and pixels the scan has not reached yet. The
// last row and column keep their values.
inline void RefSmooth(Bytes& p, int w, int h) {
  for (int y = 0; y <= h - 2; ++y) {
    for (int x = 0; x <= w - 2; ++x) {
      p[y * w + x] = static_cast<uint8_t>(
          (p[y * w + x] + p[y * w + x + 1] + p[(y + 1) * w + x] + p[(y + 1) * w + x + 1] + 2) >> 2);
    }
  }
}

// Quarter turn counterclockwise: the top right pixel lands at index 0. The result is h wide and w
// high, so a further call must swap the two sizes.
inline Bytes RefRotate(const Bytes& s, int w, int h) {
  Bytes d(s.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) d[(w - 1 - x) * h + y] = s[y * w + x];
  }
  return d;
}

inline Bytes RefFlip(const Bytes& s, int w, int h) {
  Bytes d(s);
  for (int r = 0; r < h / 2; ++r) {
    for (int x = 0; x < w; ++x) std::swap(d[r * w + x], d[(h - 1 - r) * w + x]);
  }
  return d;
}

// Iterated threshold over the image without its 60-pixel margin. A side of 120 or less leaves the
// histogram empty and the result is 0.
inline int RefIsodata(const Bytes& img, int w, int h) {
  std::vector<int> hist(256, 0);
  int lo = 255;
  int hi = 0;
  for (int y = 60; y < h - 60; ++y) {
    for (int x = 60; x < w - 60; ++x) {
      const int v = img[y * w + x];
      ++hist[v];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  int t = (lo + hi) / 2;
  int prev = 0;
  int iterations = 0;
  while (t != prev && iterations < 100) {
    prev = t;
    long s1 = 0, n1 = 0, s2 = 0, n2 = 0;
    for (int v = 0; v < 256; ++v) {
      // Values equal to the threshold or to `hi` belong to neither class. With only 50 and 200
      // present, 125 comes first, the upper class is empty, and the result settles at 25.
      if (lo <= v && v < prev) {
        s1 += static_cast<long>(v) * hist[v];
        n1 += hist[v];
      }
      if (prev < v && v < hi) {
        s2 += static_cast<long>(v) * hist[v];
        n2 += hist[v];
      }
    }
    const int m1 = static_cast<int>(s1 / (n1 == 0 ? 1 : n1));
    const int m2 = static_cast<int>(s2 / (n2 == 0 ? 1 : n2));
    t = (m1 + m2) / 2;
    ++iterations;
  }
  return prev;
}

// The four planes as written out in the filter's rule.
inline void RefRemoveBackground(Bytes& img, const Bytes& background, int w, int h) {
  const int n = w * h;
  Bytes p0(n), p2(n), p3(background.begin(), background.begin() + n);
  for (int i = 0; i < n; ++i) {
    const int d = p3[i] - img[i];
    p3[i] = static_cast<uint8_t>(d < 0 ? 255 : 255 - d);
  }
  // The cut is not capped: from a threshold of 219 on, no pixel exceeds it and the image stays as
  // it was.
  const int cut = RefIsodata(p3, w, h) + 36;
  for (int i = 0; i < n; ++i) p0[i] = p3[i] > cut ? 255 : 0;
  for (int i = 0; i < n; ++i) p2[i] = p0[i] == 0 ? img[i] : 255;
  for (int i = 0; i < n; ++i) img[i] = p2[i];
}

inline void RefTrapezoid(const Bytes& src, int64_t W, int64_t H, Bytes& dst, int64_t W2, int64_t H2,
                         int64_t s, int64_t R, int64_t L, bool invert) {
  // D must be positive. With R >= L, K is then at least H2, so the divisor n below stays at least
  // 1.
  const int64_t D = W - R + L;
  const int64_t K = (W * H2 + D / 2) / D;
  const int64_t A = (H * (R - L) + D / 2) / D;
  const int64_t B = (H2 * (R - L) * W + s * D) / (2 * s * D);
  const int64_t E = (2 * (R - L) * (-L) + D / 2) / D;
  const int64_t M = (W2 - s) / 2;
  dst.assign(static_cast<std::size_t>(W2 * H2), 255);
  for (int64_t i = 0; i < H2; ++i) {
    const int64_t n = K - i;
    const int64_t y = (A * i + n / 2) / n;
    if (y >= H) break;
    const int64_t step = (B * 8192 + n / 2) / n;
    // Source column in 1/4096 pixel. The M term moves the start left by the output columns that
    // precede the centred span of s.
    int64_t x = L * 4096 + (E * i * 2048 - B * 8192 * M + n / 2) / n;
    if (y < 0) continue;  // a row before the source stays white
    for (int64_t j = 0; j < W2; ++j) {
      if (x >= 0) {
        const int64_t xi = x >> 12;
        const int64_t f = x & 4095;
        // The blend reads column xi + 1, so the last source column cannot be a left neighbour.
        if (xi >= W - 1) break;
        dst[i * W2 + j] =
            static_cast<uint8_t>(((4096 - f) * src[y * W + xi] + f * src[y * W + xi + 1]) >> 12);
      }
      x += step;
    }
  }
  // Inversion comes last, so unmapped white pixels turn black as well.
  if (invert) {
    for (auto& v : dst) v = static_cast<uint8_t>(255 - v);
  }
}

// The first-call rule of QuadMap, pixel by pixel.
inline void RefQuad(const Bytes& src, int64_t W, int64_t H, Bytes& dst, int64_t W2, int64_t H2,
                    const int32_t c[8]) {
  const int64_t dX = int64_t{c[0]} - c[2];
  const int64_t dY = int64_t{c[6]} - c[4];
  const int64_t Q = int64_t{c[4]} * c[2] - int64_t{c[0]} * c[6];
  dst.assign(static_cast<std::size_t>(W2 * H2), 255);
  for (int64_t i = 0; i < H2; ++i) {
    // The divisor runs from -H2 * dX at row 0 towards H2 * dY. This takes the source row from c[5]
    // towards c[1], the left edge from c[4] towards c[0] and the right edge from c[6] towards
    // c[2].
    const int64_t den = -H2 * dX + (dY + dX) * i;
    const int64_t num = -H2 * dX * c[5] + (dX * c[5] + dY * c[1]) * i;
    // Source row in sixteenths; den / 16 must not be zero.
    const int64_t ys = (num + den / 32) / (den / 16);
    if (ys >= 16 * H || ys < 0) continue;
    const int64_t r = ys / 16;
    const int64_t f = ys % 16;
    for (int64_t j = 0; j < W2; ++j) {
      const int64_t t = (j * dY + W2 / 2) / W2;
      const int64_t x = (-i * Q - (t + c[4]) * H2 * dX + den / 2) / den;
      if (x >= W || x < 0) continue;
      const int64_t p = r * W + x;
      dst[i * W2 + j] = (f != 0 && r + 1 < H)
                            ? static_cast<uint8_t>((src[p] * (16 - f) + src[p + W] * f + 8) / 16)
                            : src[p];
    }
  }
}

// Needs w >= 5 and h >= 9 to keep all neighbours inside the frame.
inline int RefTexture(const Bytes& f, int w, int h) {
  long s = 0;
  long k = 0;
  for (int y = h / 8; y <= 7 * h / 8; ++y) {
    for (int x = w / 4; x <= 3 * w / 4; ++x) {
      const int c = f[y * w + x];
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx != 0 || dy != 0) s += std::abs(c - f[(y + dy) * w + x + dx]);
        }
      }
      ++k;
    }
  }
  // Half the mean sum of the eight differences, rounded: if every neighbour differs by 10, the
  // result is 40.
  return static_cast<int>((s + k) / (2 * k));
}

}  // namespace sivrek::test
