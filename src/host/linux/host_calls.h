// The client methods served from the host: one client object of the host's class, whose event
// sink hands each raised event to the daemon (which emits it as a D-Bus signal).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "host/linux/client_calls.h"

namespace sivrek {
class HostRuntime;
class FpDevCtl;
}  // namespace sivrek

namespace sivrek::daemon {

class HostCalls final : public ClientCalls {
 public:
  using EventFn = std::function<void(int32_t dispid, int32_t argument)>;
  HostCalls(HostRuntime& runtime, EventFn onEvent);
  ~HostCalls() override;

  void Test(int32_t a) override;
  void OpenReader(int32_t DeviceId, int32_t& ret) override;
  void CloseReader(int32_t handle, int32_t& ret) override;
  void BeginCapture(int32_t handle, int32_t& ret) override;
  void GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1, ClientBuffer pSa,
                       int32_t& DataSize) override;
  void GetReaderInfo(int32_t handle, int32_t itemindex, ClientBuffer Buffer, int32_t& ret) override;
  void CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) override;
  void StopCapture(int32_t handle, int32_t& ret) override;
  void SensorSelect(int32_t handle, int32_t& ret) override;
  void OpenLogger(int32_t flag, int32_t& ret) override;
  void CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ClientBuffer Buffer,
                       int32_t& ret) override;

 private:
  std::unique_ptr<FpDevCtl> client_;
};

}  // namespace sivrek::daemon
