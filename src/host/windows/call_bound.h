// The bound on client calls that reach the reader (information items and control codes), which
// wait for the reader's bus in turn. Without it, a client asking from many threads at once has
// as many calls queued for the bus as it has threads, and another client's request waits behind
// all of them. A calling process may have a few such calls in the host at once, and all callers
// together a few more, except that a process with none in is always let in (so that processes
// that fill the bound in all cannot lock out another that asks now and then); a call beyond
// either bound waits a moment for a place and is then refused (kCallRefused), having changed
// nothing. The wait keeps a client that asks again at once from
// turning the refusals into a storm of calls that holds up every other client's calls in the
// platform's call transport.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace sivrek::windows {

// What a refused call returns: the RPC server's "too busy" code, which clients already take as a
// reason to try again later.
inline const HRESULT kCallRefused = HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY);

// Four per process: a client thread that captures, one that reads information and a little to
// spare; sixteen in all: four such clients at once, each waiting at most for the bus's turn,
// and beyond them one call of each other process.
inline constexpr int kReaderCallsPerCaller = 4;
inline constexpr int kReaderCallsInAll = 16;
// How long a call beyond the bound waits for a place before it is refused.
inline constexpr std::chrono::milliseconds kReaderCallPlaceWait{250};

class CallBound {
 public:
  CallBound(int perCaller, int inAll, std::chrono::milliseconds placeWait)
      : perCaller_(perCaller), inAll_(inAll), placeWait_(placeWait) {}
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

  // A call's place in the bound, held for the length of the call.
  class Place {
   public:
    Place(Place&& other) noexcept : bound_(other.bound_), caller_(other.caller_) {
      other.bound_ = nullptr;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (bound_ != nullptr) bound_->Leave(caller_);
    }
    // False when the call was refused.
    explicit operator bool() const { return bound_ != nullptr; }

   private:
    friend class CallBound;
    Place(CallBound* bound, uint32_t caller) : bound_(bound), caller_(caller) {}
    CallBound* bound_;
    uint32_t caller_;
  };

  // A place for a call of process `caller` as soon as one is free within the place wait; else a
  // refused one.
  Place Enter(uint32_t caller);

  // Calls holding a place: of one caller, and in all.
  int InFlight(uint32_t caller) const;
  int InFlight() const;

 private:
  void Leave(uint32_t caller);
  bool FreeLocked(uint32_t caller) const;

  const int perCaller_;
  const int inAll_;
  const std::chrono::milliseconds placeWait_;
  mutable std::mutex lock_;
  std::condition_variable left_;   // a call left its place
  std::map<uint32_t, int> calls_;  // callers with calls in, and how many
  int total_ = 0;
};

// The bound of this process's COM objects.
CallBound& ReaderCallBound();

// The process that made the COM call this thread is serving; this process itself for a call
// made in process.
uint32_t CallingProcess();

}  // namespace sivrek::windows
