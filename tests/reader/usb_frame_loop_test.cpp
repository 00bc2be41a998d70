// The USB frame loop and its turns on the bus with the information requests. The protocol is
// driven step by step on a manual clock (its thread side by hand), then run on the real clock
// with the loop's own thread: the turns come in order, a pass goes by between any two of them,
// and a stopping host ends the thread.
#include "reader/usb_frame_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/host.h"
#include "emulator/usb/emulated_usb_library.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

using Steady = std::chrono::steady_clock;

// ---------------------------------------------------------------- the protocol, step by step

class BusTurnsTest : public ::testing::Test {
 protected:
  // Takes a turn and answers how long it took to get it, in the clock's milliseconds; the turn is
  // given back at once unless `keep` takes it.
  uint32_t DelayOfTurn(std::optional<FrameBusTurns::BusTurn>* keep = nullptr) {
    const uint32_t start = clock.TickCount();
    FrameBusTurns::BusTurn turn = turns.TakeBus();
    const uint32_t delay = clock.TickCount() - start;
    EXPECT_TRUE(turns.paused());
    if (keep != nullptr) keep->emplace(std::move(turn));
    return delay;
  }

  // Runs `step` once the clock has moved `ms` on from now, within a wait of the code under test.
  void At(uint32_t ms, std::function<void()> step) {
    const uint32_t start = clock.TickCount();
    clock.OnSleep([start, ms, step = std::move(step)](uint32_t now) {
      if (now - start == ms) step();
    });
  }

  test::ManualClock clock;
  FrameBusTurns turns{clock};
};

TEST_F(BusTurnsTest, WithoutAThreadATurnOnlyRaisesThePause) {
  EXPECT_EQ(DelayOfTurn(), 0u);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_FALSE(turns.paused());
  // Overlapping turns share the pause: it drops only when the last of them ends.
  {
    FrameBusTurns::BusTurn first = turns.TakeBus();
    EXPECT_FALSE(first.inLine());
    {
      FrameBusTurns::BusTurn second = turns.TakeBus();
      EXPECT_EQ(turns.requestsInProgress(), 2);
    }
    EXPECT_TRUE(turns.paused());
    EXPECT_EQ(turns.requestsInProgress(), 1);
  }
  EXPECT_FALSE(turns.paused());
  EXPECT_EQ(turns.requestsInProgress(), 0);
  // A thread that starts meanwhile does not begin a transfer under the turn.
  {
    FrameBusTurns::BusTurn held = turns.TakeBus();
    turns.Begin();
    EXPECT_FALSE(turns.EnterPass());
  }
  EXPECT_TRUE(turns.EnterPass());
}

TEST_F(BusTurnsTest, TheTurnWaitsForTheThreadInAPassToRest) {
  turns.Begin();
  ASSERT_TRUE(turns.EnterPass());
  At(120, [this] {
    turns.LeavePass();
    turns.Resting();
  });
  EXPECT_EQ(DelayOfTurn(), 120u);
  for (uint32_t step : clock.Sleeps()) EXPECT_LE(step, kFramePassPollMs);
  EXPECT_FALSE(turns.paused());
}

// A thread between two passes looks at the pause before its next transfer: the turn need not
// wait for its rest. One that sees the pause stays out of the bus, and rests again.
TEST_F(BusTurnsTest, AThreadBetweenPassesLetsTheTurnGoAtOnce) {
  turns.Begin();
  std::optional<FrameBusTurns::BusTurn> held;
  EXPECT_EQ(DelayOfTurn(&held), 0u);
  EXPECT_FALSE(turns.EnterPass());
  held.reset();
  // The next turn waits for a pass since the last one ended, then for the thread between passes:
  // the thread in a pass ends it 30 ms on and goes on into the next, which it ends 60 ms later.
  ASSERT_TRUE(turns.EnterPass());
  At(30, [this] {
    turns.LeavePass();
    ASSERT_TRUE(turns.EnterPass());
    At(60, [this] { turns.LeavePass(); });
  });
  EXPECT_EQ(DelayOfTurn(), 90u);
}

// The thread signals at every rest, also when nobody waits. A signal left from before the turn says
// nothing of the pass the thread may be in now, so the turn waits for a new one.
TEST_F(BusTurnsTest, ARestFromBeforeTheTurnDoesNotCount) {
  turns.Begin();
  turns.Resting();
  ASSERT_TRUE(turns.EnterPass());
  At(80, [this] { turns.Resting(); });
  EXPECT_EQ(DelayOfTurn(), 80u);
}

TEST_F(BusTurnsTest, AThreadThatDoesNotAnswerIsWaitedFor500msAndNoMore) {
  turns.Begin();
  ASSERT_TRUE(turns.EnterPass());
  EXPECT_EQ(DelayOfTurn(), kFramePassWaitMs);
  for (uint32_t step : clock.Sleeps()) EXPECT_LE(step, kFramePassPollMs);
  // The next turn waits as long for the thread to make a pass, and as long again for its rest.
  EXPECT_EQ(DelayOfTurn(), 2 * kFramePassWaitMs);
  // A thread that has ended holds no turn up at all.
  turns.End();
  EXPECT_EQ(DelayOfTurn(), 0u);
  EXPECT_FALSE(turns.paused());
}

TEST_F(BusTurnsTest, AThreadThatEndsReleasesAWaitingTurn) {
  turns.Begin();
  ASSERT_TRUE(turns.EnterPass());
  At(40, [this] { turns.End(); });
  EXPECT_EQ(DelayOfTurn(), 40u);
}

// A new capture forgets the turns of the last: its first turn waits for no pass.
TEST_F(BusTurnsTest, BeginForgetsTheLastCapturesTurns) {
  turns.Begin();
  EXPECT_EQ(DelayOfTurn(), 0u);
  turns.End();
  turns.Begin();
  EXPECT_EQ(DelayOfTurn(), 0u);
}

TEST(AutoResetEvent, ReleasesOneWaitPerSignalWhileOpen) {
  AutoResetEvent event;
  event.Signal();
  EXPECT_FALSE(event.TryWait());  // closed: signals are ignored
  event.Open();
  event.Signal();
  event.Signal();
  EXPECT_TRUE(event.TryWait());
  EXPECT_FALSE(event.TryWait());  // auto-reset: one release for both signals
  event.Signal();
  event.Close();
  EXPECT_FALSE(event.TryWait());  // closing drops the pending signal
}

// ---------------------------------------------------------------- the loop on the real clock

// A frame loop over an emulated bus with no reader on it: the passes are the test's own.
class FrameLoopRig {
 public:
  explicit FrameLoopRig(Clock& clock)
      : host(clock, dir_.file("QvFingerLog.txt")),
        bus_(clock),
        transport_(bus_),
        loop(clock, transport_, host.state, suspended) {}

 private:
  test::TempDir dir_;

 public:
  Host host;
  SensorState& state = host.state;

 private:
  emulator::EmulatedUsbLibrary bus_;
  UsbTransport transport_;

 public:
  std::atomic<int32_t> suspended{0};
  UsbFrameLoop loop;
};

// A pass that spends `wireMs` on the bus, and the requests' use of it: either side notes when it
// finds the other on the bus. (A request that has raised the pause but still waits for the thread
// to rest is not on the bus yet.)
struct CountingPass {
  explicit CountingPass(Clock& passClock, FrameBusTurns& loopTurns, uint32_t onTheWireMs = 20)
      : clock(passClock), turns(loopTurns), wireMs(onTheWireMs) {}
  void operator()() {
    passOnBus = true;
    if (requestsOnBus.load() != 0) ++overlaps;
    clock.Sleep(wireMs);
    passOnBus = false;
    ++passes;
  }
  // A request's use of the bus during its turn.
  void RequestUses(std::chrono::milliseconds serviceTime) {
    ++requestsOnBus;
    if (passOnBus.load()) ++overlaps;
    std::this_thread::sleep_for(serviceTime);
    if (passOnBus.load()) ++overlaps;
    --requestsOnBus;
  }
  Clock& clock;
  FrameBusTurns& turns;
  uint32_t wireMs;
  std::atomic<int> passes{0};
  std::atomic<bool> passOnBus{false};
  std::atomic<int> requestsOnBus{0};
  std::atomic<int> overlaps{0};
};

int FramesIn(std::chrono::milliseconds span, const CountingPass& pass) {
  const int before = pass.passes.load();
  std::this_thread::sleep_for(span);
  return pass.passes.load() - before;
}

TEST(UsbFrameLoop, TurnsAreServedInTheOrderTheyCame) {
  FrameLoopRig rig(SystemClock());
  CountingPass pass(SystemClock(), rig.loop.turns());
  rig.loop.Start([&] { pass(); });
  std::mutex lock;
  std::vector<int> served;
  std::vector<std::thread> requests;
  {
    FrameBusTurns::BusTurn first = rig.loop.TakeBus();
    ASSERT_TRUE(first.inLine());
    EXPECT_FALSE(pass.passOnBus.load());
    // The requests come one after another while the first holds the bus.
    for (int r = 0; r < 6; ++r) {
      requests.emplace_back([&, r] {
        const FrameBusTurns::BusTurn turn = rig.loop.TakeBus();
        pass.RequestUses(std::chrono::milliseconds(2));
        std::lock_guard guard(lock);
        served.push_back(r);
      });
      while (rig.loop.turns().requestsWaiting() != r + 1) std::this_thread::yield();
    }
  }
  for (auto& t : requests) t.join();
  rig.loop.Stop();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(pass.overlaps.load(), 0);
  // A pass went by between every two turns.
  EXPECT_GE(pass.passes.load(), 6);
}

// Eight requesters asking back to back, each turn holding the bus a few milliseconds as an EEPROM
// text read does: the frames keep coming at more than half their rate without requests, and no
// request waits longer than the seven before it in line take (each a pass and its own time) and
// one pass more. A turn that a requester can take twice while another waits fails this.
TEST(UsbFrameLoop, BackToBackRequestsAreServedFairlyAndLeaveTheFramesTheirPasses) {
  FrameLoopRig rig(SystemClock());
  CountingPass pass(SystemClock(), rig.loop.turns());
  rig.loop.Start([&] { pass(); });
  const int unloaded = FramesIn(std::chrono::milliseconds(1200), pass);

  constexpr int kRequesters = 8;
  constexpr auto kServiceTime = std::chrono::milliseconds(4);
  std::atomic<bool> asking{true};
  std::atomic<int> turnsTaken{0};
  std::atomic<int64_t> longestWaitUs{0};
  std::vector<std::thread> requesters;
  for (int r = 0; r < kRequesters; ++r) {
    requesters.emplace_back([&] {
      while (asking.load()) {
        const auto asked = Steady::now();
        const FrameBusTurns::BusTurn turn = rig.loop.TakeBus();
        const int64_t waited =
            std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - asked).count();
        int64_t longest = longestWaitUs.load();
        while (waited > longest && !longestWaitUs.compare_exchange_weak(longest, waited)) {
        }
        pass.RequestUses(kServiceTime);
        ++turnsTaken;
      }
    });
  }
  // The first turns of each requester go by before the span is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto loadedFrom = Steady::now();
  const int turnsBefore = turnsTaken.load();
  const int loaded = FramesIn(std::chrono::milliseconds(2400), pass);
  const auto loadedFor = Steady::now() - loadedFrom;
  const int turnsIn = turnsTaken.load() - turnsBefore;
  asking = false;
  for (auto& t : requesters) t.join();
  rig.loop.Stop();

  ASSERT_GT(unloaded, 0);
  EXPECT_EQ(pass.overlaps.load(), 0);
  // Twice as long a span loaded as unloaded: at least half the rate is at least as many frames.
  EXPECT_GE(loaded, unloaded) << "unloaded " << unloaded << " in 1.2 s, loaded " << loaded
                              << " in 2.4 s";
  ASSERT_GT(turnsIn, kRequesters);
  // The time one turn takes under this load, a pass between turns included.
  const auto perTurnUs =
      std::chrono::duration_cast<std::chrono::microseconds>(loadedFor).count() / turnsIn;
  // One pass more, and one again for the scheduling of a loaded machine.
  const int64_t passUs = (20 + kFramePassPauseMs) * 1000;
  EXPECT_LE(longestWaitUs.load(), kRequesters * perTurnUs + 2 * passUs)
      << "per turn " << perTurnUs << " us, " << turnsIn << " turns";
}

TEST(UsbFrameLoop, NoPassWhileTheSystemSleeps) {
  FrameLoopRig rig(SystemClock());
  CountingPass pass(SystemClock(), rig.loop.turns());
  rig.suspended = 1;
  rig.loop.Start([&] { pass(); });
  EXPECT_EQ(FramesIn(std::chrono::milliseconds(300), pass), 0);
  rig.suspended = 0;
  const auto until = Steady::now() + std::chrono::seconds(5);
  while (pass.passes.load() == 0 && Steady::now() < until) std::this_thread::yield();
  EXPECT_GT(pass.passes.load(), 0);
  rig.loop.Stop();
}

// A stopping host ends every wait of its clock at once; the thread then leaves instead of making
// pass after pass without rest until the stop path reaches it. Here the clock is a manual one,
// whose sleeps also return at once.
TEST(UsbFrameLoop, TheThreadEndsOnceTheHostStops) {
  test::ManualClock clock;
  FrameLoopRig rig(clock);
  CountingPass pass(clock, rig.loop.turns(), 0);
  rig.loop.Start([&] { pass(); });
  while (pass.passes.load() < 10) std::this_thread::yield();
  rig.state.sensor.openState.store(kOpenStop);
  // The thread is not asked to stop: it sees the host stopping by itself.
  const auto until = Steady::now() + std::chrono::seconds(5);
  int last = -1;
  while (Steady::now() < until) {
    const int now = pass.passes.load();
    if (now == last) break;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(FramesIn(std::chrono::milliseconds(100), pass), 0);
  rig.loop.Stop();
  EXPECT_FALSE(rig.loop.running());
}

}  // namespace
}  // namespace sivrek
