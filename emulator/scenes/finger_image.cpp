#include "emulator/scenes/finger_image.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>

namespace sivrek::emulator {
namespace {

constexpr int32_t kContactReach = 6;      // half side of the square a pixel's contact is judged in
constexpr double kContactShare = 0.12;    // share of dark pixels in it from which it touches
constexpr int32_t kBackgroundMargin = 8;  // grey levels below the background that count as dark
constexpr double kDarkShareOfRange = 0.15;  // or this share of the image's tone range, if more
// PrintGrey's darkness is 0.5 + 0.575 ridge: the ridge value that gives a darkness.
constexpr double kDarknessSlope = 0.575;
constexpr int32_t kChamferStraight = 3;
constexpr int32_t kChamferDiagonal = 4;

// The next number of a PGM header, past white space and comments.
bool HeaderNumber(std::istream& in, int64_t& value) {
  int c = in.get();
  for (;;) {
    while (c != EOF && std::isspace(c)) c = in.get();
    if (c != '#') break;
    while (c != EOF && c != '\n') c = in.get();
  }
  if (c == EOF || !std::isdigit(c)) return false;
  value = 0;
  while (c != EOF && std::isdigit(c)) {
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int32_t>::max()) return false;
    c = in.get();
  }
  return true;  // the single white space after the number was read with it
}

// The grey value at `index` of a sorted histogram walk: the value below which `share` of the
// pixels lie.
uint8_t Percentile(const std::array<int64_t, 256>& histogram, int64_t total, double share) {
  const auto goal = static_cast<int64_t>(share * static_cast<double>(total));
  int64_t seen = 0;
  for (int v = 0; v < 256; ++v) {
    seen += histogram[static_cast<std::size_t>(v)];
    if (seen > goal) return static_cast<uint8_t>(v);
  }
  return 255;
}

// Box sums over (2r + 1) squares of a 0/1 plane, by a summed-area table.
std::vector<int32_t> BoxCounts(const std::vector<uint8_t>& ones, int32_t w, int32_t h, int32_t r) {
  const auto W = static_cast<std::size_t>(w) + 1;
  std::vector<int32_t> table(W * (static_cast<std::size_t>(h) + 1), 0);
  for (int32_t y = 0; y < h; ++y) {
    int32_t row = 0;
    for (int32_t x = 0; x < w; ++x) {
      row += ones[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                  static_cast<std::size_t>(x)];
      table[(static_cast<std::size_t>(y) + 1) * W + static_cast<std::size_t>(x) + 1] =
          table[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x) + 1] + row;
    }
  }
  std::vector<int32_t> counts(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int32_t y = 0; y < h; ++y) {
    const auto y0 = static_cast<std::size_t>(std::max(0, y - r));
    const auto y1 = static_cast<std::size_t>(std::min(h, y + r + 1));
    for (int32_t x = 0; x < w; ++x) {
      const auto x0 = static_cast<std::size_t>(std::max(0, x - r));
      const auto x1 = static_cast<std::size_t>(std::min(w, x + r + 1));
      counts[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
             static_cast<std::size_t>(x)] =
          table[y1 * W + x1] - table[y0 * W + x1] - table[y1 * W + x0] + table[y0 * W + x0];
    }
  }
  return counts;
}

}  // namespace

std::optional<GreyImage> ReadPgm(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  char p = 0;
  char kind = 0;
  in.get(p);
  in.get(kind);
  if (p != 'P' || (kind != '5' && kind != '2')) {
    error = path + " is not a PGM image (P5 or P2)";
    return std::nullopt;
  }
  int64_t w = 0;
  int64_t h = 0;
  int64_t maxValue = 0;
  if (!HeaderNumber(in, w) || !HeaderNumber(in, h) || !HeaderNumber(in, maxValue) || w <= 0 ||
      h <= 0 || w > kMaxFingerImageSide || h > kMaxFingerImageSide || maxValue <= 0 ||
      maxValue > 65535) {
    error =
        path + ": a PGM header with a size up to 4096 x 4096 and a maximum up to 65535 is needed";
    return std::nullopt;
  }
  GreyImage image;
  image.width = static_cast<int32_t>(w);
  image.height = static_cast<int32_t>(h);
  const auto n = static_cast<std::size_t>(w * h);
  image.pixels.resize(n);
  const auto scaled = [&](int64_t v) {
    return static_cast<uint8_t>(std::min<int64_t>(v, maxValue) * 255 / maxValue);
  };
  for (std::size_t i = 0; i < n; ++i) {
    int64_t v = 0;
    if (kind == '2') {
      if (!HeaderNumber(in, v)) break;
    } else if (maxValue > 255) {
      const int hi = in.get();
      const int lo = in.get();
      if (lo == EOF) break;
      v = hi << 8 | lo;
    } else {
      const int c = in.get();
      if (c == EOF) break;
      v = c;
    }
    image.pixels[i] = scaled(v);
    if (i + 1 == n) return image;
  }
  error = path + " is cut short";
  return std::nullopt;
}

std::optional<Fingerprint> FingerprintFromImage(const GreyImage& image) {
  const int32_t w = image.width;
  const int32_t h = image.height;
  if (w < kMinFingerImageSide || h < kMinFingerImageSide || w > kMaxFingerImageSide ||
      h > kMaxFingerImageSide ||
      image.pixels.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {
    return std::nullopt;
  }
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const std::span<const uint8_t> px(image.pixels.data(), n);

  // The background is the image's bright end; dark is clearly below it.
  std::array<int64_t, 256> histogram{};
  for (uint8_t v : px) ++histogram[v];
  const int32_t background = Percentile(histogram, static_cast<int64_t>(n), 0.97);
  const int32_t darkest = Percentile(histogram, static_cast<int64_t>(n), 0.03);
  const int32_t margin = std::max<int32_t>(
      kBackgroundMargin,
      static_cast<int32_t>(kDarkShareOfRange * static_cast<double>(background - darkest)));
  std::vector<uint8_t> dark(n);
  for (std::size_t i = 0; i < n; ++i) dark[i] = px[i] + margin <= background ? 1 : 0;

  // A pixel touches when enough of the square round it is dark: ridges and the valleys between
  // them together, closed over the gaps.
  const std::vector<int32_t> counts = BoxCounts(dark, w, h, kContactReach);
  std::vector<uint8_t> touches(n);
  for (int32_t y = 0; y < h; ++y) {
    const int32_t rows = std::min(h, y + kContactReach + 1) - std::max(0, y - kContactReach);
    for (int32_t x = 0; x < w; ++x) {
      const int32_t columns = std::min(w, x + kContactReach + 1) - std::max(0, x - kContactReach);
      const std::size_t i =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      touches[i] = counts[i] >= kContactShare * rows * columns ? 1 : 0;
    }
  }

  // Distance inside the contact to its edge (chamfer 3-4): the contact grows from the deepest
  // point outwards, so the radius is 0 there and 1 on the edge; outside it never touches.
  constexpr int32_t kFar = std::numeric_limits<int32_t>::max() / 4;
  std::vector<int32_t> dist(n);
  for (std::size_t i = 0; i < n; ++i) dist[i] = touches[i] != 0 ? kFar : 0;
  auto at = [&](int32_t x, int32_t y) -> int32_t& {
    return dist[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                static_cast<std::size_t>(x)];
  };
  auto edge = [&](int32_t x, int32_t y) {
    return x < 0 || y < 0 || x >= w || y >= h ? 0 : at(x, y);
  };
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      int32_t& d = at(x, y);
      if (d == 0) continue;
      d = std::min({d, edge(x - 1, y) + kChamferStraight, edge(x, y - 1) + kChamferStraight,
                    edge(x - 1, y - 1) + kChamferDiagonal, edge(x + 1, y - 1) + kChamferDiagonal});
    }
  }
  int32_t deepest = 0;
  for (int32_t y = h - 1; y >= 0; --y) {
    for (int32_t x = w - 1; x >= 0; --x) {
      int32_t& d = at(x, y);
      if (d == 0) continue;
      d = std::min({d, edge(x + 1, y) + kChamferStraight, edge(x, y + 1) + kChamferStraight,
                    edge(x + 1, y + 1) + kChamferDiagonal, edge(x - 1, y + 1) + kChamferDiagonal});
      deepest = std::max(deepest, d);
    }
  }

  Fingerprint print;
  print.width = w;
  print.height = h;
  print.ridgePeriod = 0.0;
  print.ridges.resize(n);
  print.orientation.assign(n, 0.0f);
  print.radius.resize(n);
  print.mask.resize(n);
  print.pixels.assign(px.begin(), px.end());
  double sumX = 0;
  double sumY = 0;
  double touched = 0;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const std::size_t i =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      // Grey 0 is the darkest ridge (darkness 1), 255 the brightest valley (darkness 0).
      const double darkness = (255.0 - px[i]) / 255.0;
      print.ridges[i] = static_cast<float>((darkness - 0.5) / kDarknessSlope);
      const int32_t d = dist[i];
      print.radius[i] =
          d > 0 ? static_cast<float>(1.0 - static_cast<double>(d) / std::max(deepest, 1))
                : static_cast<float>(1.0 + 4.0 * kPrintEdgeWidth);
      const double contact = ContactAt(print.radius[i], 1.0);
      print.mask[i] = static_cast<uint8_t>(std::lround(255.0 * contact));
      if (d > 0) {
        sumX += x;
        sumY += y;
        touched += 1;
      }
    }
  }
  print.centreX = touched > 0 ? sumX / touched : w / 2.0;
  print.centreY = touched > 0 ? sumY / touched : h / 2.0;
  print.coreX = print.centreX;
  print.coreY = print.centreY;
  return print;
}

}  // namespace sivrek::emulator
