// The USB frame thread of a capturing USB reader and the turns it takes on the USB bus with the
// information requests that need the bus.
//
// While capture runs on a USB reader, one thread makes passes over the bus: a frame read, its
// intake, and at most one queued auxiliary control, then a rest of 100 ms. An information request
// that needs the bus takes a turn (TakeBus): the turns are served first come, first served; each
// lets the thread complete a pass since the turn before it ended, so that no stream of requests,
// from one client or many, keeps the frames from coming; then it pauses the thread and waits for it
// to be between transfers. Each of the two waits lasts at most 500 ms: a thread that does not
// answer holds no request up longer. While no thread runs, a turn only raises the pause, so a
// thread started meanwhile does not begin a transfer under it.
//
// FrameBusTurns is the protocol itself, both sides of it and no thread, so that it can be driven
// step by step; UsbFrameLoop runs the thread on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/sensor_state.h"
#include "device/usb_transport.h"
#include "platform/auto_reset_event.h"
#include "platform/clock.h"

namespace sivrek {

inline constexpr uint32_t kFramePassPauseMs = 100;  // the thread's rest after each pass
inline constexpr uint32_t kInfoPausePollMs = 50;    // how often a paused thread looks again
inline constexpr uint32_t kSuspendedPollMs = 10;    // how often a thread looks while suspended
inline constexpr uint32_t kFramePassWaitMs = 500;   // the longest a turn waits for the thread,
                                                    // for its pass and for its rest each
inline constexpr uint32_t kFramePassPollMs = 5;     // how often a waiting turn looks

class FrameBusTurns {
 public:
  explicit FrameBusTurns(Clock& clock) : clock_(clock) {}

  FrameBusTurns(const FrameBusTurns&) = delete;
  FrameBusTurns& operator=(const FrameBusTurns&) = delete;

  // A request's turn on the bus; the turn ends with the object.
  class [[nodiscard]] BusTurn {
   public:
    BusTurn(BusTurn&& other) noexcept : turns_(other.turns_), ticket_(other.ticket_) {
      other.turns_ = nullptr;
    }
    BusTurn(const BusTurn&) = delete;
    BusTurn& operator=(const BusTurn&) = delete;
    BusTurn& operator=(BusTurn&&) = delete;
    ~BusTurn() {
      if (turns_ != nullptr) turns_->GiveBack(ticket_);
    }
    // Whether the turn was taken in line with a running thread (else it only raised the pause).
    bool inLine() const { return ticket_ != kNoTicket; }

   private:
    friend class FrameBusTurns;
    BusTurn(FrameBusTurns* turns, uint64_t ticket) : turns_(turns), ticket_(ticket) {}
    FrameBusTurns* turns_;
    uint64_t ticket_;
  };

  // ---- The requests' side.
  // Waits for the request's turn (see above) and holds the bus until the turn is dropped.
  BusTurn TakeBus();

  // ---- The thread's side.
  // The thread takes part from Begin to End: requests take turns with it only meanwhile. Begin
  // forgets the turns of an earlier capture.
  void Begin();
  void End();
  bool active() const { return active_.load(); }
  // Before a pass: says the thread is about to use the bus, then looks at the pause. False when a
  // request holds the bus (the thread then rests kInfoPausePollMs and asks again).
  bool EnterPass();
  // After the pass's transfers: counts the pass and says the bus is free.
  void LeavePass();
  // At the start of the thread's rest after a pass, or of its wait while paused.
  void Resting() { passEvent_.Signal(); }
  // The paused thread's wait: until the pause drops, or `ms` have passed. The end of a turn
  // wakes it at once, so that its pass between two turns follows the first without delay; a
  // request that holds the bus long (an EEPROM text read takes 200 ms) would otherwise cost the
  // frames most of their rate.
  void WaitWhilePaused(uint32_t ms);

  // What the protocol stands at, for the thread's owner and for tests.
  bool paused() const { return pause_.load() != 0; }
  uint32_t passes() const { return passes_.load(); }
  int32_t requestsInProgress();
  int32_t requestsWaiting();  // in line for their turn

 private:
  static constexpr uint64_t kNoTicket = ~uint64_t{0};

  void WaitForPassSinceLastTurn(uint32_t passesThen);
  void WaitForThreadBetweenPasses();
  void RaisePause();
  void GiveBack(uint64_t ticket);

  Clock& clock_;
  std::atomic<bool> active_{false};
  std::atomic<int32_t> pause_{0};    // 1 while any request holds the bus
  std::atomic<int32_t> inPass_{0};   // 1 from the thread's look at the pause to its pass's end
  std::atomic<uint32_t> passes_{0};  // passes completed
  AutoResetEvent passEvent_;         // signalled when the thread rests

  std::mutex lock_;
  std::condition_variable served_;
  std::condition_variable unpaused_;
  int32_t inProgress_ = 0;   // requests holding the bus (under lock_)
  int32_t waiting_ = 0;      // requests in line, their turn not come yet (under lock_)
  uint64_t nextTicket_ = 0;  // the next request in line takes this (under lock_)
  uint64_t serving_ = 0;     // the request in line whose turn it is (under lock_)
  // The pass count when the last turn taken in line ended (under lock_); none since Begin yet.
  bool turnSinceBegin_ = false;
  uint32_t passesAtLastTurn_ = 0;
};

class UsbFrameLoop {
 public:
  // `usb` is the transport the frames and controls travel over, `state` the host's sensor state
  // (its queued auxiliary controls and its open state: the thread ends once the host stops),
  // `suspended` is 1 while the system sleeps (no transfers meanwhile). All outlive the loop.
  UsbFrameLoop(Clock& clock, UsbTransport& usb, SensorState& state,
               const std::atomic<int32_t>& suspended);
  ~UsbFrameLoop();  // Stop

  UsbFrameLoop(const UsbFrameLoop&) = delete;
  UsbFrameLoop& operator=(const UsbFrameLoop&) = delete;

  // One pass's frame work: read a frame and hand it to the intake.
  using PassFn = std::function<void()>;
  // Starts the thread (a thread of an earlier capture is reaped first).
  void Start(PassFn pass);
  // Ends the thread and waits for it, however long its last pass takes; the frame transfer goes
  // with it. Nothing the pass touches is used by the thread once this returns.
  void Stop();
  bool running() const { return running_.load(); }

  // An information request's turn on the bus.
  FrameBusTurns::BusTurn TakeBus() { return turns_.TakeBus(); }
  // An auxiliary output control: sent by the thread between two passes while it runs (queued,
  // oldest first), at once otherwise. The transport's result, or 0 when queued.
  int32_t AuxControl(int32_t selector, int32_t level);

  FrameBusTurns& turns() { return turns_; }

 private:
  void Run(const PassFn& pass);

  Clock& clock_;
  UsbTransport& usb_;
  SensorState& state_;
  const std::atomic<int32_t>& suspended_;
  FrameBusTurns turns_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace sivrek
