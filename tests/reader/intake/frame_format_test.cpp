// The camera intake taking frames in a V4L2 camera's own formats (FrameCB) against the same
// pictures as the bottom-up BGR samples a converting stack hands to BufferCB: two intakes on twin
// records, fed the same touches through settled-finger acceptance, brightness control and every
// delivery mode, give the same reports with the same images, step by step.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reader/intake/intake_rig.h"

namespace sivrek {
namespace {

using test::Bytes;
using test::IntakeRig;
using test::ReaderSetup;

struct FormatCase {
  const char* name;
  FramePixels format;
  int32_t composite;  // 1: green weight 1.0, 0: 1.4
  int32_t pad;        // bytes after each row but the last
};

int32_t PixelBytes(FramePixels f) { return f == FramePixels::YUYV ? 2 : 3; }

// The frame of a camera of that format showing the grey picture held by `sample` (B = G = R): for
// YUYV that grey as luma with chroma that varies, for RGB24 a colour around it, so that the
// channels' weights count.
Bytes FrameOfSample(const Bytes& sample, const FormatCase& c) {
  const int32_t pb = PixelBytes(c.format);
  const int32_t stride = kSampleWidth * pb + c.pad;
  Bytes frame(static_cast<std::size_t>(stride) * (kSampleHeight - 1) + kSampleWidth * pb, 0);
  for (int32_t y = 0; y < kSampleHeight; ++y) {
    const uint8_t* in =
        sample.data() + static_cast<std::size_t>(kSampleHeight - 1 - y) * kSampleStride;
    uint8_t* out = frame.data() + static_cast<std::size_t>(y) * stride;
    for (int32_t x = 0; x < kSampleWidth; ++x) {
      const int v = in[3 * x];
      if (c.format == FramePixels::YUYV) {
        out[2 * x] = static_cast<uint8_t>(v);
        out[2 * x + 1] = static_cast<uint8_t>((7 * x + y) & 0xFF);
      } else {
        const int d = (x + y) % 5 - 2;
        out[3 * x] = static_cast<uint8_t>(std::clamp(v + d, 0, 255));
        out[3 * x + 1] = static_cast<uint8_t>(v);
        out[3 * x + 2] = static_cast<uint8_t>(std::clamp(v - 2 * d, 0, 255));
      }
    }
  }
  return frame;
}

// The sample a converting stack makes of the frame: the bottom row first, blue, green, red, a
// YUYV pixel's luma as all three.
Bytes SampleOfFrame(const Bytes& frame, const FormatCase& c) {
  const int32_t pb = PixelBytes(c.format);
  const int32_t stride = kSampleWidth * pb + c.pad;
  Bytes sample(static_cast<std::size_t>(kSampleBytes));
  for (int32_t y = 0; y < kSampleHeight; ++y) {
    const uint8_t* in = frame.data() + static_cast<std::size_t>(y) * stride;
    uint8_t* out = sample.data() + static_cast<std::size_t>(kSampleHeight - 1 - y) * kSampleStride;
    for (int32_t x = 0; x < kSampleWidth; ++x) {
      if (c.format == FramePixels::YUYV) {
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

CameraFrame FrameView(const Bytes& frame, const FormatCase& c) {
  return {c.format, kSampleWidth, kSampleHeight, kSampleWidth * PixelBytes(c.format) + c.pad,
          frame};
}

class FrameFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(FrameFormats, GiveWhatTheirSamplesGive) {
  const FormatCase& c = GetParam();
  ReaderSetup setup;
  setup.composite = c.composite;
  IntakeRig samples(setup);
  IntakeRig frames(setup);
  constexpr int32_t kCounts = 3;
  for (IntakeRig* rig : {&samples, &frames}) {
    rig->settleFinger.store(1);
    rig->device.ReaderInternalModel = kBrightnessModel;
    rig->device.CalcCounts.store(kCounts);
    rig->device.MaxLuma.store(0);  // every frame too bright: the countdown runs
    rig->device.MinLuma.store(0);
    rig->StartCapture();
  }
  const int32_t w = samples.W(), h = samples.H();
  struct Step {
    Bytes window;
    uint8_t corrected = 0, rawWindow = 0, fullFrame = 0;
    uint32_t advanceMs = 66;
  };
  std::vector<Step> steps;
  for (uint32_t i = 0; i < 5; ++i) steps.push_back({test::EmptyWindow(w, h, 10 + i)});
  steps.push_back({test::FingerWindow(w, h, 20, 25)});
  steps.push_back({test::FingerWindow(w, h, 21)});
  steps.push_back({test::FingerWindow(w, h, 22, 50, 1)});
  steps.push_back({test::FingerWindow(w, h, 23)});
  steps.push_back({test::FingerWindow(w, h, 24), 0, 0, 0, 600});  // the wait runs out
  steps.push_back({test::EmptyWindow(w, h, 30)});
  steps.push_back({test::FingerWindow(w, h, 25), 0, 1, 0});
  steps.push_back({test::FingerWindow(w, h, 26), 0, 0, 1});
  steps.push_back({test::FingerWindow(w, h, 27), 1, 0, 0});
  steps.push_back({test::EmptyWindow(w, h, 31)});
  steps.push_back({test::FingerWindow(w, h, 28)});
  steps.push_back({test::FingerWindow(w, h, 28)});

  int32_t accepted = 0, images = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << c.name << " step " << i);
    const Step& s = steps[i];
    const Bytes frame = FrameOfSample(samples.Raw(s.window), c);
    const Bytes sample = SampleOfFrame(frame, c);
    const CameraFrame view = FrameView(frame, c);
    for (IntakeRig* rig : {&samples, &frames}) {
      rig->SetMode(s.corrected, s.rawWindow, s.fullFrame);
      rig->clock.Advance(s.advanceMs);
    }
    for (int n = 0; n < 2; ++n) {
      ASSERT_EQ(samples.camera->BufferCB(0.0, sample.data(), kSampleBytes), kS_OK);
      ASSERT_EQ(frames.camera->FrameCB(0.0, view), kS_OK);
      ASSERT_EQ(frames.camera->sampleCounter(), samples.camera->sampleCounter());
    }
    const std::vector<test::Report> want = samples.Take();
    const std::vector<test::Report> got = frames.Take();
    ASSERT_EQ(test::Codes(got), test::Codes(want)) << test::Describe(got);
    for (std::size_t r = 0; r < want.size(); ++r) {
      EXPECT_EQ(got[r].width, want[r].width);
      EXPECT_EQ(got[r].height, want[r].height);
      EXPECT_TRUE(got[r].image == want[r].image) << "report " << r;
      accepted += want[r].code == kActionFingerPlaced ? 1 : 0;
      images += want[r].code == kActionImage ? 1 : 0;
    }
    EXPECT_EQ(frames.brightness.brightCountdown(), samples.brightness.brightCountdown());
    EXPECT_EQ(frames.device.fingerAbsent.load(), samples.device.fingerAbsent.load());
  }
  // The sequence met what it is for: fingers accepted, every delivery mode, brightness calls.
  EXPECT_GE(accepted, 2);
  EXPECT_GE(images, 5);
  EXPECT_NE(samples.brightness.brightCountdown(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, FrameFormats,
    testing::Values(FormatCase{"yuyv_composite", FramePixels::YUYV, 1, 0},
                    FormatCase{"yuyv_plain_padded", FramePixels::YUYV, 0, 64},
                    FormatCase{"rgb24_composite_padded", FramePixels::RGB24, 1, 32},
                    FormatCase{"rgb24_plain", FramePixels::RGB24, 0, 0}),
    [](const testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.name); });

// Frames the intake leaves to the sample (another size) answer E_NOTIMPL; frames without all
// their rows are dropped uncounted, as short samples are.
TEST(FrameFormats, OtherSizesAndShortFramesAreNotCounted) {
  ReaderSetup setup;
  IntakeRig rig(setup);
  rig.StartCapture();
  const Bytes bytes(static_cast<std::size_t>(kRgbFrameStride) * kSampleHeight, 200);
  const std::span<const uint8_t> all(bytes);
  const struct {
    const char* what;
    CameraFrame frame;
    HResult status;
  } cases[] = {
      {"320 wide", {FramePixels::YUYV, 320, 480, 640, all}, kE_NOTIMPL},
      {"240 high", {FramePixels::RGB24, 640, 240, kRgbFrameStride, all}, kE_NOTIMPL},
      {"unknown format", {static_cast<FramePixels>(7), 640, 480, kRgbFrameStride, all}, kE_NOTIMPL},
      {"YUYV a byte short",
       {FramePixels::YUYV, 640, 480, kYuyvStride, all.first(kYuyvStride * kSampleHeight - 1)},
       kS_OK},
      {"RGB24 a byte short",
       {FramePixels::RGB24, 640, 480, kRgbFrameStride, all.first(kRgbFrameStride * 480 - 1)},
       kS_OK},
      {"rows shorter than the picture", {FramePixels::YUYV, 640, 480, kYuyvStride - 2, all}, kS_OK},
      {"no bytes", {FramePixels::YUYV, 640, 480, kYuyvStride, {}}, kS_OK},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(rig.camera->FrameCB(0.0, k.frame), k.status) << k.what;
    EXPECT_EQ(rig.camera->sampleCounter(), 0) << k.what;
  }
  // A whole frame is counted.
  EXPECT_EQ(rig.camera->FrameCB(0.0, {FramePixels::YUYV, 640, 480, kYuyvStride, all}), kS_OK);
  EXPECT_EQ(rig.camera->sampleCounter(), 1);
  EXPECT_TRUE(rig.Take().empty());
}

}  // namespace
}  // namespace sivrek
