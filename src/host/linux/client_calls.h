// The client methods as the D-Bus object calls them: the ten of IFpDevCtl and CtrlReaderBlock,
// with the names, argument order and results of the host's client interface. The daemon serves
// them from the host (HostCalls); the object itself knows nothing of the host behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace sivrek::daemon {

// A client's byte buffer: a byte array of some size, or not a byte array at all.
using ClientBuffer = std::optional<std::span<uint8_t>>;

class ClientCalls {
 public:
  virtual ~ClientCalls() = default;

  // Raises the event (DISPID 1 with the number of queued actions) at every connected sink.
  virtual void Test(int32_t a) = 0;
  virtual void OpenReader(int32_t DeviceId, int32_t& ret) = 0;
  virtual void CloseReader(int32_t handle, int32_t& ret) = 0;
  virtual void BeginCapture(int32_t handle, int32_t& ret) = 0;
  virtual void GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1, ClientBuffer pSa,
                               int32_t& DataSize) = 0;
  virtual void GetReaderInfo(int32_t handle, int32_t itemindex, ClientBuffer Buffer,
                             int32_t& ret) = 0;
  virtual void CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) = 0;
  virtual void StopCapture(int32_t handle, int32_t& ret) = 0;
  virtual void SensorSelect(int32_t handle, int32_t& ret) = 0;
  virtual void OpenLogger(int32_t flag, int32_t& ret) = 0;
  virtual void CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ClientBuffer Buffer,
                               int32_t& ret) = 0;
};

}  // namespace sivrek::daemon
