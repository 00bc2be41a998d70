/*
 * Checks the state kept for a reader: a queue of at most five actions, a list of distinct handles
 * and a queue of at most 21 pending controls. The tests change the state through its methods, then
 * read it back through snapshots, through the public sensor fields or, for the handle list,
 * through the lines written to the log. Both queues drop their oldest entry when full. Log lines
 * are matched by position, so a link method that writes one line more or less shifts the indexes
 * in the tests that follow it.
 */
#include "core/sensor_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace sivrek {
namespace {

using test::LogMessages;
using ::testing::ElementsAre;

class SensorStateTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not in the order of this list: dir and clock must
  // exist before log, and log before state. Logging is switched on here because the handle list
  // tests compare the written lines.
  SensorStateTest() : log(clock, LogPathIn(dir.path().string())), state(log) { log.logEnabled = 1; }

  std::vector<int32_t> Codes() {
    std::vector<int32_t> codes;
    for (const ActionLink& a : state.SnapshotActions()) codes.push_back(a.code);
    return codes;
  }

  std::vector<std::string> Log() { return LogMessages(log.path()); }

  // Declared first and so destroyed last: the directory outlives the log that writes into it.
  test::TempDir dir;
  test::ManualClock clock;
  DiagnosticLog log;
  SensorState state;
};

TEST_F(SensorStateTest, CreatedEmptyWithZeroedImageBuffer) {
  const HSensor& s = state.sensor;
  EXPECT_EQ(s.actionCount, 0);
  EXPECT_EQ(s.readerHandle, 0);
  EXPECT_EQ(s.currentHandle, 0);
  EXPECT_EQ(s.captureRequested, 0u);
  EXPECT_EQ(s.openState, kOpenNotTried);
  EXPECT_EQ(s.devEvent, 0u);
  ASSERT_NE(s.imageBuffer, nullptr);
  // Samples one byte in every 4096 to keep the check cheap; the last byte gets its own check
  // because the stride need not land on it.
  for (int32_t i = 0; i < kImageBufferSize; i += 4096) EXPECT_EQ(s.imageBuffer[i], 0);
  EXPECT_EQ(s.imageBuffer[kImageBufferSize - 1], 0);
}

// Every image slot starts on a 64-byte boundary, whether taken at capture start or as images
// arrive, so an image is copied in and out over whole cache lines.
TEST_F(SensorStateTest, ImageSlotsStartOnA64ByteBoundary) {
  const std::vector<uint8_t> image(100800, 7);
  // Holds the queue's lock while it looks at the real head entry, since a snapshot's copy would
  // say nothing about where the slot itself lies. The lock is released on return, before the next
  // append.
  const auto headAligned = [&] {
    MutexLock lock(state.queueLock);
    const QueuedAction* head = state.ActionHeadLocked();
    return head != nullptr && head->dataSize == 100800 &&
           reinterpret_cast<std::uintptr_t>(head->data.data()) % 64 == 0;
  };
  for (const bool reserved : {false, true}) {
    if (reserved) state.ReserveImageSlots();
    // With five places, the head is the first image for i = 0 to 4, the second at i = 5 and the
    // third at i = 6, so three different entries are checked in each round.
    for (int i = 0; i < 7; ++i) {  // round the ring, dropping the oldest
      state.AppendAction(kActionImage, 0, image.data(), static_cast<int32_t>(image.size()));
      EXPECT_TRUE(headAligned()) << reserved << " " << i;
    }
    // Lets the second round, with reserved slots, start from an empty queue.
    state.EmptyActionQueue();
  }
}

TEST_F(SensorStateTest, TheAppendListenerHearsEachActionQueuedAndNothingElse) {
  std::vector<std::pair<int32_t, int32_t>> heard;
  state.SetAppendListener([&](int32_t code, int32_t count) {
    // Called with the queue's lock free: the listener may look at the queue.
    EXPECT_EQ(static_cast<int32_t>(state.SnapshotActions().size()), count);
    heard.emplace_back(code, count);
  });
  const std::vector<uint8_t> image(64, 7);
  state.AppendAction(kActionReaderOpened, 0, nullptr, 0);
  state.AppendAction(kActionFingerPlaced, 0, nullptr, 0);
  state.AppendAction(kActionImage, 1, image.data(), static_cast<int32_t>(image.size()));
  state.AppendAction(kActionImage, 1, image.data(), -1);  // dropped: not announced
  state.RemoveAction();                                   // removals are not announced
  // Two actions are left after the removal, so these four appends report 3, 4, 5 and again 5.
  for (int i = 0; i < 4; ++i) state.AppendAction(kActionFingerLifted, 0, nullptr, 0);
  EXPECT_EQ(heard, (std::vector<std::pair<int32_t, int32_t>>{{kActionReaderOpened, 1},
                                                             {kActionFingerPlaced, 2},
                                                             {kActionImage, 3},
                                                             {kActionFingerLifted, 3},
                                                             {kActionFingerLifted, 4},
                                                             {kActionFingerLifted, 5},
                                                             {kActionFingerLifted, 5}}))
      << "a full queue drops its oldest: the count stays at five";
  state.SetAppendListener(nullptr);
  state.AppendAction(kActionFingerLifted, 0, nullptr, 0);
  EXPECT_EQ(heard.size(), 7u) << "an unset listener hears nothing";
}

TEST_F(SensorStateTest, SixthActionDropsTheOldest) {
  // Code, parameter, size and fill byte all derive from one number, so a mix-up between entries
  // shows. Code 3, for example, carries parameter 300 and 30 bytes of value 3.
  for (int32_t code = 1; code <= 6; ++code) {
    const std::vector<uint8_t> data(static_cast<std::size_t>(code) * 10,
                                    static_cast<uint8_t>(code));
    state.AppendAction(code, code * 100, data.data(), static_cast<int32_t>(data.size()));
  }
  EXPECT_EQ(state.sensor.actionCount, 5);
  const auto actions = state.SnapshotActions();
  ASSERT_EQ(actions.size(), 5u);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // Code 1 was dropped, so index 0 holds code 2 and index 4 holds code 6.
    const int32_t code = static_cast<int32_t>(i) + 2;
    EXPECT_EQ(actions[i].code, code);
    EXPECT_EQ(actions[i].param1, code * 100);
    EXPECT_EQ(actions[i].dataSize, code * 10);
    EXPECT_EQ(actions[i].data, std::vector<uint8_t>(static_cast<std::size_t>(code) * 10,
                                                    static_cast<uint8_t>(code)));
  }
}

TEST_F(SensorStateTest, ActionsWithoutDataAndRemovalToEmpty) {
  state.AppendAction(kActionFingerPlaced, 0, nullptr, 123);  // size is ignored without data
  state.AppendAction(kActionFingerLifted, 0, nullptr, 0);
  EXPECT_EQ(state.SnapshotActions().front().dataSize, 0);
  EXPECT_TRUE(state.SnapshotActions().front().data.empty());

  state.RemoveAction();
  state.RemoveAction();
  EXPECT_EQ(state.sensor.actionCount, 0);
  EXPECT_TRUE(Codes().empty());
  state.RemoveAction();  // nothing to remove: nothing happens
  EXPECT_EQ(state.sensor.actionCount, 0);

  // An append after the surplus removal must count from 0 to 1; a count that had gone below zero,
  // or a stale link to a removed entry, would show here.
  state.AppendAction(kActionReaderOpened, 0, nullptr, 0);
  EXPECT_EQ(state.sensor.actionCount, 1);
  EXPECT_THAT(Codes(), ElementsAre(kActionReaderOpened));
  state.EmptyActionQueue();
  EXPECT_EQ(state.sensor.actionCount, 0);
}

TEST_F(SensorStateTest, QueuedImageIsIndependentOfItsSource) {
  std::vector<uint8_t> image(100, 7);
  state.AppendAction(kActionImage, 1, image.data(), 100);
  // Overwrites the source while the first action is still queued: if the queue kept only the
  // pointer, both entries would read 9.
  std::fill(image.begin(), image.end(), 9);
  state.AppendAction(kActionImage, 1, image.data(), 100);
  const auto actions = state.SnapshotActions();
  EXPECT_EQ(actions[0].data, std::vector<uint8_t>(100, 7));
  EXPECT_EQ(actions[1].data, std::vector<uint8_t>(100, 9));
}

TEST_F(SensorStateTest, NegativeDataSizeDropsTheAction) {
  const uint8_t byte = 1;
  // The pointer is valid, so the negative size alone causes the drop. With a null pointer the size
  // is ignored and the action is queued.
  state.AppendAction(kActionImage, 1, &byte, -5);
  EXPECT_EQ(state.sensor.actionCount, 0);
}

TEST_F(SensorStateTest, HandleListKeepsEachHandleOnce) {
  state.AppendLink(5);
  state.AppendLink(5);
  state.AppendLink(7);
  // Repeats a handle that is no longer the newest, so the search must cover the whole list and not
  // just its end.
  state.AppendLink(5);
  EXPECT_THAT(state.Links(), ElementsAre(5, 7));
  // The first handle is logged as InitLink and a later one as AppendLink; the two repeats write
  // nothing.
  EXPECT_THAT(Log(), ElementsAre("InitLink headerHandle=5", "AppendLink h=7"));
}

TEST_F(SensorStateTest, GetNextLinkHandsOverToTheNewestRemaining) {
  state.AppendLink(5);
  state.AppendLink(7);
  state.AppendLink(9);
  // Removes the given handle, then returns the last one left: 5, 7, 9 without 7 gives 9, not 5,
  // the oldest.
  EXPECT_EQ(state.GetNextLink(7), 9);
  EXPECT_EQ(state.GetNextLink(9), 5);
  EXPECT_EQ(state.GetNextLink(5), 0);
  EXPECT_EQ(state.GetNextLink(5), 0);  // empty list: no lines
  EXPECT_TRUE(state.Links().empty());

  const auto lines = Log();
  // Three lines from the appends and three from each of the first three calls: the delete request,
  // the deletion and the new head handle.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[3], "GetNextLink delete h=7");
  // The header value is not fixed while handles remain, so only the text before it is compared,
  // and the next check asks that it is not 0.
  EXPECT_TRUE(lines[4].starts_with("DeleteLink h=7, pLinkHeader=")) << lines[4];
  EXPECT_NE(lines[4], "DeleteLink h=7, pLinkHeader=0");
  EXPECT_EQ(lines[5], "GetNextLink headerHandle=9");
  EXPECT_EQ(lines[6], "GetNextLink delete h=9");
  EXPECT_EQ(lines[8], "GetNextLink headerHandle=5");
  EXPECT_EQ(lines[9], "GetNextLink delete h=5");
  EXPECT_EQ(lines[10], "DeleteLink h=5, pLinkHeader=0");
  EXPECT_EQ(lines[11], "GetNextLink headerHandle=0");
}

TEST_F(SensorStateTest, DeleteLinkOfAbsentHandleStillLogsButNotOnEmptyList) {
  state.DeleteLink(3);  // empty list: nothing, not even a line
  EXPECT_TRUE(Log().empty());
  state.AppendLink(5);
  state.DeleteLink(3);
  EXPECT_THAT(state.Links(), ElementsAre(5));
  const auto lines = Log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("DeleteLink h=3, pLinkHeader=")) << lines[1];
  EXPECT_NE(lines[1], "DeleteLink h=3, pLinkHeader=0");
}

TEST_F(SensorStateTest, DeleteLinkOfHeadMiddleAndTail) {
  for (int32_t h : {1, 2, 3, 4}) state.AppendLink(h);
  state.DeleteLink(1);
  EXPECT_THAT(state.Links(), ElementsAre(2, 3, 4));
  state.DeleteLink(3);
  EXPECT_THAT(state.Links(), ElementsAre(2, 4));
  state.DeleteLink(4);
  EXPECT_THAT(state.Links(), ElementsAre(2));
  // The old tail, 4, is gone, so the new handle must be linked behind 2; a tail still pointing at
  // the deleted node would lose it.
  state.AppendLink(6);
  EXPECT_THAT(state.Links(), ElementsAre(2, 6));
}

TEST_F(SensorStateTest, EmptyLinkLogsEachNodeThenTheEmptyHead) {
  state.EmptyLink();
  state.AppendLink(5);
  state.AppendLink(7);
  state.EmptyLink();
  EXPECT_TRUE(state.Links().empty());
  const auto lines = Log();
  ASSERT_EQ(lines.size(), 6u);
  // Emptying an empty list still writes its closing line, unlike DeleteLink, which writes nothing
  // there.
  EXPECT_EQ(lines[0], "EmptyLink pLinkHeader=0");
  EXPECT_TRUE(lines[3].starts_with("DeleteLink h=5, pLinkHeader=")) << lines[3];
  EXPECT_EQ(lines[4], "DeleteLink h=7, pLinkHeader=0");
  EXPECT_EQ(lines[5], "EmptyLink pLinkHeader=0");
}

TEST_F(SensorStateTest, ListsWriteNoLinesWhileLoggingIsOff) {
  // The state was built while logging was on, so this also shows that the flag is looked at when a
  // line is written.
  log.logEnabled = 0;
  state.AppendLink(5);
  state.AppendLink(7);
  // Leaves 5 in the list, so EmptyLink below still has a node to delete.
  state.GetNextLink(7);
  state.EmptyLink();
  // Not even an empty file may appear.
  EXPECT_FALSE(std::filesystem::exists(log.path()));
}

TEST_F(SensorStateTest, PendingControlsKeepTheNewest21InOrder) {
  // One more than the queue holds: the pair 0, 100 is dropped, and 1, 101 is the first to be
  // taken.
  for (int32_t i = 0; i < 22; ++i) state.AppendPendingControl(i, 100 + i);
  EXPECT_EQ(state.PendingControlCount(), 21);
  for (int32_t i = 1; i < 22; ++i) {
    const auto control = state.TakePendingControl();
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->selector, i);
    EXPECT_EQ(control->level, 100 + i);
  }
  EXPECT_FALSE(state.TakePendingControl().has_value());
  EXPECT_EQ(state.PendingControlCount(), 0);

  state.AppendPendingControl(1, 2);
  state.AppendPendingControl(3, 4);
  state.EmptyPendingControls();
  EXPECT_EQ(state.PendingControlCount(), 0);
}

}  // namespace
}  // namespace sivrek
