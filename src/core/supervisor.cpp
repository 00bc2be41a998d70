#include "core/supervisor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

namespace sivrek {
namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr char kLogStartCaptureFailed[] = "SupervisorThread startCapture failed ret=%d\n";

constexpr char kLogOpenRetry[] =
    "SupervisorThread reader present but not opened, ret=%d, next try in %u ms\n";

}  // namespace

int32_t FrameResultCallback(SensorState& state, int32_t code, int32_t, int32_t width,
                            int32_t height, int32_t, const uint8_t* data) {
  HSensor& s = state.sensor;
  if (code == kActionImage) {
    const int64_t size = static_cast<int64_t>(width) * height;
    if (data != nullptr && width > 0 && height > 0 && size <= kImageBufferSize) {
      s.imageWidth.store(width, relaxed);
      s.imageHeight.store(height, relaxed);
      std::memcpy(s.imageBuffer.get(), data, static_cast<std::size_t>(size));
      state.AppendAction(kActionImage, 1, s.imageBuffer.get(), static_cast<int32_t>(size));
    }
  } else {
    state.AppendAction(code, 0, nullptr, 0);
  }
  s.resultSeen.store(1, relaxed);
  return 1;
}

Supervisor::Supervisor(Host& host, ReaderLayer& reader, int32_t firstHandle)
    : host_(host), reader_(reader), nextHandle_(firstHandle > 0 ? firstHandle : 1) {}

FrameResultFn Supervisor::frameResultCallback() {
  SensorState* state = &host_.state;
  return [state](int32_t code, int32_t context, int32_t width, int32_t height, int32_t fixed,
                 const uint8_t* data) {
    return FrameResultCallback(*state, code, context, width, height, fixed, data);
  };
}

int32_t Supervisor::SupervisorThread() {
  HSensor& s = host_.state.sensor;
  for (;;) {
    RunPass();
    if (stopRequested_.load() || s.openState.load(relaxed) == kOpenStop) break;
    host_.clock.Sleep(kSupervisorPassMs);
  }
  if (stopRequested_.load()) s.openState.store(kOpenStop, relaxed);
  return 1;
}

void Supervisor::RequestStop() {
  stopRequested_.store(true);
  host_.state.sensor.openState.store(kOpenStop, relaxed);
}

void Supervisor::RunPass() {
  HSensor& s = host_.state.sensor;
  if (s.readerHandle.load(relaxed) > 0) {
    if (s.devEvent.load(relaxed) == kDeviceRemoveComplete) {
      // The reader is withdrawn from clients first, so no new call takes it while it goes.
      s.readerHandle.store(-1, relaxed);
      host_.PublishReader(nullptr);
      reader_.releaseReader(device_.get());
      s.captureRunning.store(0, relaxed);
      device_.reset();
      host_.state.AppendAction(kActionReaderRemoved, 0, nullptr, 0);
    } else if (s.captureRequested.load(relaxed) != 0 && s.captureRunning.load(relaxed) == 0) {
      host_.state.ReserveImageSlots();  // once: image actions allocate nothing from now on
      const int32_t started =
          reader_.startCapture(device_.get(), kFrameContext, frameResultCallback());
      if (started == kCaptureStarted) {
        s.captureRunning.store(1, relaxed);
      } else {
        // A record that cannot capture is no use to anyone: it goes, and the next pass opens
        // the reader afresh (the capture request stays, so capture starts on the new record).
        host_.log.Printf(kLogStartCaptureFailed, started);
        s.readerHandle.store(0, relaxed);
        host_.PublishReader(nullptr);
        reader_.releaseReader(device_.get());
        device_.reset();
        SetOpenState(kOpenFailedRetry);
      }
    } else if (s.captureRequested.load(relaxed) == 0 && s.captureRunning.load(relaxed) != 0) {
      reader_.stopCapture(device_.get());
      s.captureRunning.store(0, relaxed);
    }
    return;
  }
  const uint32_t event = s.devEvent.load(relaxed);
  if (s.readerHandle.load(relaxed) == 0 || event == kDeviceArrival ||
      event == kDeviceRemoveComplete || RetryDue()) {
    if (event == kDeviceArrival || event == kDeviceRemoveComplete) retryWaitMs_ = 0;
    OpenReader();
  }
}

void Supervisor::SetOpenState(int32_t state) {
  std::atomic<int32_t>& open = host_.state.sensor.openState;
  int32_t now = open.load(relaxed);
  while (now != kOpenStop && !open.compare_exchange_weak(now, state, relaxed)) {
  }
}

bool Supervisor::RetryDue() {
  return retryWaitMs_ != 0 && host_.clock.TickCount() - retryFrom_ >= retryWaitMs_;
}

void Supervisor::OpenReader() {
  HSensor& s = host_.state.sensor;
  SetOpenState(kOpenInProgress);
  // An open can take seconds; a device event that arrives meanwhile must not be marked handled
  // with the event the open was made for, so the mark is made only if nothing new came.
  uint32_t seen = s.devEvent.load();
  int32_t result = 0;
  std::shared_ptr<ReaderDevice> device = reader_.initVideo(0, &result);
  if (device) {
    retryWaitMs_ = 0;
    device_ = std::move(device);
    host_.PublishReader(device_);
    s.readerHandle.store(NextReaderHandle(), relaxed);
    host_.state.EmptyLink();
    s.currentHandle.store(0, relaxed);
    SetOpenState(kOpenDone);
    host_.state.AppendAction(kActionReaderOpened, 0, nullptr, 0);
    s.devEvent.compare_exchange_strong(seen, kDeviceEventHandled);
    return;
  }
  s.readerHandle.store(0, relaxed);
  if (result == kInitVideoNoReader) {
    SetOpenState(kOpenNoReader);
    s.readerHandle.store(-1, relaxed);
    // No device event may ever come for a reader that is there: one that refused the open (its
    // open request or open notice failed, say) sends none until it is unplugged, and one that a
    // scan missed (still enumerating at start, or plugged in before the events were followed)
    // sends none at all. So the reader is looked for again, sooner at first and then every
    // 30 s, until one opens; a device event meanwhile is acted on at the next pass.
    retryWaitMs_ =
        retryWaitMs_ == 0 ? kOpenRetryFirstMs : std::min(retryWaitMs_ * 2, kOpenRetryLongestMs);
    retryFrom_ = host_.clock.TickCount();
    if (reader_.readerSeenAtLastOpen()) host_.log.Printf(kLogOpenRetry, result, retryWaitMs_);
  } else {
    SetOpenState(kOpenFailedRetry);
  }
  uint32_t removal = kDeviceRemoveComplete;
  s.devEvent.compare_exchange_strong(removal, kDeviceEventHandled);
}

// The handle clients see for the open reader: any positive value that stands for it will do,
// since clients only pass it back. Each open gets the next one.
int32_t Supervisor::NextReaderHandle() {
  const int32_t handle = nextHandle_;
  nextHandle_ = handle == std::numeric_limits<int32_t>::max() ? 1 : handle + 1;
  return handle;
}

int32_t FreshFirstReaderHandle() {
  std::random_device source;
  std::uniform_int_distribution<int32_t> pick(1, std::numeric_limits<int32_t>::max());
  return pick(source);
}

}  // namespace sivrek
