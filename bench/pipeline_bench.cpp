// Speed of the frame pipeline, measured the way a user feels it and against the nearest peers.
//
// Two kinds of rows:
//   - the real intakes, as their threads run them: CSampleGrabberCB::BufferCB on an emulated
//     camera record (the emulator's default calibration, geometry mode 1, a model 6 composite
//     camera with brightness control, and a geometry mode 2 reader), and for USB the frame
//     thread's work on one frame (the transfer's bytes copied into the frame buffer, the
//     smoothing, UsbFrameSink::ProcessFrame) on both kinds; each waiting on an empty sensor and
//     accepting a finger, reporting through the host's own frame-result callback into the
//     sensor state's queue. An acceptance is the emulator's rendering of a resting finger: its
//     first frame is held for a second look, the next one delivers (a kind 2 reader delivers
//     every frame); the table gives it whole and per sample. Their peer is a memcpy of the raw
//     frame. On Linux also the default reader's frames as a V4L2 camera gives them (YUYV, RGB24:
//     the same sample turned into the camera's format) through CSampleGrabberCB::FrameCB, as the
//     V4L2 graph hands them on, their reference the sample the graph's conversion would make;
//   - each kernel of the frame path against the OpenCV operation that does the same work
//     (InvertImage in the frame buffers, TrapezoidMap against cv::remap with the same map, the
//     brightness sum against cv::sum on the same window, ...).
// Before anything is timed, every row's output bytes are compared: ours with the plain reference
// kernels (they must be identical, or the benchmark stops) and with the peer (the table says how
// many bytes differ and by how much at most). Ours, the peer and a memcpy of the 921,600-byte
// camera sample are then timed in alternation, round after round, in this one process, so that
// a busy moment of a shared machine falls on all three alike. Each row's figure is the median of
// its rounds; with --runs N the whole series is run N times and the table gives the median of
// the runs' medians. The last thing printed is the table of ratios: ours / peer and ours / memcpy.
//
//   sivrek_pipeline_bench [--runs N] [--rounds N] [--filter TEXT] [--profile]
// (--profile runs only ours of the selected rows, for about two seconds each, to be profiled.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/sensor_state.h"
#include "core/supervisor.h"
#include "emulator/capture/emulated_capture.h"
#include "emulator/eeprom/eeprom_image.h"
#include "emulator/scenes/finger_scene.h"
#include "log/diagnostic_log.h"
#include "pipeline/finger_detector.h"
#include "pipeline/geometry.h"
#include "pipeline/geometry_maps.h"
#include "pipeline/image_transforms.h"
#include "pipeline/pipeline_state.h"
#include "pipeline/reference_kernels.h"
#include "reader/brightness.h"
#include "reader/device_layer.h"
#include "reader/frame_intake.h"
#include "reader/reader_device.h"
#include "sivrek/reader_kind.h"
#include "support/manual_clock.h"
#if defined(SIVREK_BENCH_V4L2)
#include <linux/videodev2.h>

#include "platform/linux/v4l2_camera.h"
#endif

namespace sivrek {
namespace {

using test::Bytes;
using Clock_ = std::chrono::steady_clock;

// ---- frames and readers --------------------------------------------------------------------

constexpr int32_t kRawWidth = 640;
constexpr int32_t kRawHeight = 480;

// The emulated reader's calibration (a 280 x 360 window at (20, 60), geometry mode 1) and the
// geometry mode 2 reader of the pipeline's tests (440 x 400 at (100, 40) into 300 x 400).
GeometryInputs DefaultInputs(int32_t frameWidth) {
  const auto& c = emulator::kDefaultCalibration;
  ParamBlock b{};
  for (std::size_t k = 0; k < c.size(); ++k) b[k] = c[k];
  uint32_t sum = 1;
  for (std::size_t k = 0; k < 14; ++k) sum += b[k];
  b[14] = static_cast<uint16_t>(sum & 0x7FFF);
  GeometryInputs in;
  in.paramBlock = b;
  in.productId = 0x0821;
  in.geometryMode = 1;
  in.frameWidth = frameWidth;
  in.frameHeight = kRawHeight;
  return in;
}

GeometryInputs QuadInputs() {
  ParamBlock b{};
  const uint16_t words[14] = {100, 40, 440, 400, 70, 399, 370, 0, 20, 0, 420, 0, 300, 400};
  uint32_t sum = 1;
  for (std::size_t k = 0; k < 14; ++k) {
    b[k] = words[k];
    sum += words[k];
  }
  b[14] = static_cast<uint16_t>(sum & 0x7FFF);
  GeometryInputs in;
  in.paramBlock = b;
  in.productId = 0x0830;
  in.geometryMode = 2;
  in.frameWidth = kRawWidth;
  in.frameHeight = kRawHeight;
  return in;
}

Geometry SetUp(const GeometryInputs& in) {
  Geometry g;
  if (GeometrySetup(in, g, nullptr) != 1) {
    std::fprintf(stderr, "the benchmark's geometry is not valid\n");
    std::exit(1);
  }
  return g;
}

// An empty sensor (grey 200, a little noise) and a finger (dark ridges 8 columns wide every 16
// columns on skin), as the cropped window shows them, top row first.
Bytes EmptyWindow(int32_t w, int32_t h) {
  Bytes f = test::RandomBytes(static_cast<std::size_t>(w) * h, 1, 200, 202);
  return f;
}

// A finger resting on the reader as the emulator renders it: print `print` (one of two) through
// the reader's optics, with the sensor noise of frame `frame`, as the transport delivers it (a
// bottom-up RGB24 sample for the camera kind, the raw grey frame before smoothing for USB).
class RenderedPrints {
 public:
  RenderedPrints(const GeometryInputs& in, ReaderKind kind, bool composite) {
    emulator::ReaderOptics optics;
    optics.transport = kind;
    for (std::size_t k = 0; k < optics.calibration.size(); ++k) {
      optics.calibration[k] = in.paramBlock[k];
    }
    optics.geometryMode = in.geometryMode;
    optics.productId = in.productId;
    optics.compositeDevice = composite;
    emulator::FingerSceneConfig config;
    config.optics = optics;
    config.fingers.assign(2, emulator::FingerprintParams{});
    config.fingers[0].seed = 11;
    config.fingers[1].seed = 12;
    source_ = std::make_unique<emulator::FingerSceneSource>(std::move(config), 100);
    camera_ = kind == ReaderKind::Camera;
  }

  Bytes Frame(std::size_t print, uint64_t frame) const {
    emulator::SceneMoment moment;
    emulator::FingerPlacement placement;
    placement.finger = print;
    moment.segment = emulator::SceneSegment::Rest(emulator::kSegmentForever, placement);
    const emulator::RawFrameMap& map = source_->map();
    Bytes raw(static_cast<std::size_t>(map.frameWidth()) * map.frameHeight());
    source_->RenderAt(moment, frame, raw);
    if (!camera_) return raw;
    Bytes sample(static_cast<std::size_t>(kSampleBytes));
    emulator::RenderCameraSample(raw, map.frameWidth(), map.frameHeight(), sample);
    return sample;
  }

 private:
  std::unique_ptr<emulator::FingerSceneSource> source_;
  bool camera_ = false;
};

// The raw frame that shows `window` in the crop window of `g` (background 200 elsewhere). For the
// camera a bottom-up BGR sample whose grey conversion with `weight` gives the window back as
// nearly as grey colours (B = G = R) can.
Bytes RawFrame(const Bytes& window, const Geometry& g, bool camera, int32_t frameWidth,
               float weight) {
  const int32_t w = g.cropWidth;
  const auto h = static_cast<int32_t>(g.cropHeight);
  Bytes picture(static_cast<std::size_t>(frameWidth) * kRawHeight, 200);
  const int32_t top =
      camera ? kRawHeight - static_cast<int32_t>(g.cropY) - h : static_cast<int32_t>(g.cropY);
  for (int32_t r = 0; r < h; ++r) {
    std::copy_n(window.begin() + static_cast<std::ptrdiff_t>(r) * w, w,
                picture.begin() + static_cast<std::ptrdiff_t>(top + r) * frameWidth + g.cropX);
  }
  if (!camera) return picture;
  uint8_t level[256];  // the grey colour whose conversion comes nearest each value
  for (int v = 0; v < 256; ++v) {
    int best = 0;
    for (int c = 0; c < 256; ++c) {
      const int grey = test::RefGrey(c, c, c, weight);
      if (std::abs(grey - v) < std::abs(test::RefGrey(best, best, best, weight) - v)) best = c;
    }
    level[v] = static_cast<uint8_t>(best);
  }
  Bytes sample(static_cast<std::size_t>(kSampleBytes));
  for (int32_t y = 0; y < kSampleHeight; ++y) {
    for (int32_t x = 0; x < kSampleWidth; ++x) {
      const uint8_t v =
          level[picture[static_cast<std::size_t>((kSampleHeight - 1 - y) * kSampleWidth + x)]];
      uint8_t* p = sample.data() + static_cast<std::ptrdiff_t>(y) * kSampleStride + 3 * x;
      p[0] = p[1] = p[2] = v;
    }
  }
  return sample;
}

// The window the camera intake cuts out of `sample`, by the plain rule.
Bytes RefWindow(const Bytes& sample, const Geometry& g, float weight) {
  const int32_t w = g.cropWidth;
  const auto h = static_cast<int32_t>(g.cropHeight);
  Bytes out(static_cast<std::size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p =
          sample.data() +
          (static_cast<std::ptrdiff_t>(g.cropY + y) * kSampleWidth + g.cropX + x) * 3;
      out[static_cast<std::size_t>(h - 1 - y) * w + x] = test::RefGrey(p[2], p[1], p[0], weight);
    }
  }
  return out;
}

// The canvas of an accepted window by the plain rules (no orientation steps, no filter).
Bytes RefCanvas(const Bytes& window, const Geometry& g) {
  Bytes corrected;
  if (g.geometryMode == kTrapezoidMode) {
    test::RefTrapezoid(window, g.cropWidth, g.cropHeight, corrected, g.correctedWidth,
                       g.correctedHeight, g.trapezoidSpan, g.nearRight, g.nearLeft,
                       g.invertImage != 0);
  } else {
    test::RefQuad(window, g.cropWidth, g.cropHeight, corrected, g.correctedWidth, g.correctedHeight,
                  g.mapCoefficients.data());
  }
  const int32_t w = g.correctedWidth, h = g.correctedHeight, cw = g.canvasWidth,
                ch = g.canvasHeight;
  Bytes canvas(static_cast<std::size_t>(cw) * ch, 255);
  const int32_t dy = (h - ch) / 2, dx = (w - cw) / 2;
  for (int32_t r = 0; r < ch; ++r) {
    const int32_t row = dy >= 0 ? dy + ch - 1 - r : h - 1 - (r + dy);
    if (row < 0 || row >= h) continue;
    for (int32_t c = 0; c < cw; ++c) {
      const int32_t col = dx >= 0 ? dx + c : c + dx;
      if (col >= 0 && col < w)
        canvas[static_cast<std::size_t>(r) * cw + c] =
            corrected[static_cast<std::size_t>(row) * w + col];
    }
  }
  return canvas;
}

// A reader record as capture start leaves it, with its intake, reporting through the host's
// frame-result callback into a sensor state whose image slots were taken at capture start.
struct IntakeBench {
  using Kind = ReaderKind;

  IntakeBench(Kind k, const GeometryInputs& in, bool composite, bool brightnessControl)
      : kind(k), log(clock, "/dev/null"), state(log) {
    device.libusbType = TransportOf(k);
    device.Version = 8;
    device.compositeDevice = composite ? 1 : 0;
    device.paramBlock = in.paramBlock;
    device.productId = in.productId;
    device.geometryMode.store(in.geometryMode);
    device.ParamsOk.store(1);
    if (brightnessControl) {  // a model 6 composite camera whose empty frames lie inside the band
      device.ReaderInternalModel = kBrightnessModel;
      device.CalcCounts.store(3);
      device.MaxLuma.store(1000000);
      device.MinLuma.store(0);
    }
    geometry = SetUp(in);
    device.geometry.Publish(geometry);
    device.buffers = std::make_unique<FrameBuffers>();
    weight = composite ? kGreenWeightComposite : kGreenWeightPlain;
    if (k == Kind::Camera) {
      camera = std::make_unique<CSampleGrabberCB>(pipeline, brightness, clock);
    } else {
      usb = std::make_unique<UsbFrameSink>(pipeline, brightness, clock);
    }
    frameWidth = k == Kind::UsbKind2 ? kRawFrameWidthKind2 : kRawWidth;
    [](auto& s) {
      if constexpr (requires { s.ReserveImageSlots(); }) s.ReserveImageSlots();
    }(state);
    device.emptyTextureLimit.store(kEmptyTextureLimit);
    IntakeStart start{&device, 1, device.Version, 10,
                      [this](int32_t code, int32_t context, int32_t width, int32_t height,
                             int32_t fixed, const uint8_t* data) {
                        if (code == kActionImage) ++images;
                        return FrameResultCallback(state, code, context, width, height, fixed,
                                                   data);
                      }};
    if (camera) {
      camera->Start(std::move(start));
    } else {
      usb->Start(std::move(start));
    }
    empty = Delivered(RawFrame(EmptyWindow(geometry.cropWidth, geometry.height()), geometry,
                               camera != nullptr, frameWidth, weight));
    // An acceptance: the first frame of a resting finger is held for a second look, the next one
    // delivers (a USB kind 2 reader delivers every frame). The timed acceptances alternate
    // between two prints, since the detector takes a finger whose window differs from the one it
    // remembered at the last acceptance.
    const RenderedPrints prints(in, k, composite);
    const int frames = k == Kind::UsbKind2 ? 1 : 2;
    for (std::size_t p = 0; p < 2; ++p) {
      for (int n = 0; n < frames; ++n)
        fingers[p].push_back(Delivered(prints.Frame(p, 1 + 2 * p + n)));
    }
    usbFrame.assign(static_cast<std::size_t>(frameWidth) * kRawHeight, 0);
    Feed(empty);  // the first frame builds the geometry's tables and takes the lift report
    Feed(empty);
  }

  int32_t samplesPerAcceptance() const { return static_cast<int32_t>(fingers[0].size()); }

  // One processed frame as its thread runs it. The camera: the sample that is dropped, then the
  // one processed. USB: the transfer's bytes land in the frame buffer, the frame is smoothed as
  // the frame thread smooths it, and the intake takes it.
  void Feed(const AlignedBytes& raw) {
    if (v4l2Format != 0) {
      const CameraFrame frame{v4l2Format == kYuyv ? FramePixels::YUYV : FramePixels::RGB24,
                              kSampleWidth, kSampleHeight, v4l2Stride, raw};
      for (int n = 0; n < 2; ++n) {
        if (camera->FrameCB(0.0, frame) == kE_NOTIMPL) {
          std::fprintf(stderr, "the camera intake did not take a V4L2 frame\n");
          std::exit(1);
        }
      }
    } else if (camera) {
      camera->BufferCB(0.0, raw.data(), static_cast<int32_t>(raw.size()));
      camera->BufferCB(0.0, raw.data(), static_cast<int32_t>(raw.size()));
    } else {
      std::memcpy(usbFrame.data(), raw.data(), raw.size());
      SmoothUsbFrame(usbFrame, frameWidth, kRawHeight, device);
      usb->ProcessFrame(usbFrame, frameWidth, kRawHeight);
    }
  }

  // A finger placed on a waiting reader (lifted before: no lift report on the held frame): the
  // held frame and the delivering one. Every call must end in one newly accepted image, with
  // the first frame held (otherwise it counts as a miss, and the benchmark refuses to report).
  void Accept() {
    device.fingerAbsent.store(1);
    device.prevFingerAbsent.store(1);
    const std::vector<AlignedBytes>& f = fingers[accepts++ % 2];
    const int64_t before = images;
    for (std::size_t n = 0; n < f.size(); ++n) {
      Feed(f[n]);
      if (n + 1 < f.size()) {
        const Verdict v = DetectorFigures::Unpack(device.lastVerdict.load()).verdict;
        misses += v == Verdict::kHeld && images == before ? 0 : 1;
      }
    }
    misses += images == before + 1 ? 0 : 1;
  }
  void Wait() { Feed(empty); }

#if defined(SIVREK_BENCH_V4L2)
  // Makes this camera a V4L2 camera of `pixelFormat`: its frames become that format's, top row
  // first (YUYV: the luma (R + 2G + B + 2) / 4 of each pixel, chroma 128), and `references` the
  // bottom-up samples the V4L2 graph's conversion makes of them, which the intake must match.
  void UseV4l2(uint32_t pixelFormat) {
    const bool yuyv = pixelFormat == V4L2_PIX_FMT_YUYV;
    v4l2Stride = yuyv ? kYuyvStride : kRgbFrameStride;
    const auto convert = [&](const AlignedBytes& sample, Bytes* reference) {
      AlignedBytes frame(static_cast<std::size_t>(v4l2Stride) * kSampleHeight);
      for (int32_t y = 0; y < kSampleHeight; ++y) {
        const uint8_t* in =
            sample.data() + static_cast<std::size_t>(kSampleHeight - 1 - y) * kSampleStride;
        uint8_t* out = frame.data() + static_cast<std::size_t>(y) * v4l2Stride;
        for (int32_t x = 0; x < kSampleWidth; ++x) {
          const uint8_t b = in[3 * x], g = in[3 * x + 1], r = in[3 * x + 2];
          if (yuyv) {
            out[2 * x] = static_cast<uint8_t>((r + 2 * g + b + 2) / 4);
            out[2 * x + 1] = 128;
          } else {
            out[3 * x] = r;
            out[3 * x + 1] = g;
            out[3 * x + 2] = b;
          }
        }
      }
      if (reference != nullptr) {
        reference->assign(static_cast<std::size_t>(kSampleBytes), 0);
        if (!V4l2FrameToSample(pixelFormat, frame, static_cast<uint32_t>(v4l2Stride), kSampleWidth,
                               kSampleHeight, *reference)) {
          std::fprintf(stderr, "the V4L2 conversion refused the bench's frame\n");
          std::exit(1);
        }
      }
      return frame;
    };
    empty = convert(empty, nullptr);
    for (std::size_t p = 0; p < 2; ++p) {
      references[p].resize(fingers[p].size());
      for (std::size_t n = 0; n < fingers[p].size(); ++n)
        fingers[p][n] = convert(fingers[p][n], &references[p][n]);
    }
    v4l2Format = yuyv ? kYuyv : kRgb;
    Feed(empty);
    Feed(empty);
  }
#endif

  // The bottom-up sample that frame n of print p's acceptance stands for.
  Bytes SampleOf(std::size_t p, std::size_t n) const {
    if (v4l2Format != 0) return references[p][n];
    return {fingers[p][n].begin(), fingers[p][n].end()};
  }

  Kind kind;
  test::ManualClock clock;  // the intakes never wait
  DiagnosticLog log;
  SensorState state;
  PipelineState pipeline;
  BrightnessControl brightness;
  ReaderDevice device;
  Geometry geometry;
  float weight = kGreenWeightPlain;
  int32_t frameWidth = kRawWidth;
  std::unique_ptr<CSampleGrabberCB> camera;
  std::unique_ptr<UsbFrameSink> usb;
  // The frames as the transport delivers them, in buffers on a 64-byte boundary as a capture
  // sample or a USB transfer's pages are.
  static AlignedBytes Delivered(const Bytes& b) { return {b.begin(), b.end()}; }
  AlignedBytes empty;
  std::vector<AlignedBytes> fingers[2];  // the frames of one acceptance, for each of two prints
  AlignedBytes usbFrame;                 // the USB frame thread's frame buffer
  // A V4L2 camera's frames (0: the platform's samples), their stride and reference samples.
  static constexpr int32_t kYuyv = 1, kRgb = 2;
  int32_t v4l2Format = 0;
  int32_t v4l2Stride = 0;
  std::vector<Bytes> references[2];
  int64_t images = 0;
  int64_t accepts = 0;
  int64_t misses = 0;
};

// ---- rows ----------------------------------------------------------------------------------

enum class GoalOf { kNone, kPeer, kMemcpy };

struct Row {
  std::string name;
  std::string size;
  std::string peerName;
  std::function<void()> ours;
  std::function<void()> peer;  // empty: the peer column is the memcpy
  GoalOf goalOf = GoalOf::kNone;
  double goal = 0;
  int32_t samples = 1;                           // frames or samples one call of `ours` processes
  bool goalPerSample = false;                    // the goal is set on a sample's share
  std::string comparison;                        // what the byte comparison before timing found
  std::vector<double> oursNs, peerNs, memcpyNs;  // one median per run
};

// Source and destination a multiple of 4096 bytes apart: with other distances (16 bytes modulo
// 4096, as two heap blocks often are) the C library's copy runs several times slower here, and
// the memcpy is meant to be the fast copy.
struct Memcpy {
  explicit Memcpy(std::size_t n) : bytes(n), storage(2 * Span() + 4096, 7) {
    src = storage.data() + (4096 - reinterpret_cast<std::uintptr_t>(storage.data()) % 4096);
    dst = src + Span();
  }
  std::size_t Span() const { return (bytes + 4095) / 4096 * 4096; }
  void operator()() {
    std::memcpy(dst, src, bytes);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  std::size_t bytes;
  Bytes storage;
  uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
};

std::string Compare(const Bytes& ours, const Bytes& other) {
  if (ours.size() != other.size()) return "sizes differ";
  std::size_t differ = 0;
  int worst = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const int d = std::abs(int{ours[i]} - int{other[i]});
    differ += d != 0 ? 1 : 0;
    worst = std::max(worst, d);
  }
  if (differ == 0) return "identical";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f%% differ, max %d",
                100.0 * static_cast<double>(differ) / static_cast<double>(ours.size()), worst);
  return text;
}

void RequireExact(const char* what, const Bytes& ours, const Bytes& reference) {
  if (ours != reference) {
    std::fprintf(stderr, "%s: not the bytes of the reference kernels (%s); nothing is timed\n",
                 what, Compare(ours, reference).c_str());
    std::exit(1);
  }
}

// The TrapezoidMap of a geometry as OpenCV maps: per output pixel the source position the rule
// blends at (12 fraction bits across), or -1 where the pixel stays white.
void TrapezoidFloatMaps(const Geometry& g, cv::Mat& mapX, cv::Mat& mapY) {
  const int64_t W = g.cropWidth, H = g.cropHeight, W2 = g.correctedWidth, H2 = g.correctedHeight;
  const int64_t s = g.trapezoidSpan, R = g.nearRight, L = g.nearLeft;
  const int64_t D = W - R + L, K = (W * H2 + D / 2) / D, A = (H * (R - L) + D / 2) / D;
  const int64_t B = (H2 * (R - L) * W + s * D) / (2 * s * D), E = (2 * (R - L) * (-L) + D / 2) / D;
  const int64_t M = (W2 - s) / 2;
  mapX.create(static_cast<int>(H2), static_cast<int>(W2), CV_32FC1);
  mapY.create(static_cast<int>(H2), static_cast<int>(W2), CV_32FC1);
  mapX.setTo(-1.0f);
  mapY.setTo(-1.0f);
  for (int64_t i = 0; i < H2; ++i) {
    const int64_t n = K - i, y = (A * i + n / 2) / n;
    if (y >= H) break;
    if (y < 0) continue;
    const int64_t step = (B * 8192 + n / 2) / n;
    int64_t x = L * 4096 + (E * i * 2048 - B * 8192 * M + n / 2) / n;
    for (int64_t j = 0; j < W2; ++j, x += step) {
      if (x < 0) continue;
      if ((x >> 12) >= W - 1) break;
      mapX.at<float>(static_cast<int>(i), static_cast<int>(j)) = static_cast<float>(x) / 4096.0f;
      mapY.at<float>(static_cast<int>(i), static_cast<int>(j)) = static_cast<float>(y);
    }
  }
}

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

Bytes MatBytes(const cv::Mat& m) {
  Bytes b;
  for (int r = 0; r < m.rows; ++r) b.insert(b.end(), m.ptr<uint8_t>(r), m.ptr<uint8_t>(r) + m.cols);
  return b;
}

// Everything a row's closures work on lives here, for the whole run.
struct Fixtures {
  std::vector<std::unique_ptr<IntakeBench>> intakes;
  std::vector<std::shared_ptr<void>> keep;
  template <typename T>
  T& Keep(std::shared_ptr<T> p) {
    keep.push_back(p);
    return *p;
  }
};

// The window an intake cuts out of a raw frame (USB: after the frame thread's smoothing), by the
// plain rules.
Bytes RefIntakeWindow(const IntakeBench& b, const Bytes& raw) {
  const Geometry& g = b.geometry;
  if (b.camera) return RefWindow(raw, g, b.weight);
  Bytes smoothed = raw;
  test::RefSmooth(smoothed, b.frameWidth, kRawHeight);
  Bytes w(static_cast<std::size_t>(g.cropWidth) * g.height());
  for (int32_t y = 0; y < g.height(); ++y) {
    std::copy_n(
        smoothed.begin() + static_cast<std::ptrdiff_t>(g.cropY + y) * b.frameWidth + g.cropX,
        g.cropWidth, w.begin() + static_cast<std::ptrdiff_t>(y) * g.cropWidth);
  }
  return w;
}

void IntakeRows(Fixtures& fx, std::vector<Row>& rows) {
  struct IntakeCase {
    const char* name;
    IntakeBench::Kind kind;
    bool quad, composite, brightnessControl, accept;
    GoalOf goalOf;
    double goal;
    bool goalPerSample;
    // The frames of a V4L2 camera (Linux builds only) instead of the platform's sample.
    enum class V4l2 { kNone, kYuyv, kRgb24 } v4l2 = V4l2::kNone;
  };
  using K = IntakeBench::Kind;
  using V4l2 = IntakeCase::V4l2;
  const IntakeCase cases[] = {
      {"BufferCB acceptance, default reader (TrapezoidMap)", K::Camera, false, false, false, true,
       GoalOf::kMemcpy, 5.0, false},
      {"BufferCB waiting, default reader", K::Camera, false, false, false, false, GoalOf::kMemcpy,
       2.5, false},
      {"BufferCB acceptance, model 6 (brightness control)", K::Camera, false, true, true, true,
       GoalOf::kMemcpy, 5.0, false},
      {"BufferCB waiting, model 6 (brightness control)", K::Camera, false, true, true, false,
       GoalOf::kMemcpy, 2.5, false},
      // Its window has 75 % more pixels than the default reader's: the goal of an accepted
      // sample holds for each of the two.
      {"BufferCB acceptance, QuadMap reader", K::Camera, true, false, false, true, GoalOf::kMemcpy,
       5.0, true},
      {"BufferCB waiting, QuadMap reader", K::Camera, true, false, false, false, GoalOf::kMemcpy,
       2.5, false},
      {"USB kind 1 acceptance (copy-in, smoothing, ProcessFrame)", K::UsbKind1, false, false, false,
       true, GoalOf::kPeer, 9.0, true},
      {"USB kind 1 waiting (copy-in, smoothing, ProcessFrame)", K::UsbKind1, false, false, false,
       false, GoalOf::kPeer, 5.0, false},
      {"USB kind 2 frame, delivered (copy-in, smoothing, ProcessFrame)", K::UsbKind2, false, false,
       false, true, GoalOf::kNone, 0, false},
      // The sample's goals, against a memcpy of the V4L2 frame (the peer).
      {"V4L2 YUYV frame acceptance, default reader (FrameCB)", K::Camera, false, false, false, true,
       GoalOf::kPeer, 5.0, false, V4l2::kYuyv},
      {"V4L2 YUYV frame waiting, default reader (FrameCB)", K::Camera, false, false, false, false,
       GoalOf::kPeer, 2.5, false, V4l2::kYuyv},
      {"V4L2 RGB24 frame acceptance, default reader (FrameCB)", K::Camera, false, false, false,
       true, GoalOf::kPeer, 5.0, false, V4l2::kRgb24},
      {"V4L2 RGB24 frame waiting, default reader (FrameCB)", K::Camera, false, false, false, false,
       GoalOf::kPeer, 2.5, false, V4l2::kRgb24},
  };
  for (const IntakeCase& s : cases) {
#if !defined(SIVREK_BENCH_V4L2)
    if (s.v4l2 != V4l2::kNone) continue;
#endif
    const GeometryInputs in =
        s.quad ? QuadInputs()
               : DefaultInputs(s.kind == K::UsbKind2 ? kRawFrameWidthKind2 : kRawWidth);
    auto bench = std::make_unique<IntakeBench>(s.kind, in, s.composite, s.brightnessControl);
    IntakeBench* b = bench.get();
    fx.intakes.push_back(std::move(bench));
#if defined(SIVREK_BENCH_V4L2)
    if (s.v4l2 != V4l2::kNone)
      b->UseV4l2(s.v4l2 == V4l2::kYuyv ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_RGB24);
#endif
    // Before timing: an acceptance gives the reference kernels' canvas of its held or its
    // delivering frame, a waiting frame nothing.
    const int64_t before = b->images;
    const std::size_t print = static_cast<std::size_t>(b->accepts % 2);
    if (s.accept) {
      b->Accept();
    } else {
      b->Wait();
    }
    const Geometry& g = b->geometry;
    std::string comparison = "nothing reported, as it should";
    if (s.accept) {
      const std::vector<ActionLink> queued = b->state.SnapshotActions();
      if (b->misses != 0 || b->images != before + 1 || queued.empty() ||
          queued.back().code != kActionImage) {
        std::fprintf(stderr, "%s: the finger was not held and then accepted\n", s.name);
        std::exit(1);
      }
      const std::size_t frames = b->fingers[print].size();
      std::string which;
      for (std::size_t n = 0; n < frames && which.empty(); ++n) {
        if (queued.back().data == RefCanvas(RefIntakeWindow(*b, b->SampleOf(print, n)), g)) {
          which = n + 1 < frames ? "held" : "delivering";
        }
      }
      if (which.empty()) {
        RequireExact(s.name, queued.back().data,
                     RefCanvas(RefIntakeWindow(*b, b->SampleOf(print, frames - 1)), g));
      }
      comparison = "canvas = reference (of the " + which + " frame)";
    } else if (b->images != before) {
      std::fprintf(stderr, "%s: an empty sensor was accepted\n", s.name);
      std::exit(1);
    }
    Row r;
    r.name = s.name;
    const bool camera = s.kind == K::Camera;
    r.size = camera                  ? "640 x 480 RGB24"
             : s.kind == K::UsbKind1 ? "640 x 480 grey"
                                     : "320 x 480 grey";
    if (s.accept && b->samplesPerAcceptance() > 1) {
      r.size += camera ? ", held + delivering sample" : ", held + delivering frame";
    }
    std::size_t rawBytes = camera ? static_cast<std::size_t>(kSampleBytes)
                                  : static_cast<std::size_t>(b->frameWidth) * kRawHeight;
    if (b->v4l2Format != 0) {
      rawBytes = b->empty.size();
      r.size =
          b->v4l2Format == IntakeBench::kYuyv ? "640 x 480 YUYV (V4L2)" : "640 x 480 RGB24 (V4L2)";
      if (s.accept) r.size += ", held + delivering frame";
    }
    r.peerName = "memcpy " + std::to_string(rawBytes) + " B";
    r.comparison = comparison;
    r.samples = s.accept ? b->samplesPerAcceptance() : 1;
    if (s.accept) {
      r.ours = [b] { b->Accept(); };
    } else {
      r.ours = [b] { b->Wait(); };
    }
    auto copy = std::make_shared<Memcpy>(rawBytes);
    fx.keep.push_back(copy);
    r.peer = [copy] { (*copy)(); };
    r.goalOf = s.goalOf;
    r.goal = s.goal;
    r.goalPerSample = s.goalPerSample;
    rows.push_back(std::move(r));
  }
}

// The peer of the map kernels: cv::remap, bilinear, white outside, from `source` into `dst`
// with the same map (converted to OpenCV's fixed-point form). Run once before it is returned, so
// its output can be compared.
std::function<void()> RemapPeer(Fixtures& fx, const cv::Mat& source, const cv::Mat& mapX,
                                const cv::Mat& mapY, const std::shared_ptr<cv::Mat>& dst) {
  auto map1 = std::make_shared<cv::Mat>();
  auto map2 = std::make_shared<cv::Mat>();
  cv::convertMaps(mapX, mapY, *map1, *map2, CV_16SC2);
  fx.keep.insert(fx.keep.end(), {map1, map2, dst});
  std::function<void()> peer = [source, dst, map1, map2] {
    cv::remap(source, *dst, *map1, *map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(255));
    benchmark::DoNotOptimize(dst->data);
    benchmark::ClobberMemory();
  };
  peer();
  return peer;
}

void KernelRows(Fixtures& fx, std::vector<Row>& rows) {
  const Geometry def = SetUp(DefaultInputs(kRawWidth));
  const Geometry quad = SetUp(QuadInputs());
  const int32_t cw = def.cropWidth, chh = def.height();

  // GreyFromRgb24: the default reader's window, with the widest form and with the SSE2 form (a
  // processor without AVX2) against cvtColor and a flip, which OpenCV's own dispatch runs; the
  // second peer runs with OpenCV's optimised paths off, as on such a processor.
  {
    auto sample = std::make_shared<Bytes>(test::RandomBytes(kSampleBytes, 1));
    auto out = std::make_shared<Bytes>(static_cast<std::size_t>(cw) * chh);
    auto grey = std::make_shared<cv::Mat>(chh, cw, CV_8UC1);
    auto flipped = std::make_shared<cv::Mat>(chh, cw, CV_8UC1);
    fx.keep.insert(fx.keep.end(), {sample, out, grey, flipped});
    const Bytes reference = RefWindow(*sample, def, kGreenWeightPlain);
    const cv::Mat window = cv::Mat(kSampleHeight, kSampleWidth, CV_8UC3, sample->data())(
        cv::Rect(static_cast<int>(def.cropX), static_cast<int>(def.cropY), cw, chh));
    auto peer = [window, grey, flipped] {
      cv::cvtColor(window, *grey, cv::COLOR_BGR2GRAY);
      cv::flip(*grey, *flipped, 0);
      benchmark::DoNotOptimize(flipped->data);
      benchmark::ClobberMemory();
    };
    peer();
    const std::string vsPeer = Compare(reference, MatBytes(*flipped));
    for (SimdLevel level : {SimdLevel::kAvx2, SimdLevel::kSse2}) {
      if (!SimdLevelAvailable(level)) continue;
      GreyFromRgb24(*sample, *out, static_cast<int32_t>(def.cropX), static_cast<int32_t>(def.cropY),
                    cw, chh, kGreenWeightPlain, level);
      RequireExact("GreyFromRgb24", *out, reference);
      Row r;
      r.name = level == SimdLevel::kAvx2 ? "GreyFromRgb24 (AVX2)"
                                         : "GreyFromRgb24 without AVX2 (SSE2 form)";
      r.size = "280 x 360 of 640 x 480";
      r.ours = [sample, out, def, cw, chh, level] {
        GreyFromRgb24(*sample, *out, static_cast<int32_t>(def.cropX),
                      static_cast<int32_t>(def.cropY), cw, chh, kGreenWeightPlain, level);
        benchmark::DoNotOptimize(out->data());
        benchmark::ClobberMemory();
      };
      if (level == SimdLevel::kAvx2) {
        r.peerName = "cv::cvtColor BGR2GRAY + cv::flip";
        r.peer = peer;
      } else {
        r.peerName = "the same, OpenCV optimisations off";
        r.peer = [peer] {
          cv::setUseOptimized(false);
          peer();
          cv::setUseOptimized(true);
        };
      }
      r.comparison = "ours = reference; peer: " + vsPeer + " (other weights)";
      r.goalOf = GoalOf::kPeer;
      r.goal = 1.0;
      rows.push_back(std::move(r));
    }
  }

  // InvertImage of a corrected image against cv::bitwise_not, both in place: ours in the frame
  // buffers' corrected image, where the intakes run it, at the alignment those buffers have.
  {
    auto buffers = std::make_shared<FrameBuffers>();
    const std::span<uint8_t> img = buffers->Corrected(def);
    const Bytes input = test::RandomBytes(img.size(), 2);
    std::copy(input.begin(), input.end(), img.begin());
    auto mat = std::make_shared<cv::Mat>(def.correctedHeight, def.correctedWidth, CV_8UC1);
    fx.keep.insert(fx.keep.end(), {buffers, mat});
    std::memcpy(mat->data, input.data(), input.size());
    InvertImage(img, def.correctedWidth, def.correctedHeight);
    Bytes reference = input;
    for (auto& v : reference) v = static_cast<uint8_t>(255 - v);
    RequireExact("InvertImage", Bytes(img.begin(), img.end()), reference);
    cv::Mat once;
    cv::bitwise_not(*mat, once);
    Row r;
    r.name = "InvertImage";
    char size[64];
    std::snprintf(size, sizeof size, "280 x 360, at %d mod 64",
                  static_cast<int>(reinterpret_cast<std::uintptr_t>(img.data()) % 64));
    r.size = size;
    r.peerName = "cv::bitwise_not (in place)";
    r.comparison = "ours = reference; peer: " + Compare(reference, MatBytes(once));
    r.ours = [img, def] {
      InvertImage(img, def.correctedWidth, def.correctedHeight);
      benchmark::DoNotOptimize(img.data());
      benchmark::ClobberMemory();
    };
    r.peer = [mat] {
      cv::bitwise_not(*mat, *mat);
      benchmark::DoNotOptimize(mat->data);
      benchmark::ClobberMemory();
    };
    r.goalOf = GoalOf::kPeer;
    r.goal = 1.0;
    rows.push_back(std::move(r));
  }

  // TrapezoidMap of the default reader against cv::remap with the same map (OpenCV's linear
  // interpolation keeps 5 fraction bits, the rule 12: some bytes differ by one).
  {
    auto src = std::make_shared<Bytes>(test::RandomBytes(static_cast<std::size_t>(cw) * chh, 3));
    auto out =
        std::make_shared<Bytes>(static_cast<std::size_t>(def.correctedWidth) * def.correctedHeight);
    auto cache = std::make_shared<QuadMapCache>();
    fx.keep.insert(fx.keep.end(), {src, out, cache});
    CorrectGeometry(*src, def, *cache, *out);
    Bytes reference;
    test::RefTrapezoid(*src, cw, chh, reference, def.correctedWidth, def.correctedHeight,
                       def.trapezoidSpan, def.nearRight, def.nearLeft, def.invertImage != 0);
    RequireExact("TrapezoidMap", *out, reference);
    cv::Mat mapX, mapY;
    TrapezoidFloatMaps(def, mapX, mapY);
    auto dst = std::make_shared<cv::Mat>(def.correctedHeight, def.correctedWidth, CV_8UC1);
    const auto peer = RemapPeer(fx, cv::Mat(chh, cw, CV_8UC1, src->data()), mapX, mapY, dst);
    Row r;
    r.name = "TrapezoidMap (as the intakes call it)";
    r.size = "280 x 360 of 280 x 360";
    r.peerName = "cv::remap 16SC2 linear, same map";
    r.comparison = "ours = reference; peer: " + Compare(*out, MatBytes(*dst));
    r.ours = [src, out, cache, def] {
      CorrectGeometry(*src, def, *cache, *out);
      benchmark::DoNotOptimize(out->data());
      benchmark::ClobberMemory();
    };
    r.peer = peer;
    r.goalOf = GoalOf::kPeer;
    r.goal = 1.0;
    rows.push_back(std::move(r));
  }

  // QuadMap, table cached, against cv::remap with the same map.
  {
    const QuadMapKey key = QuadMapKeyOf(quad);
    auto src = std::make_shared<Bytes>(
        test::RandomBytes(static_cast<std::size_t>(key.srcWidth) * key.srcHeight, 4));
    auto out = std::make_shared<Bytes>(static_cast<std::size_t>(key.outWidth) * key.outHeight);
    auto cache = std::make_shared<QuadMapCache>();
    fx.keep.insert(fx.keep.end(), {src, out, cache});
    cache->Map(*src, key, *out);
    Bytes reference;
    test::RefQuad(*src, key.srcWidth, key.srcHeight, reference, key.outWidth, key.outHeight,
                  key.c.data());
    RequireExact("QuadMap", *out, reference);
    cv::Mat mapX, mapY;
    QuadFloatMaps(key, mapX, mapY);
    auto dst = std::make_shared<cv::Mat>(key.outHeight, key.outWidth, CV_8UC1);
    const auto peer =
        RemapPeer(fx, cv::Mat(key.srcHeight, key.srcWidth, CV_8UC1, src->data()), mapX, mapY, dst);
    Row r;
    r.name = "QuadMap (table cached)";
    r.size = "300 x 400 of 440 x 400";
    r.peerName = "cv::remap 16SC2 linear, same map";
    r.comparison = "ours = reference; peer: " + Compare(*out, MatBytes(*dst));
    r.ours = [src, out, cache, key] {
      cache->Map(*src, key, *out);
      benchmark::DoNotOptimize(out->data());
      benchmark::ClobberMemory();
    };
    r.peer = peer;
    r.goalOf = GoalOf::kPeer;
    r.goal = 1.0;
    rows.push_back(std::move(r));
  }

  // The brightness value of a waiting frame: its sum over every row and column but the last.
  {
    auto frame = std::make_shared<Bytes>(test::RandomBytes(static_cast<std::size_t>(cw) * chh, 5));
    auto sink = std::make_shared<int64_t>(0);
    fx.keep.insert(fx.keep.end(), {frame, sink});
    int64_t sum = 0;
    for (int32_t y = 0; y + 1 < chh; ++y) {
      for (int32_t x = 0; x + 1 < cw; ++x) sum += (*frame)[static_cast<std::size_t>(y) * cw + x];
    }
    const int64_t tiles = static_cast<int64_t>(cw / 10) * (chh / 10);
    if (FrameBrightness(*frame, cw, chh) != sum / tiles) {
      std::fprintf(stderr, "FrameBrightness: not the plain sum; nothing is timed\n");
      std::exit(1);
    }
    const cv::Mat m(chh, cw, CV_8UC1, frame->data());
    const cv::Mat windowMat = m(cv::Rect(0, 0, cw - 1, chh - 1));
    const double peerSum = cv::sum(windowMat)[0];
    Row r;
    r.name = "brightness sum (FrameBrightness)";
    r.size = "279 x 359 of 280 x 360";
    r.peerName = "cv::sum of the window";
    r.comparison = std::string("ours = plain sum; peer: ") +
                   (static_cast<int64_t>(peerSum) == sum ? "same sum" : "other sum");
    r.ours = [frame, sink, cw, chh] {
      *sink += FrameBrightness(*frame, cw, chh);
      benchmark::DoNotOptimize(*sink);
    };
    r.peer = [windowMat, sink] {
      *sink += static_cast<int64_t>(cv::sum(windowMat)[0]);
      benchmark::DoNotOptimize(*sink);
    };
    r.goalOf = GoalOf::kPeer;
    r.goal = 1.0;
    rows.push_back(std::move(r));
  }

  // The other kernels of the frame path.
  {
    auto raw = std::make_shared<Bytes>(test::RandomBytes(640 * 480, 6));
    auto src = std::make_shared<cv::Mat>(480, 640, CV_8UC1);
    auto dst = std::make_shared<cv::Mat>(480, 640, CV_8UC1);
    fx.keep.insert(fx.keep.end(), {raw, src, dst});
    std::memcpy(src->data, raw->data(), raw->size());
    Bytes ours = *raw, reference = *raw;
    Smooth2x2(ours, 640, 480);
    test::RefSmooth(reference, 640, 480);
    RequireExact("Smooth2x2", ours, reference);
    cv::blur(*src, *dst, cv::Size(2, 2));
    Row r;
    r.name = "Smooth2x2";
    r.size = "640 x 480";
    r.peerName = "cv::blur 2 x 2";
    r.comparison = "ours = reference; peer: " + Compare(ours, MatBytes(*dst));
    r.ours = [raw] {
      Smooth2x2(*raw, 640, 480);
      benchmark::DoNotOptimize(raw->data());
      benchmark::ClobberMemory();
    };
    r.peer = [src, dst] {
      cv::blur(*src, *dst, cv::Size(2, 2));
      benchmark::DoNotOptimize(dst->data);
      benchmark::ClobberMemory();
    };
    r.goalOf = GoalOf::kPeer;
    r.goal = 1.0;
    rows.push_back(std::move(r));
  }
  {
    const int32_t w = quad.correctedWidth, h = quad.correctedHeight;
    auto img = std::make_shared<Bytes>(test::RandomBytes(static_cast<std::size_t>(w) * h, 7));
    auto scratch = std::make_shared<Bytes>(img->size());
    auto turned = std::make_shared<bool>(false);
    auto mat = std::make_shared<cv::Mat>(h, w, CV_8UC1);
    auto dst = std::make_shared<cv::Mat>(w, h, CV_8UC1);
    fx.keep.insert(fx.keep.end(), {img, scratch, turned, mat, dst});
    std::memcpy(mat->data, img->data(), img->size());
    Bytes ours = *img;
    RotateQuarter(ours, w, h, *scratch);
    RequireExact("RotateQuarter", ours, test::RefRotate(*img, w, h));
    cv::rotate(*mat, *dst, cv::ROTATE_90_COUNTERCLOCKWISE);
    Row r;
    r.name = "RotateQuarter";
    r.size = "300 x 400";
    r.peerName = "cv::rotate 90 ccw";
    r.comparison = "ours = reference; peer: " + Compare(ours, MatBytes(*dst));
    r.ours = [img, scratch, turned, w, h] {
      RotateQuarter(*img, *turned ? h : w, *turned ? w : h, *scratch);
      *turned = !*turned;
      benchmark::DoNotOptimize(img->data());
      benchmark::ClobberMemory();
    };
    r.peer = [mat, dst] {
      cv::rotate(*mat, *dst, cv::ROTATE_90_COUNTERCLOCKWISE);
      benchmark::DoNotOptimize(dst->data);
      benchmark::ClobberMemory();
    };
    r.goalOf = GoalOf::kPeer;
    r.goal = 1.0;
    rows.push_back(std::move(r));

    Row f;
    Bytes flipped = *img;
    FlipVertical(flipped, w, h);
    RequireExact("FlipVertical", flipped, test::RefFlip(*img, w, h));
    f.name = "FlipVertical";
    f.size = "300 x 400";
    f.peerName = "cv::flip 0 (in place)";
    f.comparison = "ours = reference";
    f.ours = [img, w, h] {
      FlipVertical(*img, w, h);
      benchmark::DoNotOptimize(img->data());
      benchmark::ClobberMemory();
    };
    f.peer = [mat] {
      cv::flip(*mat, *mat, 0);
      benchmark::DoNotOptimize(mat->data);
      benchmark::ClobberMemory();
    };
    f.goalOf = GoalOf::kPeer;
    f.goal = 1.0;
    rows.push_back(std::move(f));
  }
  {
    const int32_t w = quad.correctedWidth, h = quad.correctedHeight;
    std::mt19937 rng(8);
    std::normal_distribution<double> dark(70, 20), bright(200, 15);
    auto img = std::make_shared<Bytes>(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < img->size(); ++i) {
      (*img)[i] =
          static_cast<uint8_t>(std::clamp((i / 7) % 3 == 0 ? dark(rng) : bright(rng), 0.0, 255.0));
    }
    auto out = std::make_shared<Bytes>(img->size());
    auto mat = std::make_shared<cv::Mat>(h, w, CV_8UC1, img->data());
    auto dst = std::make_shared<cv::Mat>(h, w, CV_8UC1);
    fx.keep.insert(fx.keep.end(), {img, out, mat, dst});
    if (IsodataThreshold(*img, w, h) != test::RefIsodata(*img, w, h)) {
      std::fprintf(stderr, "IsodataThreshold: not the reference threshold\n");
      std::exit(1);
    }
    Row r;
    r.name = "IsodataThreshold + binarisation";
    r.size = "300 x 400";
    r.peerName = "cv::threshold Otsu";
    r.comparison = "threshold = reference (another method than the peer's)";
    r.ours = [img, out, w, h] {
      const int32_t t = IsodataThreshold(*img, w, h);
      Binarize(*img, *out, w, h, t + kBackgroundCutOffset);
      benchmark::DoNotOptimize(out->data());
      benchmark::ClobberMemory();
    };
    r.peer = [mat, dst] {
      cv::threshold(*mat, *dst, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
      benchmark::DoNotOptimize(dst->data);
      benchmark::ClobberMemory();
    };
    r.goalOf = GoalOf::kPeer;
    r.goal = 1.0;
    rows.push_back(std::move(r));
  }
}

// ---- timing --------------------------------------------------------------------------------

double NsPerCall(const std::function<void()>& f, int64_t calls) {
  const auto t0 = Clock_::now();
  for (int64_t i = 0; i < calls; ++i) f();
  const auto t1 = Clock_::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(calls);
}

// Enough calls for about `ms` milliseconds.
int64_t CallsFor(const std::function<void()>& f, double ms) {
  f();
  const double one = std::max(NsPerCall(f, 3), 1.0);
  return std::max<int64_t>(3, static_cast<int64_t>(ms * 1e6 / one));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Measure(Row& r, Memcpy& sampleCopy, int rounds) {
  const std::function<void()> copy = [&sampleCopy] { sampleCopy(); };
  const int64_t nOurs = CallsFor(r.ours, 2.0);
  const int64_t nPeer = CallsFor(r.peer, 2.0);
  const int64_t nCopy = CallsFor(copy, 2.0);
  std::vector<double> ours, peer, memcpyTimes;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first, so that neither always follows the other's cache footprint.
    if (round % 2 == 0) {
      ours.push_back(NsPerCall(r.ours, nOurs));
      peer.push_back(NsPerCall(r.peer, nPeer));
    } else {
      peer.push_back(NsPerCall(r.peer, nPeer));
      ours.push_back(NsPerCall(r.ours, nOurs));
    }
    memcpyTimes.push_back(NsPerCall(copy, nCopy));
  }
  r.oursNs.push_back(Median(ours));
  r.peerNs.push_back(Median(peer));
  r.memcpyNs.push_back(Median(memcpyTimes));
}

void PrintTable(const std::vector<Row>& rows, int runs, int rounds) {
  std::printf(
      "\nMedians of %d run(s) of %d alternating rounds each; memcpy = 921,600-byte camera "
      "sample.\n",
      runs, rounds);
  std::printf(
      "| case | size | ours (us) | peer | peer (us) | ours / peer | ours / memcpy | goal | bytes "
      "compared |\n");
  std::printf("|---|---|---:|---|---:|---:|---:|---|---|\n");
  const auto line = [](const Row& r, const std::string& name, double ours, double peer, double copy,
                       bool withGoal) {
    const double vsPeer = ours / peer, vsCopy = ours / copy;
    char goal[48] = "-";
    if (withGoal && r.goalOf != GoalOf::kNone) {
      const double ratio = r.goalOf == GoalOf::kPeer ? vsPeer : vsCopy;
      std::snprintf(goal, sizeof goal, "%s <= %.1f: %s",
                    r.goalOf == GoalOf::kPeer ? "peer" : "memcpy", r.goal,
                    ratio <= r.goal ? "met" : "NOT met");
    }
    std::printf("| %s | %s | %.1f | %s | %.1f | %.2f | %.2f | %s | %s |\n", name.c_str(),
                r.size.c_str(), ours / 1000.0, r.peerName.c_str(), peer / 1000.0, vsPeer, vsCopy,
                goal, r.comparison.c_str());
  };
  for (const Row& r : rows) {
    if (r.oursNs.empty()) continue;
    const double ours = Median(r.oursNs), peer = Median(r.peerNs), copy = Median(r.memcpyNs);
    line(r, r.name, ours, peer, copy, !r.goalPerSample);
    // An acceptance of several samples, also per sample.
    if (r.samples > 1) {
      line(r, r.name + ", per sample", ours / r.samples, peer, copy, r.goalPerSample);
    }
  }
  std::printf(
      "\nSIMD level in use: %s. The machine may be shared: compare ratios of one run, not times "
      "across runs.\n",
      BestSimdLevel() == SimdLevel::kAvx2   ? "AVX2"
      : BestSimdLevel() == SimdLevel::kSse2 ? "SSE2"
                                            : "scalar");
}

}  // namespace
}  // namespace sivrek

int main(int argc, char** argv) {
  using namespace sivrek;
  int runs = 3;
  int rounds = 9;
  std::string filter;
  bool profile = false;  // only ours of the rows the filter selects, for about two seconds each
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--filter" && i + 1 < argc) {
      filter = argv[++i];
    } else if (a == "--profile") {
      profile = true;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--rounds N] [--filter TEXT] [--profile]\n",
                   argv[0]);
      return 2;
    }
  }
  cv::setNumThreads(1);
  Fixtures fx;
  std::vector<Row> rows;
  IntakeRows(fx, rows);
  KernelRows(fx, rows);
  Memcpy sampleCopy(static_cast<std::size_t>(kSampleBytes));
  if (profile) {
    for (Row& r : rows) {
      if (!filter.empty() && r.name.find(filter) == std::string::npos) continue;
      std::printf("%s: %.1f us\n", r.name.c_str(),
                  NsPerCall(r.ours, CallsFor(r.ours, 2000.0)) / 1000.0);
    }
    return 0;
  }
  for (int run = 0; run < runs; ++run) {
    for (Row& r : rows) {
      if (!filter.empty() && r.name.find(filter) == std::string::npos) continue;
      Measure(r, sampleCopy, rounds);
      if (run == 0) std::printf("measured: %s\n", r.name.c_str());
    }
  }
  for (const auto& b : fx.intakes) {
    if (b->misses != 0) {
      std::fprintf(stderr,
                   "a timed finger was not accepted (%lld times): the accepted rows are void\n",
                   static_cast<long long>(b->misses));
      return 1;
    }
  }
  PrintTable(rows, runs, rounds);
  return 0;
}
