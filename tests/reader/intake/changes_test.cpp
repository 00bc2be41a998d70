// Changes made by control calls while frames arrive: delivery modes and geometries take effect
// between frames, so every report is that of one mode and one geometry; and a frame the detector
// holds for a second look is never handed out after the window it was cut with has changed or
// after frames that were not examined. Run under the tsan preset, the threaded case also shows
// the hand-over has no data race.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "reader/intake/intake_rig.h"

namespace sivrek {
namespace {

using test::Bytes;
using test::IntakeRig;
using test::ReaderSetup;
using test::Report;

// ---- A held frame and what happens before the next examined frame --------------------------

// What comes between the held frame (coverage 35) and the next, empty frame, which would deliver
// the held frame.
enum class Between {
  kNothing,
  kSameGeometryAgain,
  kNewCropWindow,
  kMovedCropWindow,
  kRawWindowFrame,
  kCorrectedFrame,
  kFullFrame
};

struct HeldCase {
  const char* name;
  ReaderKind transport;
  Between between;
  bool delivered;  // the held frame is delivered by the empty frame
};

class HeldFrame : public testing::TestWithParam<HeldCase> {};

// The held frame's bytes stay put through frames that are not examined and through a move of the
// crop window that keeps its size; a whole frame written over them, or a window of another size,
// means they are gone, and the held frame with them.
TEST_P(HeldFrame, IsDeliveredByTheNextExaminedFrameWhileItsBytesLast) {
  const HeldCase& c = GetParam();
  ReaderSetup setup;
  setup.transport = c.transport;
  setup.inputs = test::DefaultReader(c.transport);
  IntakeRig rig(setup);
  rig.StartCapture();
  rig.ProcessWindow(test::EmptyWindow(rig.W(), rig.H(), 1));
  ASSERT_EQ(test::Codes(rig.Take()), std::vector<int32_t>{3});
  const Bytes held = test::FingerWindow(rig.W(), rig.H(), 2, 35);
  ASSERT_EQ(test::Coverage(held, rig.W(), rig.H()), 35);
  rig.ProcessWindow(held);
  ASSERT_TRUE(rig.Take().empty());
  ASSERT_EQ(rig.pipeline.detector.qualifyCount, 1);

  Geometry g = rig.geometry;
  switch (c.between) {
    case Between::kNothing:
      break;
    case Between::kSameGeometryAgain:
      rig.device.geometry.Publish(g);  // a re-read giving the same block
      break;
    case Between::kNewCropWindow:
      ASSERT_EQ(SetCropWindow(g, 0, 40, 300, 400, nullptr), 1);
      rig.device.geometry.Publish(g);
      break;
    case Between::kMovedCropWindow:  // the same size elsewhere: the held bytes stay where they are
      ASSERT_EQ(SetCropWindow(g, g.cropX >= 2 ? g.cropX - 2 : g.cropX + 2, g.cropY + 2,
                              static_cast<uint16_t>(g.cropWidth),
                              static_cast<uint16_t>(g.cropHeight), nullptr),
                1);
      rig.device.geometry.Publish(g);
      break;
    case Between::kRawWindowFrame:
    case Between::kCorrectedFrame:
    case Between::kFullFrame: {
      const bool full = c.between == Between::kFullFrame;
      const bool corrected = c.between == Between::kCorrectedFrame;
      rig.SetMode(corrected ? 1 : 0, full || corrected ? 0 : 1, full ? 1 : 0);
      rig.ProcessWindow(test::EmptyWindow(rig.W(), rig.H(), 3));
      EXPECT_EQ(test::Codes(rig.Take()), std::vector<int32_t>{1});
      rig.SetMode(0, 0, 0);
      break;
    }
  }
  const int32_t w = g.cropWidth, h = static_cast<int32_t>(g.cropHeight);
  rig.Process(rig.Raw(test::EmptyWindow(w, h, 4), 200, g));
  std::vector<Report> reports = rig.Take();
  if (c.delivered) {
    ASSERT_EQ(test::Codes(reports), (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(reports[1].image, test::RefAccepted(held, g));
  } else {
    EXPECT_TRUE(reports.empty()) << test::Describe(reports);
    EXPECT_EQ(rig.device.fingerAbsent.load(), 1);  // still waiting
    EXPECT_EQ(rig.pipeline.detector.qualifyCount, 0);
  }
  // The next finger. After a delivery by the empty frame the reference window is that empty
  // frame's, so the detector takes the finger for one that was there and has left.
  const Bytes finger = test::FingerWindow(w, h, 5);
  rig.Process(rig.Raw(finger, 200, g));
  reports = rig.Take();
  if (c.delivered) {
    EXPECT_EQ(test::Codes(reports), std::vector<int32_t>{3});
  } else {
    ASSERT_EQ(test::Codes(reports), (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(reports[1].image, test::RefAccepted(finger, g));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Intakes, HeldFrame,
    testing::Values(
        HeldCase{"camera_next_frame", ReaderKind::Camera, Between::kNothing, true},
        HeldCase{"camera_same_geometry", ReaderKind::Camera, Between::kSameGeometryAgain, true},
        HeldCase{"camera_new_window", ReaderKind::Camera, Between::kNewCropWindow, false},
        HeldCase{"camera_moved_window", ReaderKind::Camera, Between::kMovedCropWindow, true},
        HeldCase{"camera_raw_window_frame", ReaderKind::Camera, Between::kRawWindowFrame, true},
        HeldCase{"camera_corrected_frame", ReaderKind::Camera, Between::kCorrectedFrame, true},
        HeldCase{"camera_full_frame", ReaderKind::Camera, Between::kFullFrame, false},
        HeldCase{"usb1_next_frame", ReaderKind::UsbKind1, Between::kNothing, true},
        HeldCase{"usb1_new_window", ReaderKind::UsbKind1, Between::kNewCropWindow, false},
        HeldCase{"usb1_moved_window", ReaderKind::UsbKind1, Between::kMovedCropWindow, true},
        HeldCase{"usb1_raw_window_frame", ReaderKind::UsbKind1, Between::kRawWindowFrame, true},
        HeldCase{"usb1_corrected_frame", ReaderKind::UsbKind1, Between::kCorrectedFrame, true},
        HeldCase{"usb1_full_frame", ReaderKind::UsbKind1, Between::kFullFrame, false}),
    [](const testing::TestParamInfo<HeldCase>& param) { return param.param.name; });

// ---- Whole frames and the detector's reference window ---------------------------------------

struct WholeFrameCase {
  const char* name;
  ReaderKind transport;
  bool quad;  // the 440 x 400 window, whose detector regions lie past any whole frame
};

class WholeFrames : public testing::TestWithParam<WholeFrameCase> {};

// The whole frame is delivered from the start of the work frame, where for a small crop window
// the detector keeps the window it remembers; back in normal mode, fingers are still found.
TEST_P(WholeFrames, LeaveTheDetectorAsItWas) {
  const WholeFrameCase& c = GetParam();
  ReaderSetup setup;
  setup.transport = c.transport;
  setup.inputs = c.quad ? test::QuadReaderFor(c.transport) : test::DefaultReader(c.transport);
  IntakeRig rig(setup);
  ASSERT_EQ(rig.geometryValid, 1);
  rig.StartCapture();
  const Bytes empty = test::EmptyWindow(rig.W(), rig.H(), 1);
  const Bytes finger = test::FingerWindow(rig.W(), rig.H(), 2);
  const Bytes other = test::FingerWindow(rig.W(), rig.H(), 3, 50, 4);
  rig.ProcessWindow(empty);
  EXPECT_EQ(test::Codes(rig.Take()), std::vector<int32_t>{3});
  rig.ProcessWindow(finger);
  EXPECT_EQ(test::Codes(rig.Take()), (std::vector<int32_t>{2, 1}));

  const struct {
    const Bytes* window;
    bool fullFrame;
    std::vector<int32_t> codes;
  } steps[] = {
      {&finger, true, {1}},     // whole frames while the finger rests
      {&empty, true, {1}},      // and after it has gone
      {&finger, false, {}},     // still resting: the remembered window is the finger's
      {&empty, false, {3}},     // lifted
      {&empty, true, {1}},      // whole frames while the sensor is empty
      {&other, true, {1}},      // and while another finger lies on it
      {&empty, false, {}},      // waiting
      {&other, false, {2, 1}},  // a finger again
      {&empty, false, {3}},     // lifted
  };
  int index = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << index++);
    rig.SetMode(0, 0, s.fullFrame ? 1 : 0);
    rig.ProcessWindow(*s.window);
    const std::vector<Report> reports = rig.Take();
    EXPECT_EQ(test::Codes(reports), s.codes) << test::Describe(reports);
    if (s.codes.size() == 2 && reports.size() == 2) {
      EXPECT_EQ(reports[1].image, test::RefAccepted(*s.window, rig.geometry));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Intakes, WholeFrames,
                         testing::Values(WholeFrameCase{"camera", ReaderKind::Camera, false},
                                         WholeFrameCase{"camera_quad", ReaderKind::Camera, true},
                                         WholeFrameCase{"usb1", ReaderKind::UsbKind1, false},
                                         WholeFrameCase{"usb1_quad", ReaderKind::UsbKind1, true}),
                         [](const testing::TestParamInfo<WholeFrameCase>& param) {
                           return param.param.name;
                         });

// ---- A client thread switching modes and geometries ----------------------------------------

enum Mode { kNormal, kCorrected, kRawWindow, kFullFrame, kModes };

bool SameReports(const std::vector<Report>& a, const std::vector<Report>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].code != b[k].code || a[k].width != b[k].width || a[k].height != b[k].height ||
        a[k].image != b[k].image) {
      return false;
    }
  }
  return true;
}

Report Image(int32_t w, int32_t h, Bytes image) {
  Report r;
  r.code = kActionImage;
  r.width = w;
  r.height = h;
  r.image = std::move(image);
  return r;
}

Report Code(int32_t code) {
  Report r;
  r.code = code;
  return r;
}

class ModesAndGeometriesFromAnotherThread : public testing::TestWithParam<ReaderKind> {};

TEST_P(ModesAndGeometriesFromAnotherThread, EveryFrameIsOneModeAndOneGeometry) {
  const ReaderKind transport = GetParam();
  const bool camera = transport == ReaderKind::Camera;
  ReaderSetup setup;
  setup.transport = transport;
  setup.inputs = test::DefaultReader(transport);
  IntakeRig rig(setup);
  const Geometry a = rig.geometry;
  // A second reader geometry: another window, QuadMap, an inverting reader, a 256-wide canvas.
  const Geometry b = test::SetUp(test::QuadReaderFor(transport, 300 | kInvertBit, 0x0828));
  ASSERT_EQ(a.valid, 1);
  ASSERT_EQ(b.valid, 1);
  const Geometry geometries[] = {a, b};

  // Two raw frames: a finger over the whole picture, and the empty sensor. Both windows of
  // either frame show the same thing.
  const Bytes fingerPicture = test::FingerWindow(kRawFrameWidth, kRawFrameHeight, 1);
  const Bytes emptyPicture = test::EmptyWindow(kRawFrameWidth, kRawFrameHeight, 2);
  auto windowOf = [&](const Bytes& picture, const Geometry& g) {
    Bytes w(static_cast<std::size_t>(g.cropWidth) * g.cropHeight);
    const int32_t top = camera ? kRawFrameHeight - static_cast<int32_t>(g.cropY + g.cropHeight)
                               : static_cast<int32_t>(g.cropY);
    for (uint32_t r = 0; r < g.cropHeight; ++r) {
      std::copy_n(picture.begin() + (top + static_cast<int32_t>(r)) * kRawFrameWidth + g.cropX,
                  g.cropWidth, w.begin() + static_cast<std::ptrdiff_t>(r) * g.cropWidth);
    }
    return w;
  };
  const Bytes frames[] = {camera ? IntakeRig::SampleOfPicture(fingerPicture) : fingerPicture,
                          camera ? IntakeRig::SampleOfPicture(emptyPicture) : emptyPicture};
  const Bytes* pictures[] = {&fingerPicture, &emptyPicture};
  // For each of the two pictures, geometry and mode: the report lists a frame may give.
  std::vector<std::vector<Report>> allowed[2][2][kModes];
  for (int p = 0; p < 2; ++p) {
    for (int gi = 0; gi < 2; ++gi) {
      const Geometry& g = geometries[gi];
      // An inverting reader's sensor shows the finger inverted; these frames are not meant to
      // be told apart by it, only to give different images per geometry.
      const Bytes window = windowOf(*pictures[p], g);
      const Bytes corrected = test::RefCorrected(window, g, 8, {});
      allowed[p][gi][kNormal] = {
          {},
          {Code(3)},
          {Code(2), Image(g.canvasWidth, g.canvasHeight, test::RefAccepted(window, g))}};
      allowed[p][gi][kCorrected] = {
          {camera ? Image(g.correctedWidth, g.correctedHeight,
                          test::RefFlip(corrected, g.correctedWidth, g.correctedHeight))
                  : Image(g.canvasWidth, g.canvasHeight,
                          test::RefPlace(corrected, g.correctedWidth, g.correctedHeight,
                                         g.canvasWidth, g.canvasHeight, 0))}};
      allowed[p][gi][kRawWindow] = {
          {Image(g.cropWidth, static_cast<int32_t>(g.cropHeight), window)}};
      allowed[p][gi][kFullFrame] = {{Image(kRawFrameWidth, kRawFrameHeight, *pictures[p])}};
    }
  }

  rig.StartCapture();
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread client;
  // Stops and joins the client thread however the test ends.
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joiner() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{done, client};
  client = std::thread([&] {
    // As the control calls do it: the switches being cleared first, then the one being set; a
    // whole new geometry now and then.
    for (int k = 0; !done.load(); ++k) {
      const int mode = k % kModes;
      rig.device.modeRawWindow.store(0);
      rig.device.modeCorrected.store(0);
      rig.device.modeFullFrame.store(0);
      if (mode == kRawWindow) rig.device.modeRawWindow.store(1);
      if (mode == kCorrected) rig.device.modeCorrected.store(1);
      if (mode == kFullFrame) rig.device.modeFullFrame.store(1);
      if (k % 3 == 0) rig.device.geometry.Publish(geometries[(k / 3) % 2]);
      changes.fetch_add(1);
      std::this_thread::yield();
    }
  });

  // (geometry, mode) -> frames that reported something. Whole frames look alike with both
  // geometries, so at most seven pairs can be told apart.
  std::map<std::pair<int, int>, int> seen;
  int frame = 0;
  for (; frame < 4000 && (frame < 200 || seen.size() < 6); ++frame) {
    const int p = (frame / 2) % 2;  // finger, finger, empty, empty, ...
    rig.Process(frames[p]);
    const std::vector<Report> reports = rig.Take();
    bool matched = false;
    for (int gi = 0; gi < 2 && !matched; ++gi) {
      for (int m = 0; m < kModes && !matched; ++m) {
        for (const auto& list : allowed[p][gi][m]) {
          if (SameReports(reports, list)) {
            matched = true;
            if (!reports.empty()) ++seen[{gi, m}];
            break;
          }
        }
      }
    }
    ASSERT_TRUE(matched) << "frame " << frame << " reported " << test::Describe(reports);
  }
  done = true;
  client.join();
  EXPECT_GT(changes.load(), 0);
  // Frames were processed in several modes with both geometries.
  std::string combos;
  for (const auto& [key, count] : seen) {
    combos += " g" + std::to_string(key.first) + "m" + std::to_string(key.second) + ":" +
              std::to_string(count);
  }
  EXPECT_GE(seen.size(), 4u) << "frames: " << frame << combos;
}

INSTANTIATE_TEST_SUITE_P(Intakes, ModesAndGeometriesFromAnotherThread,
                         testing::Values(ReaderKind::Camera, ReaderKind::UsbKind1),
                         [](const testing::TestParamInfo<ReaderKind>& param) {
                           return std::string(ReaderKindName(param.param));
                         });

}  // namespace
}  // namespace sivrek
