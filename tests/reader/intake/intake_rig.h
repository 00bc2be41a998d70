// A reader record as capture start leaves it, with one of the two intakes started on it and the
// frame-result callback's reports collected; frame builders for the pictures the detector accepts
// or rejects; and the accepted-image rules written out with the plain reference kernels, so that
// every image an intake hands out can be compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/sensor_state.h"
#include "emulator/eeprom/eeprom_image.h"
#include "pipeline/geometry.h"
#include "pipeline/geometry_fixtures.h"
#include "pipeline/pipeline_state.h"
#include "pipeline/reference_kernels.h"
#include "reader/brightness.h"
#include "reader/device_layer.h"
#include "reader/frame_intake.h"
#include "reader/reader_device.h"
#include "sivrek/reader_kind.h"
#include "support/manual_clock.h"

namespace sivrek::test {

inline int32_t FrameWidthOf(ReaderKind t) {
  return t == ReaderKind::UsbKind2 ? kRawFrameWidthKind2 : kRawFrameWidth;
}

// The emulated reader's default calibration: a 280 x 360 window at (20, 60), trapezoid
// correction (geometry mode 1) into 280 x 360.
inline GeometryInputs DefaultReader(ReaderKind t, int32_t productId = 0x0821,
                                    uint16_t extraWord12Bits = 0) {
  const auto& c = emulator::kDefaultCalibration;
  GeometryInputs in;
  in.paramBlock =
      MakeBlock(c[0], c[1], c[2], c[3], {c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11]},
                static_cast<uint16_t>(c[12] | extraWord12Bits), c[13]);
  in.productId = productId;
  in.geometryMode = 1;
  in.frameWidth = FrameWidthOf(t);
  in.frameHeight = kRawFrameHeight;
  return in;
}

// The QuadMap reader of the pipeline's fixtures (440 x 400 at (100, 40) into 300 x 400), which
// only the 640-wide frames hold.
inline GeometryInputs QuadReaderFor(ReaderKind t, uint16_t word12 = 300,
                                    int32_t productId = 0x0830) {
  GeometryInputs in = QuadReader(word12);
  in.productId = productId;
  in.frameWidth = FrameWidthOf(t);
  return in;
}

struct Report {
  int32_t code = 0;
  int32_t context = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fixed = 0;
  bool hasData = false;
  Bytes image;
};

inline std::string Describe(const std::vector<Report>& reports) {
  std::string s = "[";
  for (const Report& r : reports) {
    s += " " + std::to_string(r.code);
    if (r.code == kActionImage)
      s += "(" + std::to_string(r.width) + "x" + std::to_string(r.height) + ")";
  }
  return s + " ]";
}

inline std::vector<int32_t> Codes(const std::vector<Report>& reports) {
  std::vector<int32_t> codes;
  for (const Report& r : reports) codes.push_back(r.code);
  return codes;
}

struct ReaderSetup {
  ReaderKind transport = ReaderKind::Camera;
  GeometryInputs inputs = DefaultReader(ReaderKind::Camera);
  int32_t paramsOk = 1;
  uint16_t version = 8;
  int32_t composite = 1;  // camera kind: green weight 1.0, so a grey picture converts unchanged
  int32_t context = 0;
};

// The record, its intake and the reports. Frames are fed as the intake sees them: `Window`
// builders make the cropped window (top row first); Raw() places it in a raw frame of the
// transport (for the camera a bottom-up RGB24 sample whose grey conversion gives the window back).
class IntakeRig {
 public:
  explicit IntakeRig(const ReaderSetup& setup) : setup_(setup) {
    device.libusbType = setup.transport == ReaderKind::Camera     ? kTransportCamera
                        : setup.transport == ReaderKind::UsbKind1 ? kTransportUsbKind1
                                                                  : kTransportUsbKind2;
    device.Version = setup.version;
    device.compositeDevice = setup.transport == ReaderKind::Camera ? setup.composite : 0;
    device.paramBlock = setup.inputs.paramBlock;
    device.productId = setup.inputs.productId;
    device.geometryMode.store(setup.inputs.geometryMode);
    device.ParamsOk.store(setup.paramsOk);
    device.callbackContext.store(setup.context);
    geometryValid = GeometrySetup(setup.inputs, geometry, nullptr);
    device.geometry.Publish(geometry);
    device.buffers = std::make_unique<FrameBuffers>();
    if (setup.transport == ReaderKind::Camera) {
      camera = std::make_unique<CSampleGrabberCB>(pipeline, brightness, clock);
    } else {
      usb = std::make_unique<UsbFrameSink>(pipeline, brightness, clock);
    }
  }

  // What startCapture does for the intake: the limits and flags of a new capture, then the
  // intake's copies. The reports are collected, unless another callback is given.
  void StartCapture(FrameResultFn callback = {}) {
    device.emptyTextureLimit.store(device.Version >= kSensorExposureLayoutVersion
                                       ? kEmptyTextureLimit
                                       : kEmptyTextureLimitOld);
    device.fingerAbsent.store(0);
    device.prevFingerAbsent.store(0);
    device.backgroundTaken.store(0);
    IntakeStart start{&device,
                      setup_.paramsOk,
                      device.Version,
                      10,
                      [this](int32_t code, int32_t context, int32_t width, int32_t height,
                             int32_t fixed, const uint8_t* data) {
                        Report r{code, context, width, height, fixed, data != nullptr, {}};
                        if (data != nullptr && width > 0 && height > 0) {
                          r.image.assign(data, data + static_cast<std::ptrdiff_t>(width) * height);
                        }
                        reports_.push_back(std::move(r));
                        return 0;
                      },
                      &settleFinger};
    if (callback) start.callback = std::move(callback);
    if (camera) {
      camera->Start(std::move(start));
    } else {
      usb->Start(std::move(start));
    }
  }

  ReaderKind transport() const { return setup_.transport; }
  int32_t frameWidth() const { return FrameWidthOf(setup_.transport); }
  int32_t W() const { return geometry.cropWidth; }
  int32_t H() const { return static_cast<int32_t>(geometry.cropHeight); }

  // The raw frame of the transport that shows `window` (W x H, as the intake cuts it out) in the
  // crop window of `g`, and `background` elsewhere. Camera: a bottom-up sample with B = G = R.
  Bytes Raw(const Bytes& window, uint8_t background, const Geometry& g) const {
    const int32_t w = g.cropWidth;
    const auto h = static_cast<int32_t>(g.cropHeight);
    const int32_t fw = frameWidth();
    Bytes picture(static_cast<std::size_t>(fw) * kRawFrameHeight, background);
    // USB: window row r is frame row cropY + r. Camera: buffer row cropY + h - 1 - r becomes
    // window row r, and buffer row y is picture row 479 - y.
    const int32_t top = setup_.transport == ReaderKind::Camera
                            ? kRawFrameHeight - static_cast<int32_t>(g.cropY) - h
                            : static_cast<int32_t>(g.cropY);
    for (int32_t r = 0; r < h; ++r) {
      std::copy_n(window.begin() + static_cast<std::ptrdiff_t>(r) * w, w,
                  picture.begin() + static_cast<std::ptrdiff_t>(top + r) * fw + g.cropX);
    }
    return setup_.transport == ReaderKind::Camera ? SampleOfPicture(picture) : picture;
  }
  Bytes Raw(const Bytes& window, uint8_t background = 200) const {
    return Raw(window, background, geometry);
  }

  // A top-down 640 x 480 grey picture as the camera delivers it: rows bottom-up, B = G = R.
  static Bytes SampleOfPicture(const Bytes& picture) {
    Bytes sample(static_cast<std::size_t>(kSampleBytes));
    for (int32_t y = 0; y < kSampleHeight; ++y) {
      for (int32_t x = 0; x < kSampleWidth; ++x) {
        const uint8_t v =
            picture[static_cast<std::size_t>((kSampleHeight - 1 - y) * kSampleWidth + x)];
        uint8_t* p = sample.data() + static_cast<std::ptrdiff_t>(y) * kSampleStride + 3 * x;
        p[0] = v;
        p[1] = v;
        p[2] = v;
      }
    }
    return sample;
  }

  // One processed frame: for the camera a sample that is counted and dropped, then `raw`.
  void Process(const Bytes& raw) {
    if (camera) {
      ASSERT_EQ(camera->BufferCB(0.0, raw.data(), static_cast<int32_t>(raw.size())), kS_OK);
      ASSERT_EQ(camera->sampleCounter(), 1);
      ASSERT_EQ(camera->BufferCB(0.0, raw.data(), static_cast<int32_t>(raw.size())), kS_OK);
      ASSERT_EQ(camera->sampleCounter(), 0);
    } else {
      ASSERT_EQ(usb->ProcessFrame(raw, frameWidth(), kRawFrameHeight), 0);
    }
  }
  void ProcessWindow(const Bytes& window) { Process(Raw(window)); }

  std::vector<Report> Take() {
    std::vector<Report> out;
    out.swap(reports_);
    return out;
  }
  const std::vector<Report>& reports() const { return reports_; }

  void SetMode(uint8_t corrected, uint8_t rawWindow, uint8_t fullFrame) {
    device.modeCorrected.store(corrected);
    device.modeRawWindow.store(rawWindow);
    device.modeFullFrame.store(fullFrame);
  }

  test::ManualClock clock;
  std::atomic<int32_t> settleFinger{0};  // the host's settled-finger switch: off, as by default
  PipelineState pipeline;
  BrightnessControl brightness;
  ReaderDevice device;
  Geometry geometry;
  int32_t geometryValid = 0;
  std::unique_ptr<CSampleGrabberCB> camera;
  std::unique_ptr<UsbFrameSink> usb;

 private:
  ReaderSetup setup_;
  std::vector<Report> reports_;
};

// ---- Frames ------------------------------------------------------------------------------

// An empty sensor: grey 200 with a little sensor noise (texture about 4; 0 without noise).
inline Bytes EmptyWindow(int32_t w, int32_t h, uint32_t seed, int noise = 2, uint8_t level = 200) {
  Bytes f = RandomBytes(static_cast<std::size_t>(w) * h, seed, 0, noise);
  for (auto& v : f) v = static_cast<uint8_t>(v + level);
  return f;
}

// The side of the detector's coverage square for a W x H window.
inline int32_t SquareSide(int32_t w, int32_t h) {
  if (w >= 360 && h >= 360) return 360;
  if (w >= 320 && h >= 320) return 320;
  return 240;
}

// A finger: dark ridges (50..69) 8 columns wide every 16 columns on skin (190..214), moved right
// by `shift` columns. Over the whole window (`coverage` 50, the ridges fill half of any square)
// or only across the detector's 128 x 64 window with further dark pixels below it until the
// coverage square is `coverage` percent dark. The texture of the whole finger is far above 35.
inline Bytes FingerWindow(int32_t w, int32_t h, uint32_t seed, int32_t coverage = 50,
                          int32_t shift = 0) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> skin(190, 214), ridge(50, 69);
  Bytes f(static_cast<std::size_t>(w) * h);
  const int32_t wl = (w >> 1) - 64, wt = (h >> 1) - 64;
  const bool whole = coverage == 50;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const bool inWindow = x >= wl && x < wl + 128 && y >= wt && y < wt + 64;
      const bool dark = (whole || inWindow) && ((x + shift) / 8) % 2 == 0;
      f[static_cast<std::size_t>(y) * w + x] = static_cast<uint8_t>(dark ? ridge(rng) : skin(rng));
    }
  }
  if (!whole) {
    const int32_t d = SquareSide(w, h);
    const int32_t sl = (w >> 1) - (d >> 1), st = (h >> 1) - (d >> 1);
    int32_t dark = 0;
    for (int32_t y = st; y < st + d; ++y) {
      for (int32_t x = sl; x < sl + d; ++x)
        dark += f[static_cast<std::size_t>(y) * w + x] < 100 ? 1 : 0;
    }
    int32_t extra = (coverage * d * d + 99) / 100 - dark;
    for (int32_t y = wt + 64; y < st + d && extra > 0; ++y) {
      for (int32_t x = sl; x < sl + d && extra > 0; ++x, --extra) {
        f[static_cast<std::size_t>(y) * w + x] = static_cast<uint8_t>(ridge(rng));
      }
    }
  }
  return f;
}

// The percentage of dark (below 100) pixels of the coverage square: what the detector's dark
// coverage gives for the frames above, whose threshold lies between the two tones.
inline int32_t Coverage(const Bytes& f, int32_t w, int32_t h) {
  const int32_t d = SquareSide(w, h);
  const int32_t sl = (w >> 1) - (d >> 1), st = (h >> 1) - (d >> 1);
  int32_t dark = 0;
  for (int32_t y = st; y < st + d; ++y) {
    for (int32_t x = sl; x < sl + d; ++x)
      dark += f[static_cast<std::size_t>(y) * w + x] < 100 ? 1 : 0;
  }
  return dark * 100 / (d * d);
}

inline Bytes Inverted(Bytes f) {
  for (auto& v : f) v = static_cast<uint8_t>(255 - v);
  return f;
}

// ---- The accepted image, by the plain rules ------------------------------------------------

inline Bytes RefHalfTurn(const Bytes& img, int32_t w, int32_t h) {
  return RefRotate(RefRotate(img, w, h), h, w);
}

// The geometry correction with its single inversion.
inline Bytes RefCorrect(const Bytes& window, const Geometry& g) {
  Bytes out;
  if (g.geometryMode == kTrapezoidMode) {
    RefTrapezoid(window, g.cropWidth, g.cropHeight, out, g.correctedWidth, g.correctedHeight,
                 g.trapezoidSpan, g.nearRight, g.nearLeft, g.invertImage != 0);
  } else {
    RefQuad(window, g.cropWidth, g.cropHeight, out, g.correctedWidth, g.correctedHeight,
            g.mapCoefficients.data());
    if (g.invertImage != 0) out = Inverted(out);
  }
  return out;
}

// The image centred on a cw x ch canvas of `fill`, rows reversed.
inline Bytes RefPlace(const Bytes& img, int32_t w, int32_t h, int32_t cw, int32_t ch,
                      uint8_t fill) {
  Bytes canvas(static_cast<std::size_t>(cw) * ch, fill);
  const int32_t dy = (h - ch) / 2, dx = (w - cw) / 2;
  for (int32_t r = 0; r < ch; ++r) {
    const int32_t row = dy >= 0 ? dy + ch - 1 - r : h - 1 - (r + dy);
    if (row < 0 || row >= h) continue;
    for (int32_t c = 0; c < cw; ++c) {
      const int32_t col = dx >= 0 ? dx + c : c + dx;
      if (col < 0 || col >= w) continue;
      canvas[static_cast<std::size_t>(r) * cw + c] = img[static_cast<std::size_t>(row) * w + col];
    }
  }
  return canvas;
}

struct Orientation {
  bool vertical = false;
  bool mirror = false;
};

// The raw orientation step, correction and corrected orientation step, as the acceptance
// sequence and the corrected delivery mode run them (without the background filter).
inline Bytes RefCorrected(Bytes window, const Geometry& g, uint32_t version, Orientation o,
                          const Bytes* background = nullptr) {
  if (g.rawOrientation != 0) {
    window = version >= 8 ? RefFlip(window, g.cropWidth, static_cast<int32_t>(g.cropHeight))
                          : RefHalfTurn(window, g.cropWidth, static_cast<int32_t>(g.cropHeight));
  }
  Bytes corrected = RefCorrect(window, g);
  if (background != nullptr)
    RefRemoveBackground(corrected, *background, g.correctedWidth, g.correctedHeight);
  if (o.vertical && o.mirror) {
    corrected = RefHalfTurn(corrected, g.correctedWidth, g.correctedHeight);
  } else if (o.vertical) {
    corrected = RefFlip(corrected, g.correctedWidth, g.correctedHeight);
  }
  return corrected;
}

// The canvas of an accepted frame.
inline Bytes RefAccepted(const Bytes& window, const Geometry& g, uint32_t version = 8,
                         Orientation o = {}, const Bytes* background = nullptr) {
  return RefPlace(RefCorrected(window, g, version, o, background), g.correctedWidth,
                  g.correctedHeight, g.canvasWidth, g.canvasHeight, 255);
}

// The background TakeBackground stores for an empty window: its corrected form (no orientation
// step), inverted once for an inverting reader.
inline Bytes RefBackground(const Bytes& window, const Geometry& g) { return RefCorrect(window, g); }

}  // namespace sivrek::test
