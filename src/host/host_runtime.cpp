#include "host/host_runtime.h"

#include <utility>

#include "host/device_events.h"

namespace sivrek {

HostRuntime::HostRuntime(Clock& clock, std::string logPath, ReaderPlatform platform)
    : host_(clock, std::move(logPath)),
      layer_(host_, std::move(platform)),
      controls_(host_, layer_.frameLoop(),
                [this](ReaderDevice& device) { layer_.SetUpGeometry(device); }),
      supervisor_(host_, layer_) {}

HostRuntime::~HostRuntime() { Stop(); }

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
  return std::make_unique<FpDevCtl>(host_, controls_);
}

}  // namespace sivrek
