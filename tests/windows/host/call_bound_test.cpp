// The bound on calls that reach the reader: per calling process, in all, the short wait for a
// place before a refusal; and the COM object's methods that keep to it.
#include "host/windows/call_bound.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "host/windows/com_identity.h"
#include "host/windows/fp_dev_ctl_com.h"
#include "host/windows/reader_backend.h"
#include "host/windows/sivrek_h.h"
#include "host/windows/sivrek_module.h"
#include "sivrek/client.h"

namespace sivrek::windows {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CallBoundTest, PerCallerAndInAll) {
  // Per caller 2, in all 3: which callers get a place, in order, with all places kept. A caller
  // with none in always gets one; the bound in all holds back only a second call.
  struct Case {
    std::vector<uint32_t> callers;
    std::vector<bool> placed;
  };
  for (const Case& c :
       {Case{{7, 7, 7}, {true, true, false}}, Case{{7, 7, 8, 8}, {true, true, true, false}},
        Case{{7, 8, 9, 10}, {true, true, true, true}},
        Case{{7, 7, 8, 9, 9}, {true, true, true, true, false}}}) {
    CallBound bound(2, 3, 0ms);
    std::vector<CallBound::Place> places;
    std::vector<bool> placed;
    for (uint32_t caller : c.callers) {
      places.push_back(bound.Enter(caller));
      placed.push_back(static_cast<bool>(places.back()));
    }
    EXPECT_EQ(placed, c.placed);
    places.clear();
    EXPECT_EQ(bound.InFlight(), 0);
    for (uint32_t caller : c.callers) EXPECT_EQ(bound.InFlight(caller), 0);
  }
}

TEST(CallBoundTest, ACallBeyondTheBoundWaitsForAPlaceThenIsRefused) {
  CallBound bound(1, 4, 2000ms);
  std::optional<CallBound::Place> held(bound.Enter(5));
  ASSERT_TRUE(*held);
  // A place that comes free during the wait is taken at once.
  std::thread leave([&] {
    std::this_thread::sleep_for(50ms);
    held.reset();
  });
  const auto start = Clock::now();
  const CallBound::Place second = bound.Enter(5);
  const auto waited = Clock::now() - start;
  leave.join();
  EXPECT_TRUE(second);
  EXPECT_LT(waited, 1500ms);
  EXPECT_EQ(bound.InFlight(5), 1);

  // None comes free: refused after the wait, and nothing is counted for it.
  CallBound shortWait(1, 4, 100ms);
  const CallBound::Place first = shortWait.Enter(5);
  const auto again = Clock::now();
  const CallBound::Place refused = shortWait.Enter(5);
  EXPECT_FALSE(refused);
  EXPECT_GE(Clock::now() - again, 90ms);
  EXPECT_EQ(shortWait.InFlight(5), 1);
  EXPECT_EQ(shortWait.InFlight(), 1);
}

TEST(CallBoundTest, AnInProcessCallIsThisProcesssOwn) {
  EXPECT_EQ(CallingProcess(), static_cast<uint32_t>(GetCurrentProcessId()));
}

// The object's calls that reach the reader take a place of the calling process: with all of
// them taken, they are refused with the busy code and leave ret as it was; the other calls are
// not bound.
TEST(CallBoundTest, TheObjectsReaderCallsKeepToTheBound) {
  CSivrekModule module(GetModuleHandleW(nullptr));
  module.CreateRuntime(MakeReaderBackend(std::nullopt, SystemClock()));
  IFpDevCtl2* object = nullptr;
  ASSERT_EQ(CreateFpDevCtl(*module.runtime(), GetModuleHandleW(nullptr), nullptr, nullptr,
                           IidIFpDevCtl2(), reinterpret_cast<void**>(&object)),
            S_OK);
  std::vector<CallBound::Place> taken;
  for (int i = 0; i < kReaderCallsPerCaller; ++i) {
    taken.push_back(ReaderCallBound().Enter(CallingProcess()));
    ASSERT_TRUE(taken.back());
  }
  LONG ret = 77;
  EXPECT_EQ(object->GetReaderInfo(0, kInfoCanvasWidth, nullptr, &ret), kCallRefused);
  EXPECT_EQ(ret, 77);
  EXPECT_EQ(object->CtrlReader(0, kControlClientReaderModel, 5, &ret), kCallRefused);
  EXPECT_EQ(object->CtrlReaderBlock(0, kControlRawRead, nullptr, &ret), kCallRefused);
  EXPECT_EQ(ret, 77);
  EXPECT_EQ(module.runtime()->host().clientReaderModel.load(), 0);
  LONG code = 0, param1 = 0, size = 0;
  EXPECT_EQ(object->GetSensorAction(0, &code, &param1, nullptr, &size), S_OK);
  EXPECT_EQ(object->OpenReader(0, &ret), S_OK);

  taken.clear();
  ret = 77;
  EXPECT_EQ(object->GetReaderInfo(0, kInfoCanvasWidth, nullptr, &ret), S_OK);
  EXPECT_EQ(ret, kNoReaderRecord);
  EXPECT_EQ(ReaderCallBound().InFlight(), 0);
  EXPECT_EQ(object->Release(), 0u);
}

}  // namespace
}  // namespace sivrek::windows
