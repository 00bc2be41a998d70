// What the intakes hand out, byte for byte: the camera's sample counting; the raw-window, whole-
// frame and corrected deliveries of both transports; the accepted canvas for trapezoid and quad
// readers, inverting ones (inverted exactly once), raw orientation by layout version, and the
// corrected orientation switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/intake/intake_rig.h"

namespace sivrek {
namespace {

using test::Bytes;
using test::IntakeRig;
using test::Orientation;
using test::ReaderSetup;
using test::Report;

// ---- Camera: every second sample -----------------------------------------------------------

// Events fed to BufferCB: a whole sample tagged 1..9, 's' a sample one byte short, 'n' null.
struct CountingCase {
  // Used as the test's name suffix, so it must be unique in the suite and hold only letters,
  // digits and underscores. The same goes for the name fields of the other case structs here.
  const char* name;
  // An 'r' starts capture again in mid-stream, which must put the sample counter back to 0.
  std::string events;
  // Only whole samples count, and of those the even ones are processed. In "1sn2ss3n4" the whole
  // ones are 1, 2, 3 and 4, which gives "24". In "1r23456" the restart makes 2 the first sample
  // and 3 the second, which gives "35".
  std::string processed;  // the tags of the samples reported, in order
};

class SampleCounting : public testing::TestWithParam<CountingCase> {};

// Feeds the events one at a time and rebuilds the string of processed tags from the images
// reported. Reports are taken after every event, so the order of the tags is the order of
// processing.
TEST_P(SampleCounting, TheSecondFourthAndSixthAreProcessed) {
  ReaderSetup setup;
  IntakeRig rig(setup);
  rig.SetMode(0, 1, 0);  // raw window: every processed sample is reported
  rig.StartCapture();
  std::string processed;
  for (char e : GetParam().events) {
    // Null is refused with an error code, while a short sample further down is answered with
    // kS_OK. Neither may move the counter.
    if (e == 'n') {
      EXPECT_EQ(rig.camera->BufferCB(0.0, nullptr, kSampleBytes), kE_POINTER);
    } else if (e == 'r') {
      rig.StartCapture();
      EXPECT_EQ(rig.camera->sampleCounter(), 0);
    } else {
      // A short sample carries tag 0, so if one were processed a '0' would show up in the result,
      // and no expected string has one.
      const auto tag = static_cast<uint8_t>(e == 's' ? 0 : e - '0');
      // Every byte of the sample is tag * 10, at most 90. The tag is read back as the first pixel
      // divided by 10, so the grey conversion may come out up to 9 higher without changing the
      // digit.
      const Bytes sample(static_cast<std::size_t>(kSampleBytes), static_cast<uint8_t>(tag * 10));
      const int32_t length = e == 's' ? kSampleBytes - 1 : kSampleBytes;
      EXPECT_EQ(rig.camera->BufferCB(0.0, sample.data(), length), kS_OK);
    }
    for (const Report& r : rig.Take()) {
      ASSERT_EQ(r.code, kActionImage);
      // Makes sure the image is the crop window, since image[0] is read next.
      ASSERT_EQ(r.width, rig.W());
      processed += static_cast<char>('0' + r.image[0] / 10);
    }
  }
  EXPECT_EQ(processed, GetParam().processed);
}

INSTANTIATE_TEST_SUITE_P(
    Camera, SampleCounting,
    testing::Values(CountingCase{"six_samples", "123456", "246"},
                    CountingCase{"short_and_null_samples_are_not_counted", "1sn2ss3n4", "24"},
                    CountingCase{"capture_start_drops_the_first_again", "1r23456", "35"}),
    [](const testing::TestParamInfo<CountingCase>& param) { return param.param.name; });

// Two separate reasons for silence, tried one after the other. Nothing takes the reports in
// between, so the single check at the end covers both halves.
TEST(CameraIntake, NotStartedOrWithoutBuffersDoesNothing) {
  ReaderSetup setup;
  IntakeRig rig(setup);
  rig.SetMode(0, 1, 0);
  const Bytes sample(static_cast<std::size_t>(kSampleBytes), 100);
  // Four whole samples would give two reports if they were counted, the second and the fourth.
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(rig.camera->BufferCB(0.0, sample.data(), kSampleBytes), kS_OK);
  rig.StartCapture();
  // Capture is running by now, so the missing buffers are what is left to hold the samples back.
  rig.device.buffers.reset();
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(rig.camera->BufferCB(0.0, sample.data(), kSampleBytes), kS_OK);
  EXPECT_TRUE(rig.reports().empty());
}

// ---- Raw window and whole frame ------------------------------------------------------------

// The camera's conversion written out: window row r is buffer row top + h - 1 - r.
Bytes RefGreyWindow(const Bytes& sample, int32_t left, int32_t top, int32_t w, int32_t h,
                    float weight) {
  Bytes out(static_cast<std::size_t>(w) * h);
  for (int32_t r = 0; r < h; ++r) {
    // Turns the rows upside down. With top 40 and h 400, window row 0 comes from buffer row 439
    // and row 399 from buffer row 40.
    const int32_t y = top + h - 1 - r;
    for (int32_t c = 0; c < w; ++c) {
      // Three bytes a pixel, with rows kSampleStride bytes apart. The bytes go to RefGrey in the
      // reverse of their order in memory, and the weight argument is the green one chosen by the
      // composite setting.
      const uint8_t* p =
          sample.data() + static_cast<std::ptrdiff_t>(y) * kSampleStride + 3 * (left + c);
      out[static_cast<std::size_t>(r) * w + c] = test::RefGrey(p[2], p[1], p[0], weight);
    }
  }
  return out;
}

// The USB counterpart of RefGreyWindow: one byte a pixel and rows kept in order, so window row r
// is frame row top + r. It checks no bounds, so the caller must pass a window that lies inside the
// frame. The CropFrame test below uses it as its reference too.
Bytes RefCrop(const Bytes& frame, int32_t fw, int32_t left, int32_t top, int32_t w, int32_t h) {
  Bytes out(static_cast<std::size_t>(w) * h);
  for (int32_t r = 0; r < h; ++r) {
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(top + r) * fw + left, w,
                out.begin() + static_cast<std::ptrdiff_t>(r) * w);
  }
  return out;
}

struct RawCase {
  const char* name;
  ReaderKind transport;
  // Nonzero selects kGreenWeightComposite for the expected grey values, zero kGreenWeightPlain. It
  // makes no difference to the expected USB images, which are copied without conversion.
  int32_t composite;
  bool fullFrame;
};

class RawDeliveries : public testing::TestWithParam<RawCase> {};

// Sends random pictures through a mode that bypasses the detector, and compares each image with
// one computed here from the same raw bytes.
TEST_P(RawDeliveries, EveryProcessedFrameIsTheWindowOrTheFrame) {
  const RawCase& c = GetParam();
  ReaderSetup setup;
  setup.transport = c.transport;
  setup.inputs = test::DefaultReader(c.transport);
  setup.composite = c.composite;
  IntakeRig rig(setup);
  // The arguments are corrected, raw window and whole frame, in that order. Exactly one of them is
  // on in each case.
  rig.SetMode(0, c.fullFrame ? 0 : 1, c.fullFrame ? 1 : 0);
  // The start condition of detection does not hold back frames that are not examined.
  rig.device.ForceCheckFingerLeave.store(1);
  rig.StartCapture();
  const Geometry& g = rig.geometry;
  const bool camera = c.transport == ReaderKind::Camera;
  const int32_t fw = rig.frameWidth();
  const float weight = c.composite != 0 ? kGreenWeightComposite : kGreenWeightPlain;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    // Each seed gives different bytes, so an image left over from the frame before would not
    // match.
    const Bytes raw = test::RandomBytes(camera ? static_cast<std::size_t>(kSampleBytes)
                                               : static_cast<std::size_t>(fw * kRawFrameHeight),
                                        seed);
    Bytes expected;
    if (c.fullFrame) {
      // The whole frame is the crop from 0, 0 at full size: converted and turned over for the
      // camera, the very bytes received for USB.
      expected = camera ? RefGreyWindow(raw, 0, 0, kSampleWidth, kSampleHeight, weight) : raw;
    } else {
      expected = camera ? RefGreyWindow(raw, static_cast<int32_t>(g.cropX),
                                        static_cast<int32_t>(g.cropY), rig.W(), rig.H(), weight)
                        : RefCrop(raw, fw, static_cast<int32_t>(g.cropX),
                                  static_cast<int32_t>(g.cropY), rig.W(), rig.H());
    }
    rig.Process(raw);
    const std::vector<Report> reports = rig.Take();
    // A lone image report. An accepted finger would have put a 2 in front of it.
    ASSERT_EQ(test::Codes(reports), std::vector<int32_t>{1});
    EXPECT_EQ(reports[0].width, c.fullFrame ? fw : rig.W());
    EXPECT_EQ(reports[0].height, c.fullFrame ? kRawFrameHeight : rig.H());
    EXPECT_EQ(reports[0].image, expected);
  }
  // Not examined: the finger state stays as capture start left it.
  EXPECT_EQ(rig.device.fingerAbsent.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Intakes, RawDeliveries,
    testing::Values(RawCase{"camera_window_weight_1_4", ReaderKind::Camera, 0, false},
                    RawCase{"camera_window_weight_1_0", ReaderKind::Camera, 1, false},
                    RawCase{"camera_frame_weight_1_4", ReaderKind::Camera, 0, true},
                    RawCase{"camera_frame_weight_1_0", ReaderKind::Camera, 1, true},
                    RawCase{"usb1_window", ReaderKind::UsbKind1, 0, false},
                    RawCase{"usb1_frame", ReaderKind::UsbKind1, 0, true},
                    RawCase{"usb2_window", ReaderKind::UsbKind2, 0, false},
                    RawCase{"usb2_frame", ReaderKind::UsbKind2, 0, true}),
    [](const testing::TestParamInfo<RawCase>& param) { return param.param.name; });

// ---- Accepted canvas and corrected delivery over geometries ---------------------------------

struct GeometryCase {
  const char* name;
  int kind;  // 0 the default trapezoid reader, 1 the quad reader, 2 the small quad reader
  uint16_t word12Bits;  // added to word 12: kInvertBit, kRawOrientationBit
  // Goes both to the rig and to the reference functions, so the two must agree on what the
  // orientation bit means. The cases pair the bit with versions 7 and 8.
  uint16_t version;
  ReaderKind transport;
};

// For the two quad readers the flag bits are or-ed into the same word as the number 300 or 200,
// which works only while the flags lie outside the bits of that number.
GeometryInputs InputsOf(const GeometryCase& c) {
  GeometryInputs in;
  switch (c.kind) {
    case 0:
      in = test::DefaultReader(c.transport, 0x0821, c.word12Bits);
      break;
    case 1:
      in = test::QuadReaderFor(c.transport, static_cast<uint16_t>(300 | c.word12Bits));
      break;
    default:
      in = test::DetectorReader(static_cast<uint16_t>(200 | c.word12Bits));
      // DetectorReader is not told the transport, so the frame width has to be set to match it
      // here.
      in.frameWidth = test::FrameWidthOf(c.transport);
      break;
  }
  return in;
}

class Geometries : public testing::TestWithParam<GeometryCase> {
 protected:
  ReaderSetup Setup() const {
    ReaderSetup setup;
    setup.transport = GetParam().transport;
    setup.inputs = InputsOf(GetParam());
    setup.version = GetParam().version;
    return setup;
  }
};

// Runs an empty frame and then a finger in normal mode, and checks the accepted image against the
// reference for this geometry and version.
TEST_P(Geometries, AcceptedCanvas) {
  IntakeRig rig(Setup());
  ASSERT_EQ(rig.geometryValid, 1);
  rig.StartCapture();
  const Geometry& g = rig.geometry;
  const bool invert = g.invertImage != 0;
  // An inverting reader's sensor shows the finger inverted.
  auto reading = [&](Bytes f) { return invert ? test::Inverted(std::move(f)) : f; };
  // Capture start's lift; a kind-2 reader accepts every frame instead.
  rig.ProcessWindow(reading(test::EmptyWindow(rig.W(), rig.H(), 1)));
  // The first frame is sent only to get this report out of the way, so that the finger's reports
  // stand alone.
  const std::vector<int32_t> first = GetParam().transport == ReaderKind::UsbKind2
                                         ? std::vector<int32_t>{2, 1}
                                         : std::vector<int32_t>{3};
  EXPECT_EQ(test::Codes(rig.Take()), first);
  const Bytes finger = reading(test::FingerWindow(rig.W(), rig.H(), 2));
  rig.ProcessWindow(finger);
  const std::vector<Report> reports = rig.Take();
  // Has to be an assertion that stops the test, because reports[1] is read below.
  ASSERT_EQ(test::Codes(reports), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(reports[1].width, g.canvasWidth);
  EXPECT_EQ(reports[1].height, g.canvasHeight);
  // The finger passed here is already what the sensor reads, inverted where the reader inverts.
  // The reference therefore applies the same single inversion that the intake should.
  const Bytes expected = test::RefAccepted(finger, g, GetParam().version);
  EXPECT_EQ(reports[1].image, expected);
  if (invert) {
    // Inverting twice would have handed out the image of a reader that does not invert.
    Geometry plain = g;
    plain.invertImage = 0;
    EXPECT_NE(reports[1].image, test::RefAccepted(finger, plain, GetParam().version));
  }
}

// Corrected frames are not examined, so random windows do as well as fingers, and each must give
// exactly one image from the first frame on.
TEST_P(Geometries, CorrectedDelivery) {
  IntakeRig rig(Setup());
  ASSERT_EQ(rig.geometryValid, 1);
  rig.SetMode(1, 0, 0);
  rig.StartCapture();
  const Geometry& g = rig.geometry;
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    const Bytes window = test::RandomBytes(static_cast<std::size_t>(rig.W() * rig.H()), seed);
    rig.ProcessWindow(window);
    const std::vector<Report> reports = rig.Take();
    ASSERT_EQ(test::Codes(reports), std::vector<int32_t>{1});
    // The braces stand for the default orientation, as this test leaves the device's orientation
    // switches alone.
    const Bytes corrected = test::RefCorrected(window, g, GetParam().version, {});
    if (GetParam().transport == ReaderKind::Camera) {
      // The corrected image itself, its rows reversed once more.
      EXPECT_EQ(reports[0].width, g.correctedWidth);
      EXPECT_EQ(reports[0].height, g.correctedHeight);
      EXPECT_EQ(reports[0].image, test::RefFlip(corrected, g.correctedWidth, g.correctedHeight));
    } else {
      // The canvas, with a black surround.
      EXPECT_EQ(reports[0].width, g.canvasWidth);
      EXPECT_EQ(reports[0].height, g.canvasHeight);
      EXPECT_EQ(reports[0].image, test::RefPlace(corrected, g.correctedWidth, g.correctedHeight,
                                                 g.canvasWidth, g.canvasHeight, 0));
    }
  }
  EXPECT_EQ(rig.device.fingerAbsent.load(), 0);
}

// Six cases for each of the three transports and three quad cases for two of them make 24, and
// each runs in both tests of the fixture.
std::vector<GeometryCase> GeometryCases() {
  std::vector<GeometryCase> cases;
  for (ReaderKind t : {ReaderKind::Camera, ReaderKind::UsbKind1, ReaderKind::UsbKind2}) {
    const bool narrow = t == ReaderKind::UsbKind2;
    cases.push_back({"trapezoid", 0, 0, 8, t});
    cases.push_back({"trapezoid_inverted", 0, kInvertBit, 8, t});
    cases.push_back({"trapezoid_raw_flip_v8", 0, kRawOrientationBit, 8, t});
    // The same inputs as the case before. Only the version differs, so the pair shows that the
    // version decides how the orientation bit is carried out.
    cases.push_back({"trapezoid_raw_half_turn_v7", 0, kRawOrientationBit, 7, t});
    cases.push_back({"small_quad", 2, 0, 8, t});
    cases.push_back({"small_quad_inverted", 2, kInvertBit, 8, t});
    if (!narrow) {
      cases.push_back({"quad", 1, 0, 8, t});
      cases.push_back({"quad_inverted_raw_flip", 1, kInvertBit | kRawOrientationBit, 8, t});
      cases.push_back({"quad_raw_half_turn_v7", 1, kRawOrientationBit, 7, t});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Intakes, Geometries, testing::ValuesIn(GeometryCases()),
                         [](const testing::TestParamInfo<GeometryCase>& param) {
                           // Case names repeat from one transport to the next, so the transport
                           // goes in front to keep the test names unique.
                           return std::string(ReaderKindName(param.param.transport)) + "_" +
                                  param.param.name;
                         });

// ---- Corrected orientation -----------------------------------------------------------------

struct OrientationCase {
  const char* name;
  ReaderKind transport;
  // Written as vertical, then mirror, in the lists below.
  Orientation orientation;
};

class CorrectedOrientation : public testing::TestWithParam<OrientationCase> {};

// Checks the two switches on both paths that produce a corrected image: first the accepted canvas,
// then the corrected mode, with the same finger window.
TEST_P(CorrectedOrientation, AcceptedAndCorrected) {
  const OrientationCase& c = GetParam();
  ReaderSetup setup;
  setup.transport = c.transport;
  setup.inputs = test::QuadReaderFor(c.transport);  // 300 x 400: a half turn is not a flip
  IntakeRig rig(setup);
  ASSERT_EQ(rig.geometryValid, 1);
  rig.device.VerticalCorrected.store(c.orientation.vertical ? 1 : 0);
  rig.device.MirrorCorrected.store(c.orientation.mirror ? 1 : 0);
  rig.StartCapture();
  const Geometry& g = rig.geometry;

  rig.ProcessWindow(test::EmptyWindow(rig.W(), rig.H(), 1));
  // Drops the lift reported for the empty frame, so that the next frame's reports are the finger's
  // alone.
  rig.Take();
  const Bytes finger = test::FingerWindow(rig.W(), rig.H(), 2);
  rig.ProcessWindow(finger);
  std::vector<Report> reports = rig.Take();
  ASSERT_EQ(test::Codes(reports), (std::vector<int32_t>{2, 1}));
  // Copied because reports is overwritten by the corrected delivery, and this image is compared
  // again at the end.
  const Bytes accepted = reports[1].image;
  EXPECT_EQ(accepted, test::RefAccepted(finger, g, 8, c.orientation));

  rig.SetMode(1, 0, 0);
  // The finger has not left the sensor, which does not matter here: in corrected mode the frame is
  // delivered without being examined.
  rig.ProcessWindow(finger);
  reports = rig.Take();
  ASSERT_EQ(test::Codes(reports), std::vector<int32_t>{1});
  const Bytes corrected = test::RefCorrected(finger, g, 8, c.orientation);
  if (c.transport == ReaderKind::Camera) {
    EXPECT_EQ(reports[0].image, test::RefFlip(corrected, g.correctedWidth, g.correctedHeight));
  } else {
    EXPECT_EQ(reports[0].image, test::RefPlace(corrected, g.correctedWidth, g.correctedHeight,
                                               g.canvasWidth, g.canvasHeight, 0));
  }

  // The three switches side by side: mirror alone is no change, the others are.
  const Bytes plain = test::RefAccepted(finger, g, 8, {});
  // The vertical switch alone decides whether the image differs from the plain one. Mirror has an
  // effect only when vertical is on as well, and the comparison with the reference above covers
  // that.
  if (c.orientation.vertical) {
    EXPECT_NE(accepted, plain);
  } else {
    EXPECT_EQ(accepted, plain);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Intakes, CorrectedOrientation,
    testing::Values(OrientationCase{"camera_none", ReaderKind::Camera, {false, false}},
                    OrientationCase{"camera_mirror_alone", ReaderKind::Camera, {false, true}},
                    OrientationCase{"camera_vertical_alone", ReaderKind::Camera, {true, false}},
                    OrientationCase{"camera_both", ReaderKind::Camera, {true, true}},
                    OrientationCase{"usb1_none", ReaderKind::UsbKind1, {false, false}},
                    OrientationCase{"usb1_mirror_alone", ReaderKind::UsbKind1, {false, true}},
                    OrientationCase{"usb1_vertical_alone", ReaderKind::UsbKind1, {true, false}},
                    OrientationCase{"usb1_both", ReaderKind::UsbKind1, {true, true}}),
    [](const testing::TestParamInfo<OrientationCase>& param) { return param.param.name; });

// ---- USB frames ----------------------------------------------------------------------------

TEST(UsbFrameSink, MissingOrShortFrames) {
  ReaderSetup setup;
  setup.transport = ReaderKind::UsbKind1;
  setup.inputs = test::DefaultReader(ReaderKind::UsbKind1);
  IntakeRig rig(setup);
  // In raw-window mode any frame that got through would be reported, so an empty report list
  // proves that a frame was turned away.
  rig.SetMode(0, 1, 0);
  rig.StartCapture();
  const Bytes frame(static_cast<std::size_t>(kRawFrameWidth * kRawFrameHeight), 9);
  EXPECT_EQ(rig.usb->ProcessFrame({}, kRawFrameWidth, kRawFrameHeight), kE_POINTER);
  // One byte short of width times height is refused just like an empty frame.
  EXPECT_EQ(rig.usb->ProcessFrame(std::span(frame).first(frame.size() - 1), kRawFrameWidth,
                                  kRawFrameHeight),
            kE_POINTER);
  EXPECT_TRUE(rig.reports().empty());
  // A frame narrower than the crop window holds no window: nothing is cut out of it.
  EXPECT_EQ(rig.usb->ProcessFrame(frame, 200, kRawFrameHeight), 0);
  EXPECT_TRUE(rig.reports().empty());
  // The same bytes with their true width are delivered, so the refusals above left the sink
  // working.
  EXPECT_EQ(rig.usb->ProcessFrame(frame, kRawFrameWidth, kRawFrameHeight), 0);
  EXPECT_EQ(test::Codes(rig.Take()), std::vector<int32_t>{1});
}

TEST(UsbFrameSink, CropFrameCopiesRowByRow) {
  const Bytes frame = test::RandomBytes(static_cast<std::size_t>(64 * 32), 3);
  Bytes work(static_cast<std::size_t>(20 * 10), 0);
  // The window touches the right and bottom edges exactly, 44 + 20 = 64 and 22 + 10 = 32, and
  // fills the work area of 200 bytes. It is the furthest window that is still accepted.
  ASSERT_TRUE(UsbFrameSink::CropFrame(frame, 64, 32, 44, 22, 20, 10, work));
  EXPECT_EQ(work, RefCrop(frame, 64, 44, 22, 20, 10));
  // Windows leaving the frame, empty ones, and work areas too small change nothing.
  const Bytes before = work;
  // One column too far: 45 + 20 = 65 in a frame 64 wide. The next call goes one row too far, 23 +
  // 10 = 33 of 32.
  EXPECT_FALSE(UsbFrameSink::CropFrame(frame, 64, 32, 45, 22, 20, 10, work));
  EXPECT_FALSE(UsbFrameSink::CropFrame(frame, 64, 32, 44, 23, 20, 10, work));
  EXPECT_FALSE(UsbFrameSink::CropFrame(frame, 64, 32, -1, 0, 20, 10, work));
  EXPECT_FALSE(UsbFrameSink::CropFrame(frame, 64, 32, 0, 0, 0, 10, work));
  // This window lies inside the frame but needs 21 * 10 = 210 bytes, and the work area has 200.
  EXPECT_FALSE(UsbFrameSink::CropFrame(frame, 64, 32, 0, 0, 21, 10, work));
  // The data is one row short of the stated 32. The window's ten rows are all there, so this shows
  // that the whole frame must be present, not just the part that is read.
  EXPECT_FALSE(
      UsbFrameSink::CropFrame(std::span(frame).first(64 * 31), 64, 32, 0, 0, 20, 10, work));
  // The work area still holds the first crop, so a refused call must not have written even part of
  // a window.
  EXPECT_EQ(work, before);
}

}  // namespace
}  // namespace sivrek
