// Information requests take turns with the USB frame thread: infoPause is 1 while a request is
// in progress, and while the thread runs a request waits (at most 500 ms, through the clock) for
// the thread's frameEvent before it touches the bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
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

class FrameTurnsTest : public ::testing::Test {
 protected:
  FrameTurnsTest() {
    device().frameEvent.Open();
    device().frameTransfer = 1;  // the thread is in a pass over the bus unless a test says not
    rig.observedMemory.onRequest = [this](bool, int32_t) {
      if (!firstRequestAt) firstRequestAt = rig.manualClock.TickCount();
      pauseSeen.push_back(device().infoPause.load());
    };
  }

  ReaderDevice& device() { return rig.device(); }

  // Asks for item 205 (30 EEPROM reads over the bus) and answers when its first read was made,
  // counted from the request's start.
  uint32_t BusDelayOfParamBlockItem() {
    firstRequestAt.reset();
    pauseSeen.clear();
    const uint32_t start = rig.manualClock.TickCount();
    GuardedExchange exchange;
    EXPECT_EQ(rig.Info(kInfoParamBlock, exchange.buffer()), 30);
    EXPECT_EQ(exchange.Bytes(0, 30), rig.EepromBytes(59, 30));
    EXPECT_TRUE(firstRequestAt.has_value());
    return firstRequestAt.value_or(start) - start;
  }

  ReaderRig rig{ReaderKind::UsbKind1};
  std::optional<uint32_t> firstRequestAt;
  std::vector<int32_t> pauseSeen;
};

TEST_F(FrameTurnsTest, WithoutTheFrameThreadNothingWaits) {
  rig.manualClock.ClearSleeps();
  GuardedExchange exchange;
  EXPECT_EQ(rig.Info(kInfoConstantTwo, exchange.buffer()), 1);
  EXPECT_TRUE(rig.manualClock.Sleeps().empty());
  EXPECT_EQ(BusDelayOfParamBlockItem(), 0u);
  // The pause covers the whole request, and ends with it.
  ASSERT_EQ(pauseSeen.size(), 30u);
  for (int32_t p : pauseSeen) EXPECT_EQ(p, 1);
  EXPECT_EQ(device().infoPause.load(), 0);
}

TEST_F(FrameTurnsTest, TheRequestWaitsForTheThreadsSignal) {
  rig.frameThreadRunning = true;
  // The thread finishes its pass 120 ms into the request.
  const uint32_t start = rig.manualClock.TickCount();
  rig.manualClock.OnSleep([&](uint32_t now) {
    if (now - start == 120) device().frameEvent.Signal();
  });
  EXPECT_EQ(BusDelayOfParamBlockItem(), 120u);
  for (int32_t p : pauseSeen) EXPECT_EQ(p, 1);
  EXPECT_EQ(device().infoPause.load(), 0);
}

// A thread between two passes (resting after a frame) looks at the pause before its next
// transfer: the request need not wait for its signal.
TEST_F(FrameTurnsTest, AThreadBetweenPassesLetsTheRequestGoAtOnce) {
  rig.frameThreadRunning = true;
  device().frameTransfer = 0;
  EXPECT_EQ(BusDelayOfParamBlockItem(), 0u);
  for (int32_t p : pauseSeen) EXPECT_EQ(p, 1);
  // The thread ends its pass 60 ms into the request: the request goes on then.
  device().frameTransfer = 1;
  device().framePasses.fetch_add(1);
  const uint32_t start = rig.manualClock.TickCount();
  rig.manualClock.OnSleep([&](uint32_t now) {
    if (now - start == 60) device().frameTransfer = 0;
  });
  EXPECT_EQ(BusDelayOfParamBlockItem(), 60u);
}

// The thread signals after every pass, also when nobody waits. A signal left from before the
// request says nothing of the pass the thread may be in now, so the request waits for a new one.
TEST_F(FrameTurnsTest, ASignalFromBeforeTheRequestDoesNotCount) {
  rig.frameThreadRunning = true;
  device().frameEvent.Signal();
  const uint32_t start = rig.manualClock.TickCount();
  rig.manualClock.OnSleep([&](uint32_t now) {
    if (now - start == 80) device().frameEvent.Signal();
  });
  EXPECT_EQ(BusDelayOfParamBlockItem(), 80u);
}

TEST_F(FrameTurnsTest, AThreadThatDoesNotAnswerIsWaitedFor500msAndNoMore) {
  rig.frameThreadRunning = true;
  EXPECT_EQ(BusDelayOfParamBlockItem(), kFramePassWaitMs);
  for (uint32_t step : rig.manualClock.Sleeps()) EXPECT_LE(step, kFramePassPollMs);
  // The next request waits as long for the thread to make a pass, and as long again for its
  // signal: a thread that does not answer holds no request up for ever.
  rig.manualClock.ClearSleeps();
  EXPECT_EQ(BusDelayOfParamBlockItem(), 2 * kFramePassWaitMs);
  // A closed event (capture being stopped) releases no wait either.
  device().frameEvent.Close();
  device().framePasses.fetch_add(1);
  EXPECT_EQ(BusDelayOfParamBlockItem(), kFramePassWaitMs);
  EXPECT_EQ(device().infoPause.load(), 0);
}

// Items answered from the record never touch the bus: they neither pause the frame thread nor
// wait for it, however busy it is.
TEST_F(FrameTurnsTest, ItemsWithoutTheBusTakeNoPause) {
  rig.frameThreadRunning = true;
  device().infoPause = 0;
  for (const int32_t item : kItemsWithoutBus) {
    SCOPED_TRACE(item);
    rig.manualClock.ClearSleeps();
    rig.observedMemory.onRequest = [&](bool, int32_t) { ADD_FAILURE() << "a bus request"; };
    GuardedExchange exchange;
    EXPECT_GT(rig.Info(item, exchange.buffer()), 0);
    EXPECT_TRUE(rig.manualClock.Sleeps().empty());
    EXPECT_EQ(device().infoPause.load(), 0);
  }
  EXPECT_FALSE(ItemNeedsBus(kInfoConstantTwo));
  for (const int32_t item : {kInfoParamBlock, kInfoEepromText, kInfoRawRead}) {
    EXPECT_TRUE(ItemNeedsBus(item)) << item;
  }
}

TEST(InfoPauseTurns, TheFlagStaysSetUntilTheLastRequestEnds) {
  ReaderDevice a;
  ReaderDevice b;
  InfoPauseTurns turns;
  turns.Begin(a);
  turns.Begin(a);
  turns.Begin(b);
  EXPECT_EQ(a.infoPause.load(), 1);
  turns.End(a);
  EXPECT_EQ(a.infoPause.load(), 1);
  EXPECT_EQ(turns.InProgress(a), 1);
  turns.End(b);
  EXPECT_EQ(b.infoPause.load(), 0);
  EXPECT_EQ(a.infoPause.load(), 1);
  turns.End(a);
  EXPECT_EQ(a.infoPause.load(), 0);
  turns.End(a);  // an end without a begin changes nothing
  EXPECT_EQ(a.infoPause.load(), 0);
  EXPECT_EQ(turns.InProgress(a), 0);
}

// Two clients asking at once: the one that finishes first does not lift the pause under the
// other, which is still using the bus.
TEST_F(FrameTurnsTest, AnOverlappingRequestKeepsThePause) {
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
    pauseSeen.push_back(device().infoPause.load());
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
  EXPECT_EQ(device().infoPause.load(), 1);
  {
    std::lock_guard guard(lock);
    shortRequestDone = true;
  }
  changed.notify_all();
  longRequest.join();
  ASSERT_EQ(pauseSeen.size(), 30u);
  for (int32_t p : pauseSeen) EXPECT_EQ(p, 1);
  EXPECT_EQ(device().infoPause.load(), 0);
}

// A frame thread as the capture start runs it on a USB reader, on the real clock: each pass reads
// one frame over the bulk endpoint, sends at most one queued control, signals frameEvent and
// sleeps 100 ms; while infoPause is 1 it only signals every 50 ms. It notes every memory request
// that arrives while one of its frame reads is in flight. The emulated bus hands a frame over at
// once; a real one spends about 20 ms on the wire, and the read is held open that long.
class FrameThreadStandIn {
 public:
  static constexpr uint32_t kFrameOnTheWireMs = 20;

  explicit FrameThreadStandIn(ReaderRig& rig) : rig_(rig) {
    ReaderDevice& d = rig_.device();
    frame_.resize(d.libusbType == kTransportUsbKind2 ? kUsbKind2FrameSize : kUsbKind1FrameSize);
    rig_.observedMemory.onRequest = [this](bool, int32_t) {
      ++requests_;
      if (inFrameRead_.load()) ++overlaps_;
    };
    d.frameEvent.Open();
    rig_.frameThreadRunning = true;
    thread_ = std::thread([this] { Run(); });
  }
  ~FrameThreadStandIn() { Stop(); }

  void Stop() {
    rig_.frameThreadRunning = false;
    if (thread_.joinable()) thread_.join();
  }

  int overlaps() const { return overlaps_.load(); }
  int requests() const { return requests_.load(); }
  int frames() const { return frames_.load(); }

 private:
  void Run() {
    ReaderDevice& d = rig_.device();
    Clock& clock = rig_.clock();
    const FrameTrigger trigger = d.libusbType == kTransportUsbKind1 ? FrameTrigger::frameTriggerOut
                                                                    : FrameTrigger::frameTriggerIn;
    while (rig_.frameThreadRunning.load()) {
      d.frameTransfer.store(1);
      if (d.infoPause.load() == 1) {
        d.frameTransfer.store(0);
        d.frameEvent.Signal();
        clock.Sleep(50);
        continue;
      }
      inFrameRead_ = true;
      if (rig_.transport().readBulkFrame(trigger, frame_) == 0) ++frames_;
      clock.Sleep(kFrameOnTheWireMs);
      inFrameRead_ = false;
      if (auto control = rig_.host.state.TakePendingControl()) {
        rig_.transport().auxControl(control->selector, control->level);
      }
      d.framePasses.fetch_add(1);
      d.frameTransfer.store(0);
      if (!rig_.frameThreadRunning.load()) break;
      d.frameEvent.Signal();
      clock.Sleep(100);
    }
  }

  ReaderRig& rig_;
  std::vector<uint8_t> frame_;
  std::atomic<bool> inFrameRead_{false};
  std::atomic<int> overlaps_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> frames_{0};
  std::thread thread_;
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
  FrameThreadStandIn frameThread(rig);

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
  EXPECT_EQ(rig.device().infoPause.load(), 0);
  EXPECT_EQ(rig.firmware().AuxHistory(),
            (std::vector<std::pair<uint8_t, uint8_t>>{{1, 1}, {0, 1}, {2, 7}}));
}

// Clients asking back to back, several at once, cannot keep the frames from coming: between two
// requests that need the bus the frame thread completes a pass, and items that do not need the
// bus never pause it.
TEST_P(CaptureTurnsTest, BackToBackRequestsLetAFramePassGoByBetweenThem) {
  FrameThreadStandIn frameThread(rig);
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
  EXPECT_EQ(rig.device().infoPause.load(), 0);
}

}  // namespace
}  // namespace sivrek
