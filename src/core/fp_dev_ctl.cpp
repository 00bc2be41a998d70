/*
 * Client calls become changes to the shared sensor state in the host, or requests passed on to the
 * reader codes. Opening and starting capture only read or set flags there and poll, within a time
 * limit, for the result to appear. BeginCapture or SensorSelect makes a handle current; queued
 * actions and control codes are then served to that handle alone, until CloseReader passes the
 * turn on. Sinks for events are kept apart, in numbered slots.
 */
#include "core/fp_dev_ctl.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sivrek {
namespace {

constexpr char kLogCloseReader[] = "After CloseReader currentHandle=%d\n";
constexpr char kLogBeginCapture[] = "beginCapture currentHandle=%d\n";
constexpr char kLogGetSensorAction[] = "GetSensorAction Receive Data Code=%d, Size=%d, h=%d\n";
constexpr char kLogGetReaderInfo[] = "GetReaderInfo itemIndex=%d, buf=%.*s, ret=%d, h=%d\n";
constexpr char kLogCtrlReader[] = "CtrlReader CtrlCode=%d, Value=%d, h=%d\n";
constexpr char kLogCtrlReaderBlock[] = "CtrlReaderBlock CtrlCode=%d, Size=%d, h=%d\n";

// Relaxed order is enough for lone flags and counters; it publishes no other data, so the action
// queue relies on queueLock instead.
constexpr auto relaxed = std::memory_order_relaxed;

}  // namespace

// ---------------------------------------------------------------- ConnectionPoint

uint32_t ConnectionPoint::Advise(std::shared_ptr<EventSink> sink) {
  if (!sink) return 0;
  std::lock_guard lock(lock_);
  // A cookie is the slot index plus one, so slots are never shifted. With cookies 1, 2 and 3 given
  // out, Unadvise(2) empties slot 1 and the next Advise answers 2 again.
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (!slots_[slot]) {
      slots_[slot] = std::move(sink);
      return static_cast<uint32_t>(slot + 1);
    }
  }
  slots_.push_back(std::move(sink));
  return static_cast<uint32_t>(slots_.size());
}

bool ConnectionPoint::Unadvise(uint32_t cookie) {
  // Declared before the lock, so it is destroyed after the unlock: a sink whose last reference
  // ends here runs its destructor outside lock_.
  std::shared_ptr<EventSink> gone;
  std::lock_guard lock(lock_);
  if (cookie == 0 || cookie > slots_.size() || !slots_[cookie - 1]) return false;
  gone = std::move(slots_[cookie - 1]);
  return true;
}

// ---------------------------------------------------------------- FpDevCtl

FpDevCtl::FpDevCtl(Host& host, ReaderCodes& codes) : host_(host), codes_(codes) {}

void FpDevCtl::Test(int32_t) {
  const int32_t count = host_.state.sensor.actionCount.load(relaxed);
  events_.ForEachSink([count](EventSink& sink) { sink.Invoke(kEventDispTest, count); });
}

void FpDevCtl::OpenReader(int32_t, int32_t& ret) {
  HSensor& s = host_.state.sensor;
  ret = 0;
  const int32_t handle = s.readerHandle.load(relaxed);
  if (handle > 0) {
    ret = handle;
    return;
  }
  if (s.openState.load(relaxed) == kOpenInProgress) {
    // The wait ends when the open finishes either way or time runs out, so the handle is read
    // again and may still not be positive.
    PollUntil(host_.clock, kOpenReaderWaitMs, kOpenReaderStepMs,
              [&] { return s.openState.load(relaxed) != kOpenInProgress; });
    ret = s.readerHandle.load(relaxed);
  }
}

void FpDevCtl::CloseReader(int32_t handle, int32_t&) {
  SensorState& state = host_.state;
  HSensor& s = state.sensor;
  if (handle == s.currentHandle.load(relaxed)) {
    s.currentHandle.store(state.GetNextLink(handle), relaxed);
  } else {
    state.DeleteLink(handle);
  }
  host_.log.Printf(kLogCloseReader, s.currentHandle.load(relaxed));
  // Capture stays requested while another handle takes over; it is dropped only when none is left.
  if (s.currentHandle.load(relaxed) <= 0 && s.captureRequested.load(relaxed) != 0) {
    s.captureRequested.store(0, relaxed);
  }
}

void FpDevCtl::BeginCapture(int32_t handle, int32_t&) {
  SensorState& state = host_.state;
  HSensor& s = state.sensor;
  // Leftovers are cleared before the handle becomes current, so it does not start with its
  // predecessor's actions.
  state.EmptyActionQueue();
  state.EmptyPendingControls();
  state.AppendLink(handle);
  s.currentHandle.store(handle, relaxed);
  host_.log.Printf(kLogBeginCapture, s.currentHandle.load(relaxed));
  // A capture requested but not yet running goes on to the wait below. A timeout there is not
  // reported.
  if (s.captureRequested.load(relaxed) != 0 && s.captureRunning.load(relaxed) != 0) return;
  s.captureRequested.store(1, relaxed);
  PollUntil(host_.clock, kBeginCaptureWaitMs, kBeginCaptureStepMs,
            [&] { return s.captureRunning.load(relaxed) != 0; });
}

void FpDevCtl::GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1, ByteArray pSa,
                               int32_t& DataSize) {
  GetSensorActionInto(
      handle, Code, Param1, [pSa](std::size_t) { return pSa; }, DataSize);
}

void FpDevCtl::GetSensorActionInto(int32_t handle, int32_t& Code, int32_t& Param1,
                                   const ActionBuffer& buffer, int32_t& DataSize) {
  SensorState& state = host_.state;
  HSensor& s = state.sensor;
  // Held from the checks to the removal, so the action copied is the one removed and two clients
  // cannot both receive it. The buffer callback runs under this lock too.
  MutexLock lock(state.queueLock);
  if (s.captureRequested.load(relaxed) == 0 || s.actionCount.load(relaxed) <= 0 ||
      handle != s.currentHandle.load(relaxed)) {
    Code = kActionNone;
    Param1 = 0;
    DataSize = 0;
    return;
  }
  const QueuedAction* head = state.ActionHeadLocked();
  if (head == nullptr) {  // cannot be while actionCount is above 0; answer as for an empty queue
    Code = kActionNone;
    Param1 = 0;
    DataSize = 0;
    return;
  }
  if (head->dataSize > 0) {
    // The data goes whole into the client's array, or the action waits for one that takes it.
    const ByteArray pSa = buffer(head->data.size());
    // For 1000 bytes of data and a 600-byte array, Code is kActionBufferTooSmall, Param1 the
    // action's own code and DataSize 1000, so the client can retry with enough room.
    if (!pSa || pSa->size() < head->data.size()) {
      Code = pSa ? kActionBufferTooSmall : kActionNoByteArray;
      Param1 = head->code;
      DataSize = head->dataSize;
      return;
    }
    if (!head->data.empty()) std::memcpy(pSa->data(), head->data.data(), head->data.size());
    DataSize = head->dataSize;
  }
  Code = head->code;
  Param1 = head->param1;
  host_.log.Printf(kLogGetSensorAction, Code, head->dataSize, handle);
  // Comes last because head points into the queue and must not be used afterwards.
  state.RemoveActionLocked();
}

void FpDevCtl::GetReaderInfo(int32_t handle, int32_t itemindex, ByteArray Buffer, int32_t& ret) {
  std::array<uint8_t, kExchangeBufferSize> exchange{};
  if (Buffer) {
    const std::size_t n = std::min(Buffer->size(), kInfoInputSize);
    if (n > 0) std::memcpy(exchange.data(), Buffer->data(), n);
  }
  // The shared pointer keeps the record alive throughout the call, even if the host lets go of it
  // meanwhile.
  const std::shared_ptr<ReaderDevice> device = host_.AcquireReader();
  ret = codes_.GetInfoItem(device.get(), itemindex, ExchangeBuffer(exchange));
  // The buffer is text only as far as its first zero, and never beyond its 64 bytes.
  const auto* text = reinterpret_cast<const char*>(exchange.data());
  host_.log.Printf(kLogGetReaderInfo, itemindex,
                   static_cast<int>(strnlen(text, kExchangeBufferSize)), text, ret, handle);
  if (ret > 0 && Buffer) {
    // With ret 64 and a 20-byte array, 20 bytes are copied and ret stays 64.
    const std::size_t n =
        std::min({static_cast<std::size_t>(ret), kExchangeBufferSize, Buffer->size()});
    if (n > 0) std::memcpy(Buffer->data(), exchange.data(), n);
  }
}

void FpDevCtl::CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) {
  host_.log.Printf(kLogCtrlReader, CtrlCode, Value, handle);
  if (handle != host_.state.sensor.currentHandle.load(relaxed)) return;
  const std::shared_ptr<ReaderDevice> device = host_.AcquireReader();
  ret = codes_.ApplyControlCode(device.get(), CtrlCode, Value, std::nullopt);
}

void FpDevCtl::CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ByteArray Buffer, int32_t& ret) {
  // A size of -1 in the log tells a missing byte array from an empty one.
  host_.log.Printf(kLogCtrlReaderBlock, CtrlCode, Buffer ? static_cast<int>(Buffer->size()) : -1,
                   handle);
  if (handle != host_.state.sensor.currentHandle.load(relaxed)) return;
  const std::shared_ptr<ReaderDevice> device = host_.AcquireReader();
  ret = codes_.ApplyControlCode(device.get(), CtrlCode, 0, Buffer);
}

void FpDevCtl::StopCapture(int32_t, int32_t&) {
  // Queued actions stay, but GetSensorAction answers kActionNone until capture is requested again.
  host_.state.sensor.captureRequested.store(0, relaxed);
}

void FpDevCtl::SensorSelect(int32_t handle, int32_t& ret) {
  // Unlike BeginCapture, this neither links the handle nor empties the queue, so waiting actions
  // go to the newly selected handle.
  host_.state.sensor.currentHandle.store(handle, relaxed);
  ret = 1;
}

void FpDevCtl::OpenLogger(int32_t flag, int32_t& ret) {
  host_.log.logEnabled.store(flag == 1 ? 1 : 0, relaxed);
  ret = 1;
}

}  // namespace sivrek
