#include "reader/usb_frame_loop.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace sivrek {

// ---------------------------------------------------------------- FrameBusTurns

FrameBusTurns::BusTurn FrameBusTurns::TakeBus() {
  if (!active_.load()) {
    RaisePause();
    return BusTurn(this, kNoTicket);
  }
  uint32_t passesThen = 0;
  bool waitForPass = false;
  uint64_t ticket = 0;
  {
    std::unique_lock lock(lock_);
    ticket = nextTicket_++;
    ++waiting_;
    served_.wait(lock, [&] { return serving_ == ticket; });
    --waiting_;
    waitForPass = turnSinceBegin_;
    passesThen = passesAtLastTurn_;
  }
  if (waitForPass) WaitForPassSinceLastTurn(passesThen);
  RaisePause();
  WaitForThreadBetweenPasses();
  return BusTurn(this, ticket);
}

void FrameBusTurns::WaitForPassSinceLastTurn(uint32_t passesThen) {
  PollUntil(clock_, kFramePassWaitMs - 1, kFramePassPollMs,
            [&] { return passes_.load() != passesThen || !active_.load(); });
}

void FrameBusTurns::WaitForThreadBetweenPasses() {
  // The pause is raised. A signal still pending was given at a rest that began before the pause
  // was asked for; the thread may have started another transfer since. It is dropped, so that
  // only a rest after the thread saw the pause (or after the pass it was in when the pause was
  // asked for), or the thread found between passes, lets the request go on. A thread between
  // passes sees the pause before its next transfer (it says it is in a pass before it looks at the
  // pause): the bus is the request's now, during the thread's rest.
  passEvent_.TryWait();
  PollUntil(clock_, kFramePassWaitMs - 1, kFramePassPollMs,
            [&] { return inPass_.load() == 0 || passEvent_.TryWait() || !active_.load(); });
}

void FrameBusTurns::RaisePause() {
  std::lock_guard lock(lock_);
  if (inProgress_++ == 0) pause_.store(1);
}

void FrameBusTurns::GiveBack(uint64_t ticket) {
  {
    std::lock_guard lock(lock_);
    if (ticket != kNoTicket) {
      turnSinceBegin_ = true;
      passesAtLastTurn_ = passes_.load();
      ++serving_;
    }
    if (--inProgress_ == 0) pause_.store(0);
  }
  if (ticket != kNoTicket) served_.notify_all();
  unpaused_.notify_all();
}

void FrameBusTurns::WaitWhilePaused(uint32_t ms) {
  std::unique_lock lock(lock_);
  unpaused_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return inProgress_ == 0; });
}

int32_t FrameBusTurns::requestsInProgress() {
  std::lock_guard lock(lock_);
  return inProgress_;
}

int32_t FrameBusTurns::requestsWaiting() {
  std::lock_guard lock(lock_);
  return waiting_;
}

void FrameBusTurns::Begin() {
  {
    std::lock_guard lock(lock_);
    turnSinceBegin_ = false;
  }
  passEvent_.Open();
  active_.store(true);
}

void FrameBusTurns::End() {
  active_.store(false);
  passEvent_.Close();
}

bool FrameBusTurns::EnterPass() {
  // The thread says it is about to use the bus before it looks at the pause, and a request raises
  // the pause before it looks at this: one of the two always sees the other.
  inPass_.store(1);
  if (pause_.load() == 0) return true;
  inPass_.store(0);
  Resting();
  return false;
}

void FrameBusTurns::LeavePass() {
  passes_.fetch_add(1);
  inPass_.store(0);
}

// ---------------------------------------------------------------- UsbFrameLoop

UsbFrameLoop::UsbFrameLoop(Clock& clock, UsbTransport& usb, SensorState& state,
                           const std::atomic<int32_t>& suspended)
    : clock_(clock), usb_(usb), state_(state), suspended_(suspended), turns_(clock) {}

UsbFrameLoop::~UsbFrameLoop() { Stop(); }

void UsbFrameLoop::Start(PassFn pass) {
  Stop();
  turns_.Begin();
  running_.store(true);
  thread_ = std::thread([this, pass = std::move(pass)] { Run(pass); });
}

void UsbFrameLoop::Stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
  turns_.End();
}

int32_t UsbFrameLoop::AuxControl(int32_t selector, int32_t level) {
  if (running_.load()) {
    state_.AppendPendingControl(selector, level);
    return 0;
  }
  return usb_.auxControl(selector, level);
}

void UsbFrameLoop::Run(const PassFn& pass) {
  // The capture's frame transfer goes with the thread.
  struct TransferRelease {
    UsbTransport& usb;
    ~TransferRelease() { usb.releaseFrameTransfer(); }
  } release{usb_};
  for (;;) {
    // A host that stops ends every wait of its clock at once: the thread leaves then rather than
    // pass on without rest until the stop path reaches it.
    if (!running_.load() || state_.sensor.openState.load() == kOpenStop) return;
    if (suspended_.load() == 1) {
      // No transfer while the system sleeps; a short pause keeps the wait from spinning.
      clock_.Sleep(kSuspendedPollMs);
      continue;
    }
    if (!turns_.EnterPass()) {
      turns_.WaitWhilePaused(kInfoPausePollMs);
      continue;
    }
    pass();
    if (const auto control = state_.TakePendingControl()) {
      usb_.auxControl(control->selector, control->level);
    }
    turns_.LeavePass();
    if (!running_.load()) return;
    turns_.Resting();
    clock_.Sleep(kFramePassPauseMs);
  }
}

}  // namespace sivrek
