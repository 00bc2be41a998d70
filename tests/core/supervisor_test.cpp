#include "core/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace sivrek {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SupervisorTest : public test::CoreFixture {};

TEST_F(SupervisorTest, StartUpWithoutReaderLooksAgainOnlyAfterAWait) {
  reader.present = false;
  supervisor.RunPass();
  EXPECT_EQ(sensor.openState, kOpenNoReader);
  EXPECT_EQ(sensor.readerHandle, -1);
  for (int i = 0; i < 5; ++i) supervisor.RunPass();  // passes in the same instant: no new look
  EXPECT_THAT(reader.Calls(), ElementsAre("initVideo 0"));
  EXPECT_THAT(QueuedCodes(), IsEmpty());
}

// Runs the supervisor's own loop on the manual clock until `done` says so (checked after every
// pass) or `limitMs` of virtual time have passed, and gives the tick counts at which it called
// initVideo, counted from the start.
template <class Done>
std::vector<uint32_t> RunLoop(test::ManualClock& clock, test::ScriptedReader& reader,
                              Supervisor& supervisor, uint32_t limitMs, Done done) {
  const uint32_t start = clock.TickCount();
  std::vector<uint32_t> lookedAt;
  std::size_t calls = 0;
  auto note = [&](uint32_t now) {
    const auto all = reader.Calls();
    for (; calls < all.size(); ++calls) {
      if (all[calls].rfind("initVideo", 0) == 0) lookedAt.push_back(now - start);
    }
  };
  clock.OnSleep([&](uint32_t now) {
    // The pass before this sleep ran at the tick count the sleep began at.
    note(now - kSupervisorPassMs);
    if (done() || now - start >= limitMs) supervisor.RequestStop();
  });
  supervisor.SupervisorThread();
  clock.OnSleep(nullptr);
  return lookedAt;
}

// A reader that the first bus scan missed (still enumerating at start, say) and that sends no
// device event: it is opened at the next look, within the first step of the backoff.
TEST_F(SupervisorTest, AReaderTheFirstScanMissedIsOpenedWithinTwoSeconds) {
  reader.present = false;
  uint32_t openedAt = 0;
  const uint32_t start = clock.TickCount();
  const auto looks = RunLoop(clock, reader, supervisor, 120000, [&] {
    reader.present = true;  // from the second scan on the reader is on the bus
    if (sensor.readerHandle > 0 && openedAt == 0) openedAt = clock.TickCount() - start;
    return openedAt != 0;
  });
  ASSERT_GT(sensor.readerHandle, 0) << "never opened without a device event";
  EXPECT_LE(openedAt, 2000u);
  EXPECT_EQ(looks.size(), 2u);
  EXPECT_THAT(QueuedCodes(), ElementsAre(kActionReaderOpened));
}

// With no reader at all the looks go on for ever at the backoff's pace, never faster than the
// slowest step once it is reached, and every pass sleeps its full period (no busy loop).
TEST_F(SupervisorTest, WithNoReaderTheLooksGoOnAtTheSlowestStep) {
  reader.present = false;
  constexpr uint32_t kWatchMs = 10 * 60 * 1000;
  const auto looks = RunLoop(clock, reader, supervisor, kWatchMs, [] { return false; });
  ASSERT_GE(looks.size(), 8u);
  std::vector<uint32_t> waits;
  for (std::size_t i = 1; i < looks.size(); ++i) {
    // Rounded down to whole seconds: each wait ends on the first pass after it.
    waits.push_back((looks[i] - looks[i - 1]) / 1000 * 1000);
  }
  EXPECT_THAT(std::vector<uint32_t>(waits.begin(), waits.begin() + 5),
              ElementsAre(1000u, 2000u, 4000u, 8000u, 16000u));
  for (std::size_t i = 5; i < waits.size(); ++i) EXPECT_EQ(waits[i], 30000u) << "look " << i + 1;
  EXPECT_GE(looks.back(), kWatchMs - kOpenRetryLongestMs - kSupervisorPassMs)
      << "the looks stopped";
  const auto sleeps = clock.Sleeps();
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(),
                          [](uint32_t ms) { return ms == kSupervisorPassMs; }));
  EXPECT_EQ(sensor.openState, kOpenStop);
  EXPECT_EQ(sensor.readerHandle, -1);
  EXPECT_THAT(QueuedCodes(), IsEmpty());
}

TEST_F(SupervisorTest, PlugInOpensTheReaderAndResetsHandles) {
  reader.present = false;
  supervisor.RunPass();
  host.state.AppendLink(5);
  host.state.AppendLink(7);
  sensor.currentHandle = 7;

  reader.present = true;
  sensor.devEvent = kDeviceArrival;
  supervisor.RunPass();
  EXPECT_GT(sensor.readerHandle, 0);
  EXPECT_EQ(sensor.openState, kOpenDone);
  EXPECT_EQ(sensor.devEvent, kDeviceEventHandled);
  EXPECT_EQ(sensor.currentHandle, 0);
  EXPECT_THAT(host.state.Links(), IsEmpty());
  EXPECT_THAT(QueuedCodes(), ElementsAre(kActionReaderOpened));
  EXPECT_NE(host.AcquireReader(), nullptr);
}

TEST_F(SupervisorTest, OpenFailuresRetryOrWait) {
  // Any code but -1: retried on every pass, readerHandle stays 0.
  reader.ScriptOpens({-5, -19, -5});
  supervisor.RunPass();
  EXPECT_EQ(sensor.openState, kOpenFailedRetry);
  EXPECT_EQ(sensor.readerHandle, 0);
  supervisor.RunPass();
  supervisor.RunPass();
  EXPECT_EQ(sensor.openState, kOpenFailedRetry);
  supervisor.RunPass();  // the script is used up and the reader is present
  EXPECT_EQ(sensor.openState, kOpenDone);
  EXPECT_EQ(reader.Calls().size(), 4u);
  EXPECT_THAT(QueuedCodes(), ElementsAre(kActionReaderOpened));
}

TEST_F(SupervisorTest, ArrivalKeepsTryingUntilAnOpenSucceeds) {
  reader.present = false;
  supervisor.RunPass();  // -1: waits for an event
  reader.ScriptOpens({-1, -7, -1});
  sensor.devEvent = kDeviceArrival;
  supervisor.RunPass();
  supervisor.RunPass();
  supervisor.RunPass();
  EXPECT_EQ(sensor.devEvent, kDeviceArrival) << "only a successful open marks an arrival handled";
  reader.present = true;
  supervisor.RunPass();
  EXPECT_EQ(sensor.openState, kOpenDone);
  EXPECT_EQ(sensor.devEvent, kDeviceEventHandled);
  EXPECT_EQ(reader.Calls().size(), 5u);
}

// A reader that is there but refuses its open (-1, as a refused open request or open notice
// gives) sends no device event: it is tried again after 1 s, 2 s, 4 s ... up to 30 s, each wait
// logged, until it opens. A device event meanwhile acts on the next pass.
TEST_F(SupervisorTest, APresentReaderThatFailedToOpenIsTriedAgainLater) {
  host.log.logEnabled = 1;
  reader.ScriptOpens({-1, -1, -1, -1, -1, -1, -1, -1, -1});
  std::vector<uint32_t> triedAt;
  auto runFor = [&](uint32_t ms) {
    const uint32_t start = clock.TickCount();
    while (clock.TickCount() - start < ms) {
      const std::size_t before = reader.Calls().size();
      supervisor.RunPass();
      if (reader.Calls().size() != before) triedAt.push_back(clock.TickCount());
      clock.Advance(kSupervisorPassMs);
    }
  };
  runFor(70000);
  EXPECT_EQ(sensor.openState, kOpenNoReader);
  EXPECT_EQ(sensor.readerHandle, -1);
  ASSERT_GE(triedAt.size(), 7u);
  std::vector<uint32_t> waits;
  for (std::size_t i = 1; i < triedAt.size(); ++i) {
    // Rounded down to whole seconds: each wait ends on the first pass after it.
    waits.push_back((triedAt[i] - triedAt[i - 1]) / 1000 * 1000);
  }
  EXPECT_THAT(std::vector<uint32_t>(waits.begin(), waits.begin() + 6),
              ElementsAre(1000u, 2000u, 4000u, 8000u, 16000u, 30000u));
  const auto log = Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.find("reader present but not opened, ret=-1, next try in") !=
                                   std::string::npos;
                          }),
            static_cast<long>(triedAt.size()));

  // A device event is acted on at once, and the waits start again from 1 s.
  sensor.devEvent = kDeviceArrival;
  triedAt.clear();
  const uint32_t eventAt = clock.TickCount();
  runFor(1);
  ASSERT_EQ(triedAt.size(), 1u);
  EXPECT_EQ(triedAt[0], eventAt);
  sensor.devEvent = kDeviceEventHandled;  // as if the arrival had been an unrelated device
  runFor(40000);                          // the script runs out: the reader opens
  EXPECT_EQ(sensor.openState, kOpenDone);
  EXPECT_GT(sensor.readerHandle, 0);

  // A reader that has gone: the one attempt after its removal, then looks after 1 s, 2 s ...
  // as before, but none of them logged as a reader that is there.
  sensor.devEvent = kDeviceRemoveComplete;
  reader.present = false;
  triedAt.clear();
  const std::size_t calls = reader.Calls().size();
  const std::size_t logged = Log().size();
  runFor(4000);
  EXPECT_EQ(sensor.openState, kOpenNoReader);
  // triedAt counts every call: the release, the attempt after it, then the looks.
  ASSERT_EQ(triedAt.size(), 4u) << "the release, the attempt after it, looks after 1 s and 2 s";
  EXPECT_EQ(reader.Calls()[calls], "releaseReader #1");
  EXPECT_EQ(triedAt[1] - triedAt[0], kSupervisorPassMs);
  EXPECT_EQ((triedAt[2] - triedAt[1]) / 1000, 1u);
  EXPECT_EQ((triedAt[3] - triedAt[2]) / 1000, 2u);
  const auto after = Log();
  EXPECT_FALSE(
      std::any_of(after.begin() + static_cast<long>(logged), after.end(), [](const std::string& l) {
        return l.find("reader present but not opened") != std::string::npos;
      }));
}

TEST_F(SupervisorTest, UnplugWhileCapturing) {
  supervisor.RunPass();
  sensor.captureRequested = 1;
  supervisor.RunPass();
  EXPECT_EQ(sensor.captureRunning, 1);

  reader.present = false;
  sensor.devEvent = kDeviceRemoveComplete;
  supervisor.RunPass();
  EXPECT_EQ(sensor.readerHandle, -1);
  EXPECT_EQ(sensor.captureRunning, 0);
  EXPECT_EQ(sensor.devEvent, kDeviceRemoveComplete);
  EXPECT_EQ(host.AcquireReader(), nullptr);
  EXPECT_THAT(QueuedCodes(), ElementsAre(kActionReaderOpened, kActionReaderRemoved));

  supervisor.RunPass();  // one open attempt, which marks the removal handled
  EXPECT_EQ(sensor.devEvent, kDeviceEventHandled);
  EXPECT_EQ(sensor.openState, kOpenNoReader);
  supervisor.RunPass();
  EXPECT_THAT(reader.Calls(),
              ElementsAre("initVideo 0", "startCapture 0 #1", "releaseReader #1", "initVideo 0"));
}

TEST_F(SupervisorTest, RemovalOpenAttemptThatFailsOtherwiseEndsInRetry) {
  supervisor.RunPass();
  sensor.devEvent = kDeviceRemoveComplete;
  supervisor.RunPass();
  reader.ScriptOpens({-3});
  supervisor.RunPass();
  EXPECT_EQ(sensor.openState, kOpenFailedRetry);
  EXPECT_EQ(sensor.devEvent, kDeviceEventHandled);
  EXPECT_EQ(sensor.readerHandle, 0);
  supervisor.RunPass();  // readerHandle 0: tried again, and the reader is there
  EXPECT_EQ(sensor.openState, kOpenDone);
}

TEST_F(SupervisorTest, CaptureRequestWaitsForAReaderAndSurvivesReplug) {
  reader.present = false;
  sensor.captureRequested = 1;
  supervisor.RunPass();
  supervisor.RunPass();
  EXPECT_EQ(sensor.captureRunning, 0);

  reader.present = true;
  sensor.devEvent = kDeviceArrival;
  supervisor.RunPass();  // opens
  EXPECT_EQ(sensor.captureRunning, 0);
  supervisor.RunPass();  // starts capture on the next pass
  EXPECT_EQ(sensor.captureRunning, 1);

  sensor.devEvent = kDeviceRemoveComplete;
  supervisor.RunPass();  // released
  supervisor.RunPass();  // the one attempt after the removal finds the reader back
  EXPECT_EQ(sensor.openState, kOpenDone);
  supervisor.RunPass();
  EXPECT_EQ(sensor.captureRunning, 1);
  EXPECT_EQ(sensor.captureRequested, 1u);
  EXPECT_THAT(reader.Calls(), ElementsAre("initVideo 0", "initVideo 0", "startCapture 0 #1",
                                          "releaseReader #1", "initVideo 0", "startCapture 0 #2"));
  EXPECT_GT(sensor.readerHandle, 0);
}

TEST_F(SupervisorTest, ACaptureThatCannotStartReopensTheReaderAndStartsOnTheNewRecord) {
  supervisor.RunPass();  // opens #1
  ASSERT_GT(sensor.readerHandle, 0);
  reader.ScriptStarts({kCaptureNotStarted});
  sensor.captureRequested = 1;
  supervisor.RunPass();  // the start fails: #1 goes
  EXPECT_EQ(sensor.captureRunning, 0);
  EXPECT_EQ(sensor.readerHandle, 0);
  EXPECT_EQ(host.AcquireReader(), nullptr);
  supervisor.RunPass();  // opens #2
  supervisor.RunPass();  // and starts capture on it
  EXPECT_EQ(sensor.captureRunning, 1);
  EXPECT_THAT(reader.Calls(), ElementsAre("initVideo 0", "startCapture 0 #1", "releaseReader #1",
                                          "initVideo 0", "startCapture 0 #2"));
}

TEST_F(SupervisorTest, StopWhileCapturingKeepsTheReader) {
  supervisor.RunPass();
  sensor.captureRequested = 1;
  supervisor.RunPass();
  sensor.captureRequested = 0;
  supervisor.RunPass();
  EXPECT_EQ(sensor.captureRunning, 0);
  supervisor.RunPass();
  EXPECT_THAT(reader.Calls(), ElementsAre("initVideo 0", "startCapture 0 #1", "stopCapture #1"));
  EXPECT_GT(sensor.readerHandle, 0);
  EXPECT_NE(host.AcquireReader(), nullptr);
}

TEST_F(SupervisorTest, EachOpenGetsANewPositiveHandle) {
  supervisor.RunPass();
  const int32_t first = sensor.readerHandle;
  sensor.devEvent = kDeviceRemoveComplete;
  supervisor.RunPass();
  supervisor.RunPass();
  EXPECT_GT(first, 0);
  EXPECT_GT(sensor.readerHandle, 0);
  EXPECT_NE(sensor.readerHandle, first);
}

// Each open takes the next handle after the one before, from the first one given; after the
// largest int32 come 1, 2 ...; a first handle that is not above 0 starts at 1.
TEST_F(SupervisorTest, HandlesGoOnFromTheFirstAndSkipZeroAndMinusOne) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    int32_t first;
    std::vector<int32_t> handles;
  };
  for (const Case& c :
       {Case{1, {1, 2, 3}}, Case{41, {41, 42, 43}}, Case{kMax - 1, {kMax - 1, kMax, 1}},
        Case{kMax, {kMax, 1, 2}}, Case{0, {1, 2, 3}}, Case{-1, {1, 2, 3}}}) {
    test::ScriptedReader scripted;
    Supervisor local(host, scripted, c.first);
    sensor.readerHandle = 0;
    sensor.devEvent = 0;
    std::vector<int32_t> handles;
    local.RunPass();  // opens
    handles.push_back(sensor.readerHandle);
    for (int i = 0; i < 2; ++i) {
      sensor.devEvent = kDeviceRemoveComplete;
      local.RunPass();  // released
      local.RunPass();  // opened again
      handles.push_back(sensor.readerHandle);
    }
    EXPECT_EQ(handles, c.handles) << "first " << c.first;
  }
}

TEST(ReaderHandleTest, EachStartDrawsAFirstHandleOfItsOwn) {
  std::set<int32_t> firsts;
  for (int i = 0; i < 16; ++i) {
    const int32_t first = FreshFirstReaderHandle();
    EXPECT_GT(first, 0);
    firsts.insert(first);
  }
  EXPECT_EQ(firsts.size(), 16u);
}

TEST_F(SupervisorTest, StopStateEndsTheLoopAfterTheCurrentPass) {
  sensor.captureRequested = 1;
  clock.OnSleep([&](uint32_t) {
    if (clock.Sleeps().size() == 4) sensor.openState = kOpenStop;
  });
  EXPECT_EQ(supervisor.SupervisorThread(), 1);
  // Passes: open, start capture, two idle passes; the fifth sees the stop state after its work.
  EXPECT_THAT(clock.Sleeps(), ElementsAre(256u, 256u, 256u, 256u));
  EXPECT_THAT(reader.Calls(), ElementsAre("initVideo 0", "startCapture 0 #1"));
  EXPECT_EQ(sensor.captureRunning, 1);
  EXPECT_GT(sensor.readerHandle, 0);
}

TEST_F(SupervisorTest, AStopRequestDuringAnOpenIsNotLost) {
  // The stop comes while initVideo runs: the pass then writes openState itself, yet the loop
  // ends after it.
  class StopDuringOpen : public test::ScriptedReader {
   public:
    explicit StopDuringOpen(Supervisor*& supervisor) : supervisor_(supervisor) {}
    std::shared_ptr<ReaderDevice> initVideo(int32_t index, int32_t* result) override {
      supervisor_->RequestStop();
      return ScriptedReader::initVideo(index, result);
    }

   private:
    Supervisor*& supervisor_;
  };
  Supervisor* self = nullptr;
  StopDuringOpen stopping(self);
  Supervisor local(host, stopping);
  self = &local;
  // The reader-opened action is queued right after the open wrote its state: the stop shows
  // there already.
  std::vector<int32_t> statesAtOpened;
  host.state.SetAppendListener(
      [&](int32_t, int32_t) { statesAtOpened.push_back(sensor.openState.load()); });
  EXPECT_EQ(local.SupervisorThread(), 1);
  host.state.SetAppendListener({});
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_THAT(statesAtOpened, ElementsAre(kOpenStop)) << "the open wrote over the stop";
  EXPECT_EQ(sensor.openState, kOpenStop);
  EXPECT_GT(sensor.readerHandle, 0);  // the open itself went through
}

// A device event that arrives while an open is under way is kept for the next pass.
class EventDuringOpen : public test::ScriptedReader {
 public:
  EventDuringOpen(HSensor& sensor, uint32_t event) : sensor_(sensor), event_(event) {}
  std::shared_ptr<ReaderDevice> initVideo(int32_t index, int32_t* result) override {
    if (fire) sensor_.devEvent = event_;
    return ScriptedReader::initVideo(index, result);
  }
  bool fire = true;

 private:
  HSensor& sensor_;
  uint32_t event_;
};

TEST_F(SupervisorTest, RemovalDuringASuccessfulOpenIsActedOn) {
  EventDuringOpen removal(sensor, kDeviceRemoveComplete);
  Supervisor local(host, removal);
  local.RunPass();  // opens; the reader is pulled out meanwhile
  EXPECT_GT(sensor.readerHandle, 0);
  EXPECT_EQ(sensor.devEvent, kDeviceRemoveComplete);
  removal.fire = false;
  removal.present = false;
  local.RunPass();  // releases the dead reader
  EXPECT_EQ(sensor.readerHandle, -1);
  EXPECT_THAT(QueuedCodes(), ElementsAre(kActionReaderOpened, kActionReaderRemoved));
  EXPECT_THAT(removal.Calls(), ElementsAre("initVideo 0", "releaseReader #1"));
}

TEST_F(SupervisorTest, ArrivalDuringAFailedOpenAfterRemovalIsKept) {
  EventDuringOpen arrival(sensor, kDeviceArrival);
  Supervisor local(host, arrival);
  sensor.readerHandle = -1;
  sensor.devEvent = kDeviceRemoveComplete;
  arrival.present = false;
  local.RunPass();  // the one attempt after a removal fails, but a reader arrived meanwhile
  EXPECT_EQ(sensor.devEvent, kDeviceArrival);
  arrival.fire = false;
  arrival.present = true;
  local.RunPass();
  EXPECT_GT(sensor.readerHandle, 0);
  EXPECT_EQ(sensor.devEvent, kDeviceEventHandled);
}

TEST_F(SupervisorTest, FrameReportsBecomeActions) {
  supervisor.RunPass();
  sensor.captureRequested = 1;
  supervisor.RunPass();
  const FrameResultFn report = reader.LastCallback();
  ASSERT_TRUE(report);
  host.state.EmptyActionQueue();

  std::vector<uint8_t> image(280 * 360);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(report(kActionFingerPlaced, 0, 0, 0, 500, nullptr), 1);
  EXPECT_EQ(report(kActionImage, 0, 280, 360, 500, image.data()), 1);
  EXPECT_EQ(report(kActionFingerLifted, 0, 0, 0, 500, nullptr), 1);
  EXPECT_EQ(sensor.resultSeen, 1u);
  EXPECT_EQ(sensor.imageWidth, 280);
  EXPECT_EQ(sensor.imageHeight, 360);

  const auto actions = host.state.SnapshotActions();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].code, kActionFingerPlaced);
  EXPECT_EQ(actions[0].param1, 0);
  EXPECT_EQ(actions[0].dataSize, 0);
  EXPECT_EQ(actions[1].code, kActionImage);
  EXPECT_EQ(actions[1].param1, 1);
  EXPECT_EQ(actions[1].dataSize, 100800);
  EXPECT_EQ(actions[1].data, image);
  EXPECT_EQ(actions[2].code, kActionFingerLifted);

  // The staging buffer changes with the next image; the queued copy does not.
  std::vector<uint8_t> second(100, 0xFF);
  report(kActionImage, 0, 10, 10, 500, second.data());
  EXPECT_EQ(host.state.SnapshotActions()[1].data, image);
  EXPECT_EQ(sensor.imageBuffer[0], 0xFF);
}

TEST_F(SupervisorTest, ImpossibleImageReportsQueueNothing) {
  std::vector<uint8_t> big(kImageBufferSize + 1, 1);
  struct Case {
    int32_t width;
    int32_t height;
    const uint8_t* data;
  };
  for (const Case& c :
       {Case{641, 480, big.data()}, Case{0, 480, big.data()}, Case{-640, -480, big.data()},
        Case{280, 360, nullptr}, Case{65536, 65536, big.data()}}) {
    EXPECT_EQ(FrameResultCallback(host.state, kActionImage, 0, c.width, c.height, 500, c.data), 1);
  }
  EXPECT_EQ(sensor.actionCount, 0);
  FrameResultCallback(host.state, kActionImage, 0, 640, 480, 500, big.data());
  EXPECT_EQ(sensor.actionCount, 1);
}

}  // namespace
}  // namespace sivrek
