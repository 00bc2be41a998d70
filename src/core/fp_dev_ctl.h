// The client interface of the host: the ten methods of IFpDevCtl as a transport-neutral class.
// The class does no device work itself; it reads and writes the shared sensor state, waits for the
// supervisor thread to act on what it asked for, and hands control codes and information requests
// to the host's controls. Every method "succeeds" (the front ends answer S_OK); results travel in
// the out-parameters. Any number of objects may exist; they keep no reader state of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/client_interface.h"
#include "core/host.h"
#include "core/reader_layer.h"

namespace sivrek {

// How often the waiting calls look; how long they wait, and every identity the front ends
// publish, are the client interface's (sivrek/client.h).
inline constexpr uint32_t kOpenReaderStepMs = 128;
inline constexpr uint32_t kBeginCaptureStepMs = 32;

// A connected client of the event interface. The front end turns Invoke into the platform's
// dispatch call (DISPID, one VT_I4 argument).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Invoke(int32_t dispid, int32_t argument) = 0;
};

// The object's one connection point: any number of sinks, each in a slot of its own.
class ConnectionPoint {
 public:
  // Connects a sink; returns its cookie (above 0), or 0 for a null sink.
  uint32_t Advise(std::shared_ptr<EventSink> sink);
  // Disconnects the sink with this cookie; false when there is none.
  bool Unadvise(uint32_t cookie);
  // Calls `invoke` for each connected sink in slot order. Each sink is taken (and held) under the
  // object's lock; the call itself is made with no lock held.
  template <class Invoke>
  void ForEachSink(Invoke&& invoke) {
    for (std::size_t slot = 0;; ++slot) {
      std::shared_ptr<EventSink> sink;
      {
        std::lock_guard lock(lock_);
        if (slot >= slots_.size()) return;
        sink = slots_[slot];
      }
      if (sink) invoke(*sink);
    }
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<EventSink>> slots_;
};

class FpDevCtl final : public ClientInterface {
 public:
  FpDevCtl(Host& host, ReaderCodes& codes);

  ConnectionPoint& events() { return events_; }

  void Test(int32_t a) override;
  void OpenReader(int32_t DeviceId, int32_t& ret) override;
  void CloseReader(int32_t handle, int32_t& ret) override;
  void BeginCapture(int32_t handle, int32_t& ret) override;
  // An action with data goes only into a byte array that holds all of it; otherwise the action
  // stays queued and Code says why (kActionNoByteArray, kActionBufferTooSmall, sivrek/client.h).
  void GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1, ByteArray pSa,
                       int32_t& DataSize) override;
  // Where a fetch puts an action's data: asked once, under the queue lock, with the data's size,
  // for the array to copy it to (std::nullopt: there is none). The front ends that can give a
  // client a new array of that size (COM, for an Empty VARIANT) make it here.
  using ActionBuffer = std::function<ByteArray(std::size_t size)>;
  void GetSensorActionInto(int32_t handle, int32_t& Code, int32_t& Param1,
                           const ActionBuffer& buffer, int32_t& DataSize);
  // The reply goes to the array as far as it fits; ret tells the item's full result.
  void GetReaderInfo(int32_t handle, int32_t itemindex, ByteArray Buffer, int32_t& ret) override;
  void CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) override;
  void StopCapture(int32_t handle, int32_t& ret) override;
  void SensorSelect(int32_t handle, int32_t& ret) override;
  void OpenLogger(int32_t flag, int32_t& ret) override;

  // IFpDevCtl2: a block control code with its data block, which Buffer holds in the code's
  // layout. Handled for the current handle only, as CtrlReader is; ret is not written otherwise.
  void CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ByteArray Buffer, int32_t& ret) override;

 private:
  Host& host_;
  ReaderCodes& codes_;
  ConnectionPoint events_;
};

}  // namespace sivrek
