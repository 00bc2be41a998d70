/*
 * Hands every client call to one client object obtained from the runtime, passing arguments
 * through unchanged, so results land directly in the caller's references and buffer. Events travel
 * the other way: the constructor subscribes a sink to that object, and the sink calls the function
 * the owner supplied.
 */
#include "host/linux/host_calls.h"

#include <utility>

#include "core/fp_dev_ctl.h"
#include "host/host_runtime.h"

namespace sivrek::daemon {
namespace {

class SignalSink final : public EventSink {
 public:
  explicit SignalSink(HostCalls::EventFn onEvent) : onEvent_(std::move(onEvent)) {}
  void Invoke(int32_t dispid, int32_t argument) override {
    // An empty function is allowed and drops the event; calling it unchecked would throw
    // std::bad_function_call.
    if (onEvent_) onEvent_(dispid, argument);
  }

 private:
  HostCalls::EventFn onEvent_;
};

}  // namespace

HostCalls::HostCalls(HostRuntime& runtime, EventFn onEvent) : client_(runtime.NewClient()) {
  // Subscribed before the constructor returns, so no call made through this object can raise an
  // event ahead of the sink.
  client_->events().Advise(std::make_shared<SignalSink>(std::move(onEvent)));
}

// Defaulted here because the header only forward-declares FpDevCtl, and unique_ptr needs the
// complete type to delete it.
HostCalls::~HostCalls() = default;

void HostCalls::Test(int32_t a) { client_->Test(a); }
void HostCalls::OpenReader(int32_t DeviceId, int32_t& ret) { client_->OpenReader(DeviceId, ret); }
void HostCalls::CloseReader(int32_t handle, int32_t& ret) { client_->CloseReader(handle, ret); }
void HostCalls::BeginCapture(int32_t handle, int32_t& ret) { client_->BeginCapture(handle, ret); }
void HostCalls::GetSensorAction(int32_t handle, int32_t& Code, int32_t& Param1, ClientBuffer pSa,
                                int32_t& DataSize) {
  client_->GetSensorAction(handle, Code, Param1, pSa, DataSize);
}
void HostCalls::GetReaderInfo(int32_t handle, int32_t itemindex, ClientBuffer Buffer,
                              int32_t& ret) {
  client_->GetReaderInfo(handle, itemindex, Buffer, ret);
}
void HostCalls::CtrlReader(int32_t handle, int32_t CtrlCode, int32_t Value, int32_t& ret) {
  client_->CtrlReader(handle, CtrlCode, Value, ret);
}
void HostCalls::StopCapture(int32_t handle, int32_t& ret) { client_->StopCapture(handle, ret); }
void HostCalls::SensorSelect(int32_t handle, int32_t& ret) { client_->SensorSelect(handle, ret); }
void HostCalls::OpenLogger(int32_t flag, int32_t& ret) { client_->OpenLogger(flag, ret); }
void HostCalls::CtrlReaderBlock(int32_t handle, int32_t CtrlCode, ClientBuffer Buffer,
                                int32_t& ret) {
  client_->CtrlReaderBlock(handle, CtrlCode, Buffer, ret);
}

}  // namespace sivrek::daemon
