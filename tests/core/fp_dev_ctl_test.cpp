/*
 * Checks what a client gets back from FpDevCtl and what each call leaves behind in the host it
 * works on. The tests run on one thread: they write the shared sensor record by hand or let the
 * supervisor make a single pass, and a clock hook plays the other thread while a call waits.
 * Actions enter the queue through AppendAction, QueueImage or FrameResultCallback and leave it
 * through GetSensorAction, which looks at the capture request and the current handle first.
 * Control codes and information items go on to a scripted reader that notes its calls. That reader
 * has an open record to work on after supervisor.RunPass, so tests that need one make that pass
 * first.
 */
#include "core/fp_dev_ctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "core_fixture.h"

namespace sivrek {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;

class FpDevCtlTest : public test::CoreFixture {};

// ---------------------------------------------------------------- OpenReader

TEST_F(FpDevCtlTest, OpenReaderAnswersAtOnceWhenOpenOrAbsent) {
  struct Case {
    int32_t readerHandle;
    int32_t openState;
    int32_t expected;
  };
  // With no open in progress the call does not wait. A finished open hands out the record's
  // handle, 12 here, while the other three states give 0. That holds even where the record has -1:
  // the raw -1 comes out after a wait, as OpenReaderAfterFailedOpenReturnsMinusOne shows.
  for (const Case& c : {Case{12, kOpenDone, 12}, Case{-1, kOpenNoReader, 0},
                        Case{0, kOpenFailedRetry, 0}, Case{0, kOpenNotTried, 0}}) {
    sensor.readerHandle = c.readerHandle;
    sensor.openState = c.openState;
    // 77 is none of the expected answers, so a case in which ret was not written would fail.
    int32_t ret = 77;
    client.OpenReader(3, ret);
    EXPECT_EQ(ret, c.expected) << "readerHandle " << c.readerHandle;
  }
  // Checked once after the loop, so it covers the four cases together.
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(FpDevCtlTest, OpenReaderWaitsOutAnOpenInProgress) {
  sensor.openState = kOpenInProgress;
  const uint32_t start = clock.TickCount();
  // The hook runs inside the client's own sleep and takes the supervisor's part. Seven steps of
  // 128 ms make 896 ms, still short of 1,000, so the open ends during the eighth sleep and the
  // client sees it at its next test.
  clock.OnSleep([&](uint32_t now) {
    if (now - start >= 1000) {
      sensor.readerHandle = 4;
      sensor.openState = kOpenDone;
    }
  });
  int32_t ret = 0;
  client.OpenReader(0, ret);
  EXPECT_EQ(ret, 4);
  EXPECT_THAT(clock.Sleeps(), Each(Eq(kOpenReaderStepMs)));
  EXPECT_EQ(clock.Sleeps().size(), 8u);  // 8 x 128 ms passes 1,000 ms
}

TEST_F(FpDevCtlTest, OpenReaderGivesUpAfterTwentySeconds) {
  // Nothing changes the state during this test, so the time-out is the one way out of the wait.
  // The answer is then the handle as the record holds it, 0.
  sensor.openState = kOpenInProgress;
  sensor.readerHandle = 0;
  int32_t ret = 5;
  client.OpenReader(0, ret);
  EXPECT_EQ(ret, 0);
  EXPECT_THAT(clock.Sleeps(), Each(Eq(kOpenReaderStepMs)));
  // Stops at the first test after more than 20,000 ms.
  EXPECT_GT(clock.SleptTotal(), kOpenReaderWaitMs);
  // The time is tested between whole steps, so the wait may run over by up to one step: 156 steps
  // of 128 ms are 19,968 ms, and the 157th brings it to 20,096.
  EXPECT_LE(clock.SleptTotal(), kOpenReaderWaitMs + kOpenReaderStepMs);
}

TEST_F(FpDevCtlTest, OpenReaderAfterFailedOpenReturnsMinusOne) {
  sensor.openState = kOpenInProgress;
  // The open ends without a reader while the client waits. The same handle and state found at the
  // time of the call would answer 0; after a wait the handle is passed on as it is, so -1 tells
  // the client that the attempt it waited for failed.
  clock.OnSleep([&](uint32_t) {
    sensor.readerHandle = -1;
    sensor.openState = kOpenNoReader;
  });
  int32_t ret = 0;
  client.OpenReader(0, ret);
  EXPECT_EQ(ret, -1);
}

// ---------------------------------------------------------------- BeginCapture / StopCapture

TEST_F(FpDevCtlTest, BeginCaptureEmptiesQueueAndWaitsForTheSupervisor) {
  host.log.logEnabled = 1;
  // Leftovers in both queues, so that finding them empty afterwards is the work of BeginCapture.
  host.state.AppendAction(kActionReaderOpened, 0, nullptr, 0);
  host.state.AppendPendingControl(1, 2);
  // Capture is reported during the third sleep, which gives the three 32 ms steps expected below.
  // A client that looked less often, or slept on after the report, would show a different list.
  clock.OnSleep([&](uint32_t) {
    if (clock.Sleeps().size() == 3) sensor.captureRunning = 1;
  });
  int32_t ret = 55;
  client.BeginCapture(1, ret);

  EXPECT_EQ(ret, 55);  // not written
  EXPECT_TRUE(QueuedCodes().empty());
  EXPECT_EQ(host.state.PendingControlCount(), 0);
  EXPECT_EQ(sensor.currentHandle, 1);
  EXPECT_EQ(sensor.captureRequested, 1u);
  EXPECT_THAT(host.state.Links(), ElementsAre(1));
  EXPECT_THAT(clock.Sleeps(), ElementsAre(32u, 32u, 32u));
  EXPECT_THAT(Log(), ElementsAre("InitLink headerHandle=1", "beginCapture currentHandle=1"));
}

TEST_F(FpDevCtlTest, BeginCaptureGivesUpAfterFiveSecondsWithRequestKept) {
  int32_t ret = 0;
  client.BeginCapture(1, ret);
  // Giving up does not withdraw the request. A supervisor pass made later can still start capture,
  // which RestartTest below depends on.
  EXPECT_EQ(sensor.captureRequested, 1u);
  EXPECT_THAT(clock.Sleeps(), Each(Eq(kBeginCaptureStepMs)));
  EXPECT_GT(clock.SleptTotal(), kBeginCaptureWaitMs);
  EXPECT_LE(clock.SleptTotal(), kBeginCaptureWaitMs + kBeginCaptureStepMs);
}

TEST_F(FpDevCtlTest, BeginCaptureWhileRunningReturnsAtOnce) {
  sensor.captureRequested = 1;
  sensor.captureRunning = 1;
  // A running capture spares the client the wait but not the rest: the old queue is still emptied,
  // and the stream passes to the new handle 8.
  host.state.AppendAction(kActionImage, 1, nullptr, 0);
  int32_t ret = 0;
  client.BeginCapture(8, ret);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_TRUE(QueuedCodes().empty());
  EXPECT_EQ(sensor.currentHandle, 8);
}

TEST_F(FpDevCtlTest, StopCaptureClearsTheRequestForAnyHandleAndKeepsTheQueue) {
  sensor.captureRequested = 1;
  sensor.currentHandle = 3;
  host.state.AppendAction(kActionFingerLifted, 0, nullptr, 0);
  int32_t ret = 9;
  // The handle is not compared with the current one, 3, so 12345 stops capture as well. The queued
  // action stays, but GetSensorAction refuses to hand it out while captureRequested is 0, and the
  // next BeginCapture empties the queue.
  client.StopCapture(12345, ret);
  EXPECT_EQ(sensor.captureRequested, 0u);
  EXPECT_EQ(ret, 9);
  EXPECT_THAT(QueuedCodes(), ElementsAre(kActionFingerLifted));
}

// ---------------------------------------------------------------- GetSensorAction

struct Fetch {
  // The starting values are marks that differ from the replies expected below, so a field the call
  // did not write can be told from one set to 0. ActionWithoutDataLeavesDataSizeAsPassed relies on
  // the 333.
  int32_t code = 111;
  int32_t param1 = 222;
  int32_t dataSize = 333;
};

// Meets the two conditions for fetching, capture requested and handle 6 current, by writing the
// record directly. BeginCapture is not used, so there is no wait and no link in the list.
class GetSensorActionTest : public FpDevCtlTest {
 protected:
  void SetUp() override {
    sensor.captureRequested = 1;
    sensor.currentHandle = 6;
  }
  // Starts from a fresh Fetch, so values from an earlier call cannot pass for an answer of this
  // one.
  Fetch Get(int32_t handle, ByteArray array) {
    Fetch f;
    client.GetSensorAction(handle, f.code, f.param1, array, f.dataSize);
    return f;
  }
};

TEST_F(GetSensorActionTest, RefusalsAnswerMinusOneAndLeaveTheQueue) {
  host.state.AppendAction(kActionFingerPlaced, 0, nullptr, 0);
  struct Case {
    const char* what;
    uint32_t captureRequested;
    int32_t handle;
  };
  // Each case breaks one of the two conditions and keeps the other. The action queued above must
  // still be there afterwards, so a refused client takes nothing from the rightful one.
  for (const Case& c :
       {Case{"capture not requested", 0, 6}, Case{"not the current handle", 1, 7}}) {
    sensor.captureRequested = c.captureRequested;
    const Fetch f = Get(c.handle, std::nullopt);
    EXPECT_EQ(f.code, kActionNone) << c.what;
    EXPECT_EQ(f.param1, 0) << c.what;
    EXPECT_EQ(f.dataSize, 0) << c.what;
    EXPECT_EQ(sensor.actionCount, 1) << c.what;
  }
  // With both conditions met, an empty queue gives the same code and size as a refusal. A client
  // cannot tell the two apart from this answer.
  sensor.captureRequested = 1;
  host.state.EmptyActionQueue();
  const Fetch empty = Get(6, std::nullopt);
  EXPECT_EQ(empty.code, kActionNone);
  EXPECT_EQ(empty.dataSize, 0);
  EXPECT_EQ(sensor.actionCount, 0);
}

TEST_F(GetSensorActionTest, ImageIntoAByteArray) {
  host.log.logEnabled = 1;
  // 280 x 360 pixels of one byte each make the 100,800 bytes expected as the size. The array's
  // bytes after them must keep their zeros.
  QueueImage(280, 360, 0x5A);
  std::vector<uint8_t> array(kImageBufferSize, 0);
  const Fetch f = Get(6, std::span<uint8_t>(array));
  EXPECT_EQ(f.code, kActionImage);
  EXPECT_EQ(f.param1, 1);
  EXPECT_EQ(f.dataSize, 100800);
  EXPECT_TRUE(
      std::all_of(array.begin(), array.begin() + 100800, [](uint8_t b) { return b == 0x5A; }));
  EXPECT_TRUE(std::all_of(array.begin() + 100800, array.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(sensor.actionCount, 0);
  EXPECT_THAT(Log(), ElementsAre("GetSensorAction Receive Data Code=1, Size=100800, h=6"));
}

TEST_F(GetSensorActionTest, ActionWithoutDataLeavesDataSizeAsPassed) {
  host.state.AppendAction(kActionFingerPlaced, 0, nullptr, 0);
  std::vector<uint8_t> array(16, 0xEE);
  const Fetch f = Get(6, std::span<uint8_t>(array));
  EXPECT_EQ(f.code, kActionFingerPlaced);
  EXPECT_EQ(f.param1, 0);
  // Unlike a refusal, which sets the size to 0, an action without data does not touch it. A caller
  // must look at the code before using the size.
  EXPECT_EQ(f.dataSize, 333);
  EXPECT_THAT(array, Each(Eq(0xEE)));
}

TEST_F(GetSensorActionTest, ABufferThatCannotTakeTheImageLeavesItQueued) {
  host.log.logEnabled = 1;
  std::vector<uint8_t> image(1000);
  // A running pattern instead of one fill value, so a copy that starts at the wrong byte shows in
  // the comparison at the end.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  FrameResultCallback(host.state, kActionImage, 0, 40, 25, 500, image.data());
  // The array is the first part of a larger buffer: nothing past it may change.
  std::vector<uint8_t> buffer(1001, 0xEE);
  struct Case {
    const char* what;
    ByteArray array;
    int32_t code;
  };
  // The code tells why the fetch failed, param1 which action is waiting, and dataSize how many
  // bytes it needs: 40 x 25 = 1,000. With that a client can come back with a large enough array,
  // because the action stays first in the queue. No part of the image may be copied, even when 999
  // of its 1,000 bytes would fit.
  for (const Case& c :
       {Case{"not a byte array", std::nullopt, kActionNoByteArray},
        Case{"empty array", std::span<uint8_t>(buffer.data(), 0), kActionBufferTooSmall},
        Case{"one byte short", std::span<uint8_t>(buffer.data(), 999), kActionBufferTooSmall}}) {
    const Fetch f = Get(6, c.array);
    EXPECT_EQ(f.code, c.code) << c.what;
    EXPECT_EQ(f.param1, kActionImage) << c.what;
    EXPECT_EQ(f.dataSize, 1000) << c.what;
    EXPECT_EQ(sensor.actionCount, 1) << c.what;
    EXPECT_THAT(buffer, Each(Eq(0xEE))) << c.what;
  }
  // Logging is on, so the empty log shows that the three failed fetches write no line.
  EXPECT_THAT(Log(), ElementsAre());
  // An array of exactly the image's size then fetches it, and only its bytes change.
  const Fetch f = Get(6, std::span<uint8_t>(buffer.data(), 1000));
  EXPECT_EQ(f.code, kActionImage);
  EXPECT_EQ(f.dataSize, 1000);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), buffer.begin()));
  EXPECT_EQ(buffer[1000], 0xEE);
  EXPECT_EQ(sensor.actionCount, 0);
}

TEST_F(GetSensorActionTest, BufferIsAskedForOnlyForAnActionWithData) {
  host.state.AppendAction(kActionFingerPlaced, 0, nullptr, 0);
  QueueImage(20, 10, 7);
  std::vector<std::size_t> asked;
  std::vector<uint8_t> made;
  // Notes the size asked for and hands out room of exactly that size. The returned span points
  // into `made`, which therefore has to outlive the call.
  const FpDevCtl::ActionBuffer give = [&](std::size_t size) -> ByteArray {
    asked.push_back(size);
    made.assign(size, 0);
    return std::span<uint8_t>(made);
  };
  Fetch placed;
  client.GetSensorActionInto(6, placed.code, placed.param1, give, placed.dataSize);
  EXPECT_EQ(placed.code, kActionFingerPlaced);
  // The buffer function was not called for the finger action; for the image it is asked once, for
  // 20 x 10 = 200 bytes.
  EXPECT_TRUE(asked.empty());
  Fetch image;
  client.GetSensorActionInto(6, image.code, image.param1, give, image.dataSize);
  EXPECT_EQ(image.code, kActionImage);
  EXPECT_EQ(image.dataSize, 200);
  EXPECT_THAT(asked, ElementsAre(200u));
  EXPECT_THAT(made, Each(Eq(7)));
  EXPECT_EQ(sensor.actionCount, 0);
}

TEST_F(GetSensorActionTest, ActionsComeOldestFirstOnePerCall) {
  host.state.AppendAction(kActionFingerPlaced, 0, nullptr, 0);
  QueueImage(10, 10, 3);
  host.state.AppendAction(kActionFingerLifted, 0, nullptr, 0);
  std::vector<uint8_t> array(kImageBufferSize);
  std::vector<int32_t> codes;
  // Four fetches for three actions: placed (2), image (1) and lifted (3) come in the order they
  // were queued, and the fourth finds the queue empty and gives -1.
  for (int i = 0; i < 4; ++i) codes.push_back(Get(6, std::span<uint8_t>(array)).code);
  EXPECT_THAT(codes, ElementsAre(2, 1, 3, -1));
}

// ---------------------------------------------------------------- CloseReader / SensorSelect

TEST_F(FpDevCtlTest, TwoHandlesClosingInTurn) {
  sensor.captureRunning = 1;  // the supervisor reports capture at once
  int32_t ret = 0;
  client.BeginCapture(5, ret);
  client.BeginCapture(7, ret);
  EXPECT_EQ(sensor.currentHandle, 7);
  // Switched on after both BeginCapture calls, so that their lines do not shift the line numbers
  // checked below.
  host.log.logEnabled = 1;

  // Closing the current handle passes the stream to the one left in the list, 5, and the capture
  // request stays for it. When 5 closes too, nobody is left: the current handle becomes 0 and the
  // request is cleared.
  client.CloseReader(7, ret);
  EXPECT_EQ(sensor.currentHandle, 5);
  EXPECT_EQ(sensor.captureRequested, 1u);

  client.CloseReader(5, ret);
  EXPECT_EQ(sensor.currentHandle, 0);
  EXPECT_EQ(sensor.captureRequested, 0u);

  const auto lines = Log();
  // Four lines for each close, so the second one's begin at index 4 and its closing line is at 7.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "GetNextLink delete h=7");
  EXPECT_EQ(lines[2], "GetNextLink headerHandle=5");
  EXPECT_EQ(lines[3], "After CloseReader currentHandle=5");
  EXPECT_EQ(lines[7], "After CloseReader currentHandle=0");
}

TEST_F(FpDevCtlTest, CloseReaderOfAnotherHandleOnlyLeavesTheList) {
  sensor.captureRunning = 1;
  int32_t ret = 0;
  client.BeginCapture(5, ret);
  client.BeginCapture(7, ret);
  // 5 is in the list but does not hold the stream, so its close must not disturb the capture that
  // 7 is using.
  client.CloseReader(5, ret);
  EXPECT_EQ(sensor.currentHandle, 7);
  EXPECT_EQ(sensor.captureRequested, 1u);
  EXPECT_THAT(host.state.Links(), ElementsAre(7));
  client.CloseReader(99, ret);  // not in the list: nothing removed
  EXPECT_THAT(host.state.Links(), ElementsAre(7));
}

TEST_F(FpDevCtlTest, SensorSelectTakesTheStreamWithoutJoiningTheList) {
  host.state.AppendAction(kActionReaderOpened, 0, nullptr, 0);
  int32_t ret = 0;
  // Differs from BeginCapture in three ways seen below: ret is written, the handle is not put in
  // the list, and what was queued stays.
  client.SensorSelect(42, ret);
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(sensor.currentHandle, 42);
  EXPECT_TRUE(host.state.Links().empty());
  EXPECT_THAT(QueuedCodes(), ElementsAre(kActionReaderOpened));
}

// ---------------------------------------------------------------- CtrlReader / GetReaderInfo

TEST_F(FpDevCtlTest, CtrlReaderOnlyForTheCurrentHandle) {
  host.log.logEnabled = 1;
  sensor.currentHandle = 3;
  int32_t ret = 1234;
  // Handle 4 is not the current one: ret stays as passed and the reader is not called. The call is
  // logged all the same, as the first log line below shows.
  client.CtrlReader(4, 1000, 1, ret);
  EXPECT_EQ(ret, 1234);
  EXPECT_TRUE(reader.Calls().empty());

  client.CtrlReader(3, 1000, 1, ret);
  EXPECT_EQ(ret, kNoReaderRecord);  // no reader open
  // Code 1004 succeeds without an open reader, where 1000 is answered with kNoReaderRecord. Both
  // calls reach the reader layer, marked \"none\" because there is no record to pass.
  client.CtrlReader(3, 1004, 16, ret);
  EXPECT_EQ(ret, 0);
  EXPECT_THAT(reader.Calls(),
              ElementsAre("ApplyControlCode 1000 1 none", "ApplyControlCode 1004 16 none"));
  EXPECT_THAT(Log(), ElementsAre("CtrlReader CtrlCode=1000, Value=1, h=4",
                                 "CtrlReader CtrlCode=1000, Value=1, h=3",
                                 "CtrlReader CtrlCode=1004, Value=16, h=3"));
}

// The host ends and starts again (a new host, as a restart of the process makes it). A client
// that kept its handle from the first run is refused on the second: it neither fetches the new
// owner's actions, nor sends control codes, nor ends the new owner's capture by closing.
TEST(RestartTest, AHandleFromAnEarlierRunIsRefused) {
  test::TempDir dir;
  test::ManualClock clock;
  int32_t stale = 0;
  {
    // The first run's host, supervisor and client end with this block. The clock, the directory
    // and the number in `stale` are what carry over to the second run.
    Host first(clock, LogPathIn(dir.path().string()));
    test::ScriptedReader reader;
    Supervisor supervisor(first, reader);
    FpDevCtl client(first, reader);
    supervisor.RunPass();
    int32_t ret = 0;
    client.OpenReader(0, stale);
    ASSERT_GT(stale, 0);
    client.BeginCapture(stale, ret);
  }

  Host second(clock, LogPathIn(dir.path().string()));
  test::ScriptedReader reader;
  Supervisor supervisor(second, reader);
  FpDevCtl owner(second, reader);
  // A second client object on the new host. What sets it apart from `owner` is the handle it
  // passes in the calls below.
  FpDevCtl old(second, reader);
  HSensor& sensor = second.state.sensor;
  supervisor.RunPass();
  int32_t handle = 0;
  int32_t ret = 0;
  owner.OpenReader(0, handle);
  ASSERT_GT(handle, 0);
  ASSERT_NE(handle, stale) << "the new run handed out the old run's handle";
  owner.BeginCapture(handle, ret);  // gives up waiting at once on the manual clock
  supervisor.RunPass();             // and capture starts
  ASSERT_EQ(sensor.captureRunning, 1);
  std::vector<uint8_t> image(280 * 360, 9);
  FrameResultCallback(second.state, kActionImage, 0, 280, 360, 500, image.data());

  int32_t code = 0;
  int32_t param1 = 0;
  int32_t size = 0;
  // The image is waiting and no array is given, so an accepted handle would get
  // kActionNoByteArray. kActionNone shows that the handle was refused before the queue was looked
  // at.
  old.GetSensorAction(stale, code, param1, std::nullopt, size);
  EXPECT_EQ(code, kActionNone);
  // Drops the calls made by the supervisor's passes, so an empty list afterwards means that the
  // old handle's control code did not get through.
  reader.ClearCalls();
  ret = 55;
  old.CtrlReader(stale, 991, 0, ret);
  EXPECT_EQ(ret, 55);
  EXPECT_TRUE(reader.Calls().empty());
  old.CloseReader(stale, ret);
  EXPECT_EQ(sensor.currentHandle, handle);
  EXPECT_EQ(sensor.captureRequested, 1u);

  std::vector<uint8_t> got(image.size());
  // The owner's fetch comes last on purpose: it succeeds only if the three calls with the old
  // handle left the image in the queue and the stream with its owner.
  owner.GetSensorAction(handle, code, param1, std::span<uint8_t>(got), size);
  EXPECT_EQ(code, kActionImage);
  EXPECT_EQ(got, image);
}

TEST_F(FpDevCtlTest, CtrlReaderReachesTheOpenReader) {
  reader.controlResult = 31;
  supervisor.RunPass();  // opens the reader
  ASSERT_GT(sensor.readerHandle, 0);
  sensor.currentHandle = 9;
  int32_t ret = 0;
  // The negative value must arrive unchanged, and the reader's result, 31, comes back in ret. The
  // \"#1\" in the noted call is the open record, where a call without a reader shows \"none\".
  client.CtrlReader(9, 997, -4, ret);
  EXPECT_EQ(ret, 31);
  EXPECT_EQ(reader.Calls().back(), "ApplyControlCode 997 -4 #1");
}

TEST_F(FpDevCtlTest, CtrlReaderBlockHandsTheBlockOnForTheCurrentHandle) {
  supervisor.RunPass();
  host.log.logEnabled = 1;
  sensor.currentHandle = 4;
  reader.controlResult = 8;
  std::vector<uint8_t> block = {1, 0, 2, 0, 3, 0, 4, 0};
  int32_t ret = 99;
  client.CtrlReaderBlock(5, 990, std::span<uint8_t>(block), ret);
  EXPECT_EQ(ret, 99);  // not the current handle
  client.CtrlReaderBlock(4, 990, std::span<uint8_t>(block), ret);
  EXPECT_EQ(ret, 8);
  // Without a byte array the code still goes to the reader, just without a block, and the log
  // gives the size as -1.
  client.CtrlReaderBlock(4, 990, std::nullopt, ret);
  const auto calls = reader.Calls();
  // The first call is the supervisor's opening of the reader; the refused one for handle 5 adds
  // none.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "ApplyControlCode 990 0 block #1");
  EXPECT_EQ(calls[2], "ApplyControlCode 990 0 #1");
  EXPECT_THAT(Log(), ElementsAre("CtrlReaderBlock CtrlCode=990, Size=8, h=5",
                                 "CtrlReaderBlock CtrlCode=990, Size=8, h=4",
                                 "CtrlReaderBlock CtrlCode=990, Size=-1, h=4"));
}

TEST_F(FpDevCtlTest, NoReaderLayerAnswersMinusTwoExcept1004) {
  NoReaderLayer none(host);
  // Shares the fixture's host, so the current handle set below counts for this client too.
  FpDevCtl bare(host, none);
  sensor.currentHandle = 1;
  int32_t ret = 0;
  for (int32_t code : {990, 1000, 1006, 9991}) {
    bare.CtrlReader(1, code, 0, ret);
    EXPECT_EQ(ret, kNoReaderRecord) << code;
  }
  // Code 1004 is settled in the host and needs no reader: its value, 23, is kept as
  // clientReaderModel and ret becomes 0.
  bare.CtrlReader(1, 1004, 23, ret);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(host.clientReaderModel, 23);
  for (int32_t item : {200, 203, 9991}) {
    bare.GetReaderInfo(1, item, std::nullopt, ret);
    EXPECT_EQ(ret, kNoReaderRecord) << item;
  }
}

TEST_F(FpDevCtlTest, GetReaderInfoPassesSixteenBytesInAndTheReplyOut) {
  supervisor.RunPass();
  host.log.logEnabled = 1;
  reader.infoReply = {'S', 'V', '-', '1', 0};
  reader.infoResult = 5;
  std::vector<uint8_t> buffer(64);
  // The values run from 100 to 163, so none is 0. Zeros that the reader sees from byte 16 on
  // therefore cannot come from the client's array.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(100 + i);
  int32_t ret = 0;
  // Handle 77 was not made current here and the item is still answered, unlike a control code. The
  // result 5 counts the text and its zero, so five bytes are copied back and byte 5 keeps its 105.
  client.GetReaderInfo(77, 203, std::span<uint8_t>(buffer), ret);

  EXPECT_EQ(ret, 5);
  ASSERT_EQ(reader.lastInfoInput.size(), 64u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(reader.lastInfoInput[i], 100 + i);
  for (std::size_t i = 16; i < 64; ++i) EXPECT_EQ(reader.lastInfoInput[i], 0);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "SV-1");
  EXPECT_EQ(buffer[4], 0);
  EXPECT_EQ(buffer[5], 105);  // beyond ret bytes nothing changes
  EXPECT_THAT(Log(), ElementsAre("GetReaderInfo itemIndex=203, buf=SV-1, ret=5, h=77"));
}

TEST_F(FpDevCtlTest, GetReaderInfoWithShortOrNoArray) {
  supervisor.RunPass();
  reader.infoReply = std::vector<uint8_t>(30, 0xAB);
  reader.infoResult = 30;

  // Shorter than the reply: what fits, and ret still tells the whole reply.
  std::vector<uint8_t> buffer(20, 0x11);
  int32_t ret = 0;
  // The call is given 8 of the buffer's 20 bytes; the other 12 are there to show a write past the
  // end. Since ret is 30, the client can tell that 22 bytes of the reply did not fit.
  client.GetReaderInfo(1, 207, std::span<uint8_t>(buffer.data(), 8), ret);
  EXPECT_EQ(ret, 30);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 8, [](uint8_t b) { return b == 0xAB; }));
  EXPECT_TRUE(std::all_of(buffer.begin() + 8, buffer.end(), [](uint8_t b) { return b == 0x11; }));
  ASSERT_EQ(reader.lastInfoInput.size(), 64u);
  EXPECT_THAT(std::vector<uint8_t>(reader.lastInfoInput.begin(), reader.lastInfoInput.begin() + 8),
              Each(Eq(0x11)));
  EXPECT_EQ(reader.lastInfoInput[8], 0);  // a short array gives only its own bytes as input

  // Not a byte array: all-zero input, no bytes, but ret carries the item's result.
  client.GetReaderInfo(1, 207, std::nullopt, ret);
  EXPECT_EQ(ret, 30);
  EXPECT_THAT(reader.lastInfoInput, Each(Eq(0)));
}

TEST_F(FpDevCtlTest, GetReaderInfoLogsAnUnterminatedBufferWithinItsBytes) {
  supervisor.RunPass();
  host.log.logEnabled = 1;
  reader.infoReply = std::vector<uint8_t>(64, 'q');  // no terminating zero anywhere
  reader.infoResult = 64;
  std::vector<uint8_t> buffer(64);
  int32_t ret = 0;
  client.GetReaderInfo(2, 300, std::span<uint8_t>(buffer), ret);
  // The expected beginning is 33 characters, the 64 of the buffer and 5 more, 102 in all, which
  // stays below the cut. What follows is left open.
  const auto lines = Log();
  ASSERT_EQ(lines.size(), 1u);
  // The message is cut to the 128-byte buffer; the buffer's text never runs past its 64 bytes.
  EXPECT_TRUE(
      lines[0].starts_with("GetReaderInfo itemIndex=300, buf=" + std::string(64, 'q') + ", ret"))
      << lines[0];
}

// ---------------------------------------------------------------- OpenLogger / Test

TEST_F(FpDevCtlTest, OpenLoggerOnlyOneSwitchesOn) {
  struct Case {
    int32_t flag;
    int32_t enabled;
  };
  // The order matters: 2 comes right after 1 and must switch logging off, not leave it on, and the
  // second 1 must switch it on again. ret is 1 whatever the flag.
  for (const Case& c : {Case{1, 1}, Case{2, 0}, Case{1, 1}, Case{0, 0}, Case{-1, 0}}) {
    int32_t ret = 0;
    client.OpenLogger(c.flag, ret);
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(host.log.logEnabled, c.enabled) << "flag " << c.flag;
  }
}

// Notes each event before running its hook, so a call is counted even when the hook changes the
// list of sinks.
class RecordingSink : public EventSink {
 public:
  void Invoke(int32_t dispid, int32_t argument) override {
    calls.push_back({dispid, argument});
    if (onInvoke) onInvoke();
  }
  std::vector<std::pair<int32_t, int32_t>> calls;
  std::function<void()> onInvoke;
};

TEST_F(FpDevCtlTest, TestRaisesTheEventAtEverySink) {
  client.Test(0);  // no sink: nothing happens

  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  auto gone = std::make_shared<RecordingSink>();
  const uint32_t c1 = client.events().Advise(first);
  const uint32_t c2 = client.events().Advise(gone);
  const uint32_t c3 = client.events().Advise(second);
  EXPECT_NE(c1, 0u);
  EXPECT_TRUE(client.events().Unadvise(c2));
  // A number already given back is refused, and so is 0, which Advise returns when it is given no
  // sink.
  EXPECT_FALSE(client.events().Unadvise(c2));
  EXPECT_FALSE(client.events().Unadvise(0));
  EXPECT_EQ(client.events().Advise(nullptr), 0u);

  host.state.AppendAction(kActionFingerPlaced, 0, nullptr, 0);
  host.state.AppendAction(kActionFingerLifted, 0, nullptr, 0);
  // The event's argument is 2, matching the two actions queued above, and not the 999 passed to
  // Test.
  client.Test(999);
  EXPECT_THAT(first->calls, ElementsAre(std::pair{kEventDispTest, 2}));
  EXPECT_THAT(second->calls, ElementsAre(std::pair{kEventDispTest, 2}));
  EXPECT_TRUE(gone->calls.empty());

  // A sink may disconnect itself (or another) while it is being called: no lock is held then.
  first->onInvoke = [&] { client.events().Unadvise(c3); };
  // The first sink's hook removes the second in the middle of the round. The second must then get
  // no further call, so a removal takes effect at once and not from the next Test on.
  client.Test(0);
  EXPECT_EQ(first->calls.size(), 2u);
  EXPECT_EQ(second->calls.size(), 1u);
}

}  // namespace
}  // namespace sivrek
