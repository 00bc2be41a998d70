// Speed of the frame pipeline's kernels against the nearest OpenCV operation on the same sizes,
// and of whole frames against a memcpy of the raw sample, measured in one run on one thread.
// After Google Benchmark's own report a table gives each kernel's time, its peer's and the ratio
// (ours / peer; at most 1.0 means no slower than the peer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/finger_detector.h"
#include "pipeline/geometry.h"
#include "pipeline/geometry_maps.h"
#include "pipeline/image_transforms.h"
#include "pipeline/pipeline_state.h"

namespace sivrek {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// A mode-2 reader: the 440 x 400 window at (100, 40) of the 640 x 480 frame straightened into
// 300 x 400, placed on the 280 x 360 canvas.
ParamBlock BenchBlock() {
  ParamBlock b{};
  const uint16_t words[14] = {100, 40, 440, 400, 70, 399, 370, 0, 20, 0, 420, 0, 300, 400};
  for (int k = 0; k < 14; ++k) b[static_cast<std::size_t>(k)] = words[k];
  return b;
}

Geometry BenchGeometry() {
  GeometryInputs in;
  in.paramBlock = BenchBlock();
  in.productId = 0x0830;
  in.geometryMode = 2;
  Geometry g;
  if (GeometrySetup(in, g, nullptr) != 1) std::abort();
  return g;
}

constexpr int kLeft = 100, kTop = 40, kCropW = 440, kCropH = 400;
constexpr int kOutW = 300, kOutH = 400;

// ---- grey conversion -----------------------------------------------------------------------

void BM_GreyFromRgb24(benchmark::State& state) {
  const Bytes sample = Random(kSampleBytes, 1);
  Bytes out(kCropW * kCropH);
  for (auto _ : state) {
    GreyFromRgb24(sample, out, kLeft, kTop, kCropW, kCropH, kGreenWeightPlain);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_Peer_CvtColorFlip(benchmark::State& state) {
  Bytes sampleBytes = Random(kSampleBytes, 1);
  const cv::Mat sample(kSampleHeight, kSampleWidth, CV_8UC3, sampleBytes.data());
  const cv::Mat window = sample(cv::Rect(kLeft, kTop, kCropW, kCropH));
  cv::Mat grey(kCropH, kCropW, CV_8UC1), flipped(kCropH, kCropW, CV_8UC1);
  for (auto _ : state) {
    cv::cvtColor(window, grey, cv::COLOR_BGR2GRAY);
    cv::flip(grey, flipped, 0);
    benchmark::DoNotOptimize(flipped.data);
    benchmark::ClobberMemory();
  }
}

// ---- smoothing -----------------------------------------------------------------------------

void BM_Smooth2x2(benchmark::State& state) {
  Bytes frame = Random(640 * 480, 2);
  for (auto _ : state) {
    Smooth2x2(frame, 640, 480);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
}

void BM_Peer_Blur2x2(benchmark::State& state) {
  Bytes bytes = Random(640 * 480, 2);
  const cv::Mat src(480, 640, CV_8UC1, bytes.data());
  cv::Mat dst(480, 640, CV_8UC1);
  for (auto _ : state) {
    cv::blur(src, dst, cv::Size(2, 2));
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
}

// ---- QuadMap -------------------------------------------------------------------------------

void BM_QuadMapCached(benchmark::State& state) {
  const Geometry g = BenchGeometry();
  const QuadMapKey key = QuadMapKeyOf(g);
  const Bytes src = Random(kCropW * kCropH, 3);
  Bytes out(kOutW * kOutH);
  QuadMapCache cache;
  cache.Map(src, key, out);  // the table is built once, as for the first frame
  for (auto _ : state) {
    cache.Map(src, key, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (cache.rebuilds() != 1) state.SkipWithError("the table was rebuilt");
}

// The same mapping as OpenCV maps: for each output pixel its source column and its source row
// with the sixteenths, or -1 outside the source (the constant border, 255).
void QuadFloatMaps(const QuadMapKey& k, cv::Mat& mapX, cv::Mat& mapY) {
  const int64_t dX = int64_t{k.c[0]} - k.c[2], dY = int64_t{k.c[6]} - k.c[4];
  const int64_t q = int64_t{k.c[4]} * k.c[2] - int64_t{k.c[0]} * k.c[6];
  const int64_t h2 = k.outHeight, w2 = k.outWidth;
  mapX.create(k.outHeight, k.outWidth, CV_32FC1);
  mapY.create(k.outHeight, k.outWidth, CV_32FC1);
  mapX.setTo(-1.0f);
  mapY.setTo(-1.0f);
  for (int64_t i = 0; i < h2; ++i) {
    const int64_t den = -h2 * dX + (dY + dX) * i;
    const int64_t num = -h2 * dX * k.c[5] + (dX * k.c[5] + dY * k.c[1]) * i;
    const int64_t ys = (num + den / 32) / (den / 16);
    if (ys >= 16 * k.srcHeight || ys < 0) continue;
    for (int64_t j = 0; j < w2; ++j) {
      const int64_t t = (j * dY + w2 / 2) / w2;
      const int64_t x = (-i * q - (t + k.c[4]) * h2 * dX + den / 2) / den;
      if (x >= k.srcWidth || x < 0) continue;
      mapX.at<float>(static_cast<int>(i), static_cast<int>(j)) = static_cast<float>(x);
      mapY.at<float>(static_cast<int>(i), static_cast<int>(j)) = static_cast<float>(ys) / 16.0f;
    }
  }
}

void BM_Peer_Remap(benchmark::State& state) {
  const QuadMapKey key = QuadMapKeyOf(BenchGeometry());
  Bytes srcBytes = Random(kCropW * kCropH, 3);
  cv::Mat mapX, mapY, map1, map2;
  QuadFloatMaps(key, mapX, mapY);
  cv::convertMaps(mapX, mapY, map1, map2, CV_16SC2);
  const cv::Mat src(kCropH, kCropW, CV_8UC1, srcBytes.data());
  cv::Mat dst(kOutH, kOutW, CV_8UC1);
  for (auto _ : state) {
    cv::remap(src, dst, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255));
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
}

// ---- rotation, flip ------------------------------------------------------------------------

void BM_RotateQuarter(benchmark::State& state) {
  Bytes img = Random(kOutW * kOutH, 4), scratch(kOutW * kOutH);
  bool turned = false;
  for (auto _ : state) {
    RotateQuarter(img, turned ? kOutH : kOutW, turned ? kOutW : kOutH, scratch);
    turned = !turned;
    benchmark::DoNotOptimize(img.data());
    benchmark::ClobberMemory();
  }
}

void BM_Peer_Rotate(benchmark::State& state) {
  Bytes bytes = Random(kOutW * kOutH, 4);
  const cv::Mat src(kOutH, kOutW, CV_8UC1, bytes.data());
  cv::Mat dst(kOutW, kOutH, CV_8UC1);
  for (auto _ : state) {
    cv::rotate(src, dst, cv::ROTATE_90_COUNTERCLOCKWISE);
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
}

void BM_FlipVertical(benchmark::State& state) {
  Bytes img = Random(kOutW * kOutH, 5);
  for (auto _ : state) {
    FlipVertical(img, kOutW, kOutH);
    benchmark::DoNotOptimize(img.data());
    benchmark::ClobberMemory();
  }
}

void BM_Peer_Flip(benchmark::State& state) {
  Bytes bytes = Random(kOutW * kOutH, 5);
  cv::Mat img(kOutH, kOutW, CV_8UC1, bytes.data());
  for (auto _ : state) {
    cv::flip(img, img, 0);
    benchmark::DoNotOptimize(img.data);
    benchmark::ClobberMemory();
  }
}

// ---- threshold -----------------------------------------------------------------------------

Bytes Bimodal(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dark(70, 20), bright(200, 15);
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = (i / 7) % 3 == 0 ? dark(rng) : bright(rng);
    b[i] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  return b;
}

void BM_IsodataBinarize(benchmark::State& state) {
  const Bytes img = Bimodal(kOutW * kOutH, 6);
  Bytes out(kOutW * kOutH);
  for (auto _ : state) {
    const int32_t t = IsodataThreshold(img, kOutW, kOutH);
    Binarize(img, out, kOutW, kOutH, t + kBackgroundCutOffset);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_Peer_ThresholdOtsu(benchmark::State& state) {
  Bytes bytes = Bimodal(kOutW * kOutH, 6);
  const cv::Mat src(kOutH, kOutW, CV_8UC1, bytes.data());
  cv::Mat dst(kOutH, kOutW, CV_8UC1);
  for (auto _ : state) {
    cv::threshold(src, dst, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
}

// ---- whole frames --------------------------------------------------------------------------

// A camera sample of an empty sensor and one with a finger (ridges across the middle, covering
// two thirds of the detector's square, so that it is accepted at once), as bottom-up BGR.
Bytes CameraSample(bool finger) {
  Bytes s(kSampleBytes);
  std::mt19937 rng(finger ? 8 : 7);
  for (int y = 0; y < kSampleHeight; ++y) {
    for (int x = 0; x < kSampleWidth; ++x) {
      int v = 200 + static_cast<int>(rng() % 5);
      if (finger && x >= 120 && x < 520 && y >= 40 && y < 440) v = ((x / 5) % 3 != 0) ? 60 : 190;
      for (int c = 0; c < 3; ++c) s[(y * kSampleWidth + x) * 3 + c] = static_cast<uint8_t>(v);
    }
  }
  return s;
}

struct WholeFrame {
  Geometry g = BenchGeometry();
  FrameBuffers buffers;
  PipelineState state;
  int32_t fingerAbsent = 1;

  // The steps of an accepted frame after detection: raw orientation (a layout 8 reader flips),
  // correction, background filter, corrected orientation, placement.
  void Accept() {
    FlipVertical(buffers.workFrame, g.cropWidth, g.height());
    const std::span<uint8_t> corrected = buffers.Corrected(g);
    CorrectGeometry(buffers.workFrame, g, state.quadMap, corrected);
    const std::span<uint8_t> canvas = buffers.Canvas(g);
    std::memset(canvas.data(), 255, canvas.size());
    RemoveBackground(corrected, buffers.backgroundImage, buffers.filterWork, g.correctedWidth,
                     g.correctedHeight);
    FlipVertical(corrected, g.correctedWidth, g.correctedHeight);
    PlaceOnCanvas(corrected, g.correctedWidth, g.correctedHeight, canvas, g.canvasWidth,
                  g.canvasHeight);
  }
};

void BM_AcceptedCameraSample(benchmark::State& state) {
  const Bytes sample = CameraSample(true);
  WholeFrame f;
  int accepted = 0;
  for (auto _ : state) {
    GreyFromRgb24(sample, f.buffers.workFrame, f.g.cropX, f.g.cropY, f.g.cropWidth, f.g.height(),
                  kGreenWeightPlain);
    f.fingerAbsent = 1;  // waiting, so that every sample is a newly placed finger
    std::fill_n(f.buffers.workFrame.begin() + 3 * kCropW * kCropH, kWindowBytes, 255);
    if (DetectFinger(f.buffers.workFrame, f.g.cropWidth, f.g.height(), f.g, f.fingerAbsent,
                     f.state.detector) == 1) {
      ++accepted;
      f.Accept();
    }
    benchmark::DoNotOptimize(f.buffers.outputImage.data());
    benchmark::ClobberMemory();
  }
  if (accepted != static_cast<int>(state.iterations())) state.SkipWithError("not accepted");
}

void BM_WaitingCameraSample(benchmark::State& state) {
  const Bytes sample = CameraSample(false);
  WholeFrame f;
  for (auto _ : state) {
    GreyFromRgb24(sample, f.buffers.workFrame, f.g.cropX, f.g.cropY, f.g.cropWidth, f.g.height(),
                  kGreenWeightPlain);
    if (DetectFinger(f.buffers.workFrame, f.g.cropWidth, f.g.height(), f.g, f.fingerAbsent,
                     f.state.detector) == 1) {
      state.SkipWithError("accepted an empty sample");
    }
    benchmark::DoNotOptimize(f.buffers.workFrame.data());
    benchmark::ClobberMemory();
  }
}

// A USB kind-2 frame is accepted as it arrives: smoothing, crop, correction, placement.
void BM_UsbFrame(benchmark::State& state) {
  Bytes frame = Random(640 * 480, 9);
  WholeFrame f;
  for (auto _ : state) {
    Smooth2x2(frame, 640, 480);
    for (uint32_t y = 0; y < f.g.cropHeight; ++y) {
      std::memcpy(f.buffers.workFrame.data() + y * kCropW, frame.data() + (f.g.cropY + y) * 640 + f.g.cropX,
                  kCropW);
    }
    f.Accept();
    benchmark::DoNotOptimize(f.buffers.outputImage.data());
    benchmark::ClobberMemory();
  }
}

// Source and destination sit a multiple of 4096 bytes apart: with some other distances (16 bytes
// modulo 4096, as two heap blocks often are) the C library's copy runs several times slower on
// this processor, and the peer is meant to be the fast copy.
template <std::size_t N>
void BM_Memcpy(benchmark::State& state) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kSpan = (N + kPage - 1) / kPage * kPage;
  Bytes storage = Random(2 * kSpan + kPage, 10);
  uint8_t* src = storage.data() + (kPage - reinterpret_cast<std::uintptr_t>(storage.data()) % kPage);
  uint8_t* dst = src + kSpan;
  for (auto _ : state) {
    std::memcpy(dst, src, N);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_GreyFromRgb24);
BENCHMARK(BM_Peer_CvtColorFlip);
BENCHMARK(BM_Smooth2x2);
BENCHMARK(BM_Peer_Blur2x2);
BENCHMARK(BM_QuadMapCached);
BENCHMARK(BM_Peer_Remap);
BENCHMARK(BM_RotateQuarter);
BENCHMARK(BM_Peer_Rotate);
BENCHMARK(BM_FlipVertical);
BENCHMARK(BM_Peer_Flip);
BENCHMARK(BM_IsodataBinarize);
BENCHMARK(BM_Peer_ThresholdOtsu);
BENCHMARK(BM_AcceptedCameraSample);
BENCHMARK(BM_WaitingCameraSample);
BENCHMARK(BM_UsbFrame);
BENCHMARK(BM_Memcpy<921600>);
BENCHMARK(BM_Memcpy<307200>);

// Keeps each benchmark's time per iteration (the median when repetitions are asked for).
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      const double ns = run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9;
      const std::string name = run.run_name.function_name;
      if (aggregate || times.count(name) == 0) times[name] = ns;
      if (aggregate) medians[name] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> medians;
};

struct Row {
  const char* kernel;
  const char* size;
  const char* ours;
  const char* peer;
  const char* peerName;
  double goal;
};

void PrintTable(const Collector& c) {
  const Row rows[] = {
      {"GreyFromRgb24", "440 x 400 window of 640 x 480", "BM_GreyFromRgb24", "BM_Peer_CvtColorFlip",
       "cv::cvtColor BGR2GRAY + cv::flip", 1.0},
      {"Smooth2x2", "640 x 480", "BM_Smooth2x2", "BM_Peer_Blur2x2", "cv::blur 2 x 2", 1.0},
      {"QuadMap (cached)", "300 x 400 of 440 x 400", "BM_QuadMapCached", "BM_Peer_Remap",
       "cv::remap 16SC2 linear", 1.0},
      {"RotateQuarter", "300 x 400", "BM_RotateQuarter", "BM_Peer_Rotate", "cv::rotate 90 ccw", 1.0},
      {"FlipVertical", "300 x 400", "BM_FlipVertical", "BM_Peer_Flip", "cv::flip 0", 1.0},
      {"IsodataThreshold + binarisation", "300 x 400", "BM_IsodataBinarize",
       "BM_Peer_ThresholdOtsu", "cv::threshold Otsu", 1.0},
      {"accepted camera sample", "640 x 480 RGB24", "BM_AcceptedCameraSample",
       "BM_Memcpy<921600>", "memcpy 921,600 B", 10.0},
      {"waiting camera sample", "640 x 480 RGB24", "BM_WaitingCameraSample", "BM_Memcpy<921600>",
       "memcpy 921,600 B", 5.0},
      {"USB frame (accepted)", "640 x 480 grey", "BM_UsbFrame", "BM_Memcpy<307200>",
       "memcpy 307,200 B", 0.0},
  };
  std::printf("\n| kernel | size | ours (us) | peer | peer (us) | ratio | goal |\n");
  std::printf("|---|---|---:|---|---:|---:|---|\n");
  for (const Row& r : rows) {
    const auto ours = c.times.find(r.ours);
    const auto peer = c.times.find(r.peer);
    if (ours == c.times.end() || peer == c.times.end()) {
      std::printf("| %s | %s | - | %s | - | - | not run |\n", r.kernel, r.size, r.peerName);
      continue;
    }
    const double ratio = ours->second / peer->second;
    char goal[32] = "-";
    if (r.goal > 0) std::snprintf(goal, sizeof goal, "<= %.1f %s", r.goal, ratio <= r.goal ? "met" : "NOT met");
    std::printf("| %s | %s | %.1f | %s | %.1f | %.2f | %s |\n", r.kernel, r.size,
                ours->second / 1000.0, r.peerName, peer->second / 1000.0, ratio, goal);
  }
  std::printf("\nSIMD level in use: %s\n",
              BestSimdLevel() == SimdLevel::kAvx2 ? "AVX2" : BestSimdLevel() == SimdLevel::kSse2 ? "SSE2" : "scalar");
}

}  // namespace
}  // namespace sivrek

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sivrek::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  sivrek::PrintTable(collector);
  return 0;
}
