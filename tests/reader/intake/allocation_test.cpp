// The intakes' per-frame path allocates nothing: every frame, in every delivery mode, with the
// detector accepting, holding and losing a finger, works in the buffers taken when the reader was
// opened. This executable counts the allocations made through the global operator new while
// frames are processed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/sensor_state.h"
#include "core/supervisor.h"
#include "device/reader_image.h"
#include "device/usb_transport.h"
#include "emulator/usb/emulated_usb_library.h"
#include "emulator/usb/usb_reader_firmware.h"
#include "log/diagnostic_log.h"
#include "reader/intake/intake_rig.h"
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

// The whole way of an accepted image into the queue: the intake reports through the host's own
// frame-result callback into the sensor state, whose image slots capture start took. Twelve
// images, more than the queue holds, with a client fetching some of them: nothing is allocated.
TEST_P(IntakeFramePath, AcceptedImagesReachTheQueueWithoutAllocating) {
  const AllocationCase& c = GetParam();
  ReaderSetup setup;
  setup.transport = c.transport;
  setup.inputs = c.quad ? test::QuadReaderFor(c.transport) : test::DefaultReader(c.transport);
  IntakeRig rig(setup);
  ASSERT_EQ(rig.geometryValid, 1);
  test::ManualClock clock;
  DiagnosticLog log(clock, "unused-log.txt");
  SensorState state(log);
  state.ReserveImageSlots();
  rig.StartCapture([&state](int32_t code, int32_t context, int32_t width, int32_t height,
                            int32_t fixed, const uint8_t* data) {
    return FrameResultCallback(state, code, context, width, height, fixed, data);
  });
  const Bytes empty = rig.Raw(test::EmptyWindow(rig.W(), rig.H(), 1));
  const Bytes finger = rig.Raw(test::FingerWindow(rig.W(), rig.H(), 2));
  rig.Process(empty);  // the first frame builds the geometry's tables
  rig.Process(finger);
  rig.Process(empty);

  const long before = test::AllocationsSoFar();
  for (int image = 0; image < 12; ++image) {
    rig.Process(finger);
    if (c.transport != ReaderKind::UsbKind2) rig.Process(empty);  // lifted, for the next finger
    if (image % 3 == 0) state.RemoveAction();                     // a client fetches now and then
  }
  EXPECT_EQ(test::AllocationsSoFar() - before, 0);
  const std::vector<ActionLink> queued = state.SnapshotActions();
  ASSERT_EQ(queued.size(), static_cast<std::size_t>(kActionQueueBound));
  int images = 0;
  for (const ActionLink& a : queued) {
    if (a.code != kActionImage) continue;
    ++images;
    EXPECT_EQ(a.dataSize, rig.geometry.canvasWidth * rig.geometry.canvasHeight);
    EXPECT_EQ(a.data, test::RefAccepted(test::FingerWindow(rig.W(), rig.H(), 2), rig.geometry));
  }
  EXPECT_GE(images, 1);
}

// Frame reads of a USB capture through the transport on the emulated bus allocate nothing in the
// transport after the first read, which sets up the capture's transfer. What the emulated bus
// and reader allocate on their side of each transfer is measured with a transport that sets up
// a transfer per read, the way it was done before, and is the same for both.
TEST(UsbFrameRead, AllocatesNothingAfterTheFirst) {
  test::ManualClock clock;
  emulator::EmulatedUsbLibrary bus(clock);
  bus.Plug(std::make_shared<emulator::UsbReaderFirmware>(
      emulator::UsbReaderConfig::Kind1(test::PlausibleReaderImage())));
  UsbTransport transport(bus);
  ASSERT_EQ(transport.QvFPI_Init(), 1);
  ASSERT_EQ(transport.QvFPI_Open(), 0);
  std::vector<uint8_t> frame(307200);
  ASSERT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), 0);
  constexpr int kReads = 20;
  long reuse = test::AllocationsSoFar();
  for (int i = 0; i < kReads; ++i)
    ASSERT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), 0);
  reuse = test::AllocationsSoFar() - reuse;
  long fresh = test::AllocationsSoFar();
  for (int i = 0; i < kReads; ++i) {
    transport.releaseFrameTransfer();
    ASSERT_EQ(transport.readBulkFrame(FrameTrigger::frameTriggerOut, frame), 0);
  }
  fresh = test::AllocationsSoFar() - fresh;
  EXPECT_EQ(transport.frameTransfersSetUp(), static_cast<uint64_t>(1 + kReads));
  // A transfer set up per read costs at least one allocation per read; reusing one costs none
  // beyond what the emulated side does in both cases.
  EXPECT_GE(fresh - reuse, kReads);
  std::printf(
      "allocations per frame read: %.2f (emulated bus and reader side), %.2f with a transfer per "
      "read\n",
      static_cast<double>(reuse) / kReads, static_cast<double>(fresh) / kReads);
}

}  // namespace
}  // namespace sivrek
