// The reader supervisor: the one thread that opens the reader, starts and stops its capture and
// releases it. Everyone else states wishes or reports events in the sensor state; the supervisor
// looks at them once per pass (every 256 ms), acts, and reports back through the state words and
// the actions 9 (reader opened) and 10 (reader removed).
#pragma once

#include <cstdint>
#include <memory>

#include "core/host.h"
#include "core/reader_layer.h"

namespace sivrek {

inline constexpr uint32_t kSupervisorPassMs = 256;
inline constexpr int32_t kFrameContext = 0;        // the context value handed to startCapture
inline constexpr int32_t kInitVideoNoReader = -1;  // initVideo's result when no reader is present
// After an open that found no reader (or one that is there but would not open) the reader is
// looked for again after a wait that doubles with each failure, from 1 s up to 30 s, and then
// every 30 s for as long as none opens; a device event makes the next pass try at once.
inline constexpr uint32_t kOpenRetryFirstMs = 1000;
inline constexpr uint32_t kOpenRetryLongestMs = 30000;

// Turns one frame-pipeline report into an action: code 1 stages the image and queues a copy with
// Param1 1; any other code is queued without data. Returns 1. An image report whose size is not
// that of an image (no data, or width x height outside 1 to 307,200 bytes) queues nothing.
int32_t FrameResultCallback(SensorState& state, int32_t code, int32_t context, int32_t width,
                            int32_t height, int32_t fixed, const uint8_t* data);

// A first reader handle drawn afresh for each start of the host: any value from 1 to the largest
// int32, so a handle a client kept from an earlier run is not taken for this run's.
int32_t FreshFirstReaderHandle();

class Supervisor {
 public:
  // `firstHandle` (above 0) is the handle of the first reader opened; each later open gets the
  // next value, after the largest int32 going on from 1.
  Supervisor(Host& host, ReaderLayer& reader, int32_t firstHandle = FreshFirstReaderHandle());

  // Runs passes until openState is 6; returns 1. Leaving the loop neither stops capture nor
  // releases the reader.
  int32_t SupervisorThread();

  // The stop path's request: openState 6, and a flag of the supervisor's own. The loop ends
  // after its current pass, with openState 6; a pass under way (an open in progress, say) never
  // writes over a 6, however it was set, so whoever reads openState sees the stop at once.
  void RequestStop();

  // One pass, without the sleep that follows it.
  void RunPass();

  // The report routine handed to startCapture.
  FrameResultFn frameResultCallback();

 private:
  void OpenReader();
  int32_t NextReaderHandle();
  bool RetryDue();
  // Writes openState, unless it is 6 (the stop was asked).
  void SetOpenState(int32_t state);

  Host& host_;
  ReaderLayer& reader_;
  std::shared_ptr<ReaderDevice> device_;  // the open reader, while readerHandle is above 0
  int32_t nextHandle_;
  std::atomic<bool> stopRequested_{false};
  // The next look for a reader after an open that answered -1: 0 when none is due, else the wait
  // before it (doubling up to 30 s) and the tick count it started at.
  uint32_t retryWaitMs_ = 0;
  uint32_t retryFrom_ = 0;
};

}  // namespace sivrek
