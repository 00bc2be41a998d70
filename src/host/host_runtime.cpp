/*
 * Joins the host's state, the reader layer, the control handler and the supervisor into one
 * object, and runs the supervisor on a thread of its own. The constructor registers the handler
 * with the layer, which is how control codes and information requests reach the controls. Stop
 * joins the thread before it touches the reader, and the destructor calls it again for owners that
 * did not.
 */
#include "host/host_runtime.h"

#include <utility>

#include "controls/reader_controls.h"
#include "host/device_events.h"

namespace sivrek {
namespace {

// The reader layer hands control codes and information items to the host's controls.
class ControlsHandler final : public ReaderControlHandler {
 public:
  ControlsHandler(Host& host, DeviceLayer& layer)
      : controls_(host, &layer.usb(), layer.frameThreadRunning,
                  [&layer](ReaderDevice& device) { layer.SetUpGeometry(device); }) {}

  int32_t ApplyControlCode(ReaderDevice* device, int32_t code, int32_t value,
                           ByteArray block) override {
    return controls_.ApplyControlCode(device, code, value, block);
  }
  int32_t GetInfoItem(ReaderDevice* device, int32_t item, ExchangeBuffer exchange) override {
    return controls_.GetInfoItem(device, item, exchange);
  }

 private:
  ReaderControls controls_;
};

}  // namespace

HostRuntime::HostRuntime(Clock& clock, std::string logPath, ReaderPlatform platform)
    : host_(clock, std::move(logPath)),
      layer_(host_, std::move(platform)),
      controls_(std::make_unique<ControlsHandler>(host_, layer_)),
      supervisor_(host_, layer_) {
  layer_.SetControlHandler(controls_.get());
}

HostRuntime::~HostRuntime() {
  Stop();
  // controls_ is declared after layer_ and so is destroyed before it; clearing the pointer here
  // keeps the layer from holding a dangling one.
  layer_.SetControlHandler(nullptr);
}

void HostRuntime::Start() {
  // Assigning to a joinable std::thread ends the process, so a second Start is ignored.
  if (supervisorThread_.joinable()) return;
  supervisorThread_ = std::thread([this] { supervisor_.SupervisorThread(); });
}

void HostRuntime::RequestStop() { supervisor_.RequestStop(); }

void HostRuntime::Stop() {
  supervisor_.RequestStop();
  if (supervisorThread_.joinable()) supervisorThread_.join();
  // With the supervisor joined, this thread alone takes the reader down: it is unpublished first,
  // and the local shared_ptr keeps it alive until releaseReader is done.
  if (std::shared_ptr<ReaderDevice> reader = host_.AcquireReader()) {
    host_.state.sensor.readerHandle.store(-1);
    host_.PublishReader(nullptr);
    layer_.releaseReader(reader.get());
  }
}

uint32_t HostRuntime::DeviceEvent(uint32_t eventType, const void* eventData) {
  return DeviceEventNotify(host_, eventType, eventData);
}

std::unique_ptr<FpDevCtl> HostRuntime::NewClient() {
  return std::make_unique<FpDevCtl>(host_, layer_);
}

}  // namespace sivrek
