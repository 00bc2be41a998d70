// Information requests through the controls take turns with the USB frame loop: items that need
// the bus hold a bus turn for the whole request, the others never take one; while capture runs, no
// request meets a frame read, and the frame loop sends the queued auxiliary controls between its
// passes. The turn protocol itself is tested in tests/reader/usb_frame_loop_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "controls/reader_controls.h"
#include "device/usb_reader_protocol.h"
#include "reader_rig.h"

namespace sivrek {
namespace {

using test::GuardedExchange;

using test::ReaderRig;
using test::WordBlock;

// Items answered from the record never touch the bus: they take no turn, however busy the frame
// loop is (here a thread that is in a pass and does not answer).
TEST(FrameTurns, ItemsWithoutTheBusTakeNoTurn) {
  ReaderRig rig{ReaderKind::UsbKind1};
  FrameBusTurns& turns = rig.frameLoop.turns();
  turns.Begin();
  ASSERT_TRUE(turns.EnterPass());
  for (const int32_t item : kItemsWithoutBus) {
    SCOPED_TRACE(item);
    rig.manualClock.ClearSleeps();
    rig.observedMemory.onRequest = [&](bool, int32_t) { ADD_FAILURE() << "a bus request"; };
    GuardedExchange exchange;
    EXPECT_GT(rig.Info(item, exchange.buffer()), 0);
    EXPECT_TRUE(rig.manualClock.Sleeps().empty());
    EXPECT_FALSE(turns.paused());
  }
  EXPECT_FALSE(ItemNeedsBus(kInfoConstantTwo));
  for (const int32_t item : {kInfoParamBlock, kInfoEepromText, kInfoRawRead}) {
    EXPECT_TRUE(ItemNeedsBus(item)) << item;
  }
  // An item that needs the bus holds the pause over every one of its reads, and only then.
  std::vector<bool> pauseSeen;
  rig.observedMemory.onRequest = [&](bool, int32_t) { pauseSeen.push_back(turns.paused()); };
  turns.LeavePass();
  GuardedExchange exchange;
  EXPECT_EQ(rig.Info(kInfoParamBlock, exchange.buffer()), 30);
  EXPECT_EQ(exchange.Bytes(0, 30), rig.EepromBytes(59, 30));
  ASSERT_EQ(pauseSeen.size(), 30u);
  for (bool p : pauseSeen) EXPECT_TRUE(p);
  EXPECT_FALSE(turns.paused());
  turns.End();
}

// Two clients asking at once: the one that finishes first does not lift the pause under the
// other, which is still using the bus.
TEST(FrameTurns, AnOverlappingRequestKeepsThePause) {
  ReaderRig rig{ReaderKind::UsbKind1};
  std::vector<bool> pauseSeen;
  std::mutex lock;
  std::condition_variable changed;
  bool longRequestOnBus = false;
  bool shortRequestDone = false;
  rig.observedMemory.onRequest = [&](bool, int32_t) {
    std::unique_lock guard(lock);
    if (!longRequestOnBus) {
      longRequestOnBus = true;
      changed.notify_all();
      changed.wait(guard, [&] { return shortRequestDone; });
    }
    pauseSeen.push_back(rig.frameLoop.turns().paused());
  };
  std::thread longRequest([&] {
    GuardedExchange exchange;
    EXPECT_EQ(rig.Info(kInfoParamBlock, exchange.buffer()), 30);
  });
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return longRequestOnBus; });
  }
  GuardedExchange exchange;
  EXPECT_EQ(rig.Info(kInfoSensorExposure, exchange.buffer()), 1);
  EXPECT_TRUE(rig.frameLoop.turns().paused());
  {
    std::lock_guard guard(lock);
    shortRequestDone = true;
  }
  changed.notify_all();
  longRequest.join();
  ASSERT_EQ(pauseSeen.size(), 30u);
  for (bool p : pauseSeen) EXPECT_TRUE(p);
  EXPECT_FALSE(rig.frameLoop.turns().paused());
}

// The frame loop as the capture start runs it on a USB reader, on the real clock: each pass reads
// one frame over the bulk endpoint. It notes every memory request that arrives while one of its
// frame reads is in flight. The emulated bus hands a frame over at once; a real one spends about
// 20 ms on the wire, and the read is held open that long.
class FrameThreadOnTheBus {
 public:
  static constexpr uint32_t kFrameOnTheWireMs = 20;

  explicit FrameThreadOnTheBus(ReaderRig& rig) : rig_(rig) {
    ReaderDevice& d = rig_.device();
    frame_.resize(d.libusbType == kTransportUsbKind2 ? kUsbKind2FrameSize : kUsbKind1FrameSize);
    rig_.observedMemory.onRequest = [this](bool, int32_t) {
      ++requests_;
      if (inFrameRead_.load()) ++overlaps_;
    };
    const FrameTrigger trigger = d.libusbType == kTransportUsbKind1 ? FrameTrigger::frameTriggerOut
                                                                    : FrameTrigger::frameTriggerIn;
    rig_.frameLoop.Start([this, trigger] {
      inFrameRead_ = true;
      if (rig_.transport().readBulkFrame(trigger, frame_) == 0) ++frames_;
      rig_.clock().Sleep(kFrameOnTheWireMs);
      inFrameRead_ = false;
    });
  }
  ~FrameThreadOnTheBus() { Stop(); }

  void Stop() { rig_.frameLoop.Stop(); }

  int overlaps() const { return overlaps_.load(); }
  int requests() const { return requests_.load(); }
  int frames() const { return frames_.load(); }

 private:
  ReaderRig& rig_;
  std::vector<uint8_t> frame_;
  std::atomic<bool> inFrameRead_{false};
  std::atomic<int> overlaps_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> frames_{0};
};

class CaptureTurnsTest : public ::testing::TestWithParam<ReaderKind> {
 protected:
  ReaderRig rig{GetParam(), emulator::BuildEepromImage(), &SystemClock()};
};

INSTANTIATE_TEST_SUITE_P(UsbKinds, CaptureTurnsTest,
                         ::testing::Values(ReaderKind::UsbKind1, ReaderKind::UsbKind2),
                         test::KindParamName);

TEST_P(CaptureTurnsTest, RequestsDuringCaptureNeverMeetAFrameRead) {
  const std::vector<uint8_t> block = rig.EepromBytes(59, 30);
  const std::vector<uint8_t> raw = rig.EepromBytes(200, 8);
  FrameThreadOnTheBus frameThread(rig);

  // Three controls queued during capture reach the reader one per pass, oldest first.
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x000301), 0);
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x0002FF), 0);
  EXPECT_EQ(rig.Apply(kControlAuxOutput, 0x000507), 0);

  auto client = [&] {
    for (int round = 0; round < 3; ++round) {
      GuardedExchange params;
      EXPECT_EQ(rig.Info(kInfoParamBlock, params.buffer()), 30);
      EXPECT_EQ(params.Bytes(0, 30), block);
      GuardedExchange text;
      EXPECT_EQ(rig.Info(kInfoEepromText, text.buffer()), 22);
      GuardedExchange rawRead(WordBlock({200, 0, 8}));
      EXPECT_EQ(rig.Info(kInfoRawRead, rawRead.buffer()), 14);
      EXPECT_EQ(rawRead.Bytes(6, 8), raw);
    }
  };
  std::thread first(client);
  std::thread second(client);
  first.join();
  second.join();
  // Let the frame thread make passes of its own once the clients are done.
  SystemClock().Sleep(450);
  frameThread.Stop();

  EXPECT_GT(frameThread.requests(), 0);
  EXPECT_EQ(frameThread.overlaps(), 0);
  EXPECT_GT(frameThread.frames(), 0);
  EXPECT_FALSE(rig.frameLoop.turns().paused());
  EXPECT_EQ(rig.firmware().AuxHistory(),
            (std::vector<std::pair<uint8_t, uint8_t>>{{1, 1}, {0, 1}, {2, 7}}));
}

// Clients asking back to back, several at once, cannot keep the frames from coming: between two
// requests that need the bus the frame thread completes a pass, and items that do not need the
// bus never pause it.
TEST_P(CaptureTurnsTest, BackToBackRequestsLetAFramePassGoByBetweenThem) {
  FrameThreadOnTheBus frameThread(rig);
  std::atomic<bool> asking{true};
  std::atomic<int> busRequests{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      while (asking.load()) {
        GuardedExchange exchange;
        if (c % 2 == 0) {
          EXPECT_EQ(rig.Info(kInfoParamBlock, exchange.buffer()), 30);
          ++busRequests;
        } else {
          EXPECT_EQ(rig.Info(kInfoConstantTwo, exchange.buffer()), 1);
        }
      }
    });
  }
  SystemClock().Sleep(1500);
  asking = false;
  for (auto& t : clients) t.join();
  const int frames = frameThread.frames();
  frameThread.Stop();
  EXPECT_EQ(frameThread.overlaps(), 0);
  EXPECT_GT(busRequests.load(), 2);
  // One pass between every two bus requests: as many frames as requests, less the first.
  EXPECT_GE(frames, busRequests.load() - 1);
  EXPECT_FALSE(rig.frameLoop.turns().paused());
}

}  // namespace
}  // namespace sivrek
