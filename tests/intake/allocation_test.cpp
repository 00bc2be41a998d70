// The intakes' per-frame path allocates nothing: every frame, in every delivery mode, with the
// detector accepting, holding and losing a finger, works in the buffers taken when the reader was
// opened. This executable counts the allocations made through the global operator new while
// frames are processed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "intake/intake_rig.h"

#include "support/counting_allocator.h"

namespace sivrek {
namespace {

using test::Bytes;
using test::IntakeRig;
using test::ReaderSetup;

struct AllocationCase {
  const char* name;
  ReaderKind transport;
  bool quad;
};

class IntakeFramePath : public testing::TestWithParam<AllocationCase> {};

TEST_P(IntakeFramePath, AllocatesNothing) {
  const AllocationCase& c = GetParam();
  const long start = test::AllocationsSoFar();
  { FrameBuffers counted; }
  ASSERT_GT(test::AllocationsSoFar() - start, 0);  // the counter sees the library's allocations

  ReaderSetup setup;
  setup.transport = c.transport;
  // Every step at work: raw half turn (layout 7), inversion, the background filter, the half
  // turn of the corrected image.
  setup.inputs = c.quad ? test::QuadReaderFor(c.transport, 300 | kInvertBit | kRawOrientationBit)
                        : test::DefaultReader(c.transport, 0x0821, kInvertBit | kRawOrientationBit);
  setup.version = 7;
  IntakeRig rig(setup);
  ASSERT_EQ(rig.geometryValid, 1);
  rig.device.FilterBackground.store(1);
  rig.device.VerticalCorrected.store(1);
  rig.device.MirrorCorrected.store(1);
  rig.device.ForceCheckFingerLeave.store(1);
  std::array<int, 4> codes{};
  rig.StartCapture([&codes](int32_t code, int32_t, int32_t, int32_t, int32_t, const uint8_t*) {
    if (code >= 0 && code < 4) ++codes[static_cast<std::size_t>(code)];
    return 0;
  });
  const Bytes empty = rig.Raw(test::Inverted(test::EmptyWindow(rig.W(), rig.H(), 1)), 55);
  const Bytes finger = rig.Raw(test::Inverted(test::FingerWindow(rig.W(), rig.H(), 2)), 55);
  const Bytes held = rig.Raw(test::Inverted(test::FingerWindow(rig.W(), rig.H(), 3, 35)), 55);
  const Bytes moved = rig.Raw(test::Inverted(test::FingerWindow(rig.W(), rig.H(), 4, 50, 4)), 55);
  Geometry shifted = rig.geometry;
  ASSERT_EQ(SetCropWindow(shifted, static_cast<uint16_t>(shifted.cropX), 0,
                          static_cast<uint16_t>(shifted.cropWidth),
                          static_cast<uint16_t>(shifted.cropHeight), nullptr),
            1);

  // Once before counting: the QuadMap table is built on the first corrected frame.
  rig.ProcessWindow(test::Inverted(test::EmptyWindow(rig.W(), rig.H(), 5)));
  rig.Process(finger);
  const long before = test::AllocationsSoFar();
  const struct {
    const Bytes* frame;
    uint8_t corrected, rawWindow, fullFrame;
  } frames[] = {
      {&empty, 0, 0, 0},  {&held, 0, 0, 0},  {&empty, 0, 0, 0},  {&finger, 0, 0, 0},
      {&finger, 0, 0, 0}, {&moved, 0, 0, 0}, {&empty, 1, 0, 0},  {&finger, 0, 1, 0},
      {&finger, 0, 0, 1}, {&empty, 0, 0, 0}, {&finger, 0, 0, 0},
  };
  for (const auto& f : frames) {
    rig.SetMode(f.corrected, f.rawWindow, f.fullFrame);
    rig.Process(*f.frame);
  }
  rig.device.geometry.Publish(shifted);  // publishing allocates nothing either
  rig.SetMode(0, 0, 0);
  rig.Process(finger);
  if (rig.usb) rig.usb->NoFrame();
  EXPECT_EQ(test::AllocationsSoFar() - before, 0);
  // The frames did go the whole way: fingers accepted and lifted, images handed out.
  EXPECT_GE(codes[kActionFingerPlaced], 2);
  EXPECT_GE(codes[kActionFingerLifted], c.transport == ReaderKind::UsbKind2 ? 1 : 2);
  EXPECT_GE(codes[kActionImage], 5);
}

INSTANTIATE_TEST_SUITE_P(Intakes, IntakeFramePath,
                         testing::Values(AllocationCase{"camera", ReaderKind::Camera, false},
                                         AllocationCase{"camera_quad", ReaderKind::Camera, true},
                                         AllocationCase{"usb1", ReaderKind::UsbKind1, false},
                                         AllocationCase{"usb1_quad", ReaderKind::UsbKind1, true},
                                         AllocationCase{"usb2", ReaderKind::UsbKind2, false}),
                         [](const testing::TestParamInfo<AllocationCase>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace sivrek
