// Fuzz entry of the frame pipeline: a parameter block, reader identity, a crop window change and
// pixel data taken from the input run through GeometrySetup, SetCropWindow and every transform
// and detector step the two intakes use, in every delivery mode. The kernels are also called
// with the raw, unchecked words. Then the two intakes themselves take the same geometry and
// pixels on a reader record, in delivery modes switched between frames, with the crop window
// changed between frames; every report they make must be well formed and its image must lie
// inside the record's buffers. Any read or write outside a buffer is a sanitizer report; a
// broken invariant of a set-up geometry or of a report aborts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/sensor_state.h"
#include "pipeline/finger_detector.h"
#include "pipeline/geometry.h"
#include "pipeline/geometry_maps.h"
#include "pipeline/image_transforms.h"
#include "pipeline/pipeline_state.h"
#include "reader/brightness.h"
#include "reader/frame_intake.h"
#include "reader/reader_device.h"
#include "support/manual_clock.h"

namespace sivrek {

// What the intakes reported over all inputs so far.
struct FuzzIntakeCounts {
  uint64_t images = 0;
  uint64_t placed = 0;
  uint64_t lifted = 0;
  uint64_t checksum = 0;  // of the images' bytes, so that every byte is read
};
FuzzIntakeCounts FuzzIntakeReports();

namespace {

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() {
    const uint16_t lo = Byte();
    return static_cast<uint16_t>(lo | (Byte() << 8));
  }
  // Fills `out` with the rest of the input, repeated, each repetition offset by `salt`; a plain
  // ramp when nothing is left.
  void Fill(std::vector<uint8_t>& out, uint8_t salt) const {
    const std::size_t rest = size_ > pos_ ? size_ - pos_ : 0;
    if (rest == 0) {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + salt);
      return;
    }
    uint8_t offset = 0;
    for (std::size_t at = 0; at < out.size();
         at += rest, offset = static_cast<uint8_t>(offset + salt)) {
      const std::size_t n = std::min(rest, out.size() - at);
      for (std::size_t i = 0; i < n; ++i)
        out[at + i] = static_cast<uint8_t>(data_[pos_ + i] + offset);
    }
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void Require(bool holds) {
  if (!holds) std::abort();
}

void RequireGeometryInvariants(const Geometry& g) {
  Require(CheckCropWindow(g) == GeometryFault::kNone);
  if (g.valid == 1) {
    Require(CheckGeometry(g) == GeometryFault::kNone);
    Require(g.cropWidth >= kMinCropSide && g.cropHeight >= static_cast<uint32_t>(kMinCropSide));
    Require(int64_t{g.correctedWidth} * g.correctedHeight <= kMaxCorrectedPixels);
  } else {
    Require(g.correctedWidth == 0 && g.correctedHeight == 0);
  }
}

struct Harness {
  FrameBuffers buffers;
  PipelineState state;
  std::vector<uint8_t> raw = std::vector<uint8_t>(kRawFrameWidth * kRawFrameHeight);
  std::vector<uint8_t> sample = std::vector<uint8_t>(kSampleBytes);
  std::vector<uint8_t> wide = std::vector<uint8_t>(kWorkFrameBytes);
  int32_t fingerAbsent = 0;
  int32_t prevFingerAbsent = 0;
  int32_t emptyTextureLimit = 20;
};

void CropFrame(const std::vector<uint8_t>& raw, int32_t stride, const Geometry& g,
               std::span<uint8_t> dst) {
  for (uint32_t y = 0; y < g.cropHeight; ++y) {
    std::memcpy(dst.data() + y * static_cast<uint32_t>(g.cropWidth),
                raw.data() + (g.cropY + y) * static_cast<uint32_t>(stride) + g.cropX,
                static_cast<std::size_t>(g.cropWidth));
  }
}

// One processed frame, as an intake runs it in the given delivery mode (0 normal, 1 corrected,
// 2 raw window, 3 whole frame).
void RunFrame(Harness& h, const Geometry& g, bool camera, int mode, BackgroundForm form) {
  FrameBuffers& b = h.buffers;
  const int32_t frameWidth = g.frameWidth;
  const int32_t w = mode == 3 ? frameWidth : g.cropWidth;
  const int32_t ht = mode == 3 ? g.frameHeight : static_cast<int32_t>(g.cropHeight);
  if (camera) {
    const int32_t left = mode == 3 ? 0 : static_cast<int32_t>(g.cropX);
    const int32_t top = mode == 3 ? 0 : static_cast<int32_t>(g.cropY);
    const float weight = (g.cropX & 1) != 0 ? kGreenWeightComposite : kGreenWeightPlain;
    Require(GreyFromRgb24(h.sample, b.workFrame, left, top, w, ht, weight));
  } else {
    Require(Smooth2x2(h.raw, frameWidth, g.frameHeight));
    Geometry whole = g;
    if (mode == 3) MakeBlankGeometry(whole, frameWidth, g.frameHeight);
    CropFrame(h.raw, frameWidth, whole, b.workFrame);
  }
  const bool valid = g.valid == 1;
  if (mode == 0 && valid) {
    if (DetectFinger(b.workFrame, w, ht, g, h.fingerAbsent, h.state.detector) == 1) {
      if (g.rawOrientation != 0) {
        Require(HalfTurn(b.workFrame, w, ht));
        Require(FlipVertical(b.workFrame, w, ht));
        Require(RotateQuarter(b.workFrame, w, ht, b.scratch));
        Require(RotateQuarter(b.workFrame, ht, w, b.scratch));
      }
      const std::span<uint8_t> corrected = b.Corrected(g);
      Require(CorrectGeometry(b.workFrame, g, h.state.quadMap, corrected));
      const std::span<uint8_t> canvas = b.Canvas(g);
      std::memset(canvas.data(), 255, canvas.size());
      Require(RemoveBackground(corrected, b.backgroundImage, b.filterWork, g.correctedWidth,
                               g.correctedHeight));
      Require(HalfTurn(corrected, g.correctedWidth, g.correctedHeight));
      Require(FlipVertical(corrected, g.correctedWidth, g.correctedHeight));
      Require(PlaceOnCanvas(corrected, g.correctedWidth, g.correctedHeight, canvas, g.canvasWidth,
                            g.canvasHeight));
    }
  } else if (mode == 1 && valid) {
    const std::span<uint8_t> corrected = b.Corrected(g);
    Require(CorrectGeometry(b.workFrame, g, h.state.quadMap, corrected));
    const std::span<uint8_t> canvas = b.Canvas(g);
    std::memset(canvas.data(), 0, canvas.size());
    Require(PlaceOnCanvas(corrected, g.correctedWidth, g.correctedHeight, canvas, g.canvasWidth,
                          g.canvasHeight));
  }
  // The lift check runs in every mode; a geometry that is not valid stores no background.
  if (h.prevFingerAbsent == 0 && h.fingerAbsent != 0) {
    const int32_t stored = TakeBackground(kLiftBackgroundLimit, form, b.workFrame, g,
                                          h.state.quadMap, b.backgroundImage, h.emptyTextureLimit);
    Require(valid || stored == 0);
  }
  h.prevFingerAbsent = h.fingerAbsent;
}

// The kernels on their own, with sizes and coefficients straight from the input.
void RunUncheckedKernels(Harness& h, const ParamBlock& w) {
  FrameBuffers& b = h.buffers;
  TrapezoidParams t;
  t.srcWidth = w[2];
  t.srcHeight = w[3];
  t.outWidth = w[12] & kSpanMask;
  t.outHeight = w[13] & kCorrectedHeightMask;
  t.span = w[12] & kSpanMask;
  t.nearRight = w[4];
  t.nearLeft = w[5];
  TrapezoidMap(b.workFrame, t, (w[12] & kInvertBit) != 0, b.correctedImage);
  QuadMapKey k;
  k.srcWidth = w[2];
  k.srcHeight = w[3];
  k.outWidth = w[12] & kSpanMask;
  k.outHeight = w[13] & kCorrectedHeightMask;
  for (std::size_t i = 0; i < 8; ++i) k.c[i] = static_cast<int16_t>(w[4 + i]);
  h.state.quadMap.Map(b.workFrame, k, b.correctedImage);
  const int32_t iw = w[0] % 700, ih = w[1] % 700;
  GreyFromRgb24(h.sample, h.wide, w[0] % 700 - 30, w[1] % 520 - 20, iw, ih, 1.4f);
  Smooth2x2(h.wide, iw, ih);
  RotateQuarter(h.wide, iw, ih, b.scratch);
  PlaceOnCanvas(b.correctedImage, iw, ih, b.outputImage, w[6] % 300, w[7] % 400);
  IsodataThreshold(b.correctedImage, iw, ih);
  RemoveBackground(b.correctedImage, b.backgroundImage, b.filterWork, iw, ih);
  DarkCoverage(b.workFrame, iw, ih, w[8] & 1, w[9] % 300);
  TextureMeasure(b.workFrame, iw, ih);
  DetectFinger(b.workFrame, iw, ih, Geometry{}, h.fingerAbsent, h.state.detector);
}

// A reader record with both intakes, as capture start leaves it; kept across inputs like the
// harness above.
struct IntakeHarness {
  test::ManualClock clock;
  PipelineState pipeline;
  BrightnessControl brightness;
  ReaderDevice device;
  std::unique_ptr<CSampleGrabberCB> camera;
  std::unique_ptr<UsbFrameSink> usb;
  FuzzIntakeCounts counts;

  IntakeHarness() {
    device.buffers = std::make_unique<FrameBuffers>();
    camera = std::make_unique<CSampleGrabberCB>(pipeline, brightness, clock);
    usb = std::make_unique<UsbFrameSink>(pipeline, brightness, clock);
  }

  // Whether [data, data + n) lies inside one of the record's buffers.
  bool Inside(const uint8_t* data, std::size_t n) const {
    const FrameBuffers& b = *device.buffers;
    for (const AlignedBytes* buffer :
         {&b.workFrame, &b.correctedImage, &b.outputImage, &b.backgroundImage, &b.filterWork}) {
      const uint8_t* begin = buffer->data();
      if (data >= begin && n <= buffer->size() &&
          static_cast<std::size_t>(data - begin) <= buffer->size() - n) {
        return true;
      }
    }
    return false;
  }

  // The frame-result callback: checks the report and reads every byte of its image.
  int32_t Report(int32_t code, int32_t context, int32_t width, int32_t height, int32_t fixed,
                 const uint8_t* data) {
    Require(fixed == kReportFixedValue && context == device.callbackContext.load());
    if (code == kActionImage) {
      Require(data != nullptr && width > 0 && height > 0);
      const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
      Require(Inside(data, n));
      uint32_t sum = 0;
      for (std::size_t i = 0; i < n; ++i) sum += data[i];
      counts.checksum += sum;
      ++counts.images;
    } else {
      Require(code == kActionFingerPlaced || code == kActionFingerLifted);
      Require(width == 0 && height == 0 && data == nullptr);
      ++(code == kActionFingerPlaced ? counts.placed : counts.lifted);
    }
    return 0;
  }
};

// One capture on the record with the geometry `g`, the reader settings and the intake's ParamsOk
// copy taken from `settings`, then four frames, each in another delivery mode, with a crop window
// change after the second.
void RunIntakes(IntakeHarness& h, Harness& pixels, const Geometry& g, bool kind2, uint16_t settings,
                uint16_t cx, uint16_t cy, uint16_t cw, uint16_t ch) {
  ReaderDevice& d = h.device;
  const bool camera = !kind2 && (settings & 1) != 0;
  d.libusbType = camera ? kTransportCamera : kind2 ? kTransportUsbKind2 : kTransportUsbKind1;
  d.Version = static_cast<uint16_t>((settings >> 1) & 15);
  d.compositeDevice = (settings >> 5) & 1;
  d.ForceCheckFingerLeave.store((settings >> 6) & 1);
  d.FilterBackground.store((settings >> 7) & 1);
  d.VerticalCorrected.store((settings >> 8) & 1);
  d.MirrorCorrected.store((settings >> 9) & 1);
  d.ReaderInternalModel = (settings & 0x400) != 0 ? kBrightnessModel : 0;
  d.CalcCounts.store((settings >> 11) & 3);
  d.MaxLuma.store(12000);
  d.MinLuma.store(8000);
  d.callbackContext.store(static_cast<int32_t>(settings >> 13));
  const int32_t paramsOk = (settings & 0x2000) != 0 ? 0 : 1;
  d.geometry.Publish(g);
  d.emptyTextureLimit.store(d.Version >= 7 ? 20 : 35);  // as capture start sets it
  d.fingerAbsent.store(0);
  d.prevFingerAbsent.store(0);
  d.backgroundTaken.store(0);
  IntakeStart start{
      &d, paramsOk, d.Version, 6,
      [&h](int32_t code, int32_t context, int32_t width, int32_t height, int32_t fixed,
           const uint8_t* data) { return h.Report(code, context, width, height, fixed, data); }};
  if (camera) {
    h.camera->Start(start);
  } else {
    h.usb->Start(start);
  }
  const int32_t frameWidth = kind2 ? kRawFrameWidthKind2 : kRawFrameWidth;
  for (int frame = 0; frame < 4; ++frame) {
    // Each frame in a mode of its own: normal, corrected, raw window, whole frame.
    const int mode = (frame + (settings >> 14)) % 4;
    d.modeCorrected.store(mode == 1 ? 1 : 0);
    d.modeRawWindow.store(mode == 2 ? 1 : 0);
    d.modeFullFrame.store(mode == 3 ? 1 : 0);
    if (frame == 2) {
      d.geometry.Update(
          [&](Geometry& current) { return SetCropWindow(current, cx, cy, cw, ch, nullptr) == 1; });
    }
    if (camera) {
      Require(h.camera->BufferCB(0.0, pixels.sample.data(), kSampleBytes) == kS_OK);
      Require(h.camera->BufferCB(0.0, pixels.sample.data(), kSampleBytes - 1 - frame) == kS_OK);
      Require(h.camera->BufferCB(0.0, pixels.sample.data(), kSampleBytes) == kS_OK);
    } else {
      Require(h.usb->ProcessFrame(pixels.raw, frameWidth, kRawFrameHeight) == 0);
      if (kind2 && frame == 1) Require(h.usb->NoFrame() == 0);
    }
    pixels.raw[static_cast<std::size_t>(frame) * 1223] ^= 0x3C;
    pixels.sample[static_cast<std::size_t>(frame) * 4099] ^= 0x3C;
  }
  Require(h.camera->BufferCB(0.0, nullptr, kSampleBytes) == kE_POINTER);
  Require(h.usb->ProcessFrame({}, frameWidth, kRawFrameHeight) == kE_POINTER);
}

IntakeHarness& Intakes() {
  static IntakeHarness intakes;
  return intakes;
}

}  // namespace

int FuzzPipelineOnce(const uint8_t* data, std::size_t size) {
  static Harness h;  // kept across inputs, as one reader stays open across frames
  Input in(data, size);
  GeometryInputs setup;
  for (uint16_t& word : setup.paramBlock) word = in.Word();
  const uint8_t mode = in.Byte();
  setup.geometryMode = mode < 128 ? mode % 3 : mode;
  setup.productId = in.Word();
  const uint8_t flags = in.Byte();
  const bool kind2 = (flags & 1) != 0;
  setup.frameWidth = kind2 ? kRawFrameWidthKind2 : kRawFrameWidth;
  const BackgroundForm form = (flags & 2) != 0 ? BackgroundForm::kUsb : BackgroundForm::kCamera;
  const uint16_t cx = in.Word(), cy = in.Word(), cw = in.Word(), ch = in.Word();

  Geometry g;
  GeometrySetup(setup, g, nullptr);
  RequireGeometryInvariants(g);
  if ((flags & 4) != 0) {
    SetCropWindow(g, cx, cy, cw, ch, nullptr);
    RequireGeometryInvariants(g);
  }
  h.state.geometry.Publish(g);
  Geometry current;
  h.state.geometry.Refresh(current);

  in.Fill(h.raw, 3);
  in.Fill(h.sample, 5);
  for (int frame = 0; frame < 4; ++frame) {
    const int deliveryMode = (flags >> 4) & 3;
    RunFrame(h, current, !kind2 && frame % 2 == 0,
             frame == 3 ? (deliveryMode + 1) % 4 : deliveryMode, form);
    h.raw[static_cast<std::size_t>(frame) * 977] ^= 0x5A;
  }
  RunUncheckedKernels(h, setup.paramBlock);

  IntakeHarness& intakes = Intakes();
  RunIntakes(intakes, h, current, kind2, setup.paramBlock[14], cx, cy, cw, ch);
  return 0;
}

FuzzIntakeCounts FuzzIntakeReports() { return Intakes().counts; }

}  // namespace sivrek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  return sivrek::FuzzPipelineOnce(data, size);
}
